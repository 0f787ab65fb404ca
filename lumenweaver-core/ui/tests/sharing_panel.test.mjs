// The Sharing panel (sharing.html) in chromium over the fake page global: the page outside the shell,
// failed and non-fresh reads beside the last confirmed facts, the 12 s poll and its coalescing, the
// Overview's values and lamps, every setup card and action, the account card, the keyboard, and the
// English branch behind the build's hide rule. Pictures of the main states go into the build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openSession, reply, reject } from './fake_shell.mjs';
import { visibleTexts, coloursOf } from './sharing_checks.mjs';

const PICTURES = process.env.LW_PAGE_PICTURES ||
  join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'build', 'lumenweaver-core', 'page-pictures');
const HAN = /[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]/;
const POLL = 12000;

let browser;
let session;
let decoder;
before(async () => {
  browser = await launchBrowser();
  session = await openSession(browser);
  decoder = await browser.newPage();
  mkdirSync(PICTURES, { recursive: true });
});
after(async () => { await browser?.close(); });

// ---- Answers -------------------------------------------------------------------------------------------

const OBSERVED = '2026-03-02T08:59:30Z';
const money = (amounts, status = 'known') => ({ status, amounts });
const resource = (home, more = {}) => ({
  home, provider: 'codex', label: null, workerNodeId: `node-${home}`, seats: { free: 1, total: 2, running: 0, source: 'gateway' },
  occupancy: [], usage: { todayActiveSec: 300, weekActiveSec: 7500 }, duty: 'off', shareMode: 'lend', accessMode: 'cli',
  onlineSinceSec: 3600, purpose: 'marketplace', ...more,
});
// A live answer in the top-level form (its local part is the answer itself).
const live = (more = {}) => ({
  observedAt: OBSERVED,
  localObservation: { status: 'fresh' },
  bundleVersion: '0.9.4',
  authority: { auth: { signedIn: true, accountEmail: 'ada@example.com', accountId: 'acc-1' } },
  identity: { tenantId: 'tn-7', workerHome: '/home/ada/.rovoze-worker', auth: 'device' },
  schedule: { currentMode: 'lend' },
  shared: { total: 2, paused: 0 },
  totals: { seatsSelfUse: 1, seatsLendable: 3, seatsRunning: 1, todayActiveSec: 7500, localBrain: 'qwen-7b' },
  cloud: { taskAvailability: { free: 4, cliFree: 3, apiFree: 1 } },
  reconciliation: { status: 'ok', notes: ['ledger matches'] },
  host: { device: { hostname: 'ada-box', platform: 'linux', arch: 'x64', uptimeSec: 300 },
    network: { online: true, cloudReachable: true, cloudRttMs: 42 } },
  earnings: { status: 'authoritative', today: { netIncome: money([{ currency: 'UNKNOWN', amount: 3 }]) },
    totals: { pendingSettlement: money([]), cumulativeIncome: money([], 'unknown') } },
  resources: [resource('/w/a'), resource('/w/b', { provider: 'claude', duty: 'on', shareMode: 'self', accessMode: 'api' })],
  rentals: [],
  ...more,
});
const signedIn = { authority: { auth: { signedIn: true, accountEmail: 'ada@example.com' } },
  identity: { email: 'ada@example.com', accountId: 'acc-1', tenantId: 'tn-7', workerHome: '/home/ada/.rovoze-worker' } };
const signedOut = { authority: { auth: { signedIn: false } }, identity: { workerHome: '/home/ada/.rovoze-worker' } };
const setup = (setupState, more = {}) => ({ setupState, observedAt: OBSERVED, ...signedOut, ...more });
const account = { signedIn: true, authority: 'verified', account: { displayName: 'Ada L.', email: 'ada@example.com', id: 'acc-1' },
  tenant: { name: 'Analytical Engines', id: 'tn-7' } };

// ---- Page helpers --------------------------------------------------------------------------------------

const open = (script, more = {}) => session.open({ path: '/sharing.html', script, ...more });
const calls = async (shell, name) => (await shell.calls()).filter(([c]) => c === name);

// What the user sees of the frame and the Overview panel.
function look(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const shown = (el) => !!el && el.getClientRects().length > 0;
    const problem = q('#live-problem');
    return {
      tag: [q('#hdr-status').className, q('#hdr-status-text').textContent],
      sub: q('#hdr-sub').textContent,
      problem: shown(problem) ? [...problem.querySelectorAll('b, .stamp, button')].map((e) => e.textContent) : null,
      stale: ['tray-metrics', 'hdr-sub', 'tab-overview'].map((id) => document.getElementById(id).getAttribute('data-live-stale')),
      opacity: getComputedStyle(q('#tab-overview')).opacity,
      metrics: [...document.querySelectorAll('#tray-metrics .tray-metric')].map((m) => [...m.children].map((c) => c.textContent).join('|')),
      overview: q('#tab-overview').innerText,
      account: q('#rovoze-account').innerText,
      buttons: [...document.querySelectorAll('button')].filter(shown).map((b) => b.textContent),
      footer: [q('#footer-dot').className, q('#footer-mode').textContent, q('#footer-version').textContent, q('#stamp').textContent],
      toast: q('#toast').classList.contains('show') ? q('#toast').textContent : null,
    };
  });
}

