// The Sharing panel's tab strip, the Schedule, Earnings, Workspaces and Manage panels, and the header
// and footer controls, mounted on the shared page script (sharing-core.mjs). This build hides all of
// them with the page's style rule; they are still built, filled and wired, and two run unseen: the
// resource scan, read once at start, and the Earnings panel that the Overview's summary card opens.
import {
  addTexts, state, byId, t, invoke, hasBridge, errorText, toast, esc, val, dash, num, obj, isObject, text,
  fmtMin, fmtMoney, scheduleModeLabel, localOf, load, afterMutation, renderProblem, setTab, paintRegion,
  registerPanel, onWire, onReady,
} from './sharing-core.mjs';

addTexts({
  en: {
    workspaces: {
      title: 'Local folders and CLIs',
      hint: 'Pick any local directory as a Workspace, or import folders Rovoze can already see.',
      add: 'Add as Workspace…', open: 'Open', openFolder: 'Open folder…', openFile: 'Open file…',
      opened: 'Opened {path}', import: 'Import discovered folders', refresh: 'Rescan',
      loading: 'Scanning this machine…',
      failed: 'Scan failed — nothing was discovered, so nothing is listed.',
      empty: 'No local folders discovered yet. Use Open folder… to choose one.',
      clis: 'Command-line tools on PATH', noCli: 'No enabled AI Provider or Rovoze CLI found on PATH.',
      manualTitle: 'Needs you — cannot auto-collect', added: 'Workspace added.', imported: 'Imported {n} folder(s).',
      canceled: 'Folder picker canceled.',
    },
    earnings: {
      ledgerTitle: 'Rovoze authoritative earnings ledger', unavailableTitle: 'Earnings data unavailable',
      noResponse: 'No authoritative earnings response. Values remain unknown.',
      noPeriod: 'No observed period', timezoneUnknown: 'timezone unknown',
      completedTasks: 'Tasks completed today', billedDuration: 'Billed duration today',
      grossToday: 'Gross income today', netToday: 'Net income today', settled: 'Settled',
      definitionsTitle: 'Definitions',
      noteTasks: 'Tasks completed today: completed execution claims on cross-tenant resources.',
      noteDuration: 'Billed duration today: active_minute from usage_records; token-only billing is never disguised as minutes.',
      noteRelease: 'Income: node_earning / platform_fee from billing_entries. Released means a Rovoze payout release only; it does not claim a bank credit.',
      sixStateTitle: 'Earnings (honest six-state)', estimated: 'Estimated', escrow: 'In escrow',
      withdrawable: 'Withdrawable', paid: 'Paid out', notAuthoritative: 'not authoritative',
      notExposed: 'not exposed by this read model', noBankClaim: 'no bank-paid claim',
      openButton: 'Open my earnings', notAvailable: 'Not available',
    },
    schedule: {
      nowTitle: 'Now: {mode}', source: 'source {source}', next: 'next {at} → {mode}',
      hint: 'Click a cell to cycle lend → self-use → paused. Saved as full-hour weekly windows.',
      presetWork: 'Weekdays 9–22 lend', presetPersonal: 'Always self-use', presetPaused: 'Always paused',
      legendLend: 'Lendable', legendPersonal: 'Self-use', legendPaused: 'Paused',
      guardsTitle: 'Guards', guardsHint: 'Stops accepting new tasks as soon as a guard is hit',
      batteryTitle: 'Low battery', batteryHint: 'Pause below this battery level', batteryOff: 'off',
      meteredTitle: 'Metered network', meteredHint: 'Pause while the connection is metered',
      save: 'Save schedule', saved: 'Schedule saved. The gateway tick applies it within about 30s.',
      cellLabel: '{day} {hour}:00 {mode}', days: ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'],
    },
    manage: {
      scopeTitle: 'Share scope', scopeHint: 'PRD 7.1 C share tier',
      tierOff: 'Off', tierOffHint: 'Self-use only', tierDevices: 'My devices', tierDevicesHint: 'Same account devices',
      tierOrg: 'Organization', tierOrgHint: 'Members by policy', tierMarket: 'Marketplace',
      tierMarketHint: 'Platform tasks may apply',
      intakeTitle: 'Intake and limits', approval: 'Approval', approvalHint: 'How incoming requests are admitted',
      approvalAuto: 'Automatic', approvalConfirm: 'Ask first', approvalPause: 'Hold all',
      dayBudget: 'Active minutes per day', dayBudgetHint: 'Empty means no limit',
      weekBudget: 'Active minutes per week', weekBudgetHint: 'Empty means no limit',
      savePolicy: 'Save policy', policySaved: 'Policy saved.',
      reserveTitle: 'Self-use seats (Cloud)', reserveHint: 'Seats kept back on Cloud while lending',
      provider: 'Provider', reservedSeats: 'Reserved seats', saveReserve: 'Save reserve',
      reserveSaved: 'Self-reserve saved.',
      securityTitle: 'Device and security', securityHint: 'Credentials never leave the local vault',
      securityDefault: 'Credentials stay on device.', vault: 'Vault', occupancyRows: 'Active occupancy rows',
      emergencyPause: 'Emergency pause',
      purposeTitle: 'Purpose switch', purposeHint: 'Switching to org/marketplace requires drain (PRD 6.3)',
      homePath: 'Worker home', purpose: 'Purpose', confirmDrain: 'confirmDrain', apply: 'Apply',
      drainRequired: 'Drain required. Pause sharing, then confirmDrain.', homeRequired: 'home required',
    },
  },
  'zh-CN': {
    workspaces: {
      title: '本机文件夹与 CLI', hint: '把任意本机目录指定为 Workspace，或导入托盘已经能看见的文件夹。',
      add: '添加为 Workspace…', open: '打开', openFolder: '打开文件夹…', openFile: '打开文件…',
      opened: '已打开 {path}', import: '导入已发现的文件夹', refresh: '重新扫描',
      loading: '正在扫描本机…', failed: '扫描失败 — 未发现任何内容，因此这里不列出任何项。',
      empty: '还没有发现本机文件夹。用「打开文件夹…」指定一个。',
      clis: 'PATH 上的命令行工具', noCli: 'PATH 上没有找到已启用的 AI Provider 或 Rovoze CLI。',
      manualTitle: '需要你来选 — 无法自动收集', added: '已添加 Workspace。', imported: '已导入 {n} 个文件夹。',
      canceled: '已取消选择文件夹。',
    },
    earnings: {
      ledgerTitle: 'Rovoze 权威收益账本', unavailableTitle: '收益数据不可用',
      noResponse: '没有权威收益响应，数值保持未知。', noPeriod: '没有观察到统计周期', timezoneUnknown: '时区未知',
      completedTasks: '今日完成 Task', billedDuration: '今日计费时长', grossToday: '今日总收入',
      netToday: '今日净收入', settled: '已结算', definitionsTitle: '口径说明',
      noteTasks: '今日完成 Task：跨租户资源上的 completed execution claims。',
      noteDuration: '今日计费时长：usage_records 的 active_minute；token-only 计费不会伪装成分钟。',
      noteRelease: '收入：billing_entries 的 node_earning / platform_fee；released 只表示 Rovoze payout release，不宣称银行已到账。',
      sixStateTitle: '收益（诚实六态）', estimated: '预估', escrow: '托管中', withdrawable: '可提现',
      paid: '已打款', notAuthoritative: '非权威', notExposed: '本读模型未暴露', noBankClaim: '不宣称银行已到账',
      openButton: '查看我的收益', notAvailable: '不可用',
    },
    schedule: {
      nowTitle: '当前：{mode}', source: '来源 {source}', next: '下次 {at} → {mode}',
      hint: '点击格子循环切换：可借 → 本机自用 → 暂停。按整小时保存为每周时段。',
      presetWork: '工作日 9–22 可借', presetPersonal: '全周本机自用', presetPaused: '全部暂停',
      legendLend: '可借', legendPersonal: '本机自用', legendPaused: '暂停',
      guardsTitle: '保护条件', guardsHint: '命中即停止接收新任务',
      batteryTitle: '低电量', batteryHint: '电量低于此值时暂停', batteryOff: '关闭',
      meteredTitle: '按流量计费网络', meteredHint: '使用按流量计费的网络时暂停',
      save: '保存时段', saved: '时段已保存，网关约 30 秒内生效。',
      cellLabel: '{day} {hour}:00 {mode}', days: ['周日', '周一', '周二', '周三', '周四', '周五', '周六'],
    },
    manage: {
      scopeTitle: '共享范围', scopeHint: 'PRD 7.1 C 共享层级',
      tierOff: '关闭', tierOffHint: '仅本机自用', tierDevices: '我的设备', tierDevicesHint: '同账号设备',
      tierOrg: '组织', tierOrgHint: '成员按策略使用', tierMarket: 'Marketplace', tierMarketHint: '平台任务可申请',
      intakeTitle: '准入与限额', approval: '准入方式', approvalHint: '决定外部请求如何准入',
      approvalAuto: '自动', approvalConfirm: '先确认', approvalPause: '全部暂缓',
      dayBudget: '每日活跃分钟', dayBudgetHint: '留空表示不限', weekBudget: '每周活跃分钟', weekBudgetHint: '留空表示不限',
      savePolicy: '保存策略', policySaved: '策略已保存。',
      reserveTitle: '自用席位（Cloud）', reserveHint: '借出时在 Cloud 侧保留的席位',
      provider: 'Provider', reservedSeats: '保留席位', saveReserve: '保存保留席位', reserveSaved: '自用保留席位已保存。',
      securityTitle: '设备与安全', securityHint: '凭证不离开本机 Vault', securityDefault: '凭证保留在本机。',
      vault: 'Vault', occupancyRows: '活跃占用行', emergencyPause: '紧急暂停',
      purposeTitle: '用途切换', purposeHint: '切换到 org/marketplace 需要先排空（PRD 6.3）',
      homePath: 'worker home', purpose: '用途', confirmDrain: 'confirmDrain', apply: '应用',
      drainRequired: '需要先排空：请暂停共享后再使用 confirmDrain。', homeRequired: '必须提供 home',
    },
  },
});

