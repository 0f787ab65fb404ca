// The Sharing panel's Overview, its setup views and the account card, mounted on the shared page
// script (sharing-core.mjs): what this device lends and earns, how to finish its setup, and who is
// signed in to the shell.
import {
  addTexts, state, byId, t, esc, val, dash, num, obj, isObject, text, fmtMin, fmtMoney, scheduleModeLabel,
  localOf, identityOf, authFactOf, identityText, fmtTime, timeOf, invoke, hasBridge, errorText, toast,
  paintRegion, paintOtherPanelsEmpty, afterMutation, load, setTab, isShownByBuild, registerPanel, onWire,
  onChrome, onSetupAnswer, onAccountRead, setText, setClassName,
} from './sharing-core.mjs';

addTexts({
  en: {
    identity: {
      accountTitle: 'Rovoze account',
      sharedHint: 'Shared by LWC and Rovoze workflows. Rovoze stays in the tray when windows close; signing out keeps the tray running.',
      signOut: 'Sign out of all local workbenches',
      signedIn: 'Signed in: {email}',
      signedInNoEmail: 'Signed in: account {account}',
      notSignedIn: 'Not signed in',
      notSignedInHint: 'Sign in or create an account to finish setup on this device.',
      signInOrRegister: 'Sign in or register',
      deviceBinding: 'Device binding',
      desktopVerified: 'Desktop account verified for this device. Gateway authorization is separate.',
      desktopSignedOut: 'Desktop is signed out. Sign in to the bound account before starting its gateway.',
      desktopDifferent: 'Desktop is signed in as {account}, but this device has a different binding. Signing in does not transfer a device; authorized release and enrollment are required.',
      desktopUnknown: 'Desktop sign-in cannot be verified. Gateway start is unavailable.',
      gatewaySeparate: 'The Gateway is running under separate device authorization. Desktop sign-in is {account}. Local controls and account details are unavailable until an authorized matching session is established.',
      remoteRevokeUnknown: 'Signed out locally. Remote session revocation was not confirmed; the prior token may remain valid until revoked or expired.',
      openWebsite: 'Open Rovoze website',
      authUnknown: 'Sign-in state unknown',
      authUnknownHint: 'Sign-in state is not known yet. You can still open Rovoze to sign in or register.',
      detail: 'tenant {tenant} · schedule mode {mode} · auth {auth}',
      workerHome: 'worker home: {home}',
    },
    thresholds: { pauseTitle: 'Threshold pause', battery: 'Battery {pct}% ({source})' },
    overview: {
      resourcesTitle: 'Local resources', resourcesHint: 'Grouped by provider',
      noResources: 'No local workers reported by the gateway.',
      seatSummary: '{free} lendable / {total}', seatDetail: '{running} running',
      nodeLine: 'node {node} · seats source {source}', occupancyTitle: 'Occupancy',
      accessCli: 'CLI', accessApi: 'API', accessUnknown: 'access unknown',
      plan: 'Plan {plan}', noPlan: 'Plan unknown', quotaMissing: 'Vendor limit not published',
      onlineFor: 'Online {time}', offline: 'Not running', hostTitle: 'This device',
      netOnline: 'Online', netOffline: 'Offline', netCloud: 'Cloud {rtt} ms', netCloudDown: 'Cloud unreachable',
      wifi: 'Wi-Fi {name}', battery: 'Battery {pct}%', uptime: 'Up {time}',
      openFolder: 'Open folder…', openFile: 'Open file…', noOccupancy: 'Nothing occupies this resource now.',
      today: 'Today', week: 'This week', duty: 'Duty', dutyOn: 'on duty', dutyOff: 'off duty', purpose: 'Purpose',
      modeSelf: 'Self-use', modeLend: 'Lend', modeBrain: 'Local Brain', processes: 'proc {n}',
      meteringTitle: 'Metering', meteringDefault: 'Local process estimate; not Cloud billing authority.',
      seatsNote: 'Self-use (including Local Brain) is never shared. Lendable free seats can be offered as CapacitySlots.',
      modeSaved: 'Resource mode saved.',
    },
    earnings: {
      summaryTitle: 'Earnings summary', openTitle: 'My earnings', authoritative: 'Authoritative ledger',
      todayNet: 'Today net income', pending: 'Pending settlement', cumulative: 'Cumulative income',
      openHint: 'Open for tasks, billed duration and settlement detail. Unknown values are never shown as 0.',
    },
    workspaces: { canceled: 'Folder picker canceled.', opened: 'Opened {path}' },
    setup: {
      title: 'Set up this device', headerSetup: 'Setup needed', headerGateway: 'Gateway offline',
      notEnrolled: 'This device is not enrolled in Rovoze yet.',
      deviceRecordMissing: 'This device is signed in, but it has no device record in the workspace inventory — it is NOT enrolled.',
      deviceRecordHome: 'Signed in as {email} · worker home {home}',
      deviceRecordKeep: 'Connecting completes only the missing device step. Your account, worker home and any Provider connections are kept as they are.',
      deviceRecordOtherAccount: 'This worker home belongs to another account, so it was left untouched. Sign in as that account to finish it.',
      deviceRecordSignIn: 'Sign in to Lumenweaver in this app, then use Connect this device.',
      signInFirst: 'Sign in or register first. When the website returns you to Lumenweaver, this panel updates by itself.',
      sessionUnknown: 'Sign-in state could not be checked: {error}',
      connect: 'Connect this device', connecting: 'Connecting…',
      connectHint: 'Connect this device to the signed-in Rovoze account. Lumenweaver asks Rovoze for a short-lived join code with your own session and enrolls this device; nothing is pasted, nothing is stored.',
      connected: 'Device connected as {email}. Nothing is shared until you activate a Provider explicitly.',
      connectFailed: 'Connection failed',
      codeToggle: 'Have an install code instead?', codeLabel: 'Install code',
      codeHint: 'If Rovoze issued you a single-use install code by other means, paste it here; it is used once and never stored.',
      codePlaceholder: 'paste the install code',
      enroll: 'Enroll with code', enrolling: 'Enrolling…',
      enrolled: 'Device enrolled. Nothing is shared until you activate a Provider explicitly.',
      enrollFailed: 'Enrollment failed',
      gatewayOffline: 'This device is enrolled, but the local Rovoze gateway is not running on 127.0.0.1:{port}.',
      startGateway: 'Start local gateway', starting: 'Starting…', started: 'Gateway start requested. Refreshing…',
      startFailed: 'Gateway start failed', retry: 'Check again',
      enrolledAs: 'Enrolled as {email} · tenant {tenant}', workerHome: 'worker home: {home}',
      headerHome: 'Worker home setting', homeInvalidTitle: 'Worker home setting needs attention',
      homeSetting: '{source} = {path}',
      homeMissing: 'That folder does not exist yet.',
      homeEmpty: 'That folder exists and is empty.',
      homeOccupied: 'That folder exists but is not a Rovoze Worker home: it has no config.json and is not empty. It is never written over. Point {source} at the intended worker home or an empty folder, or remove the setting, then check again.',
      homeNotADirectory: 'That path is a file, not a folder. Point {source} at a folder, or remove the setting, then check again.',
      homeNotAbsolute: 'That value is not an absolute folder path. Set {source} to an absolute folder, or remove it, then check again.',
      homeInaccessible: 'That path could not be inspected. Check its permissions, then check again.',
      homeReceipt: 'A Rovoze gateway answers on 127.0.0.1:{port}, but its ownership receipt does not name a usable worker home. Restart that gateway from its worker home, then check again.',
      homeReceiptStale: 'No Rovoze gateway answers on 127.0.0.1:{port}, and the ownership receipt {receipt} names a worker home that cannot be used. Setting the receipt aside renames it (nothing is deleted); no worker home is selected until you check again.',
      homeNoOther: 'Other worker homes on this machine are not used automatically.',
      homeEnrollHere: 'Enrolling this device creates the worker home at {path}.',
      discardReceipt: 'Set stale gateway receipt aside', discardConfirm: 'Confirm: set the receipt aside',
      discardBusy: 'Setting aside…', discarded: 'Stale receipt set aside (renamed, not deleted). Checking again…',
      discardFailed: 'Receipt was not changed',
    },
  },
  'zh-CN': {
    identity: {
      accountTitle: 'Rovoze 账号',
      sharedHint: 'LWC 和 Rovoze 工作流共用此账号。关闭窗口后 Rovoze 托盘继续运行；退出账号不会退出托盘。',
      signOut: '退出本机全部工作台登录',
      signedIn: '已登录：{email}',
      signedInNoEmail: '已登录：账户 {account}',
      notSignedIn: '未登录',
      notSignedInHint: '请登录或注册，完成本机设置。',
      signInOrRegister: '登录或注册',
      deviceBinding: '设备绑定',
      desktopVerified: 'Desktop 账号已验证并与本设备一致；Gateway 授权是独立状态。',
      desktopSignedOut: 'Desktop 已退出。请先登录设备原绑定账号，再启动网关。',
      desktopDifferent: 'Desktop 当前登录 {account}，但设备属于其他绑定。登录不代表设备转移；须经合法解除和重新登记。',
      desktopUnknown: '无法核验 Desktop 登录状态，暂不能启动网关。',
      gatewaySeparate: 'Gateway 正使用独立设备授权运行。Desktop 登录状态：{account}。完成合法且匹配的会话前，本地控制与旧账号明细不可用。',
      remoteRevokeUnknown: '本机登录已退出。远端会话撤销尚未确认，旧令牌可能持续有效至撤销或过期。',
      openWebsite: '打开 Rovoze 网站',
      authUnknown: '登录状态未知',
      authUnknownHint: '目前还不能确认是否已登录。你可以打开 Rovoze 登录或注册。',
      detail: '租户 {tenant} · 时段模式 {mode} · 认证 {auth}',
      workerHome: 'worker home：{home}',
    },
    thresholds: { pauseTitle: '阈值暂停', battery: '电量 {pct}%（{source}）' },
    overview: {
      resourcesTitle: '本机资源', resourcesHint: '按 Provider 分组',
      noResources: '网关未报告任何本地 worker。',
      seatSummary: '{free} 可借 / {total}', seatDetail: '{running} 运行中',
      nodeLine: '节点 {node} · 席位来源 {source}', occupancyTitle: '占用情况',
      accessCli: 'CLI', accessApi: 'API', accessUnknown: '接入方式未知',
      plan: '套餐 {plan}', noPlan: '套餐未知', quotaMissing: '厂商额度未公布',
      onlineFor: '已在线 {time}', offline: '未运行', hostTitle: '这台设备',
      netOnline: '在线', netOffline: '离线', netCloud: 'Cloud {rtt} ms', netCloudDown: 'Cloud 不可达',
      wifi: 'Wi-Fi {name}', battery: '电量 {pct}%', uptime: '开机 {time}',
      openFolder: '打开文件夹…', openFile: '打开文件…', noOccupancy: '当前没有占用。',
      today: '今日', week: '本周', duty: '值守', dutyOn: '值守中', dutyOff: '未值守', purpose: '用途',
      modeSelf: '自用', modeLend: '借出', modeBrain: 'Local Brain', processes: '进程 {n}',
      meteringTitle: '用量计量', meteringDefault: '本地进程估算，不是 Cloud 计费权威。',
      seatsNote: '自用席位（含 Local Brain）永不共享；只有可借的空闲席位才会作为 CapacitySlot 提供。',
      modeSaved: '资源用途已保存。',
    },
    earnings: {
      summaryTitle: '收益摘要', openTitle: '我的收益', authoritative: '权威账本',
      todayNet: '今日净收入', pending: '待结算', cumulative: '累计收入',
      openHint: '点击查看 Task、计费时长与结算明细。未知值不会显示为 0。',
    },
    workspaces: { canceled: '已取消选择文件夹。', opened: '已打开 {path}' },
    setup: {
      title: '设置这台设备', headerSetup: '需要设置', headerGateway: '网关未运行',
      notEnrolled: '这台设备还没有加入 Rovoze。',
      deviceRecordMissing: '这台设备已登录，但工作区设备清单里没有它的设备记录 —— 尚未完成注册。',
      deviceRecordHome: '已登录：{email} · worker home {home}',
      deviceRecordKeep: '连接只会补齐缺少的设备记录这一步。账号、worker home 和已有的 Provider 连接都保持不变。',
      deviceRecordOtherAccount: '这个 worker home 属于另一个账号，因此未做任何改动。请用该账号登录后再完成。',
      deviceRecordSignIn: '请先在本应用登录 Lumenweaver，然后使用「连接这台设备」。',
      signInFirst: '请先登录或注册。网站返回 Lumenweaver 后，本面板会自动更新。',
      sessionUnknown: '无法确认登录状态：{error}',
      connect: '连接这台设备', connecting: '正在连接…',
      connectHint: '把这台设备连接到已登录的 Rovoze 账号。Lumenweaver 会用你当前的会话向 Rovoze 申请一个短时效的加入码并完成注册；无需粘贴，也不会保存任何内容。',
      connected: '设备已连接：{email}。在你明确启用某个 Provider 之前，不会共享任何资源。',
      connectFailed: '连接失败',
      codeToggle: '改用安装码？', codeLabel: '安装码',
      codeHint: '如果 Rovoze 通过其他途径给了你一次性安装码，可粘贴到这里；它只使用一次，不会被保存。',
      codePlaceholder: '粘贴安装码',
      enroll: '用安装码注册', enrolling: '正在注册…',
      enrolled: '设备已加入。在你明确启用某个 Provider 之前，不会共享任何资源。',
      enrollFailed: '设备注册失败',
      gatewayOffline: '这台设备已加入，但本机 Rovoze 网关没有在 127.0.0.1:{port} 运行。',
      startGateway: '启动本机网关', starting: '正在启动…', started: '已请求启动网关，正在刷新…',
      startFailed: '网关启动失败', retry: '重新检查',
      enrolledAs: '已加入：{email} · 租户 {tenant}', workerHome: 'worker home：{home}',
      headerHome: 'worker home 设置', homeInvalidTitle: 'worker home 设置需要处理',
      homeSetting: '{source} = {path}',
      homeMissing: '这个文件夹还不存在。',
      homeEmpty: '这个文件夹存在且为空。',
      homeOccupied: '这个文件夹存在，但不是 Rovoze Worker home：没有 config.json 且不为空。它不会被覆盖。请把 {source} 指向正确的 worker home 或一个空文件夹，或删除该设置，然后重新检查。',
      homeNotADirectory: '这个路径是文件而不是文件夹。请把 {source} 指向一个文件夹，或删除该设置，然后重新检查。',
      homeNotAbsolute: '这个值不是绝对路径。请把 {source} 设为一个绝对路径的文件夹，或删除该设置，然后重新检查。',
      homeInaccessible: '无法检查这个路径。请检查其权限，然后重新检查。',
      homeReceipt: '127.0.0.1:{port} 上有 Rovoze 网关在运行，但它的 ownership receipt 没有指向可用的 worker home。请从该 worker home 重新启动网关，然后重新检查。',
      homeReceiptStale: '127.0.0.1:{port} 上没有 Rovoze 网关在运行，而 ownership receipt {receipt} 指向的 worker home 不可用。把 receipt 搁置只会重命名它（不删除）；在你重新检查之前不会选择任何 worker home。',
      homeNoOther: '本机上的其他 worker home 不会被自动使用。',
      homeEnrollHere: '注册这台设备会在 {path} 创建 worker home。',
      discardReceipt: '搁置过期的网关 receipt', discardConfirm: '确认：搁置该 receipt',
      discardBusy: '正在搁置…', discarded: '过期 receipt 已搁置（重命名，未删除）。正在重新检查…',
      discardFailed: 'receipt 未改动',
    },
  },
});

