// The Sharing panel's tabs and hidden controls (sharing.html, sharing-tabs.mjs) in chromium over the
// fake page global: the schedule grid and its saved body, the Earnings panel, the Manage panel with its
// pending tier and purpose switch, the Workspaces scan, the header controls and the role bar, the
// earnings summary card under the build's hide rule, and both languages. Everything here but the
// start-up scan and the summary card is hidden by that rule, so most tests lift it first, as a build
// that shows the tabs would. Pictures of each panel go into the build folder.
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
// Blocking alerts the page raised, accepted as the user would.
const alerts = [];
before(async () => {
  browser = await launchBrowser();
  session = await openSession(browser);
  session.page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  decoder = await browser.newPage();
  mkdirSync(PICTURES, { recursive: true });
});
after(async () => { await browser?.close(); });

// ---- Answers -----------------------------------------------------------------------------------------

const money = (amount, currency = 'CNY') => ({ status: 'known', amounts: [{ currency, amount }] });
const HOME_A = '/home/mei/.rovoze-worker-a';
const HOME_B = '/home/mei/.rovoze-worker-b';

// A live share_status answer; `local` and `top` replace members of the local part and the top level.
function liveAnswer({ local = {}, top = {} } = {}) {
  return {
    observedAt: '2026-03-02T08:59:30Z',
    bundleVersion: '0.9.1',
    seats: { selfReservedSeats: 2 },
    ...top,
    local: {
      observedAt: '2026-03-02T08:59:30Z',
      localObservation: { status: 'fresh' },
      authority: { auth: { signedIn: true, accountEmail: 'mei@example.com', accountId: 'acc-1' } },
      schedule: {
        currentMode: 'lend', source: 'weekly', nextTransition: { at: '22:00', mode: 'personal' },
        document: {
          defaultMode: 'personal',
          weeklyWindows: [1, 2, 3, 4, 5].map((dow) => ({ dow, start: '09:00', end: '22:00', mode: 'lend' }))
            .concat([{ dow: 6, start: '00:00', end: '08:00', mode: 'paused' }]),
        },
      },
      shared: { total: 2, paused: 0 },
      totals: { seatsSelfUse: 1, seatsLendable: 2, seatsRunning: 0, todayActiveSec: 300 },
      policy: { shareTier: 'off', approvalMode: 'confirm', budgets: { dayActiveMinutes: 240, weekActiveMinutes: null } },
      security: { vault: 'sealed', activeOccupancyRows: 1 },
      earnings: {
        status: 'authoritative', note: 'ledger 2026-03-02',
        period: { day: '2026-03-02', timezoneOffsetMinutes: 480, start: '00:00', end: '24:00' },
        today: {
          completedTasks: { status: 'known', value: 4 }, billedDuration: { status: 'known', seconds: 7500 },
          grossIncome: money(12.5), netIncome: money(10),
        },
        totals: { pendingSettlement: money(3, 'UNKNOWN'), settled: { status: 'known', amounts: [] }, cumulativeIncome: money(88) },
      },
      resources: [
        { home: HOME_A, provider: 'codex', label: 'Codex A', seats: { free: 1, total: 2, running: 0 } },
        { workerHome: HOME_B, provider: 'claude', seats: { free: 1, total: 1, running: 0 } },
        { home: HOME_A, provider: 'codex', label: 'Codex A, second seat' },
      ],
      ...local,
    },
  };
}
const ACCOUNT = reply({ signedIn: true, authority: 'verified', account: { displayName: 'Mei' }, tenant: { name: 'Studio' } });
const SCAN = reply({
  workspaces: [{ root: '/home/mei/src/atlas', source: 'vscode' }, { root: '/home/mei/notes', source: 'tray' }],
  clis: [{ id: 'codex', bin: '/usr/local/bin/codex' }],
  manualOnly: [{ id: 'cursor', note: 'keeps its folders in a database' }],
});
const script = (more = {}) => ({
  share_status: reply(liveAnswer()), session_broker_status: ACCOUNT, list_local_resources: SCAN, ...more,
});

// ---- Page helpers ------------------------------------------------------------------------------------

async function open(more = {}, { lift = true } = {}) {
  alerts.length = 0;
  const shell = await session.open({ path: '/sharing.html', languages: ['zh-CN'], script: script(more) });
  if (lift) await liftHideRule(shell.page);
  return shell;
}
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
async function tab(shell, name) {
  await shell.page.click(`#tray-tabs [data-tab="${name}"]`);
  await shell.idle();
}
async function press(shell, selector) {
  await shell.page.click(selector);
  await shell.idle();
}
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const toastOf = (page) => textOf(page, '#toast');
const callsOf = async (shell, cmd) => (await shell.calls()).filter(([c]) => c === cmd).map(([, args]) => args);
const shownPanel = (page) => page.evaluate(() =>
  [...document.querySelectorAll('[role="tabpanel"]')].filter((p) => p.getClientRects().length > 0).map((p) => p.id));