// ---- Shared bits ------------------------------------------------------------------------------------

const present = (value) => value != null && value !== '';
const btn = (kind) => `vx-btn vx-btn--small${kind ? ` vx-btn--${kind}` : ''}`;
// A hint line under a title inside a setting row or an option button.
const hintLine = (hint) => `<span class="stamp" style="display:block">${esc(hint)}</span>`;
const row = (inner) => `<div class="tray-head__actions row">${inner}</div>`;
const sectionHead = (key, title, hint) =>
  `<div class="section-head" data-key="${key}"><h2>${esc(title)}</h2>${hint != null ? `<span class="vx-faint">${esc(hint)}</span>` : ''}</div>`;

// The earnings of an answer: the local part's, else the top level's.
function earningsOf(data) {
  const local = localOf(data);
  return obj(isObject(local.earnings) ? local.earnings : obj(data).earnings);
}

// Whether the adopted answer is a live one: a setup answer (or none) paints these panels empty, so a
// scan that settles meanwhile must not fill one of them.
const liveAdopted = () => isObject(state.DATA) && !present(state.DATA.setupState);

// A panel's message line (`sch-msg`, `pol-msg`, `sr-msg`, `pur-msg`) is part of its rendered HTML, so
// what an action wrote there is kept here and painted again by every repaint until the next action.
// A message is a dictionary key (said again in a new language) or a failure text as it came.
const messages = {};
function setMessage(id, message) {
  messages[id] = message;
  const node = byId(id);
  if (node) node.textContent = messageText(id);
}
function messageText(id) {
  const message = messages[id];
  if (!message) return '';
  return message.key ? t(message.key) : message.text;
}
const msgLine = (id) => `<div id="${id}" class="stamp" role="status">${esc(messageText(id))}</div>`;

