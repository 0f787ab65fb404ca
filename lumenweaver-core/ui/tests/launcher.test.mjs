// The pack launcher (index.html) in chromium over the fake page global: what each pack's card says and
// offers, the actions and their progress, notes and errors, a failed refresh, the page outside the
// shell, the keyboard, the five-second refresh and the language switch, in both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, openSession, reply, reject, UI_DIR } from './fake_shell.mjs';

let browser;
let session;
before(async () => {
  browser = await launchBrowser();
  session = await openSession(browser);
});
after(async () => { await browser?.close(); });

// A pack as list_packs sends it: missing texts are null.
const pack = (id, more = {}) => ({
  id, name: id, port: 3510, launchable: true, workbench: true, installed: false, bundled: false,
  installedVersion: null, installProblem: null, pendingVersion: null, running: false, defaultForProfile: false,
  bytes: 0, ...more,
});
// A service as service_status sends it.
const service = (id, more = {}) => ({
  id, name: id, port: 3510, running: false, healthy: false, portHeldByOther: false, external: false,
  stoppable: false, observedVersion: null, presence: 'idle', ...more,
});
const packsReply = (packs) => reply({ core: { version: '1.3.114', productName: 'Lumenweaver' }, target: 'linux-x86_64', node: '22.12.0', profile: {}, packs });
const statusReply = (services) => reply({ services, logDir: '/home/u/.local/share/Lumenweaver/logs' });
const feedReply = (packs) => reply({ schema: 'lumenweaver.pack-feed.v1', channel: 'stable', target: 'linux-x86_64', slots: {}, packs });

// Every card as the user sees it: logo, name, the status tag's classes, the meta line's texts, the
// buttons (with "(off)" when disabled), the progress bar's width, the error and the note.
function readCards(page) {
  return page.evaluate(() => [...document.querySelectorAll('#cards > .pack-card')].map((c) => {
    const bar = c.querySelector('.pack-bar > i');
    return {
      logo: c.querySelector('.resource-logo')?.textContent,
      name: c.querySelector('h2')?.textContent,
      tag: c.querySelector('.pack-card__meta > .vx-tag')?.className,
      meta: [...c.querySelectorAll('.pack-card__meta > *')].map((e) => e.textContent),
      title: [...c.querySelectorAll('.pack-card__meta > [title]')].map((e) => e.title),
      actions: [...c.querySelectorAll('.pack-card__actions > button')].map((b) => b.textContent + (b.disabled ? ' (off)' : '')),
      bar: bar ? bar.style.width : null,
      err: c.querySelector('.pack-card__err')?.innerText ?? null,
      note: c.querySelector(':scope > .stamp')?.textContent ?? null,
    };
  }));
}
const cardNamed = async (page, name) => (await readCards(page)).find((c) => c.name === name);