// ---- Markup pieces ---------------------------------------------------------------------------------

const line = (content, attrs = '') => `<div class="stamp"${attrs}>${esc(content)}</div>`;
const btn = (id, label, kind = '', attrs = '') =>
  `<button type="button"${id ? ` id="${id}"` : ''} class="vx-btn vx-btn--small${kind ? ` vx-btn--${kind}` : ''}"${attrs}>${esc(label)}</button>`;
const row = (inner) => `<div class="tray-head__actions row">${inner}</div>`;
const callout = (kind, key, title, body) =>
  `<div class="vx-callout${kind ? ` vx-callout--${kind}` : ''}" data-key="${key}"><b>${esc(title)}</b>${body}</div>`;
const present = (value) => value !== undefined && value !== null && value !== '';
const firstPresent = (...values) => values.find(present);

// ---- Overview --------------------------------------------------------------------------------------

function identityCallout(data, fact) {
  const top = obj(data);
  const identity = identityOf(data);
  if (fact.state === 'unknown') {
    return callout('warn', 'identity', t('identity.authUnknown'), line(t('identity.authUnknownHint')));
  }
  if (fact.state === 'signed_out') {
    return callout('warn', 'identity', t('identity.notSignedIn'), line(t('identity.notSignedInHint')));
  }
  const tenant = firstPresent(identity.tenantId, top.tenantId);
  const home = firstPresent(identity.workerHome, top.workerHome);
  const auth = firstPresent(identity.auth, top.trayAuth);
  const mode = firstPresent(obj(top.schedule).currentMode, obj(localOf(data).schedule).currentMode);
  const title = fact.email ? t('identity.signedIn', { email: fact.email })
    : t('identity.signedInNoEmail', { account: val(fact.accountId) });
  return callout('ok', 'identity', title,
    line(t('identity.detail', {
      tenant: val(tenant), mode: present(mode) ? scheduleModeLabel(mode) : dash(),
      auth: isObject(auth) ? JSON.stringify(auth) : val(auth),
    })) + line(t('identity.workerHome', { home: val(home) })));
}