// The setup card: its lines in order, its buttons (with "(off)" when disabled) and the message line.
function readSetupCard(page) {
  return page.evaluate(() => {
    const card = document.querySelector('#tab-overview [data-key="setup-card"]');
    if (!card) return null;
    return {
      kind: card.className,
      lines: [...card.querySelectorAll(':scope > b, :scope > .stamp:not(#setup-msg)')].map((e) => e.textContent),
      buttons: [...card.querySelectorAll('button')].map((b) => b.textContent + (b.disabled ? ' (off)' : '')),
      msg: document.getElementById('setup-msg').textContent,
    };
  });
}

// The time text the page gives a moment, in the page's own formatting.
const localTime = (page, iso, locale) => page.evaluate(([i, l]) => new Date(i).toLocaleTimeString(l), [iso, locale]);

// Lifts the build's hide rule, as a build that shows the tabs and header controls would.
async function liftHideRule(page) {
  await page.evaluate(() => {
    for (const sheet of document.styleSheets) {
      if (sheet.href) continue;
      const at = [...sheet.cssRules].findIndex((r) => r.selectorText && r.selectorText.includes('#tray-tabs'));
      if (at >= 0) sheet.deleteRule(at);
    }
  });
}
async function toEnglish(shell) {
  await liftHideRule(shell.page);
  await shell.page.click('#locale-switch [data-locale="en"]');
  if (await shell.page.evaluate(() => !!window.__lwFake)) await shell.idle();
}


// A picture that shows something: a blank or single-colour screen fails.
async function checkPicture(png, name) {
  const colours = await coloursOf(decoder, png);
  assert.ok(colours >= 8, `picture ${name} holds ${colours} colour(s)`);
}
async function picture(page, name) {
  const png = await page.screenshot({ path: join(PICTURES, `sharing-${name}.png`), fullPage: true });
  await checkPicture(png, name);
}

// ---- Tests ---------------------------------------------------------------------------------------------

const COLD = {
  zh: { tag: '状态未知', title: '状态不可用', needShell: '请在 Lumenweaver（托盘）中打开本面板。', retry: '重新检查' },
  en: { tag: 'Status unknown', title: 'Status unavailable', needShell: 'Open this panel inside Lumenweaver (tray).', retry: 'Check again' },
};

test('outside the shell every read ends in the cold error, with Check again and no command button', async () => {
  const shell = await open({}, { api: false });
  const { page } = shell;
  await page.clock.runFor(POLL);
  for (const lang of ['zh', 'en']) {
    if (lang === 'en') await toEnglish(shell);
    const got = await look(page);
    const words = COLD[lang];
    assert.deepEqual([got.tag, got.sub, got.overview, got.problem, got.metrics, got.account],
      [['vx-tag vx-tag--danger', words.tag], words.title, `${words.title}\n${words.needShell}\n${words.retry}`, null, [], '']);
    assert.deepEqual(got.footer, ['footer-dot down', '', '', words.tag]);
    // Only Check again; with the rule lifted the header controls show too, and still no card acts.
    const fromPanel = await page.evaluate(() => [...document.querySelectorAll('#tab-overview button, #rovoze-account button')].map((b) => b.id));
    assert.deepEqual(fromPanel, ['error-retry']);
    await picture(page, `cold-${lang}`);
  }
  await page.click('#error-retry');
  assert.deepEqual([shell.errors, shell.outside], [[], []]);
});

test('a failed read shows the error card first, then the stale banner beside the last facts; non-fresh answers are not adopted', async () => {
  const observedLater = '2026-03-02T09:00:05Z';
  const shell = await open({
    share_status: [reject('boom'), reply(live()), reject('gateway socket closed'), reply(live({ observedAt: observedLater })),
      reply({ ...live({ host: { device: { hostname: 'other-box' } } }), localObservation: { status: 'stale' }, reason: 'gateway restarting' }),
      reject(''), reply(live({ observedAt: observedLater }))],
    session_broker_status: reply(account),
  });
  const { page } = shell;
  let got = await look(page);
  assert.deepEqual([got.tag[0], got.overview, got.problem], ['vx-tag vx-tag--danger', '状态不可用\nboom\n重新检查', null]);

  await page.click('#error-retry');
  await shell.idle();
  got = await look(page);
  const facts = got.overview;
  assert.match(facts, /ada-box/);
  assert.deepEqual([got.tag, got.problem, got.stale], [['vx-tag vx-tag--ok', '共享中'], null, [null, null, null]]);

  await shell.tick(POLL);
  const time = await localTime(page, OBSERVED, 'zh-CN');
  got = await look(page);
  assert.deepEqual(got.problem, ['实时状态不可用', 'gateway socket closed', '以下为上一次确认的数据，不是当前状态。', '立即重试']);
  assert.deepEqual([got.stale, got.opacity, got.overview, got.tag], [['true', 'true', 'true'], '0.72', facts, ['vx-tag vx-tag--warn', '状态未知']]);
  assert.deepEqual([got.footer[0], got.footer[3]], ['footer-dot down', `上次已知 ${time}`]);
  assert.equal(await page.getAttribute('#tab-overview', 'data-live-stale-label'), time);
  await picture(page, 'stale-zh');

  // Try again now reads at once; the answer clears the banner and the marks.
  await page.click('#live-problem-retry');
  await shell.idle();
  got = await look(page);
  assert.deepEqual([got.problem, got.stale, got.opacity], [null, [null, null, null], '1']);
  assert.equal(got.footer[3], `更新于 ${await localTime(page, observedLater, 'zh-CN')}`);

  await shell.tick(POLL);
  got = await look(page);
  assert.deepEqual(got.problem, ['实时状态不可用', '暂时无法确认当前共享状态，请刷新后重试。 (gateway restarting)',
    '以下为上一次确认的数据，不是当前状态。', '立即重试']);
  assert.doesNotMatch(got.overview, /other-box/);
  assert.equal(got.footer[3], `上次已知 ${await localTime(page, observedLater, 'zh-CN')}`);

  await shell.tick(POLL);
  assert.equal((await look(page)).problem[1], '加载失败');
  await shell.tick(POLL);
  assert.equal((await look(page)).problem, null);
  assert.equal((await calls(shell, 'share_status')).length, 7);
  assert.deepEqual([shell.errors, shell.outside], [[], []]);
});

