// Live paint: a page renders a region as one HTML string, and this module applies it as a difference
// against what is on screen. Nodes that did not change are left alone, so focus, the caret and the
// selection, a composition, event handlers, expanded rows, open disclosures, armed confirmations and
// scroll positions survive a repaint. Nothing is kept between paints but a surface's weak set of
// edited controls and the attributes on the nodes themselves.
//
// A background paint (one the user did not ask for) never replaces or removes a subtree that holds
// focus, an edited control or a composition, and never overwrites what the user typed: the server's
// new value is recorded beside the control in `data-live-server-value` instead.

// Attributes that express user state at run time; the template only knows their first value.
export const USER_STATE_ATTRIBUTES = Object.freeze(['open', 'aria-expanded', 'data-armed']);
// Classes that express user state; no paint removes them.
export const USER_STATE_CLASSES = Object.freeze(['expanded']);

const LIVE_PREFIX = 'data-live-';
const DRAFT = 'data-live-draft';
const SERVER_VALUE = 'data-live-server-value';
const STALE = 'data-live-stale';
const STALE_LABEL = 'data-live-stale-label';
// Set beside `data-live-stale` on a node kept only because the user was inside it, so that a later
// paint that projects the node again can tell it is current once more.
const DROPPED = 'data-live-dropped';
const VALUELESS_INPUTS = new Set(['button', 'submit', 'reset', 'image', 'file']);
const ELEMENT = 1;
const TEXT = 3;
const COMMENT = 8;

export function isEditable(node) {
  if (!node || node.nodeType !== ELEMENT) return false;
  const tag = node.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || node.isContentEditable === true;
}

function isCheckbox(node) {
  return node.tagName === 'INPUT' && String(node.type).toLowerCase() === 'checkbox';
}

function hasOwnValue(node) {
  if (node.tagName === 'TEXTAREA') return true;
  return node.tagName === 'INPUT' && !isCheckbox(node) && !VALUELESS_INPUTS.has(String(node.type).toLowerCase());
}

function currentValue(node) {
  if (isCheckbox(node)) return node.checked ? 'true' : 'false';
  if ('value' in node && node.tagName !== 'BUTTON') return String(node.value);
  return node.textContent;
}

// The surface of one root: what the user is doing there. It never renders.
export function createLiveSurface(root, { document: doc } = {}) {
  const dirty = new WeakSet();
  const ownerDocument = doc || root.ownerDocument;
  let composing = null;

  const markDraft = (target) => {
    if (!isEditable(target)) return;
    dirty.add(target);
    // The attribute is the durable mark: the set alone is lost when a node is re-created.
    if (target.getAttribute(DRAFT) !== '1') target.setAttribute(DRAFT, '1');
  };
  const onInput = (ev) => markDraft(ev.target);
  const onCompositionStart = (ev) => {
    if (isEditable(ev.target)) composing = ev.target;
  };
  const onCompositionEnd = (ev) => {
    if (ev.target === composing) composing = null;
    markDraft(ev.target);
  };
  root.addEventListener('input', onInput, true);
  root.addEventListener('compositionstart', onCompositionStart, true);
  root.addEventListener('compositionend', onCompositionEnd, true);

  return {
    isComposing(node) {
      return composing !== null && !!node && typeof node.contains === 'function' && node.contains(composing);
    },
    isDirty(node) {
      if (!node || node.nodeType !== ELEMENT) return false;
      return dirty.has(node) || node.getAttribute(DRAFT) === '1' || node.querySelector(`[${DRAFT}="1"]`) !== null;
    },
    holdsFocus(node) {
      const active = ownerDocument.activeElement;
      if (!active || active === ownerDocument.body || !node || typeof node.contains !== 'function') return false;
      return node.contains(active);
    },
    clearDraft(node) {
      if (!node || node.nodeType !== ELEMENT) return;
      dirty.delete(node);
      node.removeAttribute(DRAFT);
      node.removeAttribute(SERVER_VALUE);
    },
    conflicts() {
      return Array.from(root.querySelectorAll(`[${DRAFT}="1"][${SERVER_VALUE}]`))
        .filter((node) => currentValue(node) !== node.getAttribute(SERVER_VALUE));
    },
    destroy() {
      root.removeEventListener('input', onInput, true);
      root.removeEventListener('compositionstart', onCompositionStart, true);
      root.removeEventListener('compositionend', onCompositionEnd, true);
    },
  };
}

