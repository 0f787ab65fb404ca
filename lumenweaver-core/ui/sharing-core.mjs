// The Sharing panel's one script, shared by its modules: the page state, the dictionary, the command
// bridge, the toast, the formatting and escaping helpers, the status read with its coalescing, the
// adoption of live answers, the problem display and the tab switch. The Overview, setup and account
// module (sharing-panel.mjs) and the tabs module (sharing-tabs.mjs) add their texts and mount their
// panels and controls here; sharing.html imports all three and calls `start` once.
//
// Everything runs on the page's one script thread. Overlap comes only from pending command replies,
// which is why answers are adopted only while the epochs they started under still hold.
import {
  initLocale, mountLocaleSwitch, onLocaleChange, t, intlLocale, currentLocale,
} from './locale.mjs';
import { createLiveSurface, paint, setText, setStale, setClassName } from './sharing-live.mjs';

export { t, intlLocale, currentLocale, setText, setStale, setClassName, onLocaleChange };

// ---- Dictionary -------------------------------------------------------------------------------------

// Both branches of the page's dictionary. Each module adds its own groups with `addTexts`; a key
// missing from the active branch falls back to English, and one missing from both shows as itself.
export const DICT = { en: {}, 'zh-CN': {} };

// Merges `{ en: {group: {key: text}}, 'zh-CN': {...} }` into the dictionary, key by key, so that two
// modules may add keys to the same group.
export function addTexts(branches) {
  for (const [locale, groups] of Object.entries(branches || {})) {
    const branch = DICT[locale] || (DICT[locale] = {});
    for (const [group, keys] of Object.entries(groups || {})) {
      branch[group] = { ...(branch[group] || {}), ...keys };
    }
  }
}

addTexts({
  en: {
    locale: {
      groupLabel: 'Interface language', toChinese: 'Switch to Chinese', toEnglish: 'Switch to English',
      auto: 'Use automatic language detection',
    },
    app: { title: 'Rovoze Local Share', sections: 'Rovoze Local Share sections' },
    actions: { refresh: 'Refresh', pauseAll: 'Pause all', resume: 'Resume', keepAtLogin: 'Keep at login' },
    common: {
      unknown: 'unknown', noValue: '—', notConnected: 'Not connected', updatedAt: 'Updated {time}',
      count: '{n} resources', countOne: '1 resource', workers: 'workers {n}',
    },
    unit: { min: 'm', hour: 'h' },
    status: { sharing: 'Sharing', paused: 'Paused', unknown: 'Status unknown' },
    live: {
      problemTitle: 'Live status unavailable',
      staleHint: 'The values below are the last confirmed reading, not the current one.',
      lastKnownAt: 'Last known {time}', retry: 'Try again now',
    },
    pauseBanner: { text: 'New tasks are not being accepted. Running tasks keep draining.', resume: 'Resume sharing' },
    metric: {
      selfUse: 'Self-use', lendable: 'Lendable', running: 'Running', todayActive: 'Today active',
      localBrain: 'Local Brain', cloudFree: 'Available for this scope', cloudChannels: 'CLI {cli} · API {api}',
      reconcile: 'Cloud reconcile', seatsUnit: 'seats', tasksUnit: 'tasks',
    },
    reconcile: { title: 'Reconcile: {status}', ok: 'aligned', mismatch: 'mismatch', unknown: 'unknown' },
    money: { noEntries: 'No ledger entries', currencyUnknown: '{value} (currency unknown)' },
    error: {
      title: 'Status unavailable',
      observationUnavailable: 'The current sharing state could not be confirmed. Refresh to try again.',
      needShell: 'Open this panel inside Lumenweaver (tray).',
      loadFailed: 'load failed', controlFailed: 'control failed',
      scheduleNeedsShell: 'schedule put requires the Lumenweaver shell',
      policyNeedsShell: 'policy put requires the Lumenweaver shell',
      loginItemEnabled: 'Login item enabled',
      discoveryFailed: 'This machine could not be scanned for folders and CLIs.',
    },
    tabs: { overview: 'Overview', schedule: 'Schedule', workspaces: 'Workspaces', manage: 'Manage', earnings: 'My earnings' },
    schedule: { modeLend: 'Lendable', modePersonal: 'Self-use', modePaused: 'Paused' },
  },
  'zh-CN': {
    locale: { groupLabel: '界面语言', toChinese: '切换到中文', toEnglish: '切换到英文', auto: '使用自动语言判断' },
    app: { title: 'Rovoze 本地共享', sections: 'Rovoze 本地共享导航' },
    actions: { refresh: '刷新', pauseAll: '暂停全部', resume: '恢复共享', keepAtLogin: '登录时保持运行' },
    common: {
      unknown: '未知', noValue: '—', notConnected: '未连接', updatedAt: '更新于 {time}',
      count: '{n} 个资源', countOne: '1 个资源', workers: 'worker {n} 个',
    },
    unit: { min: ' 分', hour: ' 小时' },
    status: { sharing: '共享中', paused: '已暂停', unknown: '状态未知' },
    live: {
      problemTitle: '实时状态不可用', staleHint: '以下为上一次确认的数据，不是当前状态。',
      lastKnownAt: '上次已知 {time}', retry: '立即重试',
    },
    pauseBanner: { text: '已停止接收新任务，正在运行的任务继续排空。', resume: '恢复共享' },
    metric: {
      selfUse: '本机自用', lendable: '当前可借', running: '运行中', todayActive: '今日活跃',
      localBrain: 'Local Brain', cloudFree: '当前范围可用', cloudChannels: 'CLI {cli} 路 · API {api} 路',
      reconcile: 'Cloud 核对', seatsUnit: '席位', tasksUnit: '任务',
    },
    reconcile: { title: 'Cloud 核对：{status}', ok: '已对齐', mismatch: '不一致', unknown: '未知' },
    money: { noEntries: '没有账本记录', currencyUnknown: '{value}（币种未知）' },
    error: {
      title: '状态不可用', observationUnavailable: '暂时无法确认当前共享状态，请刷新后重试。',
      needShell: '请在 Lumenweaver（托盘）中打开本面板。', loadFailed: '加载失败', controlFailed: '操作失败',
      scheduleNeedsShell: '保存时段需要 Lumenweaver 外壳', policyNeedsShell: '保存策略需要 Lumenweaver 外壳',
      loginItemEnabled: '已启用登录项', discoveryFailed: '未能扫描本机的文件夹与 CLI。',
    },
    tabs: { overview: '总览', schedule: '时段', workspaces: '工作区', manage: '管理', earnings: '我的收益' },
    schedule: { modeLend: '可借', modePersonal: '本机自用', modePaused: '暂停' },
  },
});