test('reads coalesce: a tick joins the read in flight, two mutations cost one follow-up, and sign-out drops late answers', async () => {
  const shell = await open({
    share_status: [reply(live()), reply(live({ host: { device: { hostname: 'second-box' } } }), { hold: 'read2' }),
      reply(live({ host: { device: { hostname: 'third-box' } } })), reply(live({ host: { device: { hostname: 'late-box' } } }), { hold: 'read4' }),
      reply(live({ host: { device: { hostname: 'after-box' } } }))],
    session_broker_status: [reply(account), reply(account), reply(account), reply(account),
      reply({ signedIn: false, authority: 'signed-out', account: null, tenant: null })],
    share_resource_mode_set: reply(null),
    logout_rovoze: reply({ localSignedOut: true, revoked: false }, { hold: 'logout' }),
  });
  const { page } = shell;
  const reads = async () => (await calls(shell, 'share_status')).length;
  await page.click('[data-key="resource:/w/a"] .resource-main');
  await shell.tick(POLL);
  await shell.tick(POLL);
  assert.equal(await reads(), 2, 'the second tick joins the read in flight');
  await page.click('[data-key="resource:/w/a"] [data-mode-set]');
  await page.click('[data-key="resource:/w/a"] [data-mode-set]');
  await shell.idle();
  assert.deepEqual([await reads(), (await calls(shell, 'share_resource_mode_set')).length], [2, 2]);
  assert.deepEqual((await calls(shell, 'share_resource_mode_set'))[0][1], { home: '/w/a', shareMode: 'self', localBrain: false });
  assert.equal((await look(page)).toast, '资源用途已保存。');
  await shell.release('read2');
  await shell.idle();
  assert.equal(await reads(), 3, 'exactly one follow-up read');
  assert.match((await look(page)).overview, /third-box/);

  // A read in flight when sign-out begins is dropped, even though it was asked for before.
  await shell.tick(POLL);
  await page.click('#rovoze-sign-out');
  assert.equal((await look(page)).account, 'Rovoze 账号\n登录状态未知\nLWC 和 Rovoze 工作流共用此账号。关闭窗口后 Rovoze 托盘继续运行；退出账号不会退出托盘。');
  await shell.release('read4');
  await shell.idle();
  assert.match((await look(page)).overview, /third-box/);
  await shell.release('logout');
  await shell.idle();
  const got = await look(page);
  assert.equal(got.toast, '本机登录已退出。远端会话撤销尚未确认，旧令牌可能持续有效至撤销或过期。');
  assert.match(got.overview, /after-box/);
  assert.deepEqual(got.account.split('\n').filter((l) => !l.startsWith('LWC')), ['Rovoze 账号', '未登录', '登录或注册']);
  assert.equal(await reads(), 5);
});

