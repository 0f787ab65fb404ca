// The scripts the shell gives pack windows, in Debian's chromium with a stubbed page API: the desktop
// bridge (window.lwcodeDesktop) and the confirmation script behind window.confirm. The scripts come
// from the build's own tool (LW_PAGE_SCRIPTS_TOOL), filled as the shell fills them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const tool = process.env.LW_PAGE_SCRIPTS_TOOL;
const scripts = JSON.parse(execFileSync(tool, { encoding: 'utf8' }));
let browser;

before(async () => {
  browser = await chromium.launch({ executablePath: process.env.LW_CHROMIUM || '/usr/bin/chromium', headless: true });
});
after(async () => {
  await browser?.close();
});

// A fresh page whose page API is a stub that records every call and answers from `answers` (a
// function of the command, run in the page); its console errors are collected.
async function pageWithStub(answers = '() => null', { api = true } = {}) {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push('pageerror ' + e.message));
  await page.setContent('<!doctype html><title>workbench</title>');
  if (api) {
    await page.evaluate((answer) => {
      const reply = eval(answer);
      window.calls = [];
      window.listeners = [];
      window.unlistened = 0;
      window.__LUMENWEAVER__ = {
        core: { invoke: async (cmd, args) => { window.calls.push([cmd, args]); return reply(cmd, args); } },
        event: {
          listen: async (event, handler) => {
            window.listeners.push([event, handler]);
            return () => { window.unlistened += 1; };
          },
        },
      };
    }, answers);
  }
  return { page, errors };
}

