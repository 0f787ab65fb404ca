// The live-paint module (sharing-live.mjs) on a small fixture page in chromium: what the user is doing
// survives a background paint (typed values, caret and selection, compositions, focused rows,
// expanded rows, open disclosures, armed buttons, scroll offsets), a user-action paint applies the
// server's values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openSession } from './fake_shell.mjs';

let browser;
let session;
before(async () => {
  browser = await launchBrowser();
  session = await openSession(browser);
});
after(async () => { await browser?.close(); });

const FIXTURE = `<!doctype html><html lang="en"><link rel="stylesheet" href="rovoze.css">
<body class="vx-next">
<div id="scroller" style="height: 120px; overflow: auto"><div id="region"></div></div>
<script type="module">
import * as live from './sharing-live.mjs';
window.live = live;
window.surface = live.createLiveSurface(document.body);
window.region = document.getElementById('region');
window.paintRegion = (html, background = true) => live.paint(window.region, html, { surface: window.surface, background });
</script>`;

const fixture = () => session.open({ path: '/fixture.html', files: { '/fixture.html': FIXTURE }, api: false });

test('a typed value, its caret and selection survive background paints; a user-action paint applies the server value', async () => {
  const { page, errors } = await fixture();
  const row = (value, label) => `<div data-key="r"><label title="t">${label}</label><input id="name" value="${value}"></div>`;
  await page.evaluate((html) => { window.paintRegion(html, false); window.kept = document.getElementById('name'); }, row('server-1', 'Name'));
  await page.click('#name');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('typed text');
  await page.evaluate(() => document.getElementById('name').setSelectionRange(2, 5));
  const look = () => page.evaluate(() => {
    const el = document.getElementById('name');
    return {
      value: el.value, same: el === window.kept, focused: document.activeElement === el, selection: [el.selectionStart, el.selectionEnd],
      draft: el.getAttribute('data-live-draft'), server: el.getAttribute('data-live-server-value'),
      label: document.querySelector('label').textContent, title: document.querySelector('label').getAttribute('title'),
      conflicts: window.surface.conflicts().map((c) => c.id),
    };
  });

  await page.evaluate((html) => window.paintRegion(html), row('server-2', 'Name!').replace(' title="t"', ''));
  assert.deepEqual(await look(), { value: 'typed text', same: true, focused: true, selection: [2, 5], draft: '1', server: 'server-2',
    label: 'Name!', title: null, conflicts: ['name'] });

  // Left, it is still the user's: background paints only record.
  await page.evaluate(() => document.activeElement.blur());
  await page.evaluate((html) => window.paintRegion(html), row('server-3', 'Name'));
  assert.deepEqual((({ value, server, draft }) => ({ value, server, draft }))(await look()), { value: 'typed text', server: 'server-3', draft: '1' });

  await page.evaluate((html) => window.paintRegion(html, false), row('server-4', 'Name'));
  assert.deepEqual((({ value, server, draft, conflicts, same }) => ({ value, server, draft, conflicts, same }))(await look()),
    { value: 'server-4', server: 'server-4', draft: '1', conflicts: [], same: true });

  await page.evaluate(() => window.surface.clearDraft(document.getElementById('name')));
  await page.evaluate((html) => window.paintRegion(html), row('server-5', 'Name'));
  assert.deepEqual((({ value, server, draft }) => ({ value, server, draft }))(await look()), { value: 'server-5', server: null, draft: null });

  // A fresh control, focused but not typed in: a background paint records the new value and leaves
  // the shown one.
  await page.evaluate(() => window.paintRegion('<input id="fresh" value="one">', false));
  await page.focus('#fresh');
  await page.evaluate(() => window.paintRegion('<input id="fresh" value="two">'));
  assert.deepEqual(await page.evaluate(() => {
    const el = document.getElementById('fresh');
    return [el.value, el.getAttribute('data-live-server-value')];
  }), ['one', 'two']);
  await page.evaluate((html) => window.paintRegion(html, false), row('server-5', 'Name'));

  // A destroyed surface no longer follows input.
  await page.evaluate(() => window.surface.destroy());
  await page.fill('#name', 'again');
  assert.equal((await look()).draft, null);
  assert.deepEqual(errors, []);
});

// Each kind of control: the server's value, what the user does, a later server value, and how the
// control reads its value.
const CONTROLS = [
  { kind: 'text input', html: (v) => `<input id="c" value="${v}">`, first: 'a', later: 'b', recorded: 'b',
    act: (page) => page.fill('#c', 'mine'), mine: 'mine', read: 'value' },
  { kind: 'textarea', html: (v) => `<textarea id="c">${v}</textarea>`, first: 'a', later: 'b', recorded: 'b',
    act: (page) => page.fill('#c', 'mine'), mine: 'mine', read: 'value' },
  { kind: 'checkbox', html: (v) => `<input id="c" type="checkbox"${v ? ' checked' : ''}>`, first: false, later: false, recorded: 'false',
    act: (page) => page.click('#c'), mine: true, read: 'checked' },
  { kind: 'select', html: (v) => `<select id="c">${['a', 'b', 'c'].map((o) => `<option value="${o}"${o === v ? ' selected' : ''}>${o.toUpperCase()}</option>`).join('')}</select>`,
    first: 'a', later: 'b', recorded: 'b', act: (page) => page.selectOption('#c', 'c'), mine: 'c', read: 'value' },
];