function hostCard(data) {
  const host = obj(isObject(data.host) ? data.host : localOf(data).host);
  const device = obj(host.device);
  const network = obj(host.network);
  const parts = [present(device.hostname) ? String(device.hostname) : dash()];
  parts.push([device.platform, device.arch].filter(present).join('/'));
  if (present(network.wifi)) parts.push(t('overview.wifi', { name: network.wifi }));
  else parts.push(network.online === false ? t('overview.netOffline') : t('overview.netOnline'));
  if (network.cloudReachable === false) parts.push(t('overview.netCloudDown'));
  else parts.push(present(network.cloudRttMs) ? t('overview.netCloud', { rtt: network.cloudRttMs }) : dash());
  if (present(device.batteryPct)) parts.push(t('overview.battery', { pct: device.batteryPct }));
  if (present(device.uptimeSec)) parts.push(t('overview.uptime', { time: fmtMin(device.uptimeSec) }));
  return `<div class="tray-card" data-key="host"><b>${esc(t('overview.hostTitle'))}</b>` +
    line(parts.filter((p) => p !== '').join(' · ')) +
    row(btn('host-open-folder', t('overview.openFolder')) + btn('host-open-file', t('overview.openFile'), 'ghost')) + '</div>';
}

function reconciliationCallout(data) {
  const source = isObject(data.reconciliation) ? data.reconciliation : localOf(data).reconciliation;
  if (!isObject(source)) return '';
  const status = present(source.status) ? String(source.status) : 'unknown';
  const kind = status === 'ok' ? 'ok' : status === 'mismatch' ? 'danger' : 'warn';
  const label = status === 'ok' ? t('reconcile.ok') : status === 'mismatch' ? t('reconcile.mismatch')
    : present(source.status) ? status : t('reconcile.unknown');
  const notes = Array.isArray(source.notes) ? source.notes : [];
  return callout(kind, 'reconcile', t('reconcile.title', { status: label }), notes.map((n) => line(`• ${text(n)}`)).join(''));
}

