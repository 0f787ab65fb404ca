(() => {
  const apply = Reflect.apply, dispatch = EventTarget.prototype.dispatchEvent, Told = Event, later = setTimeout;
  const doc = document;
  const tell = (what) => { try { apply(dispatch, doc, [new Told(what)]); } catch (e) {} };
  const proto = History.prototype;
  for (const name of ['back', 'forward', 'go']) {
    const own = proto[name];
    if (typeof own !== 'function') continue;
    proto[name] = { [name](...args) { tell('lumenweaver-traverse'); return apply(own, this, args); } }[name];
  }
  const stop = window.stop;
  if (typeof stop === 'function')
    window.stop = { stop(...args) {
      tell('lumenweaver-stop');
      later(() => tell('lumenweaver-stopped'), 0);
      return apply(stop, this, args);
    } }.stop;
})();