// ---- Schedule ----------------------------------------------------------------------------------------

// Each row: the answer's schedule document, what the user does on the Schedule panel, and the body
// that Save sends, exactly.
const SCHEDULE_CASES = [
  { why: 'Monday 09–21 pressed to lend over a self-use default: one window, the rest left out',
    doc: { defaultMode: 'personal', weeklyWindows: [] },
    async act(page) {
      // personal → paused → lend: two presses per cell.
      for (let hour = 9; hour <= 21; hour++) {
        await page.click(`.schedule-cell[data-dow="1"][data-hour="${hour}"]`);
        await page.click(`.schedule-cell[data-dow="1"][data-hour="${hour}"]`);
      }
    },
    body: '{"defaultMode":"personal","weeklyWindows":[{"dow":1,"start":"09:00","end":"22:00","mode":"lend"}],"exceptions":[],' +
      '"thresholds":{"pauseOnBatteryBelowPct":null,"pauseOnMeteredNetwork":false}}' },
  { why: 'a whole paused day over a lend default runs to 24:00; exceptions, timezone and guards go back',
    doc: {
      defaultMode: 'lend', weeklyWindows: [{ dow: 0, start: '0:00', end: '24:00', mode: 'paused' }],
      exceptions: [{ date: '2026-03-08', mode: 'personal' }], timezone: 'Asia/Shanghai',
      thresholds: { pauseOnBatteryBelowPct: 20, pauseOnMeteredNetwork: true },
    },
    async act() {},
    body: '{"defaultMode":"lend","weeklyWindows":[{"dow":0,"start":"00:00","end":"24:00","mode":"paused"}],' +
      '"exceptions":[{"date":"2026-03-08","mode":"personal"}],"thresholds":{"pauseOnBatteryBelowPct":20,' +
      '"pauseOnMeteredNetwork":true},"timezone":"Asia/Shanghai"}' },
  { why: 'the battery field emptied is null, not 0; a typed level is its number',
    doc: { defaultMode: 'lend', thresholds: { pauseOnBatteryBelowPct: 20, pauseOnMeteredNetwork: true } },
    async act(page) {
      await page.fill('#th-batt', '');
      await page.click('#th-metered');
    },
    body: '{"defaultMode":"lend","weeklyWindows":[],"exceptions":[],"thresholds":{"pauseOnBatteryBelowPct":null,' +
      '"pauseOnMeteredNetwork":false}}' },
  { why: 'the weekday preset: self-use by default, Monday to Friday 09–22 lend',
    doc: { defaultMode: 'lend', weeklyWindows: [{ dow: 6, start: '10:00', end: '12:00', mode: 'paused' }] },
    async act(page) { await page.click('#sch-work'); },
    body: `{"defaultMode":"personal","weeklyWindows":[${[1, 2, 3, 4, 5].map((d) =>
      `{"dow":${d},"start":"09:00","end":"22:00","mode":"lend"}`).join(',')}],"exceptions":[],` +
      '"thresholds":{"pauseOnBatteryBelowPct":null,"pauseOnMeteredNetwork":false}}' },
  { why: 'a cell out of the cycle goes to lend; the paused preset empties the windows',
    doc: { defaultMode: 'personal', weeklyWindows: [{ dow: 3, start: '08:00', end: '09:00', mode: 'weird' }] },
    async act(page) {
      await page.click('#sch-paused');
      await page.click('.schedule-cell[data-dow="3"][data-hour="8"]');
    },
    body: '{"defaultMode":"paused","weeklyWindows":[{"dow":3,"start":"08:00","end":"09:00","mode":"lend"}],' +
      '"exceptions":[],"thresholds":{"pauseOnBatteryBelowPct":null,"pauseOnMeteredNetwork":false}}' },
];