// Repaints one of these panels when it is the current one and a live answer is adopted.
function repaintIfCurrent(name, render) {
  if (state.TAB === name && liveAdopted()) paintRegion(`tab-${name}`, render(state.DATA));
}

// ---- Earnings ---------------------------------------------------------------------------------------

// The zone of a period: "UTC", the sign, and the offset in hours as a plain number ("UTC-5.5").
function utcOffset(minutes) {
  if (num(minutes) == null) return t('earnings.timezoneUnknown');
  return `UTC${minutes >= 0 ? '+' : ''}${minutes / 60}`;
}

function renderEarnings(data) {
  const earnings = earningsOf(data);
  const authoritative = earnings.status === 'authoritative';
  const period = earnings.period;
  const periodLine = isObject(period)
    ? `${[text(period.day), utcOffset(period.timezoneOffsetMinutes), text(period.start)].join(' · ')} → ${text(period.end)}`
    : t('earnings.noPeriod');
  const today = obj(earnings.today);
  const totals = obj(earnings.totals);
  const tasks = obj(today.completedTasks);
  const billed = obj(today.billedDuration);
  const items = [
    ['completedTasks', tasks.status === 'known' ? val(tasks.value) : dash()],
    ['billedDuration', billed.status === 'known' ? fmtMin(billed.seconds) : dash()],
    ['grossToday', fmtMoney(today.grossIncome)],
    ['netToday', fmtMoney(today.netIncome)],
    ['pending', fmtMoney(totals.pendingSettlement)],
    ['settled', fmtMoney(totals.settled)],
    ['cumulative', fmtMoney(totals.cumulativeIncome)],
  ];
  const item = ([key, value]) =>
    `<div class="earning-item${String(value) === dash() ? ' unknown' : ''}" data-key="earn-${key}">` +
    `<span>${esc(t(`earnings.${key}`))}</span><strong>${esc(value)}</strong></div>`;
  return '<div class="vx-stack" data-key="earnings">' +
    `<div class="vx-callout ${authoritative ? 'vx-callout--ok' : 'vx-callout--warn'}" data-key="earn-ledger">` +
    `<b>${esc(t(authoritative ? 'earnings.ledgerTitle' : 'earnings.unavailableTitle'))}</b>` +
    `<div class="stamp">${esc(present(earnings.note) ? earnings.note : t('earnings.noResponse'))}</div>` +
    `<div class="stamp" data-key="earn-period">${esc(periodLine)}</div></div>` +
    `<div class="tray-card" data-key="earn-card"><div class="earning-grid">${items.map(item).join('')}</div></div>` +
    sectionHead('earn-defs', t('earnings.definitionsTitle')) +
    `<div class="tray-card" data-key="earn-notes"><div class="stamp">${esc(t('earnings.noteTasks'))}</div>` +
    `<div class="stamp">${esc(t('earnings.noteDuration'))}</div><div class="stamp">${esc(t('earnings.noteRelease'))}</div></div>` +
    '</div>';
}

// ---- Schedule ---------------------------------------------------------------------------------------

const CYCLE = ['lend', 'personal', 'paused'];
const two = (n) => String(n).padStart(2, '0');

// Minutes since midnight of "H:M"; absent parts read as 0.
function minutesOf(value) {
  const [h, m] = text(value).split(':');
  return (Number(h) || 0) * 60 + (Number(m) || 0);
}

// The schedule document of an answer, with the defaults of an absent one.
function scheduleDocOf(data) {
  const doc = obj(obj(localOf(data).schedule).document);
  return JSON.parse(JSON.stringify(doc));
}

// The mode of one hour cell: the first window of that weekday that covers the hour's first minute,
// else the document's default, else "lend".
function scheduleCellMode(doc, dow, hour) {
  const at = hour * 60;
  const windows = Array.isArray(doc.weeklyWindows) ? doc.weeklyWindows : [];
  for (const w of windows) {
    if (!isObject(w) || Number(w.dow) !== dow) continue;
    if (minutesOf(w.start) <= at && minutesOf(w.end) > at) return present(w.mode) ? String(w.mode) : 'lend';
  }
  return present(doc.defaultMode) ? String(doc.defaultMode) : 'lend';
}

// The panel's working copy of the adopted schedule: presets change it and pressed cells are noted in
// it, until an adoption brings a new answer.
let scheduleDraft = { data: undefined, doc: {}, cells: new Map() };
function draftFor(data) {
  if (scheduleDraft.data !== data) scheduleDraft = { data, doc: scheduleDocOf(data), cells: new Map() };
  return scheduleDraft;
}

function cellAttrs(dow, hour, mode) {
  const label = t('schedule.cellLabel', { day: t('schedule.days')[dow], hour: two(hour), mode: scheduleModeLabel(mode) });
  return { cls: `schedule-cell ${mode}`, label };
}

