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
  const elsewhere = (scope, x, y, depth) => {
    const el = under(scope, x, y);
    if (!framing(el)) return false;
    const inner = reach(el);
    if (!inner || depth >= 64) return true;
    if (x < 0) return elsewhere(inner, x, y, depth + 1);
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return elsewhere(inner, x - box.left - el.clientLeft - parseFloat(style.paddingLeft),
                     y - box.top - el.clientTop - parseFloat(style.paddingTop), depth + 1);
  };
  const answer = (event) => {
    const root = closedRoot(event.currentTarget);
    const where = event.detail;
    if (root && where && typeof where.x === 'number' && typeof where.y === 'number' &&
        elsewhere(root, where.x, where.y, 0))
      event.preventDefault();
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