// One row per card state: the pack, its service, its feed entry, and what the card shows in each
// language (meta texts after the status tag, then the buttons).
const CARD_STATES = [
  { why: 'served by another program: running, Open and no Stop',
    pack: { installed: true, installedVersion: '1.0.0' },
    svc: { running: true, healthy: true, external: true, presence: 'external', observedVersion: '1.0.0' },
    tag: 'vx-tag vx-tag--ok',
    en: [['Running on :3510 · not started by Lumenweaver', 'v1.0.0'], ['Open']],
    zh: [['运行中 :3510 · 非本应用启动', 'v1.0.0'], ['打开']] },
  { why: 'ours and healthy',
    pack: { installed: true }, svc: { running: true, healthy: true, stoppable: true, presence: 'ours_healthy' },
    tag: 'vx-tag vx-tag--ok', en: [['Running on :3510'], ['Open', 'Stop']], zh: [['运行中 :3510'], ['打开', '停止']] },
  { why: 'ours and not answering health',
    pack: { installed: true }, svc: { stoppable: true, presence: 'ours_unhealthy' },
    tag: 'vx-tag vx-tag--warn',
    en: [['On :3510 · not answering health'], ['Open', 'Stop']], zh: [[':3510 · 健康检查无响应'], ['打开', '停止']] },
  { why: 'port held by another process',
    pack: { installed: true }, svc: { portHeldByOther: true, presence: 'foreign_conflict' },
    tag: 'vx-tag vx-tag--warn',
    en: [['Port 3510 held by another process'], ['Open']], zh: [['端口 3510 被其他进程占用'], ['打开']] },
  { why: 'installed and idle; null versions show nothing',
    pack: { installed: true }, svc: {}, tag: 'vx-tag',
    en: [['Installed · port 3510'], ['Open']], zh: [['已安装 · 端口 3510'], ['打开']] },
  { why: 'empty texts count as missing',
    pack: { installed: true, installedVersion: '', installProblem: '', pendingVersion: '' }, svc: { observedVersion: '' },
    tag: 'vx-tag', en: [['Installed · port 3510'], ['Open']], zh: [['已安装 · 端口 3510'], ['打开']] },
  { why: 'not installed with an install problem: Repair',
    pack: { installProblem: 'no .pack-version stamp' }, tag: 'vx-tag vx-tag--warn', title: ['no .pack-version stamp'],
    en: [['Needs repair', 'Needs repair · no .pack-version stamp'], ['Repair']],
    zh: [['需要修复', '需要修复 · no .pack-version stamp'], ['修复']] },
  { why: 'offered by the feed: the archive size when totalBytes is 0',
    pack: {}, feed: { totalBytes: 0, bytes: 5242880 }, tag: 'vx-tag',
    en: [['Available · 5.0 MiB download'], ['Install']], zh: [['可安装 · 需下载 5.0 MiB'], ['安装']] },
  { why: 'offered by the feed: totalBytes wins',
    pack: {}, feed: { totalBytes: 12634685, bytes: 5242880 }, tag: 'vx-tag',
    en: [['Available · 12.0 MiB download'], ['Install']], zh: [['可安装 · 需下载 12.0 MiB'], ['安装']] },
  { why: 'offered by the feed with no size',
    pack: {}, feed: { totalBytes: 0, bytes: 0 }, tag: 'vx-tag',
    en: [['Available ·  download'], ['Install']], zh: [['可安装 · 需下载 '], ['安装']] },
  { why: 'not in the feed', pack: {}, tag: 'vx-tag', en: [['Not installed'], ['Install']], zh: [['未安装'], ['安装']] },
  { why: 'serving another version than installed',
    pack: { installed: true, installedVersion: '1' }, svc: { observedVersion: '2' }, tag: 'vx-tag',
    en: [['Installed · port 3510', 'v1', 'serving v2'], ['Open']], zh: [['已安装 · 端口 3510', 'v1', '实际运行 v2'], ['打开']] },
  { why: 'serving the installed version',
    pack: { installed: true, installedVersion: '2' }, svc: { observedVersion: '2' }, tag: 'vx-tag',
    en: [['Installed · port 3510', 'v2'], ['Open']], zh: [['已安装 · 端口 3510', 'v2'], ['打开']] },
  { why: 'an upgrade waiting, and bundled',
    pack: { installed: true, installedVersion: '1.0.0', pendingVersion: '1.1.0', bundled: true },
    svc: { running: true, healthy: true, stoppable: true, presence: 'ours_healthy' }, tag: 'vx-tag vx-tag--ok',
    en: [['Running on :3510', 'v1.0.0',
      'v1.1.0 ready · applied when Lumenweaver stops this pack, quits or starts, or via Apply update', 'bundled'],
    ['Open', 'Stop', 'Apply update']],
    zh: [['运行中 :3510', 'v1.0.0', 'v1.1.0 已就绪 · Lumenweaver 停止该组件、退出或启动时应用，或点击「应用更新」', '随包内置'],
      ['打开', '停止', '应用更新']] },
  { why: 'not launchable: only a disabled Service, whatever else holds',
    pack: { launchable: false, installed: true, pendingVersion: '2.0.0', installProblem: 'x' }, tag: 'vx-tag',
    en: [['Installed · port 3510', 'v2.0.0 ready · applied when Lumenweaver stops this pack, quits or starts, or via Apply update',
      'Needs repair · x'], ['Service (off)']],
    zh: [['已安装 · 端口 3510', 'v2.0.0 已就绪 · Lumenweaver 停止该组件、退出或启动时应用，或点击「应用更新」', '需要修复 · x'], ['服务 (off)']],
    title: ['x'] },
];