test('the Overview shows its values, dashes for the unknown, and each lamp colour', async () => {
  const rows = [
    resource('/w/crashed', { providerLifecycle: 'Provider CRASHED', seats: { running: 2 } }),
    resource('/w/busy', { seats: { free: 0, total: 1, busy: 1 } }),
    resource('/w/cancelled', { provider: 'claude', workerNodeId: 'n-c', seats: {} }),
    resource('/w/duty', { provider: 'claude', workerNodeId: 'n-d', duty: undefined, onDuty: true, seats: { running: 0 } }),
    resource('/w/rented', { provider: null, workerNodeId: 'n-r', seats: {} }),
  ];
  const answer = live({
    totals: { seatsLendable: 0, todayActiveSec: 7500 }, cloud: { taskAvailability: { free: 9, cliFree: 5, apiFree: 4 } },
    resources: rows, rentals: [{ workerNodeId: 'n-c', status: 'cancelled' }, { workerNodeId: 'n-r', status: 'active' }],
    reconciliation: { status: 'mismatch', notes: ['2 claims missing'] },
  });
  const shell = await open({ share_status: reply(answer), session_broker_status: reply(account) });
  const { page } = shell;
  const got = await look(page);
  assert.deepEqual(got.metrics, ['本机自用|—|席位', '当前可借|0|席位', '运行中|—|任务', '今日活跃|2 小时 5 分|', 'Local Brain|—|',
    '当前范围可用|9|CLI 5 路 · API 4 路', 'Cloud 核对|不一致|']);
  const overview = await page.evaluate(() => ({
    lamps: [...document.querySelectorAll('[data-resource-row]')].map((r) => [r.dataset.key, r.querySelector('.pool-lamp').className]),
    groups: [...document.querySelectorAll('.resource-group__name')].map((g) => g.textContent),
    earnings: [...document.querySelectorAll('#open-earnings strong')].map((s) => `${s.textContent}${s.className ? ` (${s.className})` : ''}`),
    host: document.querySelector('[data-key="host"] .stamp').textContent,
    reconcile: document.querySelector('[data-key="reconcile"]').innerText,
    identity: document.querySelector('[data-key="identity"]').innerText,
  }));
  assert.deepEqual(overview.lamps, [
    ['resource:/w/crashed', 'pool-lamp pool-lamp--red'], ['resource:/w/busy', 'pool-lamp pool-lamp--green'],
    ['resource:/w/cancelled', 'pool-lamp pool-lamp--gray'], ['resource:/w/duty', 'pool-lamp pool-lamp--white'],
    ['resource:/w/rented', 'pool-lamp pool-lamp--green'],
  ]);
  assert.deepEqual(overview.groups, ['codex 2 个资源', 'claude 2 个资源', '未知 1 个资源']);
  assert.deepEqual(overview.earnings, ['3.00（币种未知）', '没有账本记录', '— (unknown)']);
  assert.equal(overview.host, 'ada-box · linux/x64 · 在线 · Cloud 42 ms · 开机 5 分');
  assert.equal(overview.reconcile, 'Cloud 核对：不一致\n• 2 claims missing');
  assert.equal(overview.identity, '已登录：ada@example.com\n租户 tn-7 · 时段模式 可借 · 认证 device\nworker home：/home/ada/.rovoze-worker');
  // Lamp colours as painted.
  const colours = await page.evaluate(() => [...document.querySelectorAll('.pool-lamp')].map((l) => getComputedStyle(l).backgroundColor));
  assert.deepEqual(colours, ['rgb(212, 81, 74)', 'rgb(61, 190, 122)', 'rgb(138, 132, 124)', 'rgb(244, 241, 234)', 'rgb(61, 190, 122)']);
  // Pressing the earnings card while the build hides the Earnings panel leaves Overview shown.
  await page.click('#open-earnings');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('tab-overview').getClientRects().length > 0,
    document.getElementById('tab-earnings').className]), [true, 'hidden']);
  await liftHideRule(page);
  await page.click('#open-earnings');
  assert.deepEqual(await page.evaluate(() => ['overview', 'earnings'].map((n) => document.getElementById(`tab-${n}`).className)),
    ['hidden', '']);
  assert.deepEqual([shell.errors, shell.outside], [[], []]);
});

test('the live Overview in both languages, with the English branch free of Chinese outside the role bar', async () => {
  const shell = await open({ share_status: reply(live()), session_broker_status: reply(account) });
  const { page } = shell;
  await page.click('[data-key="resource:/w/a"] .resource-main');
  await picture(page, 'live-zh');
  await toEnglish(shell);
  const got = await look(page);
  assert.deepEqual(got.metrics.slice(0, 4), ['Self-use|1|seats', 'Lendable|3|seats', 'Running|1|tasks', 'Today active|2h 5m|']);
  assert.match(got.overview, /ada-box · linux\/x64 · Online · Cloud 42 ms · Up 5m/);
  assert.match(got.overview, /3\.00 \(currency unknown\)/);
  assert.match(got.overview, /Today\n5m\nThis week\n2h 5m/);
  assert.deepEqual([got.tag[1], got.sub, got.footer.slice(0, 3)], ['Sharing', 'ada@example.com · Lendable · workers 2',
    ['footer-dot', 'Lendable', 'Rovoze v0.9.4']]);
  assert.equal(got.account.split('\n')[0], 'Rovoze account');
  assert.doesNotMatch(await visibleTexts(page), HAN);
  await picture(page, 'live-en');

  // The stale banner in English.
  await shell.answer('share_status', reject('gateway socket closed'));
  await shell.tick(POLL);
  const stale = await look(page);
  assert.deepEqual(stale.problem, ['Live status unavailable', 'gateway socket closed',
    'The values below are the last confirmed reading, not the current one.', 'Try again now']);
  assert.equal(stale.footer[3], `Last known ${await localTime(page, OBSERVED, 'en')}`);
  assert.doesNotMatch(await visibleTexts(page), HAN);
  await picture(page, 'stale-en');
  assert.deepEqual([shell.errors, shell.outside], [[], []]);
});