test('an edited control of every kind keeps the user\'s value through background paints until a user-action paint', async () => {
  const { page } = await fixture();
  for (const row of CONTROLS) {
    await page.evaluate((html) => window.paintRegion(html, false), `<p>${row.kind}</p>`);
    await page.evaluate((html) => window.paintRegion(html, false), `<div class="vx-field">${row.html(row.first)}</div>`);
    await row.act(page);
    await page.evaluate(() => document.activeElement.blur());
    const read = () => page.evaluate((prop) => {
      const el = document.getElementById('c');
      return [el[prop], el.getAttribute('data-live-draft'), el.getAttribute('data-live-server-value')];
    }, row.read);
    await page.evaluate((html) => window.paintRegion(html), `<div class="vx-field">${row.html(row.later)}</div>`);
    assert.deepEqual(await read(), [row.mine, '1', row.recorded], `${row.kind}, background`);
    await page.evaluate((html) => window.paintRegion(html, false), `<div class="vx-field">${row.html(row.later)}</div>`);
    assert.deepEqual((await read())[0], row.later, `${row.kind}, user action`);
  }
});

test('a composition in progress protects its control and row; its end marks the control edited', async () => {
  const { page } = await fixture();
  const rows = (value, keepRow) => (keepRow ? `<div data-key="ime-row"><input id="ime" value="${value}"></div>` : '') +
    '<div data-key="other">other</div>';
  await page.evaluate((html) => window.paintRegion(html, false), rows('server', true));
  await page.click('#ime');
  await page.keyboard.press('End');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'ni', selectionStart: 2, selectionEnd: 2 });
  const state = () => page.evaluate(() => {
    const el = document.getElementById('ime');
    return el && { value: el.value, composing: window.surface.isComposing(el.parentElement),
      stale: el.parentElement.getAttribute('data-live-stale'), draft: el.getAttribute('data-live-draft') };
  });
  assert.equal((await state()).composing, true);
  // The server drops the row and changes the value while the user composes.
  await page.evaluate((html) => window.paintRegion(html), rows('changed', false));
  const during = await state();
  assert.deepEqual([during.value, during.composing, during.stale], ['serverni', true, 'true']);
  await cdp.send('Input.insertText', { text: '你' });
  const ended = await state();
  assert.deepEqual([ended.value, ended.composing, ended.draft], ['server你', false, '1']);
  await cdp.detach();

  // Without focus, a composition still protects (the surface listens to the events themselves).
  await page.evaluate((html) => {
    document.activeElement.blur();
    window.surface.clearDraft(document.getElementById('ime'));
    window.paintRegion(html, false);
    document.getElementById('ime').dispatchEvent(new CompositionEvent('compositionstart', { bubbles: true }));
  }, rows('server', true));
  await page.evaluate((html) => window.paintRegion(html), rows('changed', false));
  assert.equal((await state()).stale, 'true');
  await page.evaluate(() => document.getElementById('ime').dispatchEvent(new CompositionEvent('compositionend', { bubbles: true })));
  assert.equal((await state()).draft, '1');
});

test('a dropped row holding focus stays, marked stale, until focus has left it', async () => {
  const { page } = await fixture();
  const rows = (...keys) => keys.map((k) => `<div class="resource-row" data-key="${k}"><button id="b-${k}">${k}</button></div>`).join('');
  await page.evaluate((html) => window.paintRegion(html, false), rows('a', 'b'));
  await page.focus('#b-b');
  const look = () => page.evaluate(() => [...window.region.children].map((r) => `${r.dataset.key}${r.getAttribute('data-live-stale') ? '(stale)' : ''}`)
    .concat(document.activeElement.id || 'body'));
  await page.evaluate((html) => window.paintRegion(html), rows('a'));
  assert.deepEqual(await look(), ['a', 'b(stale)', 'b-b']);
  await page.evaluate((html) => window.paintRegion(html), rows('a'));
  assert.deepEqual(await look(), ['a', 'b(stale)', 'b-b'], 'still focused, still kept');
  // Projected again, it is current again.
  await page.evaluate((html) => window.paintRegion(html), rows('a', 'b'));
  assert.deepEqual(await look(), ['a', 'b', 'b-b']);
  await page.evaluate((html) => window.paintRegion(html), rows('a'));
  await page.evaluate(() => document.activeElement.blur());
  await page.evaluate((html) => window.paintRegion(html), rows('a'));
  assert.deepEqual(await look(), ['a', 'body']);
  // A user-action paint protects nothing.
  await page.focus('#b-a');
  await page.evaluate((html) => window.paintRegion(html, false), rows('c'));
  assert.deepEqual(await look(), ['c', 'body']);
});