test('Save schedule sends the cells as full-hour windows, exactly', async () => {
  for (const row of SCHEDULE_CASES) {
    const answer = liveAnswer({ local: { schedule: { currentMode: 'personal', source: 'weekly', document: row.doc } } });
    const shell = await open({ share_status: reply(answer), share_schedule_put: reply({ ok: true }) });
    await tab(shell, 'schedule');
    await row.act(shell.page);
    const reads = (await callsOf(shell, 'share_status')).length;
    await press(shell, '#sch-save');
    const puts = await callsOf(shell, 'share_schedule_put');
    assert.equal(puts.length, 1, row.why);
    assert.equal(JSON.stringify(puts[0].body), row.body, row.why);
    assert.equal(await textOf(shell.page, '#sch-msg'), '时段已保存，网关约 30 秒内生效。', row.why);
    assert.equal((await callsOf(shell, 'share_status')).length, reads + 1, `${row.why}: one follow-up read`);
  }
});

test('the grid shows each hour of the document; edits stay until the next answer; a failed save says why', async () => {
  const doc = { defaultMode: 'personal', weeklyWindows: [{ dow: 2, start: '9:30', end: '11:00', mode: 'paused' }] };
  const answer = liveAnswer({ local: { schedule: { currentMode: 'paused', source: 'manual', document: doc } } });
  const shell = await open({ share_status: reply(answer), share_schedule_put: reject({ message: 'gateway said no' }) });
  await tab(shell, 'schedule');
  const cell = (dow, hour) => shell.page.evaluate(([d, h]) => {
    const c = document.querySelector(`.schedule-cell[data-dow="${d}"][data-hour="${h}"]`);
    return [c.className, c.dataset.mode, c.title, c.getAttribute('aria-label')];
  }, [dow, hour]);
  // The window starts at 9:30, so 09:00 is not inside it; 10:00 is.
  assert.deepEqual(await cell(2, 9), ['schedule-cell personal', 'personal', '周二 09:00 本机自用', '周二 09:00 本机自用']);
  assert.deepEqual(await cell(2, 10), ['schedule-cell paused', 'paused', '周二 10:00 暂停', '周二 10:00 暂停']);
  assert.equal(await shell.page.locator('.schedule-cell[data-dow]').count(), 168);
  assert.deepEqual(await shell.page.evaluate(() => [...document.querySelectorAll('.schedule-axis')].map((a) => a.textContent).join(',')),
    ',00,,,03,,,06,,,09,,,12,,,15,,,18,,,21,,');
  assert.equal(await textOf(shell.page, '.schedule-summary b'), '当前：暂停');
  assert.equal(await textOf(shell.page, '.schedule-summary .stamp'), '来源 manual');
  await press(shell, '.schedule-cell[data-dow="2"][data-hour="10"]');
  assert.deepEqual(await cell(2, 10), ['schedule-cell lend', 'lend', '周二 10:00 可借', '周二 10:00 可借']);
  // A tab switch keeps the edit; the poll's answer replaces it.
  await tab(shell, 'manage');
  await tab(shell, 'schedule');
  assert.equal((await cell(2, 10))[1], 'lend');
  await press(shell, '#sch-save');
  assert.equal(await textOf(shell.page, '#sch-msg'), 'gateway said no');
  await shell.tick(POLL);
  assert.equal((await cell(2, 10))[1], 'paused');
  assert.equal(await textOf(shell.page, '#sch-msg'), 'gateway said no', 'the message outlives the repaint');
});

// ---- Earnings ----------------------------------------------------------------------------------------