// One row per setup card: the answer, the card's lines and buttons in Chinese, and the header.
const EXPLICIT = (more) => setup('worker_home_invalid', {
  explicitHome: { source: 'ROVOZE_WORKER_HOME', path: '/srv/rovoze', ...more },
});
const HOME_TAIL = '本机上的其他 worker home 不会被自动使用。';
const SETUP_CARDS = [
  { name: 'unconfigured-signed-out', answer: setup('device_unconfigured'),
    lines: ['设置这台设备', '这台设备还没有加入 Rovoze。', '请先登录或注册。网站返回 Lumenweaver 后，本面板会自动更新。'],
    buttons: ['重新检查'], header: '需要设置', sub: '未登录' },
  { name: 'unconfigured-signed-in', answer: setup('device_unconfigured', signedIn),
    lines: ['设置这台设备', '这台设备还没有加入 Rovoze。',
      '把这台设备连接到已登录的 Rovoze 账号。Lumenweaver 会用你当前的会话向 Rovoze 申请一个短时效的加入码并完成注册；无需粘贴，也不会保存任何内容。'],
    buttons: ['连接这台设备', '用安装码注册', '重新检查'], header: '需要设置', sub: 'ada@example.com' },
  { name: 'unconfigured-unknown', answer: { setupState: 'something_new', identity: { sessionError: 'broker down' } },
    lines: ['设置这台设备', '这台设备还没有加入 Rovoze。', '无法确认登录状态：broker down'],
    buttons: ['重新检查'], header: '需要设置', sub: '登录状态未知' },
  { name: 'gateway-offline', answer: setup('gateway_offline', { ...signedIn, desktopSession: { accountMatch: true, signedIn: true, authority: 'verified' } }),
    lines: ['设置这台设备', '设备绑定: 已加入：ada@example.com · 租户 tn-7', 'Desktop 账号已验证并与本设备一致；Gateway 授权是独立状态。',
      'worker home：/home/ada/.rovoze-worker', '这台设备已加入，但本机 Rovoze 网关没有在 127.0.0.1:9209 运行。'],
    buttons: ['启动本机网关', '重新检查'], header: '网关未运行', sub: 'ada@example.com' },
  { name: 'gateway-offline-signed-out', answer: setup('gateway_offline', { deviceSetup: { gatewayPort: 9311 }, setupReason: 'connect refused',
    desktopSession: { accountMatch: false, signedIn: false } }),
    lines: ['设置这台设备', '设备绑定: 已加入：— · 租户 —', 'Desktop 已退出。请先登录设备原绑定账号，再启动网关。',
      'worker home：/home/ada/.rovoze-worker', '这台设备已加入，但本机 Rovoze 网关没有在 127.0.0.1:9311 运行。', 'connect refused'],
    buttons: ['登录或注册', '重新检查'], header: '网关未运行', sub: '未登录' },
  { name: 'gateway-offline-other-account', answer: setup('gateway_offline', { desktopSession: { accountMatch: false, signedIn: true,
    authority: 'verified', accountLabel: 'bob@example.com' } }),
    lines: ['设置这台设备', '设备绑定: 已加入：— · 租户 —',
      'Desktop 当前登录 bob@example.com，但设备属于其他绑定。登录不代表设备转移；须经合法解除和重新登记。',
      'worker home：/home/ada/.rovoze-worker', '这台设备已加入，但本机 Rovoze 网关没有在 127.0.0.1:9209 运行。'],
    buttons: ['重新检查'], header: '网关未运行',
    sub: 'Desktop 当前登录 bob@example.com，但设备属于其他绑定。登录不代表设备转移；须经合法解除和重新登记。' },
  { name: 'authorization-separate', answer: setup('gateway_authorization_separate'),
    lines: ['网关未运行', 'Gateway 正使用独立设备授权运行。Desktop 登录状态：未登录。完成合法且匹配的会话前，本地控制与旧账号明细不可用。'],
    buttons: ['登录或注册', '重新检查'], header: '需要设置', sub: '未登录' },
  { name: 'record-missing-connect', answer: setup('device_record_missing', { ...signedIn, workerHome: '/home/ada/.rovoze-worker',
    deviceSetup: { connectAction: true }, setupReason: 'inventory has 0 devices' }),
    lines: ['设置这台设备', '这台设备已登录，但工作区设备清单里没有它的设备记录 —— 尚未完成注册。',
      '已登录：ada@example.com · worker home /home/ada/.rovoze-worker',
      '连接只会补齐缺少的设备记录这一步。账号、worker home 和已有的 Provider 连接都保持不变。',
      '把这台设备连接到已登录的 Rovoze 账号。Lumenweaver 会用你当前的会话向 Rovoze 申请一个短时效的加入码并完成注册；无需粘贴，也不会保存任何内容。',
      'inventory has 0 devices'],
    buttons: ['连接这台设备', '用安装码注册', '重新检查'], header: '需要设置', sub: 'ada@example.com' },
  { name: 'record-missing-other-account', answer: setup('device_record_missing', { ...signedIn, deviceSetup: { accountMatch: false } }),
    lines: ['设置这台设备', '这台设备已登录，但工作区设备清单里没有它的设备记录 —— 尚未完成注册。', '已登录：ada@example.com · worker home —',
      '这个 worker home 属于另一个账号，因此未做任何改动。请用该账号登录后再完成。'],
    buttons: ['重新检查'], header: '需要设置', sub: 'ada@example.com' },
  { name: 'home-missing', answer: EXPLICIT({ fault: 'missing', enrollable: true }),
    lines: ['worker home 设置需要处理', 'ROVOZE_WORKER_HOME = /srv/rovoze', '这个文件夹还不存在。', HOME_TAIL,
      '注册这台设备会在 /srv/rovoze 创建 worker home。', '请先登录或注册。网站返回 Lumenweaver 后，本面板会自动更新。'],
    buttons: ['重新检查'], header: 'worker home 设置', sub: '未登录' },
  { name: 'home-receipt-stale', answer: EXPLICIT({ source: 'Rovoze gateway startedFrom', gatewayReachable: false, fault: 'missing',
    receipt: '/home/ada/.rovoze/gateway-owner.json', discardable: true }),
    lines: ['worker home 设置需要处理', 'Rovoze gateway startedFrom = /srv/rovoze',
      '127.0.0.1:9209 上没有 Rovoze 网关在运行，而 ownership receipt /home/ada/.rovoze/gateway-owner.json 指向的 worker home 不可用。把 receipt 搁置只会重命名它（不删除）；在你重新检查之前不会选择任何 worker home。',
      HOME_TAIL],
    buttons: ['重新检查', '搁置过期的网关 receipt'], header: 'worker home 设置', sub: '未登录' },
];
// The explicit-home detail line for each fault and receipt case.
const HOME_DETAILS = [
  [{ source: 'Rovoze gateway startedFrom', gatewayReachable: true, deviceSetup: { gatewayPort: 9400 } },
    '127.0.0.1:9400 上有 Rovoze 网关在运行，但它的 ownership receipt 没有指向可用的 worker home。请从该 worker home 重新启动网关，然后重新检查。'],
  [{ fault: 'empty_directory' }, '这个文件夹存在且为空。'],
  [{ fault: 'not_a_worker_home' }, '这个文件夹存在，但不是 Rovoze Worker home：没有 config.json 且不为空。它不会被覆盖。请把 ROVOZE_WORKER_HOME 指向正确的 worker home 或一个空文件夹，或删除该设置，然后重新检查。'],
  [{ fault: 'not_a_directory' }, '这个路径是文件而不是文件夹。请把 ROVOZE_WORKER_HOME 指向一个文件夹，或删除该设置，然后重新检查。'],
  [{ fault: 'not_absolute' }, '这个值不是绝对路径。请把 ROVOZE_WORKER_HOME 设为一个绝对路径的文件夹，或删除该设置，然后重新检查。'],
  [{ fault: 'inaccessible' }, '无法检查这个路径。请检查其权限，然后重新检查。'],
  [{ fault: 'other', message: 'home is locked by pid 42' }, 'home is locked by pid 42'],
];