test('keyed rows in the opposite order are moved, not re-created, and keep what the user expanded', async () => {
  const { page } = await fixture();
  const rows = (order, suffix) => order.map((k) => `<div class="resource-row" data-key="${k}">` +
    `<button class="resource-main" aria-expanded="false">${k}${suffix}</button><div class="resource-detail">detail ${k}</div></div>`).join('');
  await page.evaluate((html) => {
    window.paintRegion(html, false);
    [window.x, window.y] = window.region.children;
    window.y.classList.add('expanded');
    window.y.querySelector('button').setAttribute('aria-expanded', 'true');
  }, rows(['x', 'y'], ''));
  for (const background of [true, false]) {
    await page.evaluate(([html, bg]) => window.paintRegion(html, bg), [rows(['y', 'x'], String(background)), background]);
    const got = await page.evaluate(() => {
      const [first, second] = window.region.children;
      return {
        same: first === window.y && second === window.x,
        texts: [first, second].map((r) => r.querySelector('button').textContent),
        classes: [first.className, second.className],
        expanded: [first, second].map((r) => r.querySelector('button').getAttribute('aria-expanded')),
        detail: getComputedStyle(first.querySelector('.resource-detail')).display,
      };
    });
    assert.deepEqual(got, { same: true, texts: [`y${background}`, `x${background}`], classes: ['resource-row expanded', 'resource-row'],
      expanded: ['true', 'false'], detail: 'block' }, `background ${background}`);
  }
});

test('an opened disclosure and an armed button keep their state through every paint', async () => {
  const { page } = await fixture();
  const html = (extra) => `<details id="d"><summary>More</summary>body</details><button id="arm" data-armed="0">Delete</button>${extra}`;
  await page.evaluate((h) => {
    window.paintRegion(h, false);
    document.getElementById('d').open = true;
    document.getElementById('arm').dataset.armed = '1';
  }, html(''));
  for (const background of [true, false]) {
    await page.evaluate(([h, bg]) => window.paintRegion(h, bg), [html('<details id="fresh" open><summary>s</summary></details>'), background]);
    const got = await page.evaluate(() => [document.getElementById('d').open, document.getElementById('arm').dataset.armed,
      document.getElementById('fresh').open]);
    assert.deepEqual(got, [true, '1', true], `background ${background}`);
  }
});

test('a paint that moves the focused row keeps focus and every scroll offset, above, on and inside the region', async () => {
  const { page } = await fixture();
  const rows = (order) => order.map((k) => (k === 'inner'
    ? '<div data-key="inner" style="height: 60px; overflow: auto"><button id="in">in</button><div style="height: 400px"></div></div>'
    : `<div data-key="${k}" style="height: 30px">row ${k}</div>`)).join('');
  const keys = [...Array.from({ length: 30 }, (_, i) => `r${i}`), 'inner'];
  const got = await page.evaluate(([first, second]) => {
    window.paintRegion(first, false);
    const scroller = document.getElementById('scroller');
    const inner = window.region.querySelector('[data-key="inner"]');
    scroller.scrollTop = scroller.scrollHeight;
    const bottom = scroller.scrollTop;
    inner.scrollTop = 100;
    document.getElementById('in').focus({ preventScroll: true });
    // A page that lays out when focus leaves (as a moved focused row makes it) sees the region one row
    // short while that row is out of the document.
    document.addEventListener('focusout', () => document.body.offsetHeight, { once: true });
    const result = window.paintRegion(second);
    return [scroller.scrollTop === bottom, inner.scrollTop, window.region.firstElementChild === inner,
      document.activeElement.id, result.scrolls];
  }, [rows(keys), rows([...keys].reverse())]);
  assert.deepEqual(got, [true, 100, true, 'in', 2]);
});

test('setText, setClassName and setStale write only on change and say so; a null target is left alone', async () => {
  const { page } = await fixture();
  const got = await page.evaluate(() => {
    const { setText, setClassName, setStale, paint } = window.live;
    const n = document.createElement('span');
    const stale = () => [n.getAttribute('data-live-stale'), n.getAttribute('data-live-stale-label')];
    return [
      ['text', setText(n, 'a'), setText(n, 'a'), setText(n, null), n.textContent, setText(n, undefined), setText(null, 'x')],
      ['class', setClassName(n, 'k'), setClassName(n, 'k'), n.className, setClassName(null, 'k')],
      ['stale', setStale(n, true, { label: '09:00' }), stale(), setStale(n, true, { label: '09:05' }), stale(),
        setStale(n, false), stale(), setStale(n, false), setStale(null, true)],
      ['paint', paint(null, '<p>x</p>'), window.region.childNodes.length],
    ];
  });
  assert.deepEqual(got, [
    ['text', true, false, true, '', false, false],
    ['class', true, false, 'k', false],
    ['stale', true, ['true', '09:00'], false, ['true', '09:05'], true, [null, null], false, false],
    ['paint', null, 0],
  ]);
});
