(() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumenweaverFrames;
  if (!channel || window !== window.top) return;
  const post = (message) => { try { channel.postMessage(message); } catch (e) {} };
  // The engine runs this script again, in this world's same global, when the page opens its document
  // anew (document.open), having dropped every listener of the window and the document, this world's
  // too: the newest run listens from then on, and what must outlast a run is kept on the global.
  const kept = globalThis.lwFramesKept ||
    (globalThis.lwFramesKept = { runs: 0, clicked: 0, unheard: [], toldForeign: false, observer: null, mark: null,
                                 ending: false });
  const run = ++kept.runs;
  const listen = (type, then, capture) => addEventListener(type, (event) => {
    if (kept.runs === run) then(event);
  }, capture);
  const topOrigin = self.origin;
  const xhtml = 'http://www.w3.org/1999/xhtml';
  const isFrame = (el) => el.localName === 'iframe' && el.namespaceURI === xhtml;
  const sameOrigin = (url, base) => {
    try {
      const u = new URL(url, base);
      return u.protocol === 'about:' || u.protocol === 'javascript:' || u.origin === topOrigin;
    } catch (e) { return true; }
  };
  const tokens = ['allow-downloads', 'allow-forms', 'allow-modals', 'allow-orientation-lock', 'allow-pointer-lock',
                  'allow-popups', 'allow-popups-to-escape-sandbox', 'allow-presentation', 'allow-same-origin',
                  'allow-scripts', 'allow-storage-access-by-user-activation'];
  const split = (value) => value.split(/[\t\n\f\r ]+/).filter((t) => t).map((t) => t.toLowerCase());
  // What the shell knows of a frame element, kept on the element in this world: the page's own
  // sandbox, the one the shell set, and whether the frame's next document comes from another origin
  // than its address says.
  const confined = (el) => el.lwFrame || (el.lwFrame = { own: el.getAttribute('sandbox'), set: undefined, away: false });
  const addressless = (el) => {
    const src = (el.getAttribute('src') || '').trim();
    return !el.hasAttribute('srcdoc') && (src === '' || src === 'about:blank');
  };
  // The shell hears once per page that it holds a frame of another origin (again when the page comes
  // back from the back-forward cache).
  listen('pageshow', (event) => {
    if (event.persisted && kept.toldForeign) post({ kind: 'foreign-frame', origin: topOrigin });
  });
  // The page's own calls to move its history or stop its loads (kPageCallsScript), heard before any
  // page listener can stop them; a move within the document ends one of the first.
  listen('lumenweaver-traverse', () => post({ kind: 'traverse', origin: topOrigin }), true);
  listen('lumenweaver-stop', () => post({ kind: 'stop', origin: topOrigin }), true);
  listen('lumenweaver-stopped', () => post({ kind: 'stopped', origin: topOrigin }), true);
  listen('popstate', () => post({ kind: 'traversed', origin: topOrigin }), true);
  // The clicks in the top document that go through a link (the user's, one the engine makes for a
  // script, a script's own, a middle button's auxclick; no frame's click is dispatched here), each told
  // to the window as it begins, before any listener of the page, with its link's address then. The
  // engine follows the innermost link on the click's path that stands once the page's listeners have
  // had the click (the page may make a region editable or not meanwhile, or rewrite an address), unless
  // one prevented it, and asks the window about that load at once, from the same process and so after
  // what this world told it before. So this world hears the click again after the page's listeners on
  // its target, on the links and on their ancestors up to the window (added as the click begins, so
  // they come after the page's own there; the nearest few ancestors, then the window), and tells the
  // window wherever the click has been prevented, its link changed or its address changed, where the
  // page stopped its propagation, and on the window, once for each state. The window never asks back:
  // the page may be busy long after its click. The page may still change the click after all of these
  // (in a listener it adds during the click, on the window or on a node the click has yet to reach, or
  // where these do not listen), so each click's final state is told once more as its task ends, or as a
  // later click begins once its own has ended: by a task this world queues as a click begins, or as
  // the user's press, release or key that makes it begins, unless one it queued is still to come (the
  // toggle of a <details> element of its own that is in no document, so no listener of the page hears
  // of it, whatever the page does to its document), which comes before any task the page queues during
  // the click or that press, release or key (a message to a frame, whose handler may follow the
  // frame's own link to the same address). Links in a closed shadow tree are out of this world's
  // reach. Each element on a click's path, which may be long, is asked only what it is.
  const anyLink = (el) => el instanceof HTMLAnchorElement || el instanceof HTMLAreaElement || el instanceof SVGAElement;
  // The engine does not follow a link inside an editable region (it follows the nearest link around
  // that region instead).
  const isLink = (el) => (el instanceof HTMLAnchorElement || el instanceof HTMLAreaElement)
    ? el.hasAttribute('href') && !el.isContentEditable
    : el instanceof SVGAElement && !!el.href.baseVal;
  const addressOf = (link) => {
    try { return link instanceof SVGAElement ? new URL(link.href.baseVal, link.baseURI).href : link.href; }
    catch (e) { return ''; }
  };
  const hrefOf = (link) => link ? (link instanceof SVGAElement ? link.href.baseVal : link.getAttribute('href')) : null;
  // The clicks whose listeners of this world are still in place, each heard once more when its task
  // is over, or as a later click begins once its own has ended.
  const settle = (all) => {
    kept.unheard = kept.unheard.filter((c) => {
      if (!all && c.event.eventPhase !== Event.NONE) return true;
      c.settle();
      return false;
    });
  };
  // Queues the task that ends this task's clicks, unless one is queued already (it comes before any
  // task queued after it). One element serves every run, and it is toggled only once its task has
  // come: the engine folds two toggles that wait into one.
  if (!kept.mark) {
    kept.mark = document.createElementNS(xhtml, 'details');
    kept.mark.addEventListener('toggle', () => {
      kept.ending = false;
      settle(true);
    });
  }
  const endLater = () => {
    if (kept.ending) return;
    kept.ending = true;
    kept.mark.open = !kept.mark.open;
  };
  const clickBegins = (event) => {
    settle(false);
    const path = event.composedPath();
    // Only a link on the path can be followed, whichever stands by the end.
    const from = path.findIndex(anyLink);
    if (from < 0) return;
    const standing = () => {
      for (let i = from; i < path.length; ++i) if (isLink(path[i])) return path[i];
      return undefined;
    };
    let link = standing();
    const n = ++kept.clicked;
    // A server-side image map's link is followed with where the click landed on the image (?x,y).
    const map = path[0] instanceof HTMLImageElement && path[0].isMap;
    let href = hrefOf(link), address = link ? addressOf(link) : undefined, prevented = false, told = false;
    post({ kind: 'click', origin: topOrigin, n, address, map });
    const heard = [...new Set([path[0], ...path.slice(from, from + 64), window])];
    const done = () => { for (const on of heard) on.removeEventListener(event.type, after); };
    // Whether the link that stands, or its address, has changed since the window was last told.
    const moved = () => {
      const now = standing();
      const nowHref = hrefOf(now);
      if (now === link && nowHref === href) return false;
      link = now;
      href = nowHref;
      address = now ? addressOf(now) : undefined;
      return true;
    };
    // Told where the click's state has changed, where the page stopped its propagation, and on the
    // window (on its target, for a click that does not bubble), once each state.
    const after = (e) => {
      if (e !== event) return;
      const last = e.currentTarget === window || !event.bubbles;
      const ends = last || event.cancelBubble;
      // Which link stands is looked at where the window may be told (its address wherever it is heard).
      const changed = (ends || event.defaultPrevented !== prevented || hrefOf(link) !== href) && moved();
      if (changed || event.defaultPrevented !== prevented || (!told && ends)) {
        told = true;
        prevented = event.defaultPrevented;
        post({ kind: 'clicked', origin: topOrigin, n, address, prevented });
      }
      if (last) done();
    };
    for (const on of heard) on.addEventListener(event.type, after);
    endLater();
    // Told at the end unless the last word still holds; a click with no link left stands for no load.
    kept.unheard.push({ event, settle: () => {
      done();
      if (!moved() && told && event.defaultPrevented === prevented) return;
      post({ kind: 'settled', origin: topOrigin, n, address, prevented: event.defaultPrevented || !link });
    } });
  };
  listen('click', clickBegins, true);
  listen('auxclick', clickBegins, true);
  // The engine dispatches a click in the task of the user's release or key that makes it, after that
  // release's or key's own events (gotpointercapture, pointerup, lostpointercapture, mouseup; keydown,
  // keypress; keyup), whose listeners the page may have queue tasks of its own (a message to a frame,
  // which may follow the frame's link to the click's address): the task that ends the click is queued
  // as the first event of such a task begins, whichever it is, before any listener of the page hears
  // it, so it comes before what the page queues in any of them too. So it is in the press's task
  // (pointerdown, mousedown, contextmenu): the engine may hand the page the release before the tasks
  // that the press's listeners queued, when the page was still busy with the press. Every event the
  // engine dispatches for a press, release or key is heard (the pointer entering or leaving an element
  // under it, the focus moving, the text it edits, a touch), once a task; a move of the pointer only
  // with a button held, as a further button's press or release is one.
  for (const type of ['pointerover', 'pointerenter', 'pointerdown', 'gotpointercapture', 'pointerup',
                      'lostpointercapture', 'pointercancel', 'pointerout', 'pointerleave', 'mouseover',
                      'mouseenter', 'mousedown', 'mouseup', 'mouseout', 'mouseleave', 'dblclick', 'contextmenu',
                      'keydown', 'keypress', 'keyup', 'compositionstart', 'compositionupdate', 'compositionend',
                      'beforeinput', 'textInput', 'input', 'change', 'select', 'selectstart', 'focus', 'blur',
                      'focusin', 'focusout', 'touchstart', 'touchend', 'touchcancel']) {
    listen(type, endLater, { capture: true, passive: true });
  }
  for (const type of ['pointermove', 'mousemove']) {
    listen(type, (event) => { if (event.buttons !== 0) endLater(); }, { capture: true, passive: true });
  }
  const confine = (el) => {
    const state = confined(el);
    const current = el.getAttribute('sandbox');
    if (current !== state.set) state.own = current;
    const foreign = state.away || (state.own !== null && !split(state.own).includes('allow-same-origin')) ||
      addressless(el) || (!el.hasAttribute('srcdoc') && !sameOrigin((el.getAttribute('src') || '').trim(), el.baseURI));
    const wanted = !foreign ? state.own
      : (state.own === null ? tokens : split(state.own).filter((t) => !t.startsWith('allow-top-navigation'))).join(' ');
    if (foreign && !kept.toldForeign) {
      kept.toldForeign = true;
      post({ kind: 'foreign-frame', origin: topOrigin });
    }
    state.set = wanted;
    if (current !== wanted) {
      if (wanted === null) el.removeAttribute('sandbox');
      else el.setAttribute('sandbox', wanted);
    }
  };
  const visit = (el) => { if (isFrame(el)) confine(el); };
  // The document's frames, kept by the engine: a page that adds many elements costs the observer a
  // walk of its elements inside the engine, not a look at each added node from this world.
  const frames = document.getElementsByTagName('iframe');
  const observer = new MutationObserver((records) => {
    let added = false;
    for (const r of records) {
      if (r.type !== 'attributes') added = true;
      else if (r.attributeName === 'src' || r.attributeName === 'srcdoc') {
        if (r.target.lwFrame) r.target.lwFrame.away = false;
        visit(r.target);
      } else visit(r.target);
    }
    if (added) for (const el of frames) if (!el.lwFrame) visit(el);
  });
  if (kept.observer) kept.observer.disconnect();
  kept.observer = observer;
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['sandbox', 'src', 'srcdoc'] });
  const reach = (el) => {
    try { return el.contentDocument; } catch (e) { return null; }
  };
  // A frame whose address is of the page but whose document the top cannot reach (its server sent
  // it on to another origin) has its later documents confined.
  const sweep = (doc, depth) => {
    for (const el of doc.querySelectorAll('iframe')) {
      confine(el);
      const inner = reach(el);
      if (inner && depth < 64) sweep(inner, depth + 1);
      else if (!inner && el.lwFrame.set === el.lwFrame.own) {
        el.lwFrame.away = true;
        confine(el);
      }
    }
  };
  globalThis.lwSweep = () => { sweep(document, 0); return true; };
  const framing = (el) => el && ['iframe', 'frame', 'object', 'embed'].includes(el.localName);
  // The element at a point of a document's viewport, inside open shadow trees too.
  const at = (doc, x, y) => {
    let el = doc.elementFromPoint(x, y);
    for (let depth = 0; el && el.shadowRoot && depth < 64; ++depth) {
      const inner = el.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === el) break;
      el = inner;
    }
    return el;
  };
  // Where the page's own world (kClosedTreesScript) finds the press on `el` (at a point, or with the
  // focus for x < 0) to land through a closed shadow tree of `el`: 0 in a frame whose document it
  // cannot reach, 2 in a frame of the page, 1 nowhere else (no such tree, or one of its own elements).
  // It answers a question by cancelling it: whether the press lands in a frame at all, and then
  // whether it lands in one the page cannot reach.
  const closedLanding = (el, x, y) => {
    const lands = (where) => {
      const question = new CustomEvent('lumenweaver-closed-tree', { cancelable: true, detail: { x, y, where } });
      el.dispatchEvent(question);
      return question.defaultPrevented;
    };
    if (!el || !lands('frame')) return 1;
    return lands('elsewhere') ? 0 : 2;
  };
  // Where a press lands: 0 outside the page, 1 in the top document, 2 in a frame of the page; on
  // `el`, no frame, in a document `depth` frames below the top.
  const landing = (el, x, y, depth) => {
    const closed = closedLanding(el, x, y);
    return closed === 1 ? Math.min(depth + 1, 2) : closed;
  };
  const pageAt = (doc, x, y, depth) => {
    const el = at(doc, x, y);
    if (!framing(el)) return landing(el, x, y, depth);
    const inner = reach(el);
    if (!inner || depth >= 64) return 0;
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return pageAt(inner, x - box.left - el.clientLeft - parseFloat(style.paddingLeft),
                  y - box.top - el.clientTop - parseFloat(style.paddingTop), depth + 1);
  };
  const focusInPage = (doc, depth) => {
    let el = doc.activeElement;
    for (let d = 0; el && el.shadowRoot && el.shadowRoot.activeElement && d < 64; ++d) el = el.shadowRoot.activeElement;
    if (!framing(el)) return landing(el, -1, -1, depth);
    const inner = reach(el);
    return inner !== null && depth < 64 ? focusInPage(inner, depth + 1) : 0;
  };
  globalThis.lwPressInPage = (x, y) => (x < 0 ? focusInPage(document, 0) : pageAt(document, x, y, 0));
})();