test('each setup state shows its card, header and footer', async () => {
  for (const row of SETUP_CARDS) {
    const shell = await open({ share_status: reply(row.answer) });
    const card = await readSetupCard(shell.page);
    assert.deepEqual([card.lines, card.buttons, card.msg], [row.lines, row.buttons, ''], row.name);
    const got = await look(shell.page);
    assert.deepEqual([got.tag, got.sub, got.metrics, got.footer[0], got.footer[1], got.footer[2]],
      [['vx-tag vx-tag--warn', row.header], row.sub, [], 'footer-dot down', row.header, ''], row.name);
    await picture(shell.page, `setup-${row.name}-zh`);
    assert.deepEqual([shell.errors, shell.outside], [[], []], row.name);
  }
  for (const [more, detail] of HOME_DETAILS) {
    const { deviceSetup, ...home } = more;
    const answer = EXPLICIT(home);
    if (deviceSetup) answer.deviceSetup = deviceSetup;
    const shell = await open({ share_status: reply(answer) });
    assert.equal((await readSetupCard(shell.page)).lines[2], detail, JSON.stringify(more));
  }
});

test('each setup card in English holds no Chinese outside the role bar', async () => {
  const shell = await open({ share_status: reply(SETUP_CARDS[0].answer), session_broker_status: reject('broker unreachable') });
  await toEnglish(shell);
  for (const row of SETUP_CARDS) {
    await shell.answer('share_status', reply(row.answer));
    await shell.tick(POLL);
    const card = await readSetupCard(shell.page);
    assert.ok(card, row.name);
    assert.doesNotMatch(await visibleTexts(shell.page), HAN, row.name);
    await picture(shell.page, `setup-${row.name}-en`);
  }
  const first = await open({ share_status: reply(SETUP_CARDS[0].answer) });
  await toEnglish(first);
  assert.deepEqual((await readSetupCard(first.page)).lines, ['Set up this device', 'This device is not enrolled in Rovoze yet.',
    'Sign in or register first. When the website returns you to Lumenweaver, this panel updates by itself.']);
  assert.deepEqual(shell.errors, []);
});