// Identity across paints: the id, else `data-key`, each within its tag, so that an id that moves to
// another kind of element does not turn the old element into the new one.
function identity(node) {
  if (node.nodeType !== ELEMENT) return null;
  const id = node.getAttribute('id');
  if (id) return node.tagName + '#' + id;
  const key = node.getAttribute('data-key');
  return key === null ? null : node.tagName + '@' + key;
}

function compatible(a, b) {
  return a.nodeType === b.nodeType && (a.nodeType !== ELEMENT || a.tagName === b.tagName);
}

function isProtected(node, ctx) {
  const s = ctx.surface;
  if (!ctx.background || !s) return false;
  return s.holdsFocus(node) || s.isComposing(node) || s.isDirty(node);
}

function mergeClasses(node, templateClass) {
  const wanted = new Set(templateClass.split(/\s+/).filter(Boolean));
  for (const name of USER_STATE_CLASSES) if (node.classList.contains(name)) wanted.add(name);
  for (const name of Array.from(node.classList)) if (!wanted.has(name)) node.classList.remove(name);
  for (const name of wanted) if (!node.classList.contains(name)) node.classList.add(name);
}

function updateAttributes(node, template, guarded) {
  for (const { name, value } of Array.from(template.attributes)) {
    if (USER_STATE_ATTRIBUTES.includes(name) && node.hasAttribute(name)) continue;
    if (name === 'class') {
      mergeClasses(node, value);
      continue;
    }
    // A guarded control's default value stays: while the user has not typed, the browser shows the
    // default, and changing it would change what is on screen behind the user's back.
    if (guarded && (name === 'value' || name === 'checked')) continue;
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }
  for (const name of node.getAttributeNames()) {
    if (template.hasAttribute(name) || name === 'class' || name.startsWith(LIVE_PREFIX)) continue;
    if (USER_STATE_ATTRIBUTES.includes(name)) continue;
    if (guarded && (name === 'value' || name === 'checked')) continue;
    node.removeAttribute(name);
  }
}

function recordServerValue(node, value) {
  if (node.getAttribute(SERVER_VALUE) !== value) node.setAttribute(SERVER_VALUE, value);
}

// An applied value is what the server says now; a recorded one beside it follows, so that
// `conflicts()` compares against the latest server value.
function applied(node) {
  if (node.hasAttribute(SERVER_VALUE)) recordServerValue(node, currentValue(node));
}

function selectedOptionValue(template) {
  const option = template.querySelector('option[selected]');
  return option ? option.value : null;
}

function updateValue(node, template, guarded) {
  if (node.tagName === 'SELECT') {
    const value = selectedOptionValue(template);
    if (value === null) return;
    if (guarded) recordServerValue(node, value);
    else if (node.value !== value) {
      node.value = value;
      applied(node);
    }
    return;
  }
  if (isCheckbox(node)) {
    const checked = template.hasAttribute('checked');
    if (guarded) recordServerValue(node, checked ? 'true' : 'false');
    else if (node.checked !== checked) {
      node.checked = checked;
      applied(node);
    }
    return;
  }
  if (!hasOwnValue(node)) return;
  let value;
  if (node.tagName === 'TEXTAREA') value = template.textContent;
  else if (template.hasAttribute('value')) value = template.getAttribute('value');
  else return;
  if (guarded) recordServerValue(node, value);
  else if (node.value !== value) {
    node.value = value;
    applied(node);
  }
}

function updateNode(node, template, ctx) {
  if (node.nodeType !== ELEMENT) {
    if ((node.nodeType === TEXT || node.nodeType === COMMENT) && node.nodeValue !== template.nodeValue) {
      node.nodeValue = template.nodeValue;
    }
    return;
  }
  const guarded = isProtected(node, ctx);
  if (node.getAttribute(DROPPED) === '1') {
    // Projected again: it is current, not last-known.
    node.removeAttribute(DROPPED);
    node.removeAttribute(STALE);
  }
  updateAttributes(node, template, guarded && isEditable(node));
  // A user's pick in a select is kept while its options are brought up to date: a changed `selected`
  // attribute on an option would otherwise move the pick.
  const picked = guarded && node.tagName === 'SELECT' ? node.value : null;
  if (!(guarded && node.firstElementChild === null)) reconcileChildren(node, template, ctx);
  if (picked !== null && node.value !== picked) node.value = picked;
  updateValue(node, template, guarded);
}