// ---- Page state --------------------------------------------------------------------------------------

// The one set of state variables of the page. Modules read and write these fields directly.
export const state = {
  DATA: null, // the last adopted status answer (setup or live form)
  LAST_ERROR: null, // the text of the problem shown now
  LAST_FRESH_AT: null, // milliseconds of the last confirmed reading; only an adoption advances it
  STATUS_LOAD: null, // the status read in flight (a promise)
  STATUS_REFRESH: null, // the one follow-up read queued behind it (a promise)
  STATUS_EPOCH: 0, // status answers are adopted only if this did not change while they were pending
  ACCOUNT_RENDER: '', // the account card's last rendered HTML
  ACCOUNT_EPOCH: 0, // the same rule for account answers
  SIGNOUT_PENDING: false, // a sign-out runs
  SETUP_BUSY: false, // a setup action runs
  TAB: 'overview', // the current tab panel
  PAINT_BACKGROUND: true, // paints are background paints unless run through `asUserAction`
  pendingTier: null, // tabs module: the share tier chosen and not yet saved
  WORKSPACE_DATA: null, // tabs module: the last resource scan reply
  WORKSPACE_STATE: 'idle', // tabs module: idle, loading, ready or failed
  WORKSPACE_ERROR: null, // tabs module: the last scan's failure text
};

// How the problem now shown was made, so that a language switch can say it again in the new language.
let problemSource = null;
let toastTimer = null;
let LIVE = null;

export const byId = (id) => document.getElementById(id);

// ---- Bridge ----------------------------------------------------------------------------------------

// Whether the shell's command bridge is there (it is not when the page is opened outside the shell).
export function hasBridge() {
  const core = window.__LUMENWEAVER__ && window.__LUMENWEAVER__.core;
  return !!(core && typeof core.invoke === 'function');
}