for (const [locale, key] of [['en', 'en'], ['zh-CN', 'zh']]) {
  test(`each card state has its label, meta line and buttons (${locale})`, async () => {
    const packs = CARD_STATES.map((row, i) => pack(`p${i}`, { name: row.why, ...row.pack }));
    // Never shown: no workbench, or the Flow pack; a name made of markup shows as text.
    packs.push(pack('hidden', { workbench: false, installed: true }), pack('flow', { installed: true }));
    packs.push(pack('markup', { name: '<b>x</b>' }));
    const services = CARD_STATES.flatMap((row, i) => (row.svc ? [service(`p${i}`, row.svc)] : []));
    const feed = CARD_STATES.flatMap((row, i) => (row.feed ? [{ id: `p${i}`, version: '1.0.0', ...row.feed }] : []));
    const shell = await session.open({
      saved: locale,
      script: { list_packs: packsReply(packs), service_status: statusReply(services), fetch_pack_feed: feedReply(feed) },
    });
    const cards = await readCards(shell.page);
    assert.deepEqual(cards.map((c) => c.name), [...CARD_STATES.map((r) => r.why), '<b>x</b>']);
    CARD_STATES.forEach((row, i) => {
      const c = cards[i];
      assert.deepEqual([c.tag, c.meta, c.actions, c.title], [row.tag, row[key][0], row[key][1], row.title || []], row.why);
      assert.equal(c.logo, `P${i}`.slice(0, 2));
    });
    assert.equal(await shell.page.locator('#cards h2 b').count(), 0);
    const header = await shell.page.evaluate(() => [document.title, document.getElementById('title').textContent,
      document.getElementById('sub').textContent, document.getElementById('foot').innerText, document.documentElement.lang]);
    assert.deepEqual(header, ['Lumenweaver', 'Lumenweaver', 'v1.3.114 · linux-x86_64 · Node 22.12.0',
      `${key === 'en' ? 'Logs:' : '日志：'} /home/u/.local/share/Lumenweaver/logs`, locale]);
    assert.deepEqual([shell.errors, shell.outside], [[], []]);
  });
}

const INSTALL_TEXTS = {
  en: { install: 'Install', installing: 'Installing…', shared: 'Shared components…' },
  'zh-CN': { install: '安装', installing: '安装中…', shared: '共享组件…' },
};