test('the Earnings panel: ledger callout, period with its UTC offset, seven items, unknowns dashed', async () => {
  const rows = [
    { why: 'authoritative, a half-hour offset west of UTC',
      earnings: { status: 'authoritative', note: 'ledger ok', period: { day: '2026-03-01', timezoneOffsetMinutes: -330, start: '00:00', end: '23:59' },
        today: { completedTasks: { status: 'known', value: 4 }, billedDuration: { status: 'known', seconds: 7500 }, grossIncome: money(3, 'UNKNOWN') },
        totals: { settled: { status: 'known', amounts: [] } } },
      callout: 'vx-callout vx-callout--ok', title: 'Rovoze 权威收益账本', lines: ['ledger ok', '2026-03-01 · UTC-5.5 · 00:00 → 23:59'],
      items: ['4', '2 小时 5 分', '3.00（币种未知）', '—', '—', '没有账本记录', '—'] },
    { why: 'UTC itself and eight hours east',
      earnings: { status: 'partial', period: { day: 'd', timezoneOffsetMinutes: 0, start: 's', end: 'e' } },
      callout: 'vx-callout vx-callout--warn', title: '收益数据不可用', lines: ['没有权威收益响应，数值保持未知。', 'd · UTC+0 · s → e'],
      items: ['—', '—', '—', '—', '—', '—', '—'] },
    { why: 'an offset that is not a number, and unknown task and duration figures',
      earnings: { status: 'authoritative', period: { day: 'd', timezoneOffsetMinutes: '480', start: 's', end: 'e' },
        today: { completedTasks: { status: 'unknown', value: 9 }, billedDuration: { status: 'unknown', seconds: 60 } } },
      callout: 'vx-callout vx-callout--ok', title: 'Rovoze 权威收益账本', lines: ['没有权威收益响应，数值保持未知。', 'd · 时区未知 · s → e'],
      items: ['—', '—', '—', '—', '—', '—', '—'] },
    { why: 'no period, and the top-level earnings when the local part has none',
      top: { earnings: { status: 'authoritative', period: null, totals: { cumulativeIncome: money(5, 'UNKNOWN') } } },
      earnings: undefined,
      callout: 'vx-callout vx-callout--ok', title: 'Rovoze 权威收益账本', lines: ['没有权威收益响应，数值保持未知。', '没有观察到统计周期'],
      items: ['—', '—', '—', '—', '—', '—', '5.00（币种未知）'] },
  ];
  for (const row of rows) {
    const answer = liveAnswer({ local: { earnings: row.earnings }, top: row.top || {} });
    const shell = await open({ share_status: reply(answer) });
    await tab(shell, 'earnings');
    const seen = await shell.page.evaluate(() => {
      const panel = document.getElementById('tab-earnings');
      const callout = panel.querySelector('.vx-callout');
      return {
        callout: callout.className,
        title: callout.querySelector('b').textContent,
        lines: [...callout.querySelectorAll('.stamp')].map((s) => s.textContent),
        items: [...panel.querySelectorAll('.earning-item')].map((i) => i.querySelector('strong').textContent),
        unknown: [...panel.querySelectorAll('.earning-item')].map((i) => i.classList.contains('unknown')),
        notes: [...panel.querySelectorAll('[data-key="earn-notes"] .stamp')].length,
      };
    });
    assert.equal(seen.callout, row.callout, row.why);
    assert.equal(seen.title, row.title, row.why);
    assert.deepEqual(seen.lines, row.lines, row.why);
    assert.deepEqual(seen.items, row.items, row.why);
    assert.deepEqual(seen.unknown, row.items.map((v) => v === '—'), row.why);
    assert.equal(seen.notes, 3, row.why);
  }
});

test('the earnings summary card keeps Overview shown while the build hides the tabs, and opens Earnings when shown', async () => {
  const hidden = await open({}, { lift: false });
  assert.deepEqual(await shownPanel(hidden.page), ['tab-overview']);
  await press(hidden, '#open-earnings');
  assert.deepEqual(await shownPanel(hidden.page), ['tab-overview']);
  assert.ok((await textOf(hidden.page, '#tab-overview')).includes('收益摘要'));

  const shown = await open();
  await press(shown, '#open-earnings');
  assert.deepEqual(await shownPanel(shown.page), ['tab-earnings']);
  assert.equal(await shown.page.getAttribute('#tray-tabs [data-tab="earnings"]', 'aria-selected'), 'true');
  assert.equal(await textOf(shown.page, '#tab-earnings .vx-callout b'), 'Rovoze 权威收益账本');
});

// ---- Manage ------------------------------------------------------------------------------------------

const pressedTier = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#tier-grid [data-tier]')].filter((b) => b.classList.contains('active') && b.getAttribute('aria-pressed') === 'true')
    .map((b) => b.dataset.tier));

test('a tier pressed and not saved survives the poll; after a save the policy\'s tier shows', async () => {
  const saved = liveAnswer({ local: { policy: { shareTier: 'self_devices', approvalMode: 'auto', budgets: {} } } });
  const shell = await open({
    share_status: [reply(liveAnswer()), reply(liveAnswer()), reply(saved)],
    share_policy_put: reply({ ok: true }),
  });
  await tab(shell, 'manage');
  assert.deepEqual(await pressedTier(shell.page), ['off']);
  await press(shell, '#tier-grid [data-tier="org"]');
  await shell.tick(POLL);
  assert.deepEqual(await pressedTier(shell.page), ['org']);
  // Save sends the pending tier, the selector, and null for an emptied budget.
  await shell.page.fill('#bud-day', '');
  await shell.page.fill('#bud-week', '600');
  await press(shell, '#pol-save');
  assert.deepEqual(await callsOf(shell, 'share_policy_put'),
    [{ body: { shareTier: 'org', approvalMode: 'confirm', budgets: { dayActiveMinutes: null, weekActiveMinutes: 600 } } }]);
  assert.equal(await textOf(shell.page, '#pol-msg'), '策略已保存。');
  assert.deepEqual(await pressedTier(shell.page), ['self_devices']);
});