function thresholdsPart(data) {
  const th = obj(isObject(localOf(data).thresholds) ? localOf(data).thresholds : data.thresholds);
  if (th.shouldPause === true) {
    const hits = Array.isArray(th.hits) ? th.hits : [];
    return callout('danger', 'thresholds', t('thresholds.pauseTitle'), hits.map((h) => line(JSON.stringify(h) ?? 'null')).join(''));
  }
  const snap = obj(th.snap);
  if (present(snap.batteryPct)) {
    return line(t('thresholds.battery', { pct: snap.batteryPct, source: val(snap.source) }), ' data-key="thresholds"');
  }
  return '';
}

function earningsSummary(data) {
  const local = localOf(data);
  const earnings = obj(isObject(local.earnings) ? local.earnings : data.earnings);
  const tag = earnings.status === 'authoritative'
    ? `<span class="vx-tag vx-tag--ok">${esc(t('earnings.authoritative'))}</span>`
    : `<span class="vx-tag vx-tag--warn">${esc(present(earnings.status) ? earnings.status : t('common.unknown'))}</span>`;
  const value = (labelKey, metric) => {
    const shown = fmtMoney(metric);
    return `<span><small class="vx-faint">${esc(t(labelKey))}</small>` +
      `<strong${shown === dash() ? ' class="unknown"' : ''}>${esc(shown)}</strong></span>`;
  };
  return `<div class="section-head" data-key="earnings-head"><h2>${esc(t('earnings.summaryTitle'))}</h2></div>` +
    '<button type="button" id="open-earnings" class="earning-summary">' +
    `<span class="earning-summary__head"><b>${esc(t('earnings.openTitle'))}</b>${tag}</span>` +
    '<span class="earning-summary__values">' +
    value('earnings.todayNet', obj(earnings.today).netIncome) +
    value('earnings.pending', obj(earnings.totals).pendingSettlement) +
    value('earnings.cumulative', obj(earnings.totals).cumulativeIncome) +
    `</span><span class="stamp">${esc(t('earnings.openHint'))}</span></button>`;
}

function dutyOf(r) {
  if (present(r.duty)) return String(r.duty);
  return r.onDuty === true ? 'on' : 'off';
}

// The lamp of a resource row: red for a failed provider, green while seats run or a live rental
// names it, white on duty, gray otherwise.
export function lampOf(r, rentals) {
  const life = text(r.providerLifecycle).toLowerCase();
  if (['error', 'failed', 'fault', 'crashed'].some((word) => life.includes(word))) return 'red';
  const seats = obj(r.seats);
  const running = num(firstPresent(seats.running, seats.busy)) ?? 0;
  const node = firstPresent(r.workerNodeId, r.nodeId);
  const rented = present(node) && rentals.some((rental) => isObject(rental) &&
    rental.workerNodeId === node && rental.status !== 'cancelled');
  if (running > 0 || rented) return 'green';
  if (dutyOf(r) === 'on') return 'white';
  return 'gray';
}

function initials(provider) {
  const letters = text(provider).replace(/[^A-Za-z0-9]/g, '').slice(0, 2).toUpperCase();
  return letters || '?';
}

function quotaBlock(r) {
  const quota = obj(r.vendorQuota);
  const plan = present(quota.planType) ? t('overview.plan', { plan: quota.planType }) : t('overview.noPlan');
  const windows = Array.isArray(quota.windows) ? quota.windows.filter(isObject) : [];
  if (!windows.length) return line(`${plan} · ${t('overview.quotaMissing')}`);
  return windows.map((w) => {
    const parts = [text(firstPresent(w.label, w.id)), present(w.remainingPercent) ? `${w.remainingPercent}%` : dash()];
    if (present(w.usedPercent)) parts.push(`${w.usedPercent}% used`);
    return line(parts.join(' · '));
  }).join('') + line(plan);
}