for (const [locale, words] of Object.entries(INSTALL_TEXTS)) {
  test(`install shows its progress, a pending note, and a failure on its own card only (${locale})`, async () => {
    const shell = await session.open({
      saved: locale,
      script: {
        list_packs: packsReply([pack('studio', { name: 'Studio' }), pack('lab', { name: 'Lab' })]),
        service_status: statusReply([]),
        fetch_pack_feed: reject('pack feed unreachable (https://feed.example/packs.json): offline'),
        install_pack: [
          reply({ id: 'studio', version: '1.0.0', state: 'pending', pending: true, reason: 'svc holds the pack', path: '/p' }, { hold: 'first' }),
          reject('sha256 mismatch for studio-1.0.0.tar.zst: got 00, expected ff', { hold: 'second' }),
          reply({ id: 'studio', version: '1.0.0', state: 'installed', pending: false, reason: null, path: '/p' }, { hold: 'third' }),
        ],
      },
    });
    const { page } = shell;
    const studio = () => cardNamed(page, 'Studio');
    const installButton = page.locator('button[data-act="install"][data-id="studio"]');

    await installButton.click();
    assert.deepEqual((await shell.calls()).at(-1), ['install_pack', { id: 'studio' }]);
    assert.deepEqual((await studio()).actions, [`${words.installing} (off)`]);
    await shell.emit('lw:pack-progress', { id: 'studio', phase: 'download', percent: 10, bytes: 1 });
    assert.deepEqual([(await studio()).actions, (await studio()).bar], [[`${words.installing} (off)`], '10%']);
    await shell.emit('lw:pack-progress', { id: 'studio', phase: 'shared', percent: 40 });
    assert.deepEqual([(await studio()).actions, (await studio()).bar], [[`${words.shared} (off)`], '40%']);

    await shell.release('first');
    await shell.idle();
    const pending = await studio();
    assert.deepEqual([pending.actions, pending.bar, pending.err, pending.note], [[words.install], null, null, 'svc holds the pack']);

    await installButton.click();
    assert.equal((await studio()).note, null, 'the next action clears the note');
    await shell.emit('lw:pack-progress', { id: 'studio', phase: 'download', percent: 70 });
    await shell.release('second');
    await shell.idle();
    await shell.tick(5000);
    const failed = await studio();
    assert.deepEqual([failed.err, failed.bar, failed.actions], ['sha256 mismatch for studio-1.0.0.tar.zst: got 00, expected ff', '70%', [words.install]]);
    assert.deepEqual([(await cardNamed(page, 'Lab')).err, (await cardNamed(page, 'Lab')).bar], [null, null]);

    await installButton.click();
    assert.equal((await studio()).err, null, 'the next action clears the error');
    await shell.release('third');
    await shell.idle();
    assert.deepEqual([(await studio()).bar, (await studio()).note], [null, null]);
    assert.deepEqual([shell.errors, shell.outside], [[], []]);
  });
}

test('Open reads Starting… while a stopped pack starts, and stays Open for a running one', async () => {
  const shell = await session.open({
    script: {
      list_packs: packsReply([pack('cold', { installed: true }), pack('warm', { installed: true })]),
      service_status: statusReply([service('warm', { running: true, healthy: true, stoppable: true, presence: 'ours_healthy' })]),
      fetch_pack_feed: feedReply([]),
      open_pack: reply({ ok: true, port: 3510, outcome: 'spawned' }, { hold: 'open' }),
      stop_pack: reply({ ok: true, stopped: true }, { hold: 'stop' }),
    },
  });
  const { page } = shell;
  await page.click('button[data-act="open"][data-id="cold"]');
  await page.click('button[data-act="open"][data-id="warm"]');
  assert.deepEqual((await readCards(page)).map((c) => c.actions), [['Starting… (off)'], ['Open', 'Stop']]);
  // Stop is never disabled, not even while the pack is busy.
  await page.click('button[data-act="stop"][data-id="warm"]');
  await shell.release('open');
  await shell.release('stop');
  await shell.idle();
  assert.deepEqual((await readCards(page)).map((c) => c.actions), [['Open'], ['Open', 'Stop']]);
  assert.deepEqual((await shell.calls()).filter(([cmd]) => cmd.endsWith('_pack')),
    [['open_pack', { id: 'cold' }], ['open_pack', { id: 'warm' }], ['stop_pack', { id: 'warm' }]]);
});