function renderSchedule(data) {
  const schedule = obj(localOf(data).schedule);
  const draft = draftFor(data);
  const doc = draft.doc;
  const mode = schedule.currentMode;
  const next = schedule.nextTransition;
  let line = t('schedule.source', { source: val(schedule.source) });
  if (isObject(next)) line += ` · ${t('schedule.next', { at: val(next.at), mode: scheduleModeLabel(next.mode) })}`;
  const days = t('schedule.days');
  let grid = '<div class="schedule-axis"></div>';
  for (let h = 0; h < 24; h++) grid += `<div class="schedule-axis">${h % 3 === 0 ? two(h) : ''}</div>`;
  for (let dow = 0; dow < 7; dow++) {
    grid += `<div class="schedule-day">${esc(Array.isArray(days) ? days[dow] : '')}</div>`;
    for (let h = 0; h < 24; h++) {
      const cellMode = draft.cells.get(`${dow}:${h}`) || scheduleCellMode(doc, dow, h);
      const { cls, label } = cellAttrs(dow, h, cellMode);
      grid += `<button type="button" class="${esc(cls)}" data-key="cell-${dow}-${h}" data-dow="${dow}" data-hour="${h}"` +
        ` data-mode="${esc(cellMode)}" title="${esc(label)}" aria-label="${esc(label)}"></button>`;
    }
  }
  const thresholds = obj(doc.thresholds);
  const battery = num(thresholds.pauseOnBatteryBelowPct);
  const legend = (m, key) => `<span><i class="schedule-cell ${m}" style="display:inline-block;width:10px;height:10px"></i> ${esc(t(key))}</span>`;
  return '<div class="vx-stack" data-key="schedule">' +
    '<div class="tray-card schedule-summary" data-key="sch-summary">' +
    `<b>${esc(t('schedule.nowTitle', { mode: scheduleModeLabel(mode) }))}</b>` +
    `<span class="vx-tag ${mode === 'lend' ? 'vx-tag--ok' : 'vx-tag--iris'}">` +
    `${esc(present(mode) ? scheduleModeLabel(mode) : t('common.unknown'))}</span>` +
    `<div class="stamp vx-grow">${esc(line)}</div></div>` +
    '<div class="schedule-presets" data-key="sch-presets">' +
    `<button type="button" id="sch-work" class="${btn('ghost')}">${esc(t('schedule.presetWork'))}</button>` +
    `<button type="button" id="sch-personal" class="${btn('ghost')}">${esc(t('schedule.presetPersonal'))}</button>` +
    `<button type="button" id="sch-paused" class="${btn('ghost')}">${esc(t('schedule.presetPaused'))}</button></div>` +
    '<div class="tray-card" data-key="sch-grid-card"><div class="schedule-scroll">' +
    `<div class="schedule-grid" id="sch-grid">${grid}</div></div>` +
    `<div class="schedule-legend">${legend('lend', 'schedule.legendLend')}${legend('personal', 'schedule.legendPersonal')}` +
    `${legend('paused', 'schedule.legendPaused')}</div></div>` +
    `<div class="stamp" data-key="sch-hint">${esc(t('schedule.hint'))}</div>` +
    sectionHead('sch-guards', t('schedule.guardsTitle'), t('schedule.guardsHint')) +
    '<div class="tray-card setting-list" data-key="sch-guard-list">' +
    '<label class="setting-row"><span class="setting-row__copy">' +
    `<b>${esc(t('schedule.batteryTitle'))}</b>${hintLine(t('schedule.batteryHint'))}</span>` +
    `<span><input id="th-batt" class="vx-input vx-input--num" type="number" min="0" max="100"` +
    ` value="${battery == null ? '' : esc(battery)}" placeholder="${esc(t('schedule.batteryOff'))}"> %</span></label>` +
    '<label class="setting-row"><span class="setting-row__copy">' +
    `<b>${esc(t('schedule.meteredTitle'))}</b>${hintLine(t('schedule.meteredHint'))}</span>` +
    `<input id="th-metered" class="toggle" type="checkbox"${thresholds.pauseOnMeteredNetwork === true ? ' checked' : ''}></label>` +
    '</div>' +
    `<div class="vx-row vx-row--between" data-key="sch-foot">${msgLine('sch-msg')}` +
    `<button type="button" id="sch-save" class="${btn('primary')}">${esc(t('schedule.save'))}</button></div>` +
    '</div>';
}

// A pressed cell moves to the next mode at once; nothing is sent.
function cycleCell(cell) {
  const current = cell.getAttribute('data-mode');
  const at = CYCLE.indexOf(current);
  const next = at < 0 ? 'lend' : CYCLE[(at + 1) % CYCLE.length];
  const dow = Number(cell.getAttribute('data-dow'));
  const hour = Number(cell.getAttribute('data-hour'));
  const { cls, label } = cellAttrs(dow, hour, next);
  cell.className = cls;
  cell.setAttribute('data-mode', next);
  cell.title = label;
  cell.setAttribute('aria-label', label);
  scheduleDraft.cells.set(`${dow}:${hour}`, next);
}

function applyPreset(which) {
  if (!liveAdopted()) return;
  const draft = draftFor(state.DATA);
  if (which === 'work') {
    draft.doc.defaultMode = 'personal';
    draft.doc.weeklyWindows = [1, 2, 3, 4, 5].map((dow) => ({ dow, start: '09:00', end: '22:00', mode: 'lend' }));
  } else {
    draft.doc.defaultMode = which === 'paused' ? 'paused' : 'personal';
    draft.doc.weeklyWindows = [];
  }
  draft.cells.clear();
  repaintIfCurrent('schedule', renderSchedule);
}