function occupancyList(r) {
  const rows = Array.isArray(r.occupancy) ? r.occupancy.filter(isObject) : [];
  if (!rows.length) return line(t('overview.noOccupancy'));
  return '<ul class="occupancy-list">' + rows.map((o) => {
    const by = isObject(o.by) ? firstPresent(o.by.emailMasked, o.by.kind) : o.by;
    const parts = [];
    if (present(o.title)) parts.push(text(o.title));
    if (present(o.activeSec)) parts.push(fmtMin(o.activeSec));
    if (present(o.processes)) parts.push(t('overview.processes', { n: o.processes }));
    return `<li><span>${esc(val(by))}</span><span class="vx-faint">${esc(parts.join(' · '))}</span>` +
      `<span class="vx-tag">${esc(val(o.state))}</span></li>`;
  }).join('') + '</ul>';
}

function resourceRow(r, rentals) {
  const key = firstPresent(r.home, r.workerNodeId, r.nodeId, r.provider);
  const seats = obj(r.seats);
  const duty = dutyOf(r);
  const lendable = r.shareMode !== 'self' && r.shareMode !== 'local_brain';
  const lamp = lampOf(r, rentals);
  const logoClass = r.localBrain ? ' local' : duty === 'on' ? '' : ' off';
  const modeTag = r.localBrain ? `<span class="vx-tag vx-tag--ok">${esc(t('metric.localBrain'))}</span>`
    : lendable ? `<span class="vx-tag vx-tag--iris">${esc(t('overview.modeLend'))}</span>`
      : `<span class="vx-tag">${esc(t('overview.modeSelf'))}</span>`;
  const access = r.accessMode === 'cli' ? t('overview.accessCli') : r.accessMode === 'api' ? t('overview.accessApi')
    : t('overview.accessUnknown');
  const dutyTag = duty === 'on' ? `<span class="vx-tag vx-tag--ok">${esc(t('overview.dutyOn'))}</span>`
    : `<span class="vx-tag">${esc(t('overview.dutyOff'))}</span>`;
  const number = (v) => (num(v) != null ? String(v) : dash());
  const node = t('overview.nodeLine', { node: val(firstPresent(r.workerNodeId, r.nodeId)), source: val(seats.source) });
  const online = num(r.onlineSinceSec) != null ? t('overview.onlineFor', { time: fmtMin(r.onlineSinceSec) }) : t('overview.offline');
  const usage = obj(r.usage);
  const toLend = r.shareMode === 'self';
  return `<article class="resource-row" data-resource-row data-key="resource:${esc(text(key))}">` +
    '<button type="button" class="resource-main" aria-expanded="false">' +
    `<span class="pool-lamp pool-lamp--${lamp}" title="${lamp}"></span>` +
    `<span class="resource-logo${logoClass}" aria-hidden="true">${esc(initials(r.provider))}</span>` +
    '<span class="resource-copy">' +
    `<span class="resource-title">${esc(text(firstPresent(r.label, r.provider)))} ${modeTag} <span class="vx-tag">${esc(access)}</span> ${dutyTag}</span>` +
    `<span class="stamp">${esc(`${node} · ${online}`)}</span></span>` +
    `<span class="resource-seat"><span>${esc(t('overview.seatSummary', { free: number(seats.free), total: number(seats.total) }))}</span>` +
    `<span class="stamp">${esc(t('overview.seatDetail', { running: number(seats.running) }))}</span></span>` +
    '</button><div class="resource-detail"><div class="resource-detail__grid">' +
    `<span>${esc(t('overview.today'))}</span><span>${esc(fmtMin(usage.todayActiveSec))}</span>` +
    `<span>${esc(t('overview.week'))}</span><span>${esc(fmtMin(usage.weekActiveSec))}</span>` +
    `<span>${esc(t('overview.purpose'))}</span><span>${esc(val(r.purpose))}</span>` +
    `<span>${esc(t('overview.duty'))}</span><span>${esc(t(duty === 'on' ? 'overview.dutyOn' : 'overview.dutyOff'))}</span>` +
    '</div>' + quotaBlock(r) +
    `<div class="section-head"><h2>${esc(t('overview.occupancyTitle'))}</h2></div>` + occupancyList(r) +
    '<div class="resource-detail__actions">' +
    btn('', t(toLend ? 'overview.modeLend' : 'overview.modeSelf'), toLend ? 'primary' : 'ghost',
      ` data-mode-set="${toLend ? 'lend' : 'self'}" data-home="${esc(text(r.home))}"`) +
    '</div></div></article>';
}

function resourceGroups(data) {
  const local = localOf(data);
  const rows = (Array.isArray(local.resources) ? local.resources : Array.isArray(local.workers) ? local.workers : [])
    .filter(isObject);
  if (!rows.length) return `<div class="vx-empty" data-key="no-resources">${esc(t('overview.noResources'))}</div>`;
  const rentals = (Array.isArray(data.rentals) ? data.rentals : Array.isArray(local.rentals) ? local.rentals : []);
  const groups = new Map();
  for (const r of rows) {
    const name = present(r.provider) ? String(r.provider) : t('common.unknown');
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(r);
  }
  let html = '';
  for (const [name, members] of groups) {
    const count = members.length === 1 ? t('common.countOne') : t('common.count', { n: members.length });
    html += `<div class="resource-group" data-key="group:${esc(name)}">` +
      `<h3 class="resource-group__name">${esc(name)} <span class="vx-faint">${esc(count)}</span></h3>` +
      members.map((r) => resourceRow(r, rentals)).join('') + '</div>';
  }
  return html;
}

// The Overview panel of a live answer, top to bottom.
export function renderOverview(data) {
  const local = localOf(data);
  const fact = authFactOf(data);
  const metering = obj(obj(local.metering).today).note;
  return `<div class="vx-stack" data-key="overview-stack">${identityCallout(data, fact)}${hostCard(data)}` +
    `${reconciliationCallout(data)}${thresholdsPart(data)}</div>` +
    earningsSummary(data) +
    `<div class="section-head" data-key="resources-head"><h2>${esc(t('overview.resourcesTitle'))}</h2>` +
    `<span>${esc(t('overview.resourcesHint'))}</span></div>` +
    `<div data-key="resources">${resourceGroups(data)}</div>` +
    line(t('overview.seatsNote'), ' data-key="seats-note"') +
    `<div class="section-head" data-key="metering-head"><h2>${esc(t('overview.meteringTitle'))}</h2></div>` +
    line(present(metering) ? metering : t('overview.meteringDefault'), ' data-key="metering"');
}