function reconcileChildren(parent, templateParent, ctx) {
  const byIdentity = new Map();
  for (let child = parent.firstChild; child; child = child.nextSibling) {
    const key = identity(child);
    if (key !== null && !byIdentity.has(key)) byIdentity.set(key, child);
  }
  let cursor = parent.firstChild;
  for (let wanted = templateParent.firstChild; wanted; wanted = wanted.nextSibling) {
    const key = identity(wanted);
    let match = null;
    if (key !== null && byIdentity.has(key)) {
      match = byIdentity.get(key);
      byIdentity.delete(key);
    } else if (cursor && identity(cursor) === null && compatible(cursor, wanted)) {
      match = cursor;
    }
    if (!match) {
      parent.insertBefore(ctx.document.importNode(wanted, true), cursor);
      continue;
    }
    if (match === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(match, cursor);
    updateNode(match, wanted, ctx);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    if (isProtected(cursor, ctx)) {
      // The server no longer projects it, but the user is inside it: it stays, marked last-known, until
      // a paint after focus, draft and composition have left it.
      if (cursor.nodeType === ELEMENT) {
        if (cursor.getAttribute(STALE) !== 'true') cursor.setAttribute(STALE, 'true');
        if (cursor.getAttribute(DROPPED) !== '1') cursor.setAttribute(DROPPED, '1');
      }
    } else {
      parent.removeChild(cursor);
    }
    cursor = next;
  }
}

// Every scroll offset above 0 that a paint could lose: the document's, the target's and its
// ancestors' (a region briefly shorter during the paint would make the browser clamp an enclosing
// container to the top), and those inside the target.
function rememberScrolls(target, doc) {
  const seen = new Set();
  const kept = [];
  const note = (node) => {
    if (!node || seen.has(node)) return;
    seen.add(node);
    if (node.scrollTop > 0 || node.scrollLeft > 0) kept.push([node, node.scrollTop, node.scrollLeft]);
  };
  note(doc.scrollingElement);
  for (let node = target; node && node.nodeType === ELEMENT; node = node.parentElement) note(node);
  for (const node of target.querySelectorAll('*')) note(node);
  return kept;
}

export function paint(target, html, { surface = null, background = true } = {}) {
  if (!target) return null;
  const doc = target.ownerDocument || document;
  const focused = doc.activeElement;
  const scrolls = rememberScrolls(target, doc);
  const template = doc.createElement('template');
  template.innerHTML = html == null ? '' : String(html);
  reconcileChildren(target, template.content, { surface, background: background !== false, document: doc });
  for (const [node, top, left] of scrolls) {
    if (!node.isConnected) continue;
    if (node.scrollTop !== top) node.scrollTop = top;
    if (node.scrollLeft !== left) node.scrollLeft = left;
  }
  const now = doc.activeElement;
  if (focused && focused !== doc.body && focused.isConnected && (now === null || now === doc.body)) {
    focused.focus({ preventScroll: true });
  }
  return { focused, scrolls: scrolls.length };
}

export function setText(node, value) {
  if (!node) return false;
  const text = value == null ? '' : String(value);
  if (node.textContent === text) return false;
  node.textContent = text;
  return true;
}

export function setClassName(node, value) {
  if (!node) return false;
  const text = value == null ? '' : String(value);
  if ((node.getAttribute('class') || '') === text) return false;
  node.setAttribute('class', text);
  return true;
}

// Marks a region last-known (stale) or current. The facts stay on screen while they are labelled.
export function setStale(node, stale, { label } = {}) {
  if (!node) return false;
  if (stale) {
    const changed = node.getAttribute(STALE) !== 'true';
    if (changed) node.setAttribute(STALE, 'true');
    if (label != null && node.getAttribute(STALE_LABEL) !== String(label)) node.setAttribute(STALE_LABEL, String(label));
    return changed;
  }
  const changed = node.hasAttribute(STALE);
  node.removeAttribute(STALE);
  node.removeAttribute(STALE_LABEL);
  return changed;
}
