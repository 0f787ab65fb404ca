(() => {
  const attach = Element.prototype.attachShadow;
  if (window !== window.top || typeof attach !== 'function') return;
  const apply = Reflect.apply, listen = EventTarget.prototype.addEventListener;
  const roots = new WeakMap(), rootOf = WeakMap.prototype.get, keep = WeakMap.prototype.set;
  const closedRoot = (el) => apply(rootOf, roots, [el]);
  const framing = (el) => el && ['iframe', 'frame', 'object', 'embed'].includes(el.localName);
  const reach = (el) => {
    try { return el.contentDocument; } catch (e) { return null; }
  };
  // The element at the point (or with the focus) in `scope`, through the shadow trees below it.
  const under = (scope, x, y) => {
    let el = x < 0 ? scope.activeElement : scope.elementFromPoint(x, y);
    for (let depth = 0; el && depth < 64; ++depth) {
      const root = el.shadowRoot || closedRoot(el);
      const inner = root && (x < 0 ? root.activeElement : root.elementFromPoint(x, y));
      if (!inner || inner === el) break;
      el = inner;
    }
    return el;
  };
  // Where the press lands below `scope`: 0 in a frame whose document the page cannot reach, 2 in a
  // frame of the page, 1 in `scope`'s own tree.
  const landing = (scope, x, y, depth) => {
    const el = under(scope, x, y);
    if (!framing(el)) return depth > 0 ? 2 : 1;
    const inner = reach(el);
    if (!inner || depth >= 64) return 0;
    if (x < 0) return landing(inner, x, y, depth + 1);
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return landing(inner, x - box.left - el.clientLeft - parseFloat(style.paddingLeft),
                   y - box.top - el.clientTop - parseFloat(style.paddingTop), depth + 1);
  };
  // The question says where it asks about: in a frame at all ('frame'), or in one the page cannot
  // reach ('elsewhere').
  const answer = (event) => {
    const root = closedRoot(event.currentTarget);
    const q = event.detail;
    if (!root || !q || typeof q.x !== 'number' || typeof q.y !== 'number') return;
    const lands = landing(root, q.x, q.y, 0);
    if (q.where === 'frame' ? lands !== 1 : q.where === 'elsewhere' && lands === 0) event.preventDefault();
  };
  Element.prototype.attachShadow = {
    // Of one parameter, as the engine's own: a page that reads its length sees the same.
    attachShadow(init) {
      const root = apply(attach, this, arguments);
      if (root.mode === 'closed') {
        apply(keep, roots, [this, root]);
        apply(listen, this, ['lumenweaver-closed-tree', answer]);
      }
      return root;
    },
  }.attachShadow;
})();