registerPanel('overview', { render: renderOverview });

// ---- Setup views -----------------------------------------------------------------------------------

function enrollFormHtml() {
  return line(t('setup.connectHint')) +
    row(btn('setup-connect', t('setup.connect'), 'primary')) +
    `<details id="setup-code-details" class="setup-code"><summary>${esc(t('setup.codeToggle'))}</summary>` +
    line(t('setup.codeHint')) +
    `<label class="vx-field"><span>${esc(t('setup.codeLabel'))}</span>` +
    `<input id="setup-install-code" class="vx-input" type="password" autocomplete="off" spellcheck="false"` +
    ` placeholder="${esc(t('setup.codePlaceholder'))}" aria-label="${esc(t('setup.codeLabel'))}"></label>` +
    row(btn('setup-enroll', t('setup.enroll'), 'ghost')) + '</details>';
}

function signInButton() {
  return btn('setup-rovoze-sign-in', t('identity.signInOrRegister'), 'primary');
}

function actionRow(before = '', after = '') {
  return row(before + btn('setup-retry', t('setup.retry'), 'ghost') + after) + '<div id="setup-msg" class="stamp"></div>';
}

function explicitHomeCardHtml(answer, fact, port) {
  const home = obj(answer.explicitHome);
  const source = present(home.source) ? String(home.source) : dash();
  const fromReceipt = home.source === 'Rovoze gateway startedFrom';
  let detail;
  if (fromReceipt && home.gatewayReachable === true) detail = t('setup.homeReceipt', { port });
  else if (fromReceipt) detail = t('setup.homeReceiptStale', { port, receipt: val(home.receipt) });
  else if (home.fault === 'missing') detail = t('setup.homeMissing');
  else if (home.fault === 'empty_directory') detail = t('setup.homeEmpty');
  else if (home.fault === 'not_a_worker_home') detail = t('setup.homeOccupied', { source });
  else if (home.fault === 'not_a_directory') detail = t('setup.homeNotADirectory', { source });
  else if (home.fault === 'not_absolute') detail = t('setup.homeNotAbsolute', { source });
  else if (home.fault === 'inaccessible') detail = t('setup.homeInaccessible');
  else detail = text(firstPresent(home.message, answer.setupReason));
  let body = line(present(home.path) ? t('setup.homeSetting', { source, path: home.path }) : source);
  if (detail) body += line(detail);
  body += line(t('setup.homeNoOther'));
  if (home.enrollable === true) {
    body += line(t('setup.homeEnrollHere', { path: val(home.path) }));
    if (fact.state === 'signed_in') body += enrollFormHtml();
    else if (fact.state === 'signed_out') body += line(t('setup.signInFirst'));
    else body += line(t('setup.sessionUnknown', { error: val(identityOf(answer).sessionError) }));
  }
  const discard = home.discardable === true
    ? btn('setup-discard-receipt', t('setup.discardReceipt'), 'danger', ' data-armed="0"') : '';
  return callout('warn', 'setup-card', t('setup.homeInvalidTitle'), body + actionRow('', discard));
}

// The setup card of a setup answer.
export function setupCardHtml(answer, fact) {
  const identity = identityOf(answer);
  const deviceSetup = obj(answer.deviceSetup);
  const port = present(deviceSetup.gatewayPort) ? deviceSetup.gatewayPort : 9209;
  const reason = present(answer.setupReason) ? line(answer.setupReason) : '';
  switch (answer.setupState) {
    case 'gateway_authorization_separate': {
      const account = fact.state === 'signed_in' ? (fact.email || fact.accountId || t('identity.authUnknown'))
        : fact.state === 'signed_out' ? t('identity.notSignedIn') : t('identity.authUnknown');
      return callout('warn', 'setup-card', t('setup.headerGateway'),
        line(t('identity.gatewaySeparate', { account })) + actionRow(fact.state === 'signed_out' ? signInButton() : ''));
    }
    case 'worker_home_invalid':
      return explicitHomeCardHtml(answer, fact, port);
    case 'device_record_missing': {
      const email = firstPresent(identity.email, answer.accountEmail, identity.accountId);
      let body = line(t('setup.deviceRecordMissing')) +
        line(t('setup.deviceRecordHome', { email: val(email), home: val(answer.workerHome) }));
      if (deviceSetup.connectAction === true) body += line(t('setup.deviceRecordKeep')) + enrollFormHtml();
      else if (deviceSetup.accountMatch === false && fact.state === 'signed_in') body += line(t('setup.deviceRecordOtherAccount'));
      else if (fact.state === 'signed_out') body += line(t('setup.deviceRecordSignIn'));
      else body += line(t('setup.sessionUnknown', { error: val(identity.sessionError) }));
      return callout('warn', 'setup-card', t('setup.title'), body + reason + actionRow());
    }
    case 'gateway_offline': {
      const session = obj(answer.desktopSession);
      const match = session.accountMatch === true;
      const enrolled = match
        ? t('setup.enrolledAs', { email: val(firstPresent(identity.email, identity.accountId)), tenant: val(identity.tenantId) })
        : t('setup.enrolledAs', { email: '—', tenant: '—' });
      let hint;
      if (match) hint = t('identity.desktopVerified');
      else if (session.signedIn === false) hint = t('identity.desktopSignedOut');
      else if (session.signedIn === true && session.authority === 'verified') {
        hint = t('identity.desktopDifferent', { account: val(session.accountLabel) });
      } else hint = t('identity.desktopUnknown');
      const own = match ? btn('setup-start-gateway', t('setup.startGateway'), 'primary')
        : session.signedIn === false ? signInButton() : '';
      return callout('warn', 'setup-card', t('setup.title'),
        line(`${t('identity.deviceBinding')}: ${enrolled}`) + line(hint) +
        line(t('setup.workerHome', { home: val(identity.workerHome) })) +
        line(t('setup.gatewayOffline', { port })) + reason + actionRow(own));
    }
    default: {
      let body = line(t('setup.notEnrolled'));
      if (fact.state === 'signed_in') body += enrollFormHtml();
      else if (fact.state === 'signed_out') body += line(t('setup.signInFirst'));
      else body += line(t('setup.sessionUnknown', { error: val(identity.sessionError) }));
      return callout('', 'setup-card', t('setup.title'), body + actionRow());
    }
  }
}