test('the policy and reserve saves: rejections beside their buttons, and without the shell', async () => {
  const shell = await open({
    share_policy_put: reject('policy store locked'),
    share_set_self_reserve: [reject({ message: 'no such provider' }), reply({ ok: true })],
  });
  await tab(shell, 'manage');
  await press(shell, '#pol-save');
  assert.equal(await textOf(shell.page, '#pol-msg'), 'policy store locked');
  assert.equal(await shell.page.inputValue('#sr-n'), '2');
  assert.equal(await shell.page.inputValue('#sr-p'), 'codex');
  await press(shell, '#sr-save');
  assert.equal(await textOf(shell.page, '#sr-msg'), 'no such provider');
  await shell.page.fill('#sr-n', '');
  await press(shell, '#sr-save');
  assert.deepEqual(await callsOf(shell, 'share_set_self_reserve'),
    [{ provider: 'codex', reservedSeats: 2 }, { provider: 'codex', reservedSeats: 0 }]);
  assert.equal(await textOf(shell.page, '#sr-msg'), '自用保留席位已保存。');
});

test('the purpose switch: an empty home sends nothing; a drain request alerts; the reply is shown', async () => {
  const rows = [
    { why: 'empty home', home: '   ', replies: [], alert: [], msg: '必须提供 home', sent: [] },
    { why: 'DRAIN_REQUIRED without a wizard', home: HOME_A, drain: false,
      replies: [reply({ ok: false, code: 'DRAIN_REQUIRED' })],
      alert: ['需要先排空：请暂停共享后再使用 confirmDrain。'], msg: '{"ok":false,"code":"DRAIN_REQUIRED"}',
      sent: [{ home: HOME_A, purpose: 'marketplace', confirmDrain: false }] },
    { why: 'DRAIN_REQUIRED with the wizard\'s own words', home: HOME_A, drain: false,
      replies: [reply({ ok: false, code: 'DRAIN_REQUIRED', wizard: { message: 'Drain 2 running tasks first' } })],
      alert: ['Drain 2 running tasks first'], sent: [{ home: HOME_A, purpose: 'marketplace', confirmDrain: false }] },
    { why: 'a long reply is cut to 240 characters', home: HOME_B, drain: true,
      replies: [reply({ ok: true, detail: 'x'.repeat(400) })], alert: [],
      msg: `{"ok":true,"detail":"${'x'.repeat(400)}"}`.slice(0, 240),
      sent: [{ home: HOME_B, purpose: 'marketplace', confirmDrain: true }] },
    { why: 'a rejection', home: HOME_B, drain: true, replies: [reject('worker home locked')], alert: [],
      msg: 'worker home locked', sent: [{ home: HOME_B, purpose: 'marketplace', confirmDrain: true }] },
  ];
  for (const row of rows) {
    const shell = await open(row.replies.length ? { share_purpose_set: row.replies } : {});
    await tab(shell, 'manage');
    await shell.page.fill('#pur-home', row.home);
    await shell.page.selectOption('#pur-to', 'marketplace');
    if (row.drain) await shell.page.check('#pur-drain');
    const reads = (await callsOf(shell, 'share_status')).length;
    await press(shell, '#pur-go');
    assert.deepEqual(await callsOf(shell, 'share_purpose_set'), row.sent, row.why);
    assert.deepEqual(alerts, row.alert, row.why);
    if (row.msg) assert.equal(await textOf(shell.page, '#pur-msg'), row.msg, row.why);
    const followUps = (await callsOf(shell, 'share_status')).length - reads;
    assert.equal(followUps, row.sent.length && !row.replies.some((r) => 'reject' in r) ? 1 : 0, row.why);
  }
});

test('the Manage panel shows the policy, security and the six earnings states', async () => {
  const shell = await open();
  await tab(shell, 'manage');
  const seen = await shell.page.evaluate(() => ({
    approval: document.getElementById('pol-approval').value,
    day: document.getElementById('bud-day').value,
    week: document.getElementById('bud-week').value,
    security: [...document.querySelectorAll('.security-item')].map((i) => i.textContent),
    six: [...document.querySelectorAll('[data-key^="six-"].earning-item')].map((i) =>
      [i.querySelector('strong').textContent, i.classList.contains('unknown')]),
    tag: document.querySelector('[data-key="six-card"] .vx-tag').className,
  }));
  assert.deepEqual(seen, {
    approval: 'confirm', day: '240', week: '',
    security: ['Vaultsealed', '活跃占用行1'],
    six: [['—', true], ['3.00（币种未知）', false], ['—', true], ['没有账本记录', false], ['—', true], ['—', true]],
    tag: 'vx-tag vx-tag--ok',
  });
  await press(shell, '#manage-open-earnings');
  assert.deepEqual(await shownPanel(shell.page), ['tab-earnings']);
});