test('Apply update notes a reason only when the reply says it was not applied', async () => {
  const rows = [
    { answer: reply({ ok: true, id: 'up', state: 'none' }), note: null, err: null },
    { answer: reply({ ok: true, id: 'up', state: 'installed', pending: false, version: '2.0.0' }), note: null, err: null },
    { answer: reply({ ok: false, reason: 'files in use by svc' }), note: 'files in use by svc', err: null },
    { answer: reply({ ok: true, pending: true, reason: null }), note: null, err: null },
    { answer: reject('unknown pack: up'), note: null, err: 'unknown pack: up' },
  ];
  const shell = await session.open({
    script: {
      list_packs: packsReply([pack('up', { installed: true, pendingVersion: '2.0.0' })]),
      service_status: statusReply([]),
      fetch_pack_feed: feedReply([]),
      apply_pending_upgrade: rows.map((r) => r.answer),
    },
  });
  for (const row of rows) {
    await shell.page.click('button[data-act="apply-update"]');
    await shell.idle();
    const [card] = await readCards(shell.page);
    assert.deepEqual([card.note, card.err], [row.note, row.err], JSON.stringify(row.answer));
  }
  assert.deepEqual((await shell.calls()).filter(([c]) => c === 'apply_pending_upgrade'),
    rows.map(() => ['apply_pending_upgrade', { id: 'up' }]));
});

test('a pack id made of markup reaches the shell unchanged and stays text on the page', async () => {
  const id = 'x" data-act="stop"><b>';
  const shell = await session.open({
    script: {
      list_packs: packsReply([pack(id, { name: '<img src=x onerror="window.hit=1">' })]),
      service_status: statusReply([]),
      fetch_pack_feed: feedReply([]),
      install_pack: reply({ id, version: '1', state: 'installed', pending: false, reason: null, path: '/p' }),
    },
  });
  const [card] = await readCards(shell.page);
  assert.deepEqual([card.name, card.logo, card.actions], ['<img src=x onerror="window.hit=1">', 'XD', ['Install']]);
  await shell.page.click('button[data-act="install"]');
  await shell.idle();
  assert.deepEqual((await shell.calls()).filter(([c]) => c === 'install_pack'), [['install_pack', { id }]]);
  assert.deepEqual(await shell.page.evaluate(() => [window.hit, document.querySelectorAll('#cards img, #cards b').length]), [undefined, 0]);
  assert.deepEqual(shell.outside, []);
});

const REFRESH_TEXTS = {
  en: { title: 'Cannot read local pack state', running: 'Running on :3510', idle: 'Installed · port 3510' },
  'zh-CN': { title: '无法读取本地 pack 状态', running: '运行中 :3510', idle: '已安装 · 端口 3510' },
};

for (const [locale, words] of Object.entries(REFRESH_TEXTS)) {
  test(`a failed status read shows the error card over the last states until a good refresh (${locale})`, async () => {
    const running = service('studio', { running: true, healthy: true, stoppable: true, presence: 'ours_healthy' });
    const shell = await session.open({
      saved: locale,
      script: {
        list_packs: [packsReply([pack('studio', { name: 'Studio', installed: true })]),
          packsReply([pack('studio', { name: 'Studio', installed: true }), pack('lab', { name: 'Lab', installed: true })])],
        service_status: [statusReply([running]), reject('boom'), statusReply([])],
        fetch_pack_feed: feedReply([]),
      },
    });
    const { page } = shell;
    const errorCard = () => page.evaluate(() => {
      const first = document.querySelector('#cards > .pack-card');
      return first && !first.querySelector('h2') ? [first.querySelector('b').textContent, first.innerText] : null;
    });
    assert.equal(await errorCard(), null);
    await shell.tick(5000);
    assert.deepEqual(await errorCard(), [words.title, `${words.title}\nboom`]);
    // The new pack list with the previous service states.
    assert.deepEqual((await readCards(page)).slice(1).map((c) => [c.name, c.meta[0]]),
      [['Studio', words.running], ['Lab', words.idle]]);
    await shell.tick(5000);
    assert.equal(await errorCard(), null);
    assert.deepEqual((await readCards(page)).map((c) => [c.name, c.meta[0]]), [['Studio', words.idle], ['Lab', words.idle]]);
  });
}