function headlineOf(setupState) {
  if (setupState === 'gateway_offline') return t('setup.headerGateway');
  if (setupState === 'worker_home_invalid') return t('setup.headerHome');
  return t('setup.headerSetup');
}

function setupSubLine(answer, fact, headline) {
  if (answer.setupState !== 'gateway_offline') return identityText(fact);
  const session = obj(answer.desktopSession);
  const identity = identityOf(answer);
  if (session.accountMatch === true) return text(firstPresent(identity.email, identity.accountId)) || headline;
  if (session.signedIn === true && session.authority === 'verified') {
    return t('identity.desktopDifferent', { account: val(session.accountLabel) });
  }
  if (session.signedIn === false) return t('identity.notSignedIn');
  return t('identity.authUnknown');
}

// Paints an adopted setup answer (the shared script has already taken it as the last confirmed
// reading). The outcome of the last setup action, a typed install code, its open disclosure and an
// armed Discard survive the paint.
function renderSetup(answer) {
  const kept = text(byId('setup-msg') && byId('setup-msg').textContent);
  const fact = authFactOf(answer);
  const headline = headlineOf(answer.setupState);
  setClassName(byId('hdr-status'), 'vx-tag vx-tag--warn');
  setText(byId('hdr-status-text'), headline);
  setText(byId('hdr-sub'), setupSubLine(answer, fact, headline));
  byId('pause-banner').hidden = true;
  paintRegion('tray-metrics', '');
  const withIdentity = answer.setupState !== 'gateway_offline' && answer.setupState !== 'gateway_authorization_separate';
  paintRegion('tab-overview', `<div class="vx-stack" data-key="setup-stack">${withIdentity ? identityCallout(answer, fact) : ''}` +
    `${setupCardHtml(answer, fact)}</div>`);
  paintOtherPanelsEmpty();
  if (kept) setText(byId('setup-msg'), kept);
  const code = byId('setup-install-code');
  if (code && code.value) byId('setup-code-details').open = true;
  const discard = byId('setup-discard-receipt');
  if (discard && discard.getAttribute('data-armed') === '1') setText(discard, t('setup.discardConfirm'));
  byId('pause').disabled = true;
  byId('resume').disabled = true;
  setClassName(byId('footer-dot'), 'footer-dot down');
  setText(byId('footer-mode'), headline);
  setText(byId('footer-version'), '');
  setText(byId('stamp'), t('common.updatedAt', { time: fmtTime(timeOf(answer.observedAt)) }));
}

onSetupAnswer((answer) => renderSetup(answer));

// ---- Setup actions ---------------------------------------------------------------------------------

// The label, then ": " and the last non-empty line of the reply's stderr (else stdout) when there is one.
export function cliOutcome(reply, label) {
  const r = obj(reply);
  const stderr = text(r.stderr).trim();
  const lines = (stderr ? stderr : text(r.stdout).trim()).split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  return lines.length ? `${label}: ${lines[lines.length - 1]}` : label;
}

// Runs one setup action at a time; its outcome goes to `setup-msg` and the toast, and a follow-up
// read follows. A failed action never clears the card.
async function runSetupAction(button, busyKey, idleKey, action) {
  if (state.SETUP_BUSY) return;
  state.SETUP_BUSY = true;
  button.disabled = true;
  setText(button, t(busyKey));
  let outcome;
  try {
    outcome = await action();
  } catch (err) {
    outcome = errorText(err);
  }
  state.SETUP_BUSY = false;
  if (button.isConnected) {
    button.disabled = false;
    setText(button, t(idleKey));
  }
  const msg = byId('setup-msg');
  if (msg) msg.textContent = outcome;
  toast(outcome);
  await afterMutation();
}

function connect(button) {
  return runSetupAction(button, 'setup.connecting', 'setup.connect', async () => {
    const r = obj(await invoke('connect_device', {}));
    if (r.ok && r.enrolled && r.accountMatch) return t('setup.connected', { email: val(firstPresent(r.accountEmail, r.accountId)) });
    if (present(r.reason)) return `${t('setup.connectFailed')}: ${r.reason}`;
    return cliOutcome(r, t('setup.connectFailed'));
  });
}

function enroll(button) {
  const code = text(byId('setup-install-code') && byId('setup-install-code').value).trim();
  if (!code) {
    toast(t('setup.codeLabel'));
    return null;
  }
  return runSetupAction(button, 'setup.enrolling', 'setup.enroll', async () => {
    const r = obj(await invoke('enroll_device', { installCode: code }));
    return r.ok && r.enrolled ? t('setup.enrolled') : cliOutcome(r, t('setup.enrollFailed'));
  });
}

function startGateway(button) {
  return runSetupAction(button, 'setup.starting', 'setup.startGateway', async () => {
    const r = obj(await invoke('start_local_gateway', {}));
    return r.ok ? t('setup.started') : cliOutcome(r, t('setup.startFailed'));
  });
}

// Two presses: the first only arms the button, the second sets the receipt aside.
function discard(button) {
  if (button.getAttribute('data-armed') !== '1') {
    button.setAttribute('data-armed', '1');
    setText(button, t('setup.discardConfirm'));
    return null;
  }
  return runSetupAction(button, 'setup.discardBusy', 'setup.discardReceipt', async () => {
    try {
      const r = obj(await invoke('discard_stale_gateway_receipt', { confirm: true }));
      return r.ok ? t('setup.discarded') : t('setup.discardFailed');
    } finally {
      // Spent: a further attempt takes two presses again.
      button.setAttribute('data-armed', '0');
    }
  });
}