// ---- Workspaces --------------------------------------------------------------------------------------

const discovery = (page) => page.evaluate(() => ({
  folders: [...document.querySelectorAll('#tab-workspaces [data-open-root]')].map((b) => b.dataset.openRoot),
  lines: [...document.querySelectorAll('#tab-workspaces [data-discovery]')].map((l) => `${l.dataset.discovery}: ${l.textContent}`),
  problem: document.getElementById('ws-discovery-problem')?.innerText ?? null,
}));

test('the resource scan runs once at start, says what it is doing, and a failed rescan never lists earlier folders', async () => {
  const shell = await open({
    list_local_resources: [{ hold: 'start', ...reply({}) }, { hold: 'tab', ...SCAN }, reject({ message: 'permission denied: /home/mei' })],
  }, { lift: false });
  assert.equal((await callsOf(shell, 'list_local_resources')).length, 1, 'scanned at start though hidden');
  await liftHideRule(shell.page);
  await tab(shell, 'workspaces');
  assert.equal((await callsOf(shell, 'list_local_resources')).length, 2, 'the tab scans again');
  assert.deepEqual((await discovery(shell.page)).lines, ['loading: 正在扫描本机…', 'loading: 正在扫描本机…']);
  // Overlapping scans: each one's answer shows when it settles.
  await shell.release('start');
  await shell.idle();
  assert.deepEqual(await discovery(shell.page), {
    folders: [],
    lines: ['empty: 还没有发现本机文件夹。用「打开文件夹…」指定一个。', 'empty: PATH 上没有找到已启用的 AI Provider 或 Rovoze CLI。'],
    problem: null,
  });
  await shell.release('tab');
  await shell.idle();
  assert.deepEqual(await discovery(shell.page), { folders: ['/home/mei/src/atlas', '/home/mei/notes'], lines: [], problem: null });
  await press(shell, '#ws-refresh');
  assert.deepEqual(await discovery(shell.page), {
    folders: [],
    lines: ['failed: 扫描失败 — 未发现任何内容，因此这里不列出任何项。', 'failed: 扫描失败 — 未发现任何内容，因此这里不列出任何项。'],
    problem: '未能扫描本机的文件夹与 CLI。\npermission denied: /home/mei',
  });
});

test('the Workspaces panel lists what the scan found and its buttons act', async () => {
  const shell = await open({
    list_local_resources: [SCAN, SCAN, reply({ autoCollected: [{ root: '/srv/x', source: 'auto' }] })],
    open_local_path: [reply({ path: '/home/mei/src/atlas/' }), reply({})],
    add_workspace_folder: [reply({ canceled: true }), reply({ path: '/x' })],
  });
  await tab(shell, 'workspaces');
  const listed = await shell.page.evaluate(() => document.getElementById('tab-workspaces').innerText);
  for (const part of ['/home/mei/src/atlas', '[vscode]', 'codex · /usr/local/bin/codex', 'cursor — keeps its folders in a database']) {
    assert.ok(listed.includes(part), part);
  }
  await press(shell, '[data-open-root="/home/mei/src/atlas"]');
  assert.equal(await toastOf(shell.page), '已打开 /home/mei/src/atlas/');
  await press(shell, '[data-open-root="/home/mei/notes"]');
  assert.equal(await toastOf(shell.page), '已打开 /home/mei/notes');
  assert.deepEqual(await callsOf(shell, 'open_local_path'),
    [{ path: '/home/mei/src/atlas', reveal: false }, { path: '/home/mei/notes', reveal: false }]);
  await press(shell, '#ws-add');
  assert.equal(await toastOf(shell.page), '已取消选择文件夹。');
  assert.equal((await callsOf(shell, 'list_local_resources')).length, 2);
  await press(shell, '#ws-add');
  assert.equal(await toastOf(shell.page), '已添加 Workspace。');
  assert.deepEqual((await discovery(shell.page)).folders, ['/srv/x'], 'added, then scanned again');
});