test('a failed pack list keeps the last cards and shows its error', async () => {
  const shell = await session.open({
    script: {
      list_packs: [packsReply([pack('studio', { name: 'Studio', installed: true })]), reject('cannot read the manifest')],
      service_status: statusReply([]),
      fetch_pack_feed: feedReply([]),
    },
  });
  await shell.tick(5000);
  const cards = await readCards(shell.page);
  assert.deepEqual([cards[0].err, cards[1].name], ['Cannot read local pack state\ncannot read the manifest', 'Studio']);
  const statusReads = (await shell.calls()).filter(([c]) => c === 'service_status').length;
  assert.equal(statusReads, 1, 'no status read after a failed pack list');
});

test('outside the shell the page keeps its static header and shows no cards', async () => {
  const shell = await session.open({ api: false });
  const got = await shell.page.evaluate(() => [document.title, document.getElementById('title').textContent,
    document.getElementById('sub').textContent, document.getElementById('cards').children.length,
    document.getElementById('locale-switch').children.length]);
  assert.deepEqual(got, ['Lumenweaver', 'Lumenweaver', 'Loading…', 0, 0]);
  assert.deepEqual(shell.outside, []);
});

test('every button is reached by Tab with the focus ring and acts on Enter and Space', async () => {
  const shell = await session.open({
    script: {
      list_packs: packsReply([pack('alpha', { installed: true, pendingVersion: '2' }), pack('beta')]),
      service_status: statusReply([service('alpha', { running: true, healthy: true, stoppable: true, presence: 'ours_healthy' })]),
      fetch_pack_feed: feedReply([]),
      open_pack: reply({ ok: true }),
      stop_pack: reply({ ok: true, stopped: true }),
      apply_pending_upgrade: reply({ ok: true, state: 'none' }),
      install_pack: reply({ id: 'beta', state: 'installed', pending: false }),
    },
  });
  const { page } = shell;
  const reached = [];
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return `${el.textContent}|${el.dataset.id || ''}|${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor} ${s.outlineOffset}`;
    }));
  }
  const ring = 'solid 2px rgb(174, 184, 255) 2px';
  assert.deepEqual(reached, ['ZH|', 'EN|', 'Auto|', 'Open|alpha', 'Stop|alpha', 'Apply update|alpha', 'Install|beta']
    .map((b) => `${b}|${ring}`));

  const actions = [];
  for (const [key, act, id] of [['Enter', 'open', 'alpha'], [' ', 'stop', 'alpha'], ['Enter', 'apply-update', 'alpha'], [' ', 'install', 'beta']]) {
    await page.focus(`button[data-act="${act}"][data-id="${id}"]`);
    await page.keyboard.press(key === ' ' ? 'Space' : key);
    await shell.idle();
    actions.push((await shell.calls()).filter(([c]) => c.endsWith('_pack') || c === 'apply_pending_upgrade').at(-1));
  }
  assert.deepEqual(actions, [['open_pack', { id: 'alpha' }], ['stop_pack', { id: 'alpha' }],
    ['apply_pending_upgrade', { id: 'alpha' }], ['install_pack', { id: 'beta' }]]);
  assert.deepEqual(shell.errors, []);
});

test('a focused Open keeps focus across a refresh that repaints another card', async () => {
  const shell = await session.open({
    script: {
      list_packs: [packsReply([pack('alpha', { installed: true }), pack('beta')]),
        packsReply([pack('alpha', { installed: true }), pack('beta', { installed: true })])],
      service_status: statusReply([]),
      fetch_pack_feed: feedReply([]),
    },
  });
  const { page } = shell;
  await page.focus('button[data-act="open"][data-id="alpha"]');
  const before = await page.evaluateHandle(() => document.activeElement);
  await shell.tick(5000);
  const after = await page.evaluate((old) => {
    const el = document.activeElement;
    return [el.dataset.act, el.dataset.id, el === old, document.querySelector('[data-id="beta"]').dataset.act];
  }, before);
  assert.deepEqual(after, ['open', 'alpha', false, 'open']);
});