// A command whose only visible outcome is a toast when it fails.
async function quietly(cmd, args = {}) {
  try {
    return await invoke(cmd, args);
  } catch (err) {
    toast(errorText(err));
    return undefined;
  }
}

async function pick(cmd) {
  try {
    const r = obj(await invoke(cmd, {}));
    toast(r.canceled === true ? t('workspaces.canceled') : t('workspaces.opened', { path: text(r.path) }));
  } catch (err) {
    toast(errorText(err));
  }
}

async function setMode(button) {
  try {
    await invoke('share_resource_mode_set', {
      home: button.getAttribute('data-home'), shareMode: button.getAttribute('data-mode-set'), localBrain: false,
    });
  } catch (err) {
    toast(errorText(err));
    return;
  }
  toast(t('overview.modeSaved'));
  await afterMutation();
}

function onOverviewClick(ev) {
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target) return;
  const button = target.closest('button');
  if (!button || !byId('tab-overview').contains(button) || button.disabled) return;
  if (button.classList.contains('resource-main')) {
    const resource = button.closest('[data-resource-row]');
    const open = !resource.classList.contains('expanded');
    resource.classList.toggle('expanded', open);
    button.setAttribute('aria-expanded', open ? 'true' : 'false');
    return;
  }
  if (button.hasAttribute('data-mode-set')) {
    ev.stopPropagation();
    setMode(button);
    return;
  }
  switch (button.id) {
    case 'setup-retry': load(); break;
    case 'setup-rovoze-sign-in': quietly('open_rovoze_login'); break;
    case 'setup-connect': connect(button); break;
    case 'setup-enroll': enroll(button); break;
    case 'setup-start-gateway': startGateway(button); break;
    case 'setup-discard-receipt': discard(button); break;
    case 'host-open-folder': pick('pick_and_open_folder'); break;
    case 'host-open-file': pick('pick_and_open_file'); break;
    case 'open-earnings':
      // While the build hides the Earnings panel and the tab strip, switching would leave no way
      // back to Overview: the card then stays where it is.
      if (isShownByBuild('tab-earnings')) setTab('earnings');
      break;
    default: break;
  }
}

// ---- Account card ----------------------------------------------------------------------------------

// What the card shows: the last account answer (null for none or a rejected read), or a sign-out
// in progress.
let accountView = { signingOut: false, answer: null, read: false };

function accountStateOf(answer) {
  const a = obj(answer);
  if (a.signedIn === true && a.authority === 'verified') return 'signed_in';
  if (a.signedIn === false && (a.authority === 'signed-out' || a.authority === 'revoked')) return 'signed_out';
  return 'unknown';
}

function accountHtml() {
  const head = `<h2>${esc(t('identity.accountTitle'))}</h2>`;
  const hint = line(t('identity.sharedHint'));
  if (accountView.signingOut) return `${head}<b>${esc(t('identity.authUnknown'))}</b>${hint}`;
  const a = obj(accountView.answer);
  const which = accountStateOf(a);
  if (which === 'signed_in') {
    const account = obj(a.account);
    const tenant = obj(a.tenant);
    return `${head}<b>${esc(text(firstPresent(account.displayName, account.email, account.id)))}</b>` +
      line(text(firstPresent(tenant.name, tenant.id))) + hint +
      row(btn('open-rovoze-website', t('identity.openWebsite'), 'primary') + btn('rovoze-sign-out', t('identity.signOut')));
  }
  return `${head}<b>${esc(t(which === 'signed_out' ? 'identity.notSignedIn' : 'identity.authUnknown'))}</b>${hint}` +
    row(btn('rovoze-sign-in', t('identity.signInOrRegister'), 'primary'));
}

// Replaces the card only when its HTML changed.
function renderAccount() {
  if (!accountView.read && !accountView.signingOut) return;
  const html = accountHtml();
  if (html === state.ACCOUNT_RENDER) return;
  byId('rovoze-account').innerHTML = html;
  state.ACCOUNT_RENDER = html;
}

// The account read beside every status read.
async function loadAccount() {
  if (!hasBridge() || state.SIGNOUT_PENDING) return;
  state.ACCOUNT_EPOCH += 1;
  const epoch = state.ACCOUNT_EPOCH;
  let answer = null;
  try {
    answer = await invoke('session_broker_status', {});
  } catch (err) {
    answer = null;
  }
  if (epoch !== state.ACCOUNT_EPOCH || state.SIGNOUT_PENDING) return;
  accountView = { signingOut: false, answer, read: true };
  renderAccount();
}

onAccountRead(loadAccount);

// Signs out of every local workbench. Reads in flight are dropped, and no poll adopts the old
// account while the remote revocation is pending.
async function signOut(button) {
  button.disabled = true;
  state.SIGNOUT_PENDING = true;
  state.STATUS_EPOCH += 1;
  state.ACCOUNT_EPOCH += 1;
  accountView = { signingOut: true, answer: null, read: true };
  const html = accountHtml();
  byId('rovoze-account').innerHTML = html;
  state.ACCOUNT_RENDER = html;
  try {
    const r = obj(await invoke('logout_rovoze', {}));
    if (r.localSignedOut === true && r.revoked === false) toast(t('identity.remoteRevokeUnknown'));
  } catch (err) {
    toast(errorText(err));
  }
  state.SIGNOUT_PENDING = false;
  state.STATUS_EPOCH += 1;
  state.ACCOUNT_EPOCH += 1;
  await afterMutation();
  button.disabled = false;
}

function onAccountClick(ev) {
  const button = ev.target instanceof Element ? ev.target.closest('button') : null;
  if (!button || button.disabled) return;
  if (button.id === 'rovoze-sign-in') quietly('open_rovoze_login');
  else if (button.id === 'open-rovoze-website') quietly('open_rovoze_website');
  else if (button.id === 'rovoze-sign-out') signOut(button);
}

onWire(() => {
  byId('tab-overview').addEventListener('click', onOverviewClick);
  byId('rovoze-account').addEventListener('click', onAccountClick);
});
// A language switch says the card again in the new language.
onChrome(renderAccount);