test('Import toasts the count whether the reply lists the folders or counts them, then rescans', async () => {
  for (const imported of [3, ['/a', '/b', '/c']]) {
    const shell = await open({ import_local_workspaces: reply({ imported }) });
    await tab(shell, 'workspaces');
    const scans = (await callsOf(shell, 'list_local_resources')).length;
    await press(shell, '#ws-import');
    assert.equal(await toastOf(shell.page), '已导入 3 个文件夹。', JSON.stringify(imported));
    assert.equal((await callsOf(shell, 'list_local_resources')).length, scans + 1);
  }
});

// ---- Header controls and role bar --------------------------------------------------------------------

test('the header controls: pause and resume read again, failures go to the problem display', async () => {
  const paused = liveAnswer({ top: { sharingPaused: true } });
  const shell = await open({
    share_status: [reply(liveAnswer()), reply(paused)],
    share_control: [reply({ ok: true }), reject(''), reply({ ok: true })],
    tray_autostart_set: [reply({ ok: true }), reject('no autostart folder')],
  });
  const state = () => shell.page.evaluate(() => ({
    pause: document.getElementById('pause').disabled,
    resume: document.getElementById('resume').disabled,
    banner: !document.getElementById('pause-banner').hidden,
    problem: document.getElementById('live-problem').hidden ? null : document.getElementById('live-problem-text').textContent,
  }));
  assert.deepEqual(await state(), { pause: false, resume: true, banner: false, problem: null });
  await press(shell, '#pause');
  assert.deepEqual(await state(), { pause: true, resume: false, banner: true, problem: null });
  await press(shell, '#pause-banner-resume');
  assert.deepEqual(await state(), { pause: true, resume: false, banner: true, problem: '操作失败' });
  await press(shell, '#autostart');
  assert.equal(await toastOf(shell.page), '已启用登录项');
  await press(shell, '#autostart');
  assert.equal((await state()).problem, 'no autostart folder');
  const reads = (await callsOf(shell, 'share_status')).length;
  await press(shell, '#refresh');
  assert.equal((await callsOf(shell, 'share_status')).length, reads + 1);
  assert.deepEqual(await callsOf(shell, 'share_control'), [{ action: 'pause' }, { action: 'resume' }]);
  assert.deepEqual(await callsOf(shell, 'tray_autostart_set'), [{ enabled: true }, { enabled: true }]);
});

test('the role bar sets a purpose on each worker home in turn and never confirms a drain', async () => {
  const rows = [
    { why: 'lender over two homes', role: 'lender', replies: [reply({ ok: true })],
      sent: [{ home: HOME_A, purpose: 'marketplace', confirmDrain: false }, { home: HOME_B, purpose: 'marketplace', confirmDrain: false }],
      toast: '出租方：已把 2 个本机资源改为借出', alerts: [] },
    { why: 'developer: one home must drain first, the other is rejected', role: 'developer',
      replies: [reply({ ok: false, code: 'DRAIN_REQUIRED' }), reject('home busy')],
      sent: [{ home: HOME_A, purpose: 'personal', confirmDrain: false }, { home: HOME_B, purpose: 'personal', confirmDrain: false }],
      toast: '开发者：已把 0 个本机资源改为自用', alerts: ['需要先排空：请暂停共享后再使用 confirmDrain。'] },
    { why: 'no homes', role: 'developer', local: { resources: [{ provider: 'codex' }] }, replies: [reply({ ok: true })],
      sent: [], toast: '开发者：全部自用（无本机资源可写）', alerts: [] },
  ];
  for (const row of rows) {
    const shell = await open({ share_status: reply(liveAnswer({ local: row.local || {} })), share_purpose_set: row.replies });
    const reads = (await callsOf(shell, 'share_status')).length;
    await press(shell, `#role-${row.role}`);
    assert.deepEqual(await callsOf(shell, 'share_purpose_set'), row.sent, row.why);
    assert.equal(await toastOf(shell.page), row.toast, row.why);
    assert.deepEqual(alerts, row.alerts, row.why);
    assert.equal((await callsOf(shell, 'share_status')).length - reads, row.sent.length ? 1 : 0, row.why);
    assert.deepEqual(await shell.page.evaluate(() => [...document.querySelectorAll('#tray-role [data-role]')]
      .map((b) => `${b.dataset.role}:${b.getAttribute('aria-pressed')}`)),
    row.role === 'lender' ? ['lender:true', 'developer:false'] : ['lender:false', 'developer:true'], row.why);
    assert.equal(await shell.page.isDisabled('#role-direct'), true);
  }
});