test('the bridge is one frozen, fixed property that a second load leaves in place', async () => {
  const { page, errors } = await pageWithStub();
  await page.evaluate(scripts.bridge);
  const got = await page.evaluate((bridge) => {
    const first = window.lwcodeDesktop;
    eval(bridge);
    window.lwcodeDesktop = { replaced: true };
    const deleted = delete window.lwcodeDesktop;
    const d = Object.getOwnPropertyDescriptor(window, 'lwcodeDesktop');
    first.platform = 'win32';
    return {
      same: window.lwcodeDesktop === first,
      deleted,
      writable: d.writable,
      configurable: d.configurable,
      enumerable: d.enumerable,
      frozen: Object.isFrozen(first) && Object.isFrozen(first.versions),
      keys: Object.keys(first),
      flags: [first.isElectron, first.isDesktop, first.isCoreShell, first.singleWindow, first.shell, first.platform],
      arch: typeof first.arch === 'string' && first.arch.length > 0 && !first.arch.includes('__'),
      versions: first.versions,
      trace: Object.keys(window).filter((k) => k.toLowerCase().includes('lwcode')),
    };
  }, scripts.bridge);
  assert.deepEqual(got, {
    same: true,
    deleted: false,
    writable: false,
    configurable: false,
    enumerable: true,
    frozen: true,
    keys: ['isElectron', 'isDesktop', 'isCoreShell', 'singleWindow', 'shell', 'platform', 'arch', 'pickDirectory',
      'pickWorkspaceTarget', 'pickFile', 'openWorkspaceWindow', 'openAppWindow', 'listWindows', 'focusWindow',
      'notifyWorkspaceSwitch', 'isWorkspaceOpen', 'getSetupState', 'setSetupState', 'getPermissionStatus',
      'requestPermissions', 'openPermissionSettings', 'onMenuAction', 'checkForUpdates', 'installUpdate',
      'getUpdateStatus', 'onUpdateEvent', 'restartBackend', 'toggleDevTools', 'versions'],
    flags: [false, true, true, true, 'lumenweaver', 'linux'],
    arch: true,
    versions: { core: scripts.coreVersion, electron: '', node: '', chrome: '' },
    trace: ['lwcodeDesktop'],
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('without the page API, or with one that cannot invoke, the bridge is not defined', async () => {
  for (const api of [undefined, '{}', '{ core: { invoke: 5 } }']) {
    const { page } = await pageWithStub('() => null', { api: false });
    const defined = await page.evaluate(([bridge, api]) => {
      if (api) window.__LUMENWEAVER__ = eval('(' + api + ')');
      eval(bridge);
      return 'lwcodeDesktop' in window;
    }, [scripts.bridge, api]);
    assert.equal(defined, false, String(api));
    await page.close();
  }
});

test('each member sends its command with the arguments the shell reads', async () => {
  const { page, errors } = await pageWithStub('(cmd) => ({ answered: cmd })');
  await page.evaluate(scripts.bridge);
  const got = await page.evaluate(async () => {
    const d = window.lwcodeDesktop;
    const target = { workspaceTarget: false, title: 'Open' };
    const replies = [];
    for (const dir of [undefined, null, false, 0, NaN, '', '/w/proj', 5]) replies.push(await d.isWorkspaceOpen(dir));
    await d.notifyWorkspaceSwitch(undefined);
    await d.notifyWorkspaceSwitch('/w');
    await d.pickWorkspaceTarget(target);
    await d.pickWorkspaceTarget();
    await d.pickDirectory('not an object');
    await d.pickFile({ title: 'x' });
    await d.openAppWindow([1]);
    await d.openAppWindow(null);
    await d.focusWindow({ windowId: 'build-3200' });
    await d.openWorkspaceWindow({ dirPath: '/w' });
    await d.setSetupState({ completed: true });
    await d.openPermissionSettings({ kind: 'screen' });
    for (const name of ['listWindows', 'getSetupState', 'getPermissionStatus', 'requestPermissions', 'checkForUpdates',
      'installUpdate', 'getUpdateStatus', 'restartBackend', 'toggleDevTools']) await d[name]();
    return { calls: window.calls, reply: replies[0], untouched: target };
  });
  const dirs = ['', '', '', '', '', '', '/w/proj', '5'].map((dirPath) => ['desktop_is_workspace_open', { dirPath }]);
  assert.deepEqual(got.calls, [
    ...dirs,
    ['desktop_notify_workspace_switch', { dirPath: '' }],
    ['desktop_notify_workspace_switch', { dirPath: '/w' }],
    ['desktop_pick_directory', { options: { workspaceTarget: true, title: 'Open' } }],
    ['desktop_pick_directory', { options: { workspaceTarget: true } }],
    ['desktop_pick_directory', { options: {} }],
    ['desktop_pick_file', { options: { title: 'x' } }],
    ['desktop_open_app_window', { payload: [1] }],
    ['desktop_open_app_window', { payload: {} }],
    ['desktop_focus_window', { payload: { windowId: 'build-3200' } }],
    ['desktop_open_workspace_window', { payload: { dirPath: '/w' } }],
    ['desktop_set_setup_state', { payload: { completed: true } }],
    ['desktop_open_permission_settings', { payload: { kind: 'screen' } }],
    ['desktop_list_windows', {}],
    ['desktop_get_setup_state', {}],
    ['desktop_permission_status', {}],
    ['desktop_request_permissions', {}],
    ['update_check', {}],
    ['update_install', {}],
    ['update_status', {}],
    ['desktop_restart_backend', {}],
    ['desktop_toggle_devtools', {}],
  ]);
  assert.deepEqual(got.reply, { answered: 'desktop_is_workspace_open' });
  assert.deepEqual(got.untouched, { workspaceTarget: false, title: 'Open' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('listeners get the payload, survive a throwing callback and can unsubscribe', async () => {
  const { page, errors } = await pageWithStub();
  await page.evaluate(scripts.bridge);
  const got = await page.evaluate(async () => {
    const d = window.lwcodeDesktop;
    const seen = [];
    const offMenu = d.onMenuAction((p) => seen.push(['menu', p]));
    d.onUpdateEvent(() => { throw new Error('boom'); });
    const nothing = d.onMenuAction('not a function');
    await new Promise((r) => setTimeout(r, 0));
    const [[menuEvent, menu], [updateEvent, update]] = window.listeners;
    menu({ event: 'lwcode:menu-action', id: 1, payload: { action: 'switch-mode', mode: 'flows' } });
    menu({ action: 'component-factory' });
    menu(null);
    update({ payload: { state: 'downloading' } });
    offMenu();
    nothing();
    await new Promise((r) => setTimeout(r, 0));
    return { events: [menuEvent, updateEvent], listeners: window.listeners.length, seen, unlistened: window.unlistened };
  });
  assert.deepEqual(got, {
    events: ['lwcode:menu-action', 'lwcode:update-event'],
    listeners: 2,
    seen: [['menu', { action: 'switch-mode', mode: 'flows' }], ['menu', { action: 'component-factory' }], ['menu', null]],
    unlistened: 1,
  });
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^lwcodeDesktop listener failed/);
  await page.close();
});

test('a failed subscription makes its unsubscribe a quiet no-op', async () => {
  const { page, errors } = await pageWithStub();
  await page.evaluate(() => {
    window.__LUMENWEAVER__.event.listen = async () => { throw new Error('no events here'); };
  });
  await page.evaluate(scripts.bridge);
  await page.evaluate(async () => {
    const off = window.lwcodeDesktop.onMenuAction(() => {});
    off();
    await new Promise((r) => setTimeout(r, 10));
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('confirm resolves true only for OK and false when the dialog fails', async () => {
  const answers = `(cmd, args) => {
    if (cmd !== 'plugin:dialog|message') throw 'unexpected ' + cmd;
    if (args.message === 'fail') throw 'the dialog plugin is not available';
    return { 'ok?': 'OK', 'cancel?': 'Cancel', 'dismiss?': null }[args.message];
  }`;
  const { page, errors } = await pageWithStub(answers);
  await page.evaluate(scripts.confirm);
  const got = await page.evaluate(async () => {
    const promise = window.confirm('ok?');
    return {
      isPromise: promise instanceof Promise,
      answers: [await promise, await window.confirm('cancel?'), await window.confirm('dismiss?'), await window.confirm('fail')],
      calls: window.calls,
    };
  });
  assert.deepEqual(got, {
    isPromise: true,
    answers: [true, false, false, false],
    calls: ['ok?', 'cancel?', 'dismiss?', 'fail'].map((message) => ['plugin:dialog|message', { message, buttons: ['OK', 'Cancel'] }]),
  });
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^Confirmation unavailable; action cancelled\./);
  await page.close();
});

test('without the page API the page keeps its own confirm', async () => {
  const { page } = await pageWithStub('() => null', { api: false });
  const kept = await page.evaluate((confirmScript) => {
    const own = window.confirm;
    eval(confirmScript);
    return window.confirm === own;
  }, scripts.confirm);
  assert.equal(kept, true);
  await page.close();
});