test('Discard arms on the first press, stays armed across a poll, and sends confirm on the second', async () => {
  const answer = SETUP_CARDS.find((r) => r.name === 'home-receipt-stale').answer;
  const shell = await open({ share_status: reply(answer), discard_stale_gateway_receipt: [reply({ ok: false }), reply({ ok: true })] });
  const { page } = shell;
  const discard = () => page.evaluate(() => {
    const b = document.getElementById('setup-discard-receipt');
    return [b.textContent, b.getAttribute('data-armed')];
  });
  await page.click('#setup-discard-receipt');
  assert.deepEqual(await discard(), ['确认：搁置该 receipt', '1']);
  await shell.tick(POLL);
  assert.deepEqual(await discard(), ['确认：搁置该 receipt', '1']);
  assert.deepEqual(await calls(shell, 'discard_stale_gateway_receipt'), []);
  await page.click('#setup-discard-receipt');
  await shell.idle();
  assert.deepEqual(await calls(shell, 'discard_stale_gateway_receipt'), [['discard_stale_gateway_receipt', { confirm: true }]]);
  assert.deepEqual([(await readSetupCard(page)).msg, await discard()], ['receipt 未改动', ['搁置过期的网关 receipt', '0']]);
  // Spent: two presses again.
  await page.click('#setup-discard-receipt');
  await page.click('#setup-discard-receipt');
  await shell.idle();
  assert.equal((await readSetupCard(page)).msg, '过期 receipt 已搁置（重命名，未删除）。正在重新检查…');
  assert.equal((await calls(shell, 'discard_stale_gateway_receipt')).length, 2);
});

test('Enroll: a blank code only toasts, a typed code keeps its caret and disclosure across a poll', async () => {
  const shell = await open({ share_status: reply(setup('device_unconfigured', signedIn)),
    enroll_device: reply({ ok: true, enrolled: true }) });
  const { page } = shell;
  await page.click('#setup-code-details summary');
  await page.fill('#setup-install-code', '   ');
  await page.click('#setup-enroll');
  assert.equal((await look(page)).toast, '安装码');
  assert.deepEqual(await calls(shell, 'enroll_device'), []);

  await page.click('#setup-install-code');
  await page.keyboard.press('Control+A');
  await page.keyboard.type(' RVZ-1234 ');
  await page.evaluate(() => document.getElementById('setup-install-code').setSelectionRange(4, 4));
  await shell.tick(POLL);
  const kept = await page.evaluate(() => {
    const input = document.getElementById('setup-install-code');
    return [input.value, input.selectionStart, document.activeElement === input, document.getElementById('setup-code-details').open, input.type];
  });
  assert.deepEqual(kept, [' RVZ-1234 ', 4, true, true, 'password']);
  await page.click('#setup-enroll');
  await shell.idle();
  assert.deepEqual(await calls(shell, 'enroll_device'), [['enroll_device', { installCode: 'RVZ-1234' }]]);
  assert.equal((await readSetupCard(page)).msg, '设备已加入。在你明确启用某个 Provider 之前，不会共享任何资源。');
});

// Each setup action's outcome lands in setup-msg and survives the follow-up read; the card stays.
const ACTIONS = [
  { card: 'unconfigured-signed-in', button: '#setup-connect', cmd: 'connect_device',
    answer: reply({ ok: true, enrolled: true, accountMatch: true, accountEmail: 'ada@example.com' }),
    msg: '设备已连接：ada@example.com。在你明确启用某个 Provider 之前，不会共享任何资源。' },
  { card: 'unconfigured-signed-in', button: '#setup-connect', cmd: 'connect_device',
    answer: reply({ ok: true, enrolled: true, accountMatch: false, reason: 'account mismatch' }), msg: '连接失败: account mismatch' },
  { card: 'unconfigured-signed-in', button: '#setup-connect', cmd: 'connect_device',
    answer: reply({ ok: false, stderr: 'step 1\nerror: join code refused\n\n' }), msg: '连接失败: error: join code refused' },
  { card: 'gateway-offline', button: '#setup-start-gateway', cmd: 'start_local_gateway',
    answer: reply({ ok: false, stderr: '', stdout: 'starting\n  port 9209 busy  ' }), msg: '网关启动失败: port 9209 busy' },
  { card: 'gateway-offline', button: '#setup-start-gateway', cmd: 'start_local_gateway',
    answer: reject('worker program not found'), msg: 'worker program not found' },
  { card: 'gateway-offline', button: '#setup-start-gateway', cmd: 'start_local_gateway',
    answer: reply({ ok: true }), msg: '已请求启动网关，正在刷新…' },
];

test('setup actions write their outcome under the card, toast it and read again', async () => {
  for (const row of ACTIONS) {
    const answer = SETUP_CARDS.find((r) => r.name === row.card).answer;
    const shell = await open({ share_status: reply(answer), [row.cmd]: { ...row.answer, hold: 'act' } });
    const { page } = shell;
    await page.click(row.button);
    const busy = await page.evaluate((s) => [document.querySelector(s).disabled, document.querySelector(s).textContent], row.button);
    assert.equal(busy[0], true, row.msg);
    await shell.release('act');
    await shell.idle();
    const card = await readSetupCard(page);
    const got = await look(page);
    assert.deepEqual([card.msg, got.toast, (await calls(shell, 'share_status')).length], [row.msg, row.msg, 2], row.msg);
    assert.ok(card.buttons.every((b) => !b.endsWith('(off)')), row.msg);
    await shell.tick(POLL);
    assert.equal((await readSetupCard(page)).msg, row.msg, 'the outcome survives a poll');
  }
});