test('identical replies over several refreshes leave the cards region untouched', async () => {
  const shell = await session.open({
    script: {
      list_packs: packsReply([pack('alpha', { installed: true, installedVersion: '1' }), pack('beta', { installProblem: 'bad' })]),
      service_status: statusReply([service('alpha', { running: true, healthy: true, stoppable: true, presence: 'ours_healthy' })]),
      fetch_pack_feed: feedReply([{ id: 'beta', totalBytes: 10, bytes: 10 }]),
    },
  });
  const { page } = shell;
  await page.evaluate(() => {
    window.mutations = 0;
    const watch = (id) => new MutationObserver((list) => { window.mutations += list.length; })
      .observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
    watch('cards');
    watch('sub');
    watch('foot');
  });
  for (let i = 0; i < 3; i++) await shell.tick(5000);
  const reads = (await shell.calls()).filter(([c]) => c === 'list_packs').length;
  assert.deepEqual([reads, await page.evaluate(() => window.mutations)], [4, 0]);
});

test('the start language follows the saved choice, else the browser languages, else English', async () => {
  const rows = [
    { languages: ['fr-FR', 'zh-HK'], saved: null, lang: 'zh-CN', label: '未安装', pressed: 'Auto' },
    { languages: ['fr-FR'], saved: null, lang: 'en', label: 'Not installed', pressed: 'Auto' },
    { languages: ['zh-TW'], saved: 'en', lang: 'en', label: 'Not installed', pressed: 'EN' },
    { languages: ['en-GB'], saved: 'zh-CN', lang: 'zh-CN', label: '未安装', pressed: 'ZH' },
    { languages: ['zh-CN'], saved: 'de', lang: 'zh-CN', label: '未安装', pressed: 'Auto' },
  ];
  for (const row of rows) {
    const shell = await session.open({
      languages: row.languages,
      saved: row.saved,
      script: { list_packs: packsReply([pack('a')]), service_status: statusReply([]), fetch_pack_feed: feedReply([]) },
    });
    const got = await shell.page.evaluate(() => [document.documentElement.lang, document.querySelector('.vx-tag').textContent,
      [...document.querySelectorAll('#locale-switch [aria-pressed="true"]')].map((b) => b.textContent).join()]);
    assert.deepEqual(got, [row.lang, row.label, row.pressed], JSON.stringify(row));
  }
});

test('the language switch saves, clears and re-renders in place without a reload', async () => {
  const shell = await session.open({
    languages: ['en-US'],
    script: { list_packs: packsReply([pack('a', { installed: true })]), service_status: statusReply([]), fetch_pack_feed: feedReply([]) },
  });
  const { page } = shell;
  await page.evaluate(() => { window.sameDocument = true; });
  const callsBefore = (await shell.calls()).length;
  const look = () => page.evaluate(() => [localStorage.getItem('rovoze.locale'), document.documentElement.lang,
    [...document.querySelectorAll('#locale-switch button')].map((b) => `${b.textContent}=${b.getAttribute('aria-pressed')}`).join(),
    document.querySelector('#locale-switch').getAttribute('aria-label'),
    document.querySelector('.vx-tag').textContent, document.querySelector('[data-act]').textContent, window.sameDocument]);
  await page.click('#locale-switch [data-locale="en"]');
  assert.deepEqual(await look(), ['en', 'en', 'ZH=false,EN=true,Auto=false', 'Interface language', 'Installed · port 3510', 'Open', true]);
  await page.click('#locale-switch [data-locale="zh-CN"]');
  assert.deepEqual(await look(), ['zh-CN', 'zh-CN', 'ZH=true,EN=false,Auto=false', '界面语言', '已安装 · 端口 3510', '打开', true]);
  await page.click('#locale-switch [data-locale-auto]');
  assert.deepEqual(await look(), [null, 'en', 'ZH=false,EN=false,Auto=true', 'Interface language', 'Installed · port 3510', 'Open', true]);
  assert.equal((await shell.calls()).length, callsBefore, 'switching asks the shell nothing');
});