test('outside the shell the role bar only toasts and the panels stay empty', async () => {
  alerts.length = 0;
  const shell = await session.open({ path: '/sharing.html', languages: ['zh-CN'], api: false });
  await liftHideRule(shell.page);
  await shell.page.click('#role-lender');
  assert.equal(await toastOf(shell.page), '出租方：默认全部借出（无本机资源可写）');
  // The panels have nothing to show without an answer; the cold error card stands in for Overview.
  await shell.page.click('#tray-tabs [data-tab="schedule"]');
  assert.equal(await textOf(shell.page, '#tab-schedule'), '');
  assert.equal(await textOf(shell.page, '#tab-overview .vx-callout b'), '状态不可用');
  assert.deepEqual(shell.outside, []);
});

// ---- Languages and pictures --------------------------------------------------------------------------


// The window made as tall as the page, so that the fixed footer sits at the bottom of the picture
// instead of across the panel.
async function picture(page, name) {
  const size = page.viewportSize();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  const png = await page.screenshot({ path: join(PICTURES, `sharing-${name}.png`) });
  await page.setViewportSize(size);
  const colours = await coloursOf(decoder, png);
  assert.ok(colours >= 8, `picture ${name} holds ${colours} colour(s)`);
}

const PANELS = {
  schedule: { en: ['Now: Lendable', 'source weekly · next 22:00 → Self-use', 'Weekdays 9–22 lend', 'Save schedule', 'Low battery'],
    zh: ['当前：可借', '来源 weekly · 下次 22:00 → 本机自用', '工作日 9–22 可借', '保存时段'] },
  earnings: { en: ['Rovoze authoritative earnings ledger', '2026-03-02 · UTC+8 · 00:00 → 24:00', '2h 5m', '3.00 (currency unknown)', 'No ledger entries'],
    zh: ['Rovoze 权威收益账本', '2 小时 5 分', '3.00（币种未知）'] },
  workspaces: { en: ['Local folders and CLIs', 'Open folder…', 'Needs you — cannot auto-collect'], zh: ['本机文件夹与 CLI', '需要你来选 — 无法自动收集'] },
  manage: { en: ['PRD 7.1 C share tier', 'Marketplace', 'Earnings (honest six-state)', 'not exposed by this read model', 'confirmDrain'],
    zh: ['PRD 7.1 C 共享层级', '收益（诚实六态）', '本读模型未暴露'] },
};

test('each panel in both languages: no Chinese in English outside the role bar, and its picture', async () => {
  const shell = await open();
  // With this module's groups the page's dictionary is whole: 285 keys in 21 groups.
  const keys = await shell.page.evaluate(async () => {
    const leaves = (node, prefix = '') => Object.entries(node).flatMap(([k, v]) =>
      (v && typeof v === 'object' && !Array.isArray(v) ? leaves(v, `${prefix}${k}.`) : [`${prefix}${k}`]));
    return leaves((await import('/sharing-core.mjs')).DICT.en);
  });
  assert.deepEqual([keys.length, new Set(keys.map((k) => k.split('.')[0])).size], [285, 21]);
  for (const [name, texts] of Object.entries(PANELS)) {
    await tab(shell, name);
    const zh = await shell.page.evaluate((n) => document.getElementById(`tab-${n}`).innerText, name);
    for (const part of texts.zh) assert.ok(zh.includes(part), `${name} (zh): ${part}`);
    await picture(shell.page, `${name}-zh`);
  }
  await press(shell, '#locale-switch [data-locale="en"]');
  for (const [name, texts] of Object.entries(PANELS)) {
    await tab(shell, name);
    const en = await shell.page.evaluate((n) => document.getElementById(`tab-${n}`).innerText, name);
    for (const part of texts.en) assert.ok(en.includes(part), `${name} (en): ${part}`);
    const all = await visibleTexts(shell.page);
    const han = all.split('\n').filter((line) => HAN.test(line));
    assert.deepEqual(han, [], `${name}: Chinese outside the role bar in English`);
    await picture(shell.page, `${name}-en`);
  }
  // The header controls and the tab strip speak English too.
  assert.deepEqual(await shell.page.evaluate(() => ['refresh', 'pause', 'resume', 'autostart'].map((id) => document.getElementById(id).textContent)),
    ['Refresh', 'Pause all', 'Resume', 'Keep at login']);
  assert.deepEqual(await shell.page.evaluate(() => [...document.querySelectorAll('#tray-tabs button')].map((b) => b.textContent)),
    ['Overview', 'Schedule', 'My earnings', 'Workspaces', 'Manage']);
  assert.ok(HAN.test(await textOf(shell.page, '#tray-role')), 'the role bar stays Chinese');
  assert.deepEqual(shell.errors, []);
});
