// The shell's pages in Debian's chromium with a fake page global in place of the shell. The pages are
// served from ui/ at an origin that only route interception answers (no server port); every request
// anywhere else is refused and recorded, so a test can say the page asked for nothing outside.
// A session is one browser page that each test navigates afresh; its timers run on Playwright's
// clock, paused, so time moves only when a test says (`tick`).
//
// The fake global is installed before the page's own scripts. It answers each command from the test's
// script, records every call and hands events to the listeners the page registered. A script maps a
// command to one answer or a list of answers taken in turn (the last one repeats):
//   { reply: value }            resolves with a copy of value
//   { reject: 'text' }          rejects with the text, as the shell does
//   delay: ms                   answers after ms of the page's own timers (which move with `tick`)
//   hold: 'name'                stays unanswered until the test calls release('name')
// A command the script does not name rejects with "Command <name> not found", as the shell's does.
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const UI_DIR = normalize(join(dirname(fileURLToPath(import.meta.url)), '..'));
export const ORIGIN = 'http://lumenweaver.test';

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8' };

export const reply = (value, more = {}) => ({ reply: value, ...more });
export const reject = (text, more = {}) => ({ reject: text, ...more });

export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.LW_CHROMIUM || '/usr/bin/chromium', headless: true });
}

// Runs in the page before any of its scripts; what this document gets comes from the session.
function installFakeShell(origin) {
  if (location.origin !== origin) return;
  const request = new XMLHttpRequest();
  request.open('GET', '/__fake_shell__', false);
  request.send();
  const { script, languages, api, saved, first } = JSON.parse(request.responseText);
  if (first) {
    if (saved == null) localStorage.removeItem('rovoze.locale');
    else localStorage.setItem('rovoze.locale', saved);
  }
  Object.defineProperty(Navigator.prototype, 'languages', { get: () => languages.slice(), configurable: true });
  Object.defineProperty(Navigator.prototype, 'language', { get: () => languages[0], configurable: true });
  if (!api) return;
  const answers = new Map(Object.entries(script || {}));
  const turns = new Map();
  const held = new Map();
  const listeners = [];
  const calls = [];
  let inFlight = 0;
  let nextListener = 1;
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  // A task, not a microtask: the page's continuations of a settled call run before it.
  const nextTask = () => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });

  async function invoke(cmd, args) {
    calls.push([cmd, copy(args)]);
    const list = answers.get(cmd);
    if (!list) throw `Command ${cmd} not found`;
    const turn = turns.get(cmd) || 0;
    turns.set(cmd, turn + 1);
    const answer = Array.isArray(list) ? list[Math.min(turn, list.length - 1)] : list;
    if (answer.hold) {
      await new Promise((resolve) => {
        if (!held.has(answer.hold)) held.set(answer.hold, []);
        held.get(answer.hold).push(resolve);
      });
    }
    inFlight += 1;
    try {
      if (answer.delay) await new Promise((resolve) => setTimeout(resolve, answer.delay));
    } finally {
      inFlight -= 1;
    }
    if ('reject' in answer) throw answer.reject;
    return copy(answer.reply);
  }

  async function listen(event, handler) {
    const entry = { event: String(event), id: nextListener++, handler };
    listeners.push(entry);
    return () => {
      const at = listeners.indexOf(entry);
      if (at >= 0) listeners.splice(at, 1);
    };
  }

  window.__LUMENWEAVER__ = { core: { invoke }, event: { listen } };
  window.__lwFake = {
    calls,
    listened: () => listeners.map((l) => l.event),
    emit(event, payload) {
      for (const l of listeners.slice()) if (l.event === event) l.handler({ event, id: l.id, payload: copy(payload) });
    },
    answer(cmd, list) {
      answers.set(cmd, list);
      turns.delete(cmd);
    },
    release(name) {
      const waiting = held.get(name) || [];
      held.delete(name);
      for (const resolve of waiting) resolve();
      return waiting.length;
    },
    // Settles once no call is in flight (held calls aside) and the page has run what followed; a
    // call waiting on the page's timers waits for `tick`.
    async idle() {
      for (let i = 0; i < 1000; i++) {
        await nextTask();
        if (inFlight === 0) return nextTask();
      }
      throw new Error('calls still in flight: they wait on the page timers, which move only with tick');
    },
  };
}

// One page for a test file's tests. `open` navigates it afresh for a test:
//   path          the page of ui/ (or of `files`, path to content) to show
//   script        the commands' answers (above); api false leaves the page without the page global
//   languages     the browser's language list; saved: the saved language choice, or null for none
//   viewport, reducedMotion: as Playwright takes them
// `clock` false leaves the page's own time running (for timing it).
export async function openSession(browser, { clock = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  if (clock) {
    await context.clock.install({ time: new Date('2026-03-02T09:00:00Z') });
    await context.clock.pauseAt(new Date('2026-03-02T09:00:01Z'));
  }
  let current = null;
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN || !current) {
      current?.outside.push(url.href);
      return route.abort();
    }
    const name = url.pathname;
    if (name === '/__fake_shell__') {
      const body = JSON.stringify({ ...current.config, first: current.first });
      current.first = false;
      return route.fulfill({ status: 200, contentType: 'application/json', body });
    }
    let body = current.files[name];
    if (body === undefined) {
      const file = normalize(join(UI_DIR, name));
      if (!file.startsWith(UI_DIR + sep) || file.slice(UI_DIR.length + 1).includes(sep)) return route.fulfill({ status: 404 });
      body = await readFile(file).catch(() => undefined);
      if (body === undefined) return route.fulfill({ status: 404 });
    }
    return route.fulfill({ status: 200, contentType: TYPES[extname(name)] || 'application/octet-stream', body });
  });
  await context.addInitScript(installFakeShell, ORIGIN);
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') current?.errors.push(m.text()); });
  page.on('pageerror', (e) => current?.errors.push('pageerror ' + e.message));

  async function open({
    path = '/index.html', script = {}, api = true, languages = ['en-US'], saved = null, files = {},
    viewport = { width: 900, height: 700 }, reducedMotion = 'no-preference',
  } = {}) {
    await page.goto('about:blank');
    current = { config: { script, api, languages, saved }, first: true, files, outside: [], errors: [] };
    await page.setViewportSize(viewport);
    await page.emulateMedia({ reducedMotion });
    await page.goto(ORIGIN + path);
    const shell = {
      page,
      outside: current.outside,
      errors: current.errors,
      calls: () => page.evaluate(() => window.__lwFake.calls),
      emit: (event, payload) => page.evaluate(([e, p]) => window.__lwFake.emit(e, p), [event, payload]),
      answer: (cmd, list) => page.evaluate(([c, l]) => window.__lwFake.answer(c, l), [cmd, list]),
      release: (name) => page.evaluate((n) => window.__lwFake.release(n), name),
      idle: () => page.evaluate(() => window.__lwFake.idle()),
      // Moves the page's timers forward and waits for the calls they started.
      async tick(ms) {
        await page.clock.runFor(ms);
        await shell.idle();
      },
    };
    if (api) await shell.idle();
    return shell;
  }

  return { page, open, close: () => context.close() };
}