test('the dictionary: 33 keys in both languages, no Chinese in English, every placeholder kept', async () => {
  const source = await readFile(join(UI_DIR, 'index.html'), 'utf8');
  const literal = source.match(/const DICT = (\{[\s\S]*?\n\});/)[1];
  const dict = new Function(`return ${literal};`)();
  const leaves = (node, prefix = '') => Object.entries(node).flatMap(([k, v]) =>
    (typeof v === 'object' ? leaves(v, `${prefix}${k}.`) : [[`${prefix}${k}`, v]]));
  const en = new Map(leaves(dict.en));
  const zh = new Map(leaves(dict['zh-CN']));
  assert.equal(en.size, 33);
  assert.deepEqual([...zh.keys()], [...en.keys()]);
  assert.deepEqual([...en].filter(([, v]) => /[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]/.test(v)), []);
  const holes = (text) => (text.match(/\{\w+\}/g) || []).sort().join();
  assert.deepEqual([...en].filter(([k, v]) => holes(v) !== holes(zh.get(k))), []);
});

// Texts from replies as long as they come: a name and an install problem without a space, version
// and folder texts of one word, and the upgrade tag's sentence.
const LONG_NAME = 'StudioWorkbench'.repeat(11).slice(0, 160);
const LONG_PROBLEM = ('/home/u/.local/share/Lumenweaver/packs/studio/' + 'node_modules/dependency-'.repeat(20)).slice(0, 400);
const LONG_WORD = 'x'.repeat(300);

for (const locale of ['en', 'zh-CN']) {
  test(`no window width makes the page scroll sideways; a cut text has an ellipsis and a title (${locale})`, async () => {
    const shell = await session.open({
      saved: locale,
      script: {
        list_packs: reply({
          core: { version: LONG_WORD }, target: LONG_WORD, node: '22.12.0', profile: {},
          packs: [
            pack('long', { name: LONG_NAME, installed: true, installedVersion: LONG_WORD, pendingVersion: '1.1.0', bundled: true }),
            pack('broken', { name: 'Broken', installProblem: LONG_PROBLEM }),
          ],
        }),
        service_status: reply({
          services: [service('long', { running: true, healthy: true, stoppable: true, presence: 'ours_healthy', observedVersion: LONG_WORD })],
          logDir: `/home/u/${LONG_WORD}/logs`,
        }),
        fetch_pack_feed: feedReply([]),
      },
    });
    const { page } = shell;
    for (const width of [320, 420, 560, 561, 900]) {
      await page.setViewportSize({ width, height: 700 });
      const got = await page.evaluate(() => {
        const view = document.documentElement.clientWidth;
        const all = [...document.body.querySelectorAll('*')];
        const clipped = all.filter((el) => getComputedStyle(el).overflowX !== 'visible' && el.scrollWidth > el.clientWidth);
        return {
          scroll: document.documentElement.scrollWidth - view,
          beyond: all.filter((el) => el.getBoundingClientRect().right > view + 0.5).map((el) => el.tagName + '.' + el.className),
          cut: clipped.map((el) => [getComputedStyle(el).textOverflow, el.title, el.textContent.includes(el.title)]),
        };
      });
      assert.deepEqual(got, {
        scroll: 0, beyond: [],
        cut: [['ellipsis', LONG_NAME, true], ['ellipsis', LONG_PROBLEM, true]],
      }, `${width} px`);
    }
    assert.deepEqual([shell.errors, shell.outside], [[], []]);
  });
}