// The schedule as it stands on screen: the windows rebuilt from the 168 cells, leaving out those
// equal to the default mode, with the guards from their fields.
function scheduleBody() {
  const doc = scheduleDraft.doc;
  const defaultMode = present(doc.defaultMode) ? String(doc.defaultMode) : 'lend';
  const modes = new Map();
  for (const cell of document.querySelectorAll('#tab-schedule .schedule-cell[data-dow]')) {
    modes.set(`${cell.getAttribute('data-dow')}:${cell.getAttribute('data-hour')}`, cell.getAttribute('data-mode'));
  }
  const weeklyWindows = [];
  for (let dow = 0; dow < 7; dow++) {
    let start = 0;
    for (let hour = 1; hour <= 24; hour++) {
      const mode = modes.get(`${dow}:${start}`);
      if (hour < 24 && modes.get(`${dow}:${hour}`) === mode) continue;
      if (mode !== defaultMode) weeklyWindows.push({ dow, start: `${two(start)}:00`, end: `${two(hour)}:00`, mode });
      start = hour;
    }
  }
  const battery = byId('th-batt');
  const body = {
    defaultMode,
    weeklyWindows,
    exceptions: Array.isArray(doc.exceptions) ? doc.exceptions : [],
    thresholds: {
      pauseOnBatteryBelowPct: battery && battery.value !== '' ? Number(battery.value) : null,
      pauseOnMeteredNetwork: !!(byId('th-metered') && byId('th-metered').checked),
    },
  };
  if (doc.timezone !== undefined) body.timezone = doc.timezone;
  return body;
}

async function saveSchedule() {
  if (!hasBridge()) {
    setMessage('sch-msg', { key: 'error.scheduleNeedsShell' });
    return;
  }
  try {
    await invoke('share_schedule_put', { body: scheduleBody() });
    setMessage('sch-msg', { key: 'schedule.saved' });
    afterMutation();
  } catch (err) {
    setMessage('sch-msg', { text: errorText(err) });
  }
}

// ---- Manage -----------------------------------------------------------------------------------------

const TIERS = [
  ['off', 'tierOff', 'tierOffHint'],
  ['self_devices', 'tierDevices', 'tierDevicesHint'],
  ['org', 'tierOrg', 'tierOrgHint'],
  ['marketplace', 'tierMarket', 'tierMarketHint'],
];

const numField = (id, value, attrs) =>
  `<input id="${id}" class="vx-input vx-input--num" type="number" ${attrs} value="${num(value) == null ? '' : esc(value)}">`;
const setting = (title, hint, control) =>
  `<label class="setting-row"><span class="setting-row__copy"><b>${esc(title)}</b>` +
  `${hint != null ? hintLine(hint) : ''}</span>${control}</label>`;

function renderManage(data) {
  const local = localOf(data);
  const policy = obj(local.policy);
  const budgets = obj(policy.budgets);
  const security = obj(local.security);
  const earnings = earningsOf(data);
  const authoritative = earnings.status === 'authoritative';
  const totals = obj(earnings.totals);
  if (state.pendingTier == null) state.pendingTier = present(policy.shareTier) ? String(policy.shareTier) : 'off';
  const tier = state.pendingTier;
  const tiers = TIERS.map(([value, name, hint]) =>
    `<button type="button" class="mode-option${value === tier ? ' active' : ''}" data-key="tier-${value}" data-tier="${value}"` +
    ` aria-pressed="${value === tier ? 'true' : 'false'}"><b>${esc(t(`manage.${name}`))}</b>` +
    `${hintLine(t(`manage.${hint}`))}</button>`).join('');
  const option = (value, label, selected) =>
    `<option value="${esc(value)}"${selected ? ' selected' : ''}>${esc(label)}</option>`;
  const approval = ['auto', 'confirm', 'pause'].map((mode) =>
    option(mode, t(`manage.approval${mode[0].toUpperCase()}${mode.slice(1)}`), policy.approvalMode === mode)).join('');
  const seats = num(obj(obj(data).seats).selfReservedSeats);
  const unknownItem = (key, note) =>
    `<div class="earning-item unknown" data-key="six-${key}"><span>${esc(t(`earnings.${key}`))}</span>` +
    `<strong>${esc(dash())}</strong><span>${esc(note)}</span></div>`;
  const moneyItem = (key, metric) => {
    const value = fmtMoney(metric);
    return `<div class="earning-item${value === dash() ? ' unknown' : ''}" data-key="six-${key}">` +
      `<span>${esc(t(`earnings.${key}`))}</span><strong>${esc(value)}</strong></div>`;
  };
  return '<div class="vx-stack" data-key="manage">' +
    sectionHead('scope', t('manage.scopeTitle'), t('manage.scopeHint')) +
    `<div id="tier-grid" class="mode-grid" data-key="tier-grid">${tiers}</div>` +
    sectionHead('intake', t('manage.intakeTitle')) +
    '<div class="tray-card setting-list" data-key="intake-list">' +
    setting(t('manage.approval'), t('manage.approvalHint'), `<select id="pol-approval" class="vx-select" style="width:auto">${approval}</select>`) +
    setting(t('manage.dayBudget'), t('manage.dayBudgetHint'), numField('bud-day', budgets.dayActiveMinutes, 'min="0" placeholder="∞"')) +
    setting(t('manage.weekBudget'), t('manage.weekBudgetHint'), numField('bud-week', budgets.weekActiveMinutes, 'min="0" placeholder="∞"')) +
    '</div>' +
    `<div class="vx-row vx-row--between" data-key="pol-foot">${msgLine('pol-msg')}` +
    `<button type="button" id="pol-save" class="${btn('primary')}">${esc(t('manage.savePolicy'))}</button></div>` +
    sectionHead('reserve', t('manage.reserveTitle'), t('manage.reserveHint')) +
    '<div class="tray-card setting-list" data-key="reserve-list">' +
    setting(t('manage.provider'), null, '<input id="sr-p" class="vx-input" type="text" value="codex" style="width:140px">') +
    setting(t('manage.reservedSeats'), null, numField('sr-n', seats == null ? 0 : seats, 'min="0" max="64"')) +
    '</div>' +
    `<div class="vx-row vx-row--between" data-key="sr-foot">${msgLine('sr-msg')}` +
    `<button type="button" id="sr-save" class="${btn('')}">${esc(t('manage.saveReserve'))}</button></div>` +
    sectionHead('security', t('manage.securityTitle'), t('manage.securityHint')) +
    '<div class="tray-card" data-key="security-card"><div class="security-strip">' +
    `<div class="security-item"><span>${esc(t('manage.vault'))}</span><b class="ok">${esc(val(security.vault))}</b></div>` +
    `<div class="security-item"><span>${esc(t('manage.occupancyRows'))}</span><b>${esc(val(security.activeOccupancyRows))}</b></div>` +
    `</div><div class="stamp">${esc(present(security.note) ? security.note : t('manage.securityDefault'))}</div>` +
    `<div class="security-actions"><button type="button" id="sec-pause" class="${btn('danger')}">${esc(t('manage.emergencyPause'))}</button></div></div>` +
    sectionHead('six-state', t('earnings.sixStateTitle')) +
    '<div class="tray-card" data-key="six-card">' +
    `<span class="vx-tag ${authoritative ? 'vx-tag--ok' : 'vx-tag--warn'}">` +
    `${esc(t(authoritative ? 'earnings.authoritative' : 'earnings.notAvailable'))}</span>` +
    `<div class="stamp">${esc(present(earnings.note) ? earnings.note : t('earnings.noResponse'))}</div>` +
    '<div class="earning-grid" style="margin-top:8px">' +
    unknownItem('estimated', `(${t('earnings.notAuthoritative')})`) +
    moneyItem('pending', totals.pendingSettlement) +
    unknownItem('escrow', t('earnings.notExposed')) +
    moneyItem('settled', totals.settled) +
    unknownItem('withdrawable', t('earnings.notExposed')) +
    unknownItem('paid', t('earnings.noBankClaim')) +
    `</div><div class="earning-foot vx-row vx-row--between"><span>${esc(t('earnings.noteRelease'))}</span>` +
    `<button type="button" id="manage-open-earnings" class="${btn('ghost')}">${esc(t('earnings.openButton'))}</button></div></div>` +
    sectionHead('purpose', t('manage.purposeTitle'), t('manage.purposeHint')) +
    '<div class="tray-card setting-list" data-key="purpose-list">' +
    setting(t('manage.homePath'), null, '<input id="pur-home" class="vx-input" type="text" placeholder="~/.rovoze-worker-…" style="width:220px">') +
    setting(t('manage.purpose'), null, '<select id="pur-to" class="vx-select" style="width:auto">' +
      ['personal', 'organization', 'marketplace', 'disabled'].map((p) => option(p, p, false)).join('') + '</select>') +
    setting(t('manage.confirmDrain'), null, '<input id="pur-drain" class="toggle" type="checkbox">') +
    '</div>' +
    `<div class="vx-row vx-row--between" data-key="pur-foot">${msgLine('pur-msg')}` +
    `<button type="button" id="pur-go" class="${btn('')}">${esc(t('manage.apply'))}</button></div>` +
    '</div>';
}