// Calls a desktop command. Without the bridge it rejects with `error.needShell`.
export function invoke(cmd, args = {}) {
  if (!hasBridge()) return Promise.reject(new Error(t('error.needShell')));
  try {
    return Promise.resolve(window.__LUMENWEAVER__.core.invoke(cmd, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// The text shown for a failure: the error's `message` when it has one, else its text form.
export function errorText(err) {
  if (err && typeof err === 'object' && err.message != null && err.message !== '') return String(err.message);
  return err == null ? '' : String(err);
}

// ---- Helpers ---------------------------------------------------------------------------------------

// Shows one transient message; it goes 2400 ms after the last toast.
export function toast(text) {
  const node = byId('toast');
  if (!node) return;
  node.textContent = text == null ? '' : String(text);
  node.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => node.classList.remove('show'), 2400);
}

// Every value from an answer passes through this before it enters HTML.
export function esc(value) {
  return (value == null ? '' : String(value)).replace(/&/g, '&amp;').replace(/</g, '&lt;')
    .replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}
// The dash that stands for an unknown value; never 0.
export const dash = () => t('common.noValue');
// The value itself, or the dash for null, absent and the empty text.
export const val = (value) => (value == null || value === '' ? dash() : value);
// A finite number, else null.
export const num = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
export const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
export const obj = (value) => (isObject(value) ? value : {});
export const text = (value) => (value == null ? '' : String(value));

// Seconds as minutes or hours and minutes in the active language ("5m", "2 小时 5 分").
export function fmtMin(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return dash();
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}${t('unit.min')}`;
  return `${Math.floor(minutes / 60)}${t('unit.hour')} ${minutes % 60}${t('unit.min')}`;
}

function amountOf(raw) {
  if (typeof raw === 'number') return raw;
  if (typeof raw === 'string' && raw.trim() !== '') return Number(raw);
  return NaN;
}

// A money metric {status, amounts: [{currency, amount}]}: only "known" shows amounts.
export function fmtMoney(metric) {
  if (!isObject(metric) || metric.status !== 'known') return dash();
  const amounts = Array.isArray(metric.amounts) ? metric.amounts : [];
  if (!amounts.length) return t('money.noEntries');
  return amounts.map((entry) => {
    const amount = amountOf(obj(entry).amount);
    if (!Number.isFinite(amount)) return dash();
    const currency = text(obj(entry).currency);
    if (!currency || currency === 'UNKNOWN') return t('money.currencyUnknown', { value: amount.toFixed(2) });
    try {
      return new Intl.NumberFormat(intlLocale(), { style: 'currency', currency }).format(amount);
    } catch (err) {
      return `${amount.toFixed(2)} ${currency}`;
    }
  }).join(' + ');
}

// "lend", "personal" and "paused" by their labels; any other value as itself, or the dash.
export function scheduleModeLabel(mode) {
  if (mode === 'lend') return t('schedule.modeLend');
  if (mode === 'personal') return t('schedule.modePersonal');
  if (mode === 'paused') return t('schedule.modePaused');
  return val(mode);
}

// The local time of a moment in milliseconds, for the active language.
export function fmtTime(ms) {
  try {
    return new Date(ms).toLocaleTimeString(intlLocale());
  } catch (err) {
    return new Date(ms).toLocaleTimeString();
  }
}

// The parsed time of an RFC 3339 text, else now.
export function timeOf(observedAt) {
  const ms = typeof observedAt === 'string' ? Date.parse(observedAt) : NaN;
  return Number.isFinite(ms) ? ms : Date.now();
}

// The device-local part of a live answer: `local` when present, else the answer itself.
export function localOf(data) {
  return isObject(data) && isObject(data.local) ? data.local : obj(data);
}

// The identity record of an answer: the local part's, else the top level's.
export function identityOf(data) {
  const local = localOf(data);
  return isObject(local.identity) ? local.identity : obj(obj(data).identity);
}

// The signed-in fact of an answer: {state: signed_in | signed_out | unknown, email, accountId}. An
// e-mail or an account id alone is never taken as evidence of a session.
export function authFactOf(data) {
  const top = obj(data);
  const local = localOf(data);
  const localAuth = obj(obj(local.authority).auth);
  const topAuth = obj(obj(top.authority).auth);
  const identity = identityOf(data);
  let fact = 'unknown';
  if (typeof localAuth.signedIn === 'boolean') fact = localAuth.signedIn ? 'signed_in' : 'signed_out';
  else if (typeof topAuth.signedIn === 'boolean') fact = topAuth.signedIn ? 'signed_in' : 'signed_out';
  else {
    const named = top.authState != null ? top.authState : identity.state;
    if (named === 'signed_in' || named === 'signed_out') fact = named;
  }
  const auth = typeof localAuth.signedIn === 'boolean' || localAuth.accountEmail != null || localAuth.accountId != null
    ? localAuth : topAuth;
  const firstText = (...values) => {
    for (const v of values) if (v != null && v !== '') return String(v);
    return '';
  };
  return {
    state: fact,
    email: firstText(auth.accountEmail, localAuth.accountEmail, topAuth.accountEmail, identity.email, top.accountEmail),
    accountId: firstText(auth.accountId, localAuth.accountId, topAuth.accountId, identity.accountId, top.accountId),
  };
}

// The identity text of the header's sub-line.
export function identityText(fact) {
  if (fact.state === 'signed_in') return fact.email || t('identity.signedInNoEmail', { account: val(fact.accountId) });
  if (fact.state === 'signed_out') return t('identity.notSignedIn');
  return t('identity.authUnknown');
}

// ---- Painting --------------------------------------------------------------------------------------

// Applies a region's whole rendered HTML as a difference (a background paint unless run as a user
// action), so that a poll never disturbs focus, a caret, an expanded row or an armed confirmation.
export function paintRegion(id, html) {
  return paint(byId(id), html, { surface: LIVE, background: state.PAINT_BACKGROUND });
}

// Runs `fn` with paints as user-action paints (they may restructure freely), then restores the mode.
export function asUserAction(fn) {
  const before = state.PAINT_BACKGROUND;
  state.PAINT_BACKGROUND = false;
  try {
    return fn();
  } finally {
    state.PAINT_BACKGROUND = before;
  }
}

// ---- Module registry -------------------------------------------------------------------------------

export const TAB_NAMES = Object.freeze(['overview', 'schedule', 'earnings', 'workspaces', 'manage']);
const panels = new Map();
const hooks = { wire: [], chrome: [], ready: [], setup: null, account: null };

// Mounts a tab panel: `render(data)` gives the panel's HTML for an adopted live answer (only the
// current panel is rendered on each adoption); `onShow()`, when given, runs each time the panel
// becomes current through `setTab`.
export function registerPanel(name, { render, onShow } = {}) {
  panels.set(name, { render, onShow });
}
// `fn()` runs once at start, before the first read, to wire the module's fixed controls.
export function onWire(fn) { hooks.wire.push(fn); }
// `fn()` runs at start and after every language switch, to write the module's fixed texts.
export function onChrome(fn) { hooks.chrome.push(fn); }
// `fn()` runs once at start, right after the first status read has started.
export function onReady(fn) { hooks.ready.push(fn); }
// The setup adoption: `fn(answer, {adopt})` paints a setup answer; `adopt` false when it only
// re-renders the adopted one (tab or language switch).
export function onSetupAnswer(fn) { hooks.setup = fn; }
// The account read that runs beside every status read; returns a promise.
export function onAccountRead(fn) { hooks.account = fn; }

// ---- Status read -----------------------------------------------------------------------------------

// Reads the status. At most one read is in flight: a plain call (timer, Check again, Try again now,
// Refresh) joins it; a call after a mutation queues one follow-up read behind it, which any number of
// further mutations share. Returns the completion of the read that serves the call.
export function load({ afterMutation = false } = {}) {
  if (state.STATUS_LOAD) {
    if (!afterMutation) return state.STATUS_LOAD;
    if (!state.STATUS_REFRESH) {
      state.STATUS_REFRESH = state.STATUS_LOAD.then(() => {
        state.STATUS_REFRESH = null;
        return load();
      });
    }
    return state.STATUS_REFRESH;
  }
  const read = readStatus();
  state.STATUS_LOAD = read.finally(() => { state.STATUS_LOAD = null; });
  return state.STATUS_LOAD;
}

// A follow-up read after a mutation.
export const afterMutation = () => load({ afterMutation: true });

async function readStatus() {
  const epoch = state.STATUS_EPOCH;
  if (!hasBridge()) {
    showProblem({ key: 'error.needShell' });
    return;
  }
  const account = Promise.resolve(hooks.account ? hooks.account() : null).catch(() => null);
  const current = () => epoch === state.STATUS_EPOCH && !state.SIGNOUT_PENDING;
  try {
    const answer = await invoke('share_status', {});
    if (current()) adopt(answer);
  } catch (err) {
    if (current()) {
      const message = errorText(err);
      showProblem(message ? { text: message } : { key: 'error.loadFailed' });
    }
  }
  await account;
}

function isSetup(answer) {
  return isObject(answer) && typeof answer.setupState === 'string' && answer.setupState !== '';
}

function adopt(answer) {
  if (isSetup(answer)) {
    adoptSetup(answer);
    return;
  }
  const data = isObject(answer) ? answer : {};
  if (!isObject(data.local) && data.resources !== undefined) data.local = data;
  renderAll(data);
}

function adoptSetup(answer) {
  state.DATA = answer;
  state.LAST_FRESH_AT = timeOf(answer.observedAt);
  clearLiveProblem();
  if (hooks.setup) hooks.setup(answer, { adopt: true });
}

// ---- Live adoption ---------------------------------------------------------------------------------

// Adopts a live answer, unless its observation is not fresh (then it is a failed read).
export function renderAll(data) {
  if (isSetup(data)) {
    adoptSetup(data);
    return;
  }
  const local = localOf(data);
  const observation = isObject(data.localObservation) ? data.localObservation
    : isObject(local.localObservation) ? local.localObservation : null;
  if (observation && observation.status !== 'fresh') {
    showProblem({ key: 'error.observationUnavailable', reason: typeof data.reason === 'string' ? data.reason : null });
    return;
  }
  state.DATA = data;
  state.LAST_FRESH_AT = timeOf(local.observedAt);
  clearLiveProblem();
  paintLive(data);
}

function isPaused(data) {
  return data.sharingPaused === true || localOf(data).sharingPaused === true;
}

// Paints an adopted live answer: header, banner, metrics, the current panel, controls and footer.
function paintLive(data) {
  const local = localOf(data);
  const fact = authFactOf(data);
  const schedule = obj(local.schedule);
  const shared = obj(local.shared);
  const paused = isPaused(data);
  const sub = [identityText(fact)];
  if (schedule.currentMode != null && schedule.currentMode !== '') sub.push(scheduleModeLabel(schedule.currentMode));
  sub.push(num(shared.total) != null ? t('common.workers', { n: shared.total }) : dash());
  setText(byId('hdr-sub'), sub.filter((part) => part !== '').join(' · '));
  if (fact.state === 'signed_in') {
    setClassName(byId('hdr-status'), paused ? 'vx-tag vx-tag--warn' : 'vx-tag vx-tag--ok');
    setText(byId('hdr-status-text'), t(paused ? 'status.paused' : 'status.sharing'));
  } else {
    setClassName(byId('hdr-status'), 'vx-tag vx-tag--warn');
    setText(byId('hdr-status-text'), t(fact.state === 'signed_out' ? 'identity.notSignedIn' : 'identity.authUnknown'));
  }
  byId('pause-banner').hidden = !paused;
  paintRegion('tray-metrics', metricsHtml(data));
  paintCurrentPanel(data);
  byId('pause').disabled = paused;
  byId('resume').disabled = !paused && (num(shared.paused) || 0) === 0;
  if (fact.state === 'signed_in') {
    setClassName(byId('footer-dot'), paused ? 'footer-dot paused' : 'footer-dot');
    setText(byId('footer-mode'), schedule.currentMode != null && schedule.currentMode !== ''
      ? scheduleModeLabel(schedule.currentMode) : t('status.unknown'));
  } else {
    setClassName(byId('footer-dot'), 'footer-dot down');
    setText(byId('footer-mode'), t(fact.state === 'signed_out' ? 'identity.notSignedIn' : 'identity.authUnknown'));
  }
  setText(byId('footer-version'), data.bundleVersion != null && data.bundleVersion !== '' ? `Rovoze v${data.bundleVersion}` : '');
  setText(byId('stamp'), t('common.updatedAt', { time: fmtTime(timeOf(local.observedAt)) }));
}

function paintCurrentPanel(data) {
  const panel = panels.get(state.TAB);
  paintRegion(`tab-${state.TAB}`, panel && panel.render ? panel.render(data) : '');
}

// The seven metric cells. A number counts only when finite; an unknown seat aggregate never shows as
// 0, and the seat cells never borrow Cloud pool figures.
export function metricsHtml(data) {
  const local = localOf(data);
  const totals = obj(local.totals);
  const cloud = obj(isObject(data.cloud) ? data.cloud : local.cloud);
  const tasks = obj(cloud.taskAvailability);
  const reconciliation = obj(isObject(data.reconciliation) ? data.reconciliation : local.reconciliation);
  const number = (v) => (num(v) != null ? String(v) : dash());
  const cell = (key, value, sub, { textValue = false, cls = '' } = {}) =>
    `<div class="tray-metric${cls ? ' ' + cls : ''}" data-key="metric-${key}"><span>${esc(t(`metric.${key}`))}</span>` +
    `<strong${textValue ? ' class="is-text"' : ''}>${esc(value)}</strong><small>${esc(sub)}</small></div>`;
  const status = reconciliation.status;
  const recLabel = status === 'ok' ? t('reconcile.ok') : status === 'mismatch' ? t('reconcile.mismatch')
    : status != null && status !== '' ? String(status) : t('reconcile.unknown');
  const recClass = status === 'ok' ? 'tray-metric--ok' : status === 'mismatch' ? 'tray-metric--danger' : 'tray-metric--warn';
  return cell('selfUse', number(totals.seatsSelfUse), t('metric.seatsUnit')) +
    cell('lendable', number(totals.seatsLendable), t('metric.seatsUnit')) +
    cell('running', number(totals.seatsRunning), t('metric.tasksUnit')) +
    cell('todayActive', fmtMin(totals.todayActiveSec), '') +
    cell('localBrain', typeof totals.localBrain === 'string' && totals.localBrain !== '' ? totals.localBrain : dash(), '', { textValue: true }) +
    cell('cloudFree', number(tasks.free), t('metric.cloudChannels', { cli: number(tasks.cliFree), api: number(tasks.apiFree) })) +
    cell('reconcile', recLabel, '', { textValue: true, cls: recClass });
}

// ---- Problems --------------------------------------------------------------------------------------

function problemText(source) {
  if (source.text != null) return source.text;
  return t(source.key) + (source.reason ? ` (${source.reason})` : '');
}

function showProblem(source) {
  problemSource = source;
  renderProblem(problemText(source));
}

// Shows a failure. Without an adopted answer this is the cold error; otherwise the failure goes
// beside the facts, which stay on screen dimmed and labelled with the time of the last confirmed
// reading. No region is cleared and no typed value is lost.
export function renderProblem(message) {
  if (problemSource == null || problemText(problemSource) !== message) problemSource = { text: message };
  state.LAST_ERROR = message;
  if (!state.DATA) {
    renderColdError(message);
    return;
  }
  setText(byId('live-problem-text'), message);
  byId('live-problem').hidden = false;
  setClassName(byId('hdr-status'), 'vx-tag vx-tag--warn');
  setText(byId('hdr-status-text'), t('status.unknown'));
  const time = state.LAST_FRESH_AT != null ? fmtTime(state.LAST_FRESH_AT) : t('common.unknown');
  for (const id of ['tray-metrics', 'hdr-sub', 'tab-overview']) setStale(byId(id), true, { label: time });
  setText(byId('stamp'), t('live.lastKnownAt', { time }));
  setClassName(byId('footer-dot'), 'footer-dot down');
}

// Hides the problem banner and takes the stale marks off; every adoption runs it.
export function clearLiveProblem() {
  state.LAST_ERROR = null;
  problemSource = null;
  byId('live-problem').hidden = true;
  for (const id of ['tray-metrics', 'hdr-sub', 'tab-overview']) setStale(byId(id), false);
}

// No answer was ever adopted (or the last one was itself a cold error): a danger card in place of the
// Overview, with Check again, and nothing that would act on the device.
function renderColdError(message) {
  state.DATA = null;
  state.LAST_ERROR = message;
  byId('live-problem').hidden = true;
  setClassName(byId('hdr-status'), 'vx-tag vx-tag--danger');
  setText(byId('hdr-status-text'), t('status.unknown'));
  setText(byId('hdr-sub'), t('error.title'));
  byId('tray-metrics').innerHTML = '';
  byId('pause-banner').hidden = true;
  asUserAction(() => {
    paintRegion('tab-overview', `<div class="vx-callout vx-callout--danger" data-key="cold-error"><b>${esc(t('error.title'))}</b>` +
      `<div class="stamp">${esc(message)}</div><div class="tray-head__actions row">` +
      `<button type="button" id="error-retry" class="vx-btn vx-btn--small vx-btn--ghost">${esc(t('setup.retry'))}</button>` +
      '</div></div>');
    paintOtherPanelsEmpty();
  });
  setClassName(byId('footer-dot'), 'footer-dot down');
  setText(byId('footer-mode'), '');
  setText(byId('footer-version'), '');
  setText(byId('stamp'), t('status.unknown'));
}

// Paints the four panels beside Overview empty.
export function paintOtherPanelsEmpty() {
  for (const name of TAB_NAMES) if (name !== 'overview') paintRegion(`tab-${name}`, '');
}

// ---- Tabs ------------------------------------------------------------------------------------------

// Re-renders the adopted answer as it stands (no adoption: the freshness time does not move), and
// says the problem again when one is shown.
function rerender() {
  if (!state.DATA) {
    if (problemSource) renderProblem(problemText(problemSource));
    return;
  }
  const source = problemSource;
  if (isSetup(state.DATA)) {
    if (hooks.setup) hooks.setup(state.DATA, { adopt: false });
  } else {
    paintLive(state.DATA);
  }
  if (source) renderProblem(problemText(source));
}

// Switches to a tab panel: the strip and the panels follow, and the adopted answer is rendered again
// as a user action.
export function setTab(name) {
  if (!TAB_NAMES.includes(name)) return;
  state.TAB = name;
  for (const button of document.querySelectorAll('#tray-tabs [data-tab]')) {
    const on = button.getAttribute('data-tab') === name;
    button.classList.toggle('active', on);
    button.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const tab of TAB_NAMES) byId(`tab-${tab}`).classList.toggle('hidden', tab !== name);
  if (state.DATA) asUserAction(rerender);
  const panel = panels.get(name);
  if (panel && panel.onShow) panel.onShow();
}

// Whether the build shows a panel; this build's style rule hides the tab strip and every panel but
// Overview.
export function isShownByBuild(id) {
  const node = byId(id);
  if (!node) return false;
  const had = node.classList.contains('hidden');
  if (had) node.classList.remove('hidden');
  const shown = getComputedStyle(node).display !== 'none';
  if (had) node.classList.add('hidden');
  return shown && getComputedStyle(byId('tray-tabs')).display !== 'none';
}

// ---- Start -----------------------------------------------------------------------------------------

function renderChrome() {
  document.title = t('app.title');
  setText(byId('hdr-title'), t('app.title'));
  setText(byId('refresh'), t('actions.refresh'));
  setText(byId('pause'), t('actions.pauseAll'));
  setText(byId('resume'), t('actions.resume'));
  setText(byId('autostart'), t('actions.keepAtLogin'));
  setText(byId('pause-banner-text'), t('pauseBanner.text'));
  setText(byId('pause-banner-resume'), t('pauseBanner.resume'));
  setText(byId('live-problem-title'), t('live.problemTitle'));
  setText(byId('live-problem-hint'), t('live.staleHint'));
  setText(byId('live-problem-retry'), t('live.retry'));
  byId('tray-tabs').setAttribute('aria-label', t('app.sections'));
  for (const button of document.querySelectorAll('#tray-tabs [data-tab]')) {
    setText(button, t(`tabs.${button.getAttribute('data-tab')}`));
  }
  for (const fn of hooks.chrome) fn();
}

// Starts the page once: surface, wiring, language, texts, the first read and the 12 s poll.
export function start() {
  LIVE = createLiveSurface(document.body);
  const platform = text(navigator.platform).replace(/[^A-Za-z]/g, '');
  setText(byId('device-icon'), platform ? platform[0].toUpperCase() : '?');
  byId('live-problem-retry').addEventListener('click', () => { load(); });
  byId('tab-overview').addEventListener('click', (ev) => {
    if (ev.target instanceof Element && ev.target.closest('#error-retry')) load();
  });
  for (const fn of hooks.wire) fn();
  initLocale(DICT, { detect: () => 'zh-CN' });
  mountLocaleSwitch(byId('locale-switch'));
  onLocaleChange(() => {
    renderChrome();
    asUserAction(rerender);
  });
  renderChrome();
  load();
  for (const fn of hooks.ready) fn();
  setInterval(() => { load(); }, 12000);
}
