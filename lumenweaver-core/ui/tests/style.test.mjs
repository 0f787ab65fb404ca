// The design sheet (rovoze.css) through the styles chromium computes: its tokens, the pack card's
// columns in a narrow window, reduced motion, and the `hidden` class that wins over every rule.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openSession, reply } from './fake_shell.mjs';

let browser;
let session;
before(async () => {
  browser = await launchBrowser();
  session = await openSession(browser);
});
after(async () => { await browser?.close(); });

const launcherScript = {
  list_packs: reply({
    core: { version: '1.3.114' }, target: 'linux-x86_64', node: '22.12.0',
    packs: [{ id: 'studio', name: 'Studio', port: 3510, launchable: true, workbench: true, installed: true, installedVersion: '1.0.0' }],
  }),
  service_status: reply({ services: [{ id: 'studio', running: true, healthy: true, stoppable: true }], logDir: '/logs' }),
  fetch_pack_feed: reply({ packs: [] }),
};

const TOKENS = {
  '--vx-bg': '#0b0d18', '--vx-bg-soft': '#101425', '--vx-panel': '#151a2f', '--vx-panel-2': '#1b2240',
  '--vx-panel-3': '#222a4d', '--vx-ink': '#f3f5ff', '--vx-dim': '#a3a9cb', '--vx-faint': '#73799e',
  '--vx-line': '#2a3158', '--vx-line-strong': '#3a467c', '--vx-iris': '#7d8dff', '--vx-iris-soft': '#aeb8ff',
  '--vx-gold': '#f2c65a', '--vx-ok': '#64dda4', '--vx-warn': '#f3b65c', '--vx-danger': '#f1716b',
  '--vx-cyan': '#54cbd8', '--vx-radius': '14px', '--vx-radius-sm': '8px',
  '--vx-shadow': '0 18px 54px -28px rgba(0, 0, 0, .78)',
  '--vx-sans': 'Inter, -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif',
  '--vx-mono': '"SFMono-Regular", Consolas, "Liberation Mono", monospace',
};

test('the tokens sit on the root and on the vx-next body, in a dark colour scheme', async () => {
  const shell = await session.open({ script: launcherScript });
  const got = await shell.page.evaluate((names) => {
    const read = (el) => Object.fromEntries(names.map((n) => [n, getComputedStyle(el).getPropertyValue(n).trim()]));
    const body = getComputedStyle(document.body);
    return {
      root: read(document.documentElement), body: read(document.body),
      scheme: getComputedStyle(document.documentElement).colorScheme,
      base: [body.marginTop, body.color, body.fontSize, body.lineHeight, body.backgroundColor],
    };
  }, Object.keys(TOKENS));
  assert.deepEqual(got, {
    root: TOKENS, body: TOKENS, scheme: 'dark',
    base: ['0px', 'rgb(243, 245, 255)', '13px', '19.5px', 'rgb(11, 13, 24)'],
  });
  assert.deepEqual(shell.outside, [], 'the sheet loads nothing from outside');
});

test('a pack card has three columns, one at 560 px and below', async () => {
  const shell = await session.open({ script: launcherScript });
  const rows = [
    { width: 561, columns: 3, actions: 'flex-end', bar: '2 / -1', side: '26px' },
    { width: 560, columns: 1, actions: 'flex-start', bar: '1 / -1', side: '14px' },
    { width: 380, columns: 1, actions: 'flex-start', bar: '1 / -1', side: '14px' },
  ];
  // A progress bar on the card, as an install would put it there.
  await shell.emit('lw:pack-progress', { id: 'studio', phase: 'download', percent: 50 });
  for (const row of rows) {
    await shell.page.setViewportSize({ width: row.width, height: 600 });
    const got = await shell.page.evaluate(() => {
      const card = getComputedStyle(document.querySelector('.pack-card'));
      const bar = getComputedStyle(document.querySelector('.pack-bar'));
      return {
        columns: card.gridTemplateColumns.split(' ').length,
        first: card.gridTemplateColumns.split(' ')[0],
        actions: getComputedStyle(document.querySelector('.pack-card__actions')).justifyContent,
        bar: `${bar.gridColumnStart} / ${bar.gridColumnEnd}`,
        side: getComputedStyle(document.querySelector('.launcher-main')).paddingLeft,
      };
    });
    assert.deepEqual(got, { columns: row.columns, first: row.columns === 3 ? '40px' : got.first, actions: row.actions, bar: row.bar, side: row.side },
      `${row.width} px`);
  }
});

test('under reduced motion every transition inside vx-next lasts 0.01 ms', async () => {
  const rows = [
    { reducedMotion: 'no-preference', bar: '0.2s', button: '0.12s', toast: '0.18s' },
    { reducedMotion: 'reduce', bar: '1e-05s', button: '1e-05s', toast: '1e-05s' },
  ];
  for (const row of rows) {
    const shell = await session.open({
      path: '/motion.html',
      reducedMotion: row.reducedMotion,
      files: {
        '/motion.html': '<!doctype html><link rel="stylesheet" href="rovoze.css"><body class="vx-next">' +
          '<div class="pack-bar"><i></i></div><button class="vx-btn">b</button><div class="vx-toast show">t</div>',
      },
      api: false,
    });
    const got = await shell.page.evaluate(() => {
      const first = (sel) => getComputedStyle(document.querySelector(sel)).transitionDuration.split(', ');
      return { bar: first('.pack-bar > i'), button: first('.vx-btn'), toast: first('.vx-toast') };
    });
    assert.deepEqual([...new Set(got.bar)], [row.bar], row.reducedMotion);
    assert.deepEqual([...new Set(got.button)], [row.button], row.reducedMotion);
    assert.deepEqual([...new Set(got.toast)], [row.toast], row.reducedMotion);
  }
});

test('the hidden class hides every component, whatever else styles it', async () => {
  const pieces = [
    '<button class="vx-btn vx-btn--primary hidden">b</button>',
    '<span class="vx-locale-switch hidden">l</span>',
    '<div class="pack-card hidden">c</div>',
    '<div class="vx-toast show hidden">t</div>',
    '<div class="vx-row hidden" style="display: flex">r</div>',
    '<div class="resource-row expanded"><div class="resource-detail hidden">d</div></div>',
    '<div class="tray-footer hidden">f</div>',
    '<span class="vx-tag vx-tag--ok hidden">g</span>',
    '<main class="launcher-main hidden">m</main>',
  ];
  // A page rule of its own that tries to show them again.
  const shell = await session.open({
    path: '/hidden.html',
    api: false,
    files: {
      '/hidden.html': '<!doctype html><link rel="stylesheet" href="rovoze.css"><style>#x .hidden { display: block }</style>' +
        `<body class="vx-next"><div id="x">${pieces.join('')}</div>`,
    },
  });
  const shown = await shell.page.evaluate(() => [...document.querySelectorAll('.hidden')]
    .filter((el) => getComputedStyle(el).display !== 'none').map((el) => el.className));
  assert.deepEqual(shown, []);
  assert.equal(await shell.page.locator('.hidden').count(), pieces.length);
});