function pressTier(button) {
  state.pendingTier = button.getAttribute('data-tier');
  for (const other of document.querySelectorAll('#tier-grid [data-tier]')) {
    const on = other === button;
    other.classList.toggle('active', on);
    other.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

// An empty number field is null (no limit), never 0.
const fieldNumber = (id) => {
  const node = byId(id);
  return node && node.value !== '' ? Number(node.value) : null;
};

async function savePolicy() {
  if (!hasBridge()) {
    setMessage('pol-msg', { key: 'error.policyNeedsShell' });
    return;
  }
  const body = {
    shareTier: state.pendingTier != null ? state.pendingTier : 'off',
    approvalMode: byId('pol-approval') ? byId('pol-approval').value : 'auto',
    budgets: { dayActiveMinutes: fieldNumber('bud-day'), weekActiveMinutes: fieldNumber('bud-week') },
  };
  try {
    await invoke('share_policy_put', { body });
    setMessage('pol-msg', { key: 'manage.policySaved' });
    state.pendingTier = null;
    afterMutation();
  } catch (err) {
    setMessage('pol-msg', { text: errorText(err) });
  }
}

async function saveReserve() {
  const provider = byId('sr-p') ? byId('sr-p').value : 'codex';
  const reservedSeats = fieldNumber('sr-n');
  try {
    await invoke('share_set_self_reserve', { provider, reservedSeats: reservedSeats == null ? 0 : reservedSeats });
    setMessage('sr-msg', { key: 'manage.reserveSaved' });
    afterMutation();
  } catch (err) {
    setMessage('sr-msg', { text: errorText(err) });
  }
}

// A reply asking for a drain first is not a failure: the blocking alert says what to do.
function alertIfDrainRequired(reply) {
  if (!isObject(reply) || reply.ok !== false || reply.code !== 'DRAIN_REQUIRED') return false;
  const wizard = obj(reply.wizard);
  window.alert(present(wizard.message) ? String(wizard.message) : t('manage.drainRequired'));
  return true;
}

async function purposeSet() {
  const home = byId('pur-home') ? byId('pur-home').value.trim() : '';
  if (!home) {
    setMessage('pur-msg', { key: 'manage.homeRequired' });
    return;
  }
  try {
    const reply = await invoke('share_purpose_set', {
      home, purpose: byId('pur-to').value, confirmDrain: byId('pur-drain').checked,
    });
    setMessage('pur-msg', { text: (JSON.stringify(reply) ?? 'null').slice(0, 240) });
    alertIfDrainRequired(reply);
    afterMutation();
  } catch (err) {
    if (byId('pur-msg')) setMessage('pur-msg', { text: errorText(err) });
    else toast(errorText(err));
  }
}

// ---- Workspaces -------------------------------------------------------------------------------------

// One scan of this machine's folders and command-line tools. Scans may overlap; whichever settles
// last is shown. A failed scan keeps the previous reply stored but never lists it.
async function loadWorkspaces() {
  if (!hasBridge()) return;
  state.WORKSPACE_STATE = 'loading';
  state.WORKSPACE_ERROR = null;
  repaintIfCurrent('workspaces', renderWorkspaces);
  try {
    state.WORKSPACE_DATA = await invoke('list_local_resources', {});
    state.WORKSPACE_STATE = 'ready';
  } catch (err) {
    state.WORKSPACE_STATE = 'failed';
    state.WORKSPACE_ERROR = errorText(err);
  }
  repaintIfCurrent('workspaces', renderWorkspaces);
}

function discoveryLine(emptyKey) {
  const fact = state.WORKSPACE_STATE === 'loading' ? 'loading' : state.WORKSPACE_STATE === 'failed' ? 'failed'
    : state.WORKSPACE_STATE === 'ready' ? 'empty' : null;
  if (!fact) return '';
  const key = fact === 'empty' ? emptyKey : `workspaces.${fact}`;
  return `<div class="vx-empty" data-discovery="${fact}">${esc(t(key))}</div>`;
}

function renderWorkspaces() {
  const data = obj(state.WORKSPACE_DATA);
  const failed = state.WORKSPACE_STATE === 'failed';
  const list = (value) => (Array.isArray(value) ? value.filter(isObject) : []);
  const folders = list(Array.isArray(data.workspaces) ? data.workspaces : data.autoCollected);
  const clis = list(data.clis);
  const manual = list(data.manualOnly);
  const folderRows = !failed && folders.length
    ? `<ul class="vx-list occupancy-list" data-key="ws-folders">${folders.map((f, i) =>
      `<li data-key="ws-folder-${i}"><code>${esc(f.root)}</code><span class="vx-faint">[${esc(f.source)}]</span>` +
      `<button type="button" class="${btn('ghost')}" data-open-root="${esc(f.root)}">${esc(t('workspaces.open'))}</button></li>`).join('')}</ul>`
    : discoveryLine('workspaces.empty');
  const cliRows = !failed && clis.length
    ? `<ul class="vx-list occupancy-list" data-key="ws-clis">${clis.map((c, i) =>
      `<li data-key="ws-cli-${i}"><span>${esc(c.id)} · <code>${esc(c.bin)}</code></span></li>`).join('')}</ul>`
    : discoveryLine('workspaces.noCli');
  const manualRows = manual.map((m, i) =>
    `<li data-key="ws-manual-${i}"><span><b>${esc(m.id)}</b> — ${esc(m.note)}</span></li>`).join('');
  return '<div class="vx-stack" data-key="workspaces">' +
    `<div class="vx-callout" data-key="ws-head"><b>${esc(t('workspaces.title'))}</b>` +
    `<div class="stamp">${esc(t('workspaces.hint'))}</div>` +
    row(`<button type="button" id="ws-add" class="${btn('primary')}">${esc(t('workspaces.add'))}</button>` +
      `<button type="button" id="ws-open-folder" class="${btn('')}">${esc(t('workspaces.openFolder'))}</button>` +
      `<button type="button" id="ws-open-file" class="${btn('')}">${esc(t('workspaces.openFile'))}</button>` +
      `<button type="button" id="ws-import" class="${btn('')}">${esc(t('workspaces.import'))}</button>` +
      `<button type="button" id="ws-refresh" class="${btn('ghost')}">${esc(t('workspaces.refresh'))}</button>`) +
    '</div>' +
    (failed ? `<div id="ws-discovery-problem" class="vx-callout vx-callout--warn"><b>${esc(t('error.discoveryFailed'))}</b>` +
      `<div class="stamp">${esc(state.WORKSPACE_ERROR)}</div></div>` : '') +
    `<div data-key="ws-folder-place">${folderRows}</div>` +
    `<div class="vx-callout" data-key="ws-clis-head"><b>${esc(t('workspaces.clis'))}</b></div>` +
    `<div data-key="ws-cli-place">${cliRows}</div>` +
    `<div class="vx-callout" data-key="ws-manual-head"><b>${esc(t('workspaces.manualTitle'))}</b></div>` +
    `<ul class="vx-list occupancy-list" data-key="ws-manual">${manualRows}</ul>` +
    '</div>';
}

async function addWorkspace() {
  try {
    const reply = obj(await invoke('add_workspace_folder', {}));
    if (reply.canceled === true) {
      toast(t('workspaces.canceled'));
      return;
    }
    toast(t('workspaces.added'));
    await loadWorkspaces();
    if (state.WORKSPACE_STATE === 'failed') toast(state.WORKSPACE_ERROR || t('error.discoveryFailed'));
  } catch (err) {
    toast(errorText(err));
  }
}

async function importWorkspaces() {
  try {
    const reply = obj(await invoke('import_local_workspaces', {}));
    const imported = reply.imported;
    const n = Array.isArray(imported) ? imported.length : num(imported) != null ? imported : 0;
    toast(t('workspaces.imported', { n }));
    await loadWorkspaces();
  } catch (err) {
    toast(errorText(err));
  }
}

async function pickAndOpen(cmd) {
  try {
    const reply = obj(await invoke(cmd, {}));
    toast(reply.canceled === true ? t('workspaces.canceled') : t('workspaces.opened', { path: text(reply.path) }));
  } catch (err) {
    toast(errorText(err));
  }
}

async function openFolder(root) {
  try {
    const reply = obj(await invoke('open_local_path', { path: root, reveal: false }));
    toast(t('workspaces.opened', { path: present(reply.path) ? reply.path : root }));
  } catch (err) {
    toast(errorText(err));
  }
}

// ---- Header and footer controls ---------------------------------------------------------------------

async function control(action) {
  try {
    await invoke('share_control', { action });
    afterMutation();
  } catch (err) {
    renderProblem(errorText(err) || t('error.controlFailed'));
  }
}

async function keepAtLogin() {
  try {
    await invoke('tray_autostart_set', { enabled: true });
    toast(t('error.loginItemEnabled'));
  } catch (err) {
    renderProblem(errorText(err));
  }
}

// ---- Role bar ---------------------------------------------------------------------------------------

// The role bar's texts are fixed, in Chinese in both languages.
const ROLES = {
  lender: { purpose: 'marketplace', none: '出租方：默认全部借出（无本机资源可写）', done: (n) => `出租方：已把 ${n} 个本机资源改为借出` },
  developer: { purpose: 'personal', none: '开发者：全部自用（无本机资源可写）', done: (n) => `开发者：已把 ${n} 个本机资源改为自用` },
};
let roleBusy = false;

// The distinct worker homes of the adopted answer's resource rows, in row order.
function workerHomes() {
  if (!liveAdopted()) return [];
  const local = localOf(state.DATA);
  const rows = Array.isArray(local.resources) ? local.resources
    : Array.isArray(local.workers) ? local.workers : Array.isArray(state.DATA.resources) ? state.DATA.resources : [];
  const homes = [];
  for (const r of rows) {
    const home = isObject(r) ? (present(r.home) ? r.home : r.workerHome) : null;
    if (typeof home === 'string' && home !== '' && !homes.includes(home)) homes.push(home);
  }
  return homes;
}

// Sets one purpose on every local worker home, one home after another. It never confirms a drain by
// itself: a home that must drain first answers DRAIN_REQUIRED, which is explained as the purpose
// switch does, and is not counted.
async function applyRole(role) {
  if (roleBusy) return;
  const spec = ROLES[role];
  for (const button of document.querySelectorAll('#tray-role [data-role]')) {
    const on = button.getAttribute('data-role') === role;
    button.className = on ? `${btn('primary')} active` : btn('ghost');
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  const homes = workerHomes();
  if (!hasBridge() || !homes.length) {
    toast(spec.none);
    return;
  }
  roleBusy = true;
  let done = 0;
  try {
    for (const home of homes) {
      try {
        const reply = await invoke('share_purpose_set', { home, purpose: spec.purpose, confirmDrain: false });
        if (!alertIfDrainRequired(reply) && !(isObject(reply) && reply.ok === false)) done += 1;
      } catch (err) {
        toast(errorText(err));
      }
    }
  } finally {
    roleBusy = false;
  }
  toast(spec.done(done));
  afterMutation();
}

function roleBarHtml() {
  return '<span class="vx-faint">本机角色</span>' +
    `<button type="button" id="role-lender" data-role="lender" class="${btn('primary')} active" aria-pressed="true">出租方 · 默认全部借出</button>` +
    `<button type="button" id="role-developer" data-role="developer" class="${btn('ghost')}" aria-pressed="false">开发者 · 全部自用</button>` +
    '<label class="vx-row" style="gap:6px;align-items:center"><span class="vx-faint">定向给谁用</span>' +
    '<input id="role-direct" class="vx-input" type="text" placeholder="账号，稍后接入" disabled style="width:160px"></label>';
}

// ---- Mounting ---------------------------------------------------------------------------------------

// Clicks inside a panel reach its handler through the panel element, which every paint keeps.
function delegate(panelId, handlers) {
  byId(panelId).addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    if (!target) return;
    for (const [selector, handler] of handlers) {
      const hit = target.closest(selector);
      if (hit && byId(panelId).contains(hit)) {
        handler(hit);
        return;
      }
    }
  });
}

registerPanel('earnings', { render: renderEarnings });
registerPanel('schedule', { render: renderSchedule });
registerPanel('manage', { render: renderManage });
registerPanel('workspaces', { render: renderWorkspaces, onShow: loadWorkspaces });

onWire(() => {
  byId('tray-role').innerHTML = roleBarHtml();
  byId('role-lender').addEventListener('click', () => applyRole('lender'));
  byId('role-developer').addEventListener('click', () => applyRole('developer'));
  for (const button of document.querySelectorAll('#tray-tabs [data-tab]')) {
    button.addEventListener('click', () => setTab(button.getAttribute('data-tab')));
  }
  byId('pause').addEventListener('click', () => control('pause'));
  byId('resume').addEventListener('click', () => control('resume'));
  byId('pause-banner-resume').addEventListener('click', () => control('resume'));
  byId('refresh').addEventListener('click', () => { load(); });
  byId('autostart').addEventListener('click', keepAtLogin);
  delegate('tab-schedule', [
    ['.schedule-cell[data-dow]', cycleCell],
    ['#sch-work', () => applyPreset('work')],
    ['#sch-personal', () => applyPreset('personal')],
    ['#sch-paused', () => applyPreset('paused')],
    ['#sch-save', saveSchedule],
  ]);
  delegate('tab-manage', [
    ['#tier-grid [data-tier]', pressTier],
    ['#pol-save', savePolicy],
    ['#sr-save', saveReserve],
    ['#sec-pause', () => control('pause')],
    ['#manage-open-earnings', () => setTab('earnings')],
    ['#pur-go', purposeSet],
  ]);
  delegate('tab-workspaces', [
    ['#ws-add', addWorkspace],
    ['#ws-open-folder', () => pickAndOpen('pick_and_open_folder')],
    ['#ws-open-file', () => pickAndOpen('pick_and_open_file')],
    ['#ws-import', importWorkspaces],
    ['#ws-refresh', loadWorkspaces],
    ['[data-open-root]', (b) => openFolder(b.getAttribute('data-open-root'))],
  ]);
});

// The resource scan runs once at start, whatever the current tab.
onReady(() => { loadWorkspaces(); });