const ACCOUNT_STATES = [
  { answer: reply(account), lines: ['Rovoze 账号', 'Ada L.', 'Analytical Engines'], buttons: ['打开 Rovoze 网站', '退出本机全部工作台登录'] },
  { answer: reply({ ...account, account: { email: 'ada@example.com' }, tenant: { id: 'tn-7' } }),
    lines: ['Rovoze 账号', 'ada@example.com', 'tn-7'], buttons: ['打开 Rovoze 网站', '退出本机全部工作台登录'] },
  { answer: reply({ ...account, authority: 'pending' }), lines: ['Rovoze 账号', '登录状态未知'], buttons: ['登录或注册'] },
  { answer: reply({ signedIn: false, authority: 'revoked' }), lines: ['Rovoze 账号', '未登录'], buttons: ['登录或注册'] },
  { answer: reject('broker unreachable'), lines: ['Rovoze 账号', '登录状态未知'], buttons: ['登录或注册'] },
];

test('the account card shows each sign-in state and its buttons act', async () => {
  for (const row of ACCOUNT_STATES) {
    const shell = await open({ share_status: reply(live()), session_broker_status: row.answer,
      open_rovoze_login: reject('no browser'), open_rovoze_website: reply(null) });
    const card = await shell.page.evaluate(() => {
      const el = document.getElementById('rovoze-account');
      return { lines: [...el.querySelectorAll('h2, b, .stamp')].map((e) => e.textContent).filter((l) => !l.startsWith('LWC')),
        buttons: [...el.querySelectorAll('button')].map((b) => b.textContent) };
    });
    assert.deepEqual(card, { lines: row.lines, buttons: row.buttons }, JSON.stringify(row.answer));
    await shell.page.click('#rovoze-account .vx-btn--primary');
    await shell.idle();
    const cmd = row.buttons[0] === '登录或注册' ? 'open_rovoze_login' : 'open_rovoze_website';
    assert.equal((await calls(shell, cmd)).length, 1);
    if (cmd === 'open_rovoze_login') assert.equal((await look(shell.page)).toast, 'no browser');
  }
});

test('Enter opens a resource row, which stays open across polls that reorder rows; Tab reaches every button with the ring', async () => {
  const first = live();
  const second = live({ resources: [...first.resources].reverse() });
  const shell = await open({ share_status: [reply(first), reply(second)], session_broker_status: reply(account) });
  const { page } = shell;
  await page.focus('[data-key="resource:/w/a"] .resource-main');
  await page.keyboard.press('Enter');
  const state = () => page.evaluate(() => [...document.querySelectorAll('[data-resource-row]')].map((r) =>
    `${r.dataset.key} ${r.classList.contains('expanded')} ${r.querySelector('.resource-main').getAttribute('aria-expanded')}`));
  assert.deepEqual(await state(), ['resource:/w/a true true', 'resource:/w/b false false']);
  await shell.tick(POLL);
  assert.deepEqual(await state(), ['resource:/w/b false false', 'resource:/w/a true true']);
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-resource-row]').dataset.key), 'resource:/w/a');

  // Tab from the top of a fresh page reaches every shown button in order, each with the focus ring.
  await open({ share_status: reply(first), session_broker_status: reply(account) });
  const expected = await page.evaluate(() => [...document.querySelectorAll('button')].filter((b) => b.getClientRects().length > 0)
    .map((b) => b.textContent.trim().slice(0, 12)));
  const reached = [];
  for (let i = 0; i < expected.length; i++) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return `${el.textContent.trim().slice(0, 12)}|${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
    }));
  }
  assert.ok(expected.length >= 7, expected.join());
  assert.deepEqual(reached, expected.map((b) => `${b}|solid 2px rgb(174, 184, 255)`));
});

test('a single-colour picture fails the picture check', async () => {
  const blank = Buffer.from(await decoder.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 30;
    const g = canvas.getContext('2d');
    g.fillStyle = '#0b0d18';
    g.fillRect(0, 0, 40, 30);
    return canvas.toDataURL('image/png').split(',')[1];
  }), 'base64');
  await assert.rejects(checkPicture(blank, 'blank'), /holds 1 colour/);
});

test('the dictionary: both languages hold the same keys, English holds no Chinese, every placeholder is kept', async () => {
  const shell = await open({}, { api: false });
  const dict = await shell.page.evaluate(async () => (await import('/sharing-core.mjs')).DICT);
  const leaves = (node, prefix = '') => Object.entries(node).flatMap(([k, v]) =>
    (v && typeof v === 'object' && !Array.isArray(v) ? leaves(v, `${prefix}${k}.`) : [[`${prefix}${k}`, v]]));
  const en = new Map(leaves(dict.en));
  const zh = new Map(leaves(dict['zh-CN']));
  assert.deepEqual([...zh.keys()].sort(), [...en.keys()].sort());
  assert.deepEqual([...en].filter(([, v]) => HAN.test(String(v))), []);
  const holes = (v) => (String(v).match(/\{\w+\}/g) || []).sort().join();
  assert.deepEqual([...en].filter(([k, v]) => holes(v) !== holes(zh.get(k))), []);
  // The groups of the frame, the Overview, the setup views and the account card.
  const frame = ['locale', 'app', 'actions', 'common', 'unit', 'status', 'live', 'pauseBanner', 'metric', 'identity', 'reconcile',
    'thresholds', 'overview', 'money', 'error', 'setup'];
  assert.equal([...en.keys()].filter((k) => frame.includes(k.split('.')[0])).length, 165);
});
