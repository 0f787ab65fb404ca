// Locale helper shared by the shell's pages: the active locale, the saved choice under `rovoze.locale`,
// the dictionary lookup and the language switch. Each page starts it once with its own dictionary and
// its own way of choosing the starting locale.
const LOCALE_KEY = 'rovoze.locale';
let activeLocale = 'en';
let dict = { en: {} };
// The page's starting locale; by default the saved choice, else the browser's, else English.
let startLocale = () => savedLocale() || browserLocale() || 'en';
const localeHandlers = new Set();

export function normalizeLocale(value) {
  const text = String(value == null ? '' : value).trim().toLowerCase();
  if (text === 'en' || text.startsWith('en-')) return 'en';
  if (text === 'zh' || text.startsWith('zh-')) return 'zh-CN';
  return '';
}
export function savedLocale() {
  try { return normalizeLocale(window.localStorage.getItem(LOCALE_KEY)); } catch (e) { return ''; }
}
export function browserLocale() {
  const list = Array.isArray(navigator.languages) && navigator.languages.length ? navigator.languages : [navigator.language];
  for (const tag of list) {
    const n = normalizeLocale(tag);
    if (n) return n;
  }
  return '';
}
export function detectedLocale() { return startLocale(); }
export function rememberLocale(locale) {
  const n = normalizeLocale(locale);
  if (!n) return;
  try { window.localStorage.setItem(LOCALE_KEY, n); } catch (e) { /* storage refused */ }
}
export function clearLocalePreference() {
  try { window.localStorage.removeItem(LOCALE_KEY); } catch (e) { /* storage refused */ }
}
export function currentLocale() { return activeLocale; }
export function isEnglish() { return activeLocale === 'en'; }
export function localeMode() { return savedLocale() ? 'manual' : 'auto'; }
function lookup(branch, key) {
  let node = branch;
  for (const part of String(key).split('.')) {
    if (node === null || typeof node !== 'object') return undefined;
    node = node[part];
  }
  return node;
}
export function t(key, vars) {
  let text = lookup(dict[activeLocale], key);
  if (text === undefined && activeLocale !== 'en') text = lookup(dict.en, key);
  if (text === undefined) return key;
  if (!vars) return text;
  return String(text).replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole);
}
export function onLocaleChange(handler) { if (typeof handler === 'function') localeHandlers.add(handler); }
function announceLocale() {
  document.documentElement.lang = isEnglish() ? 'en' : 'zh-CN';
  for (const handler of localeHandlers) {
    try { handler(activeLocale); } catch (err) { console.error('[i18n] listener failed', err); }
  }
}
export function switchLocale(locale) {
  rememberLocale(locale);
  activeLocale = normalizeLocale(locale) || activeLocale;
  announceLocale();
}
export function useAutomaticLocale() {
  clearLocalePreference();
  activeLocale = browserLocale() || 'en';
  announceLocale();
}
// `dictionary` maps each locale to its texts; `detect`, when given, replaces the default start.
export function initLocale(dictionary, { detect } = {}) {
  dict = dictionary;
  if (detect) startLocale = detect;
  activeLocale = detectedLocale();
  document.documentElement.lang = isEnglish() ? 'en' : 'zh-CN';
}
export function mountLocaleSwitch(host) {
  if (!host) return;
  const render = () => {
    const manual = localeMode() === 'manual';
    host.classList.add('vx-locale-switch');
    host.setAttribute('role', 'group');
    host.setAttribute('aria-label', t('locale.groupLabel'));
    host.textContent = '';
    const make = (caption, label, pressed, onClick) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = caption;
      b.setAttribute('aria-label', label);
      b.setAttribute('aria-pressed', pressed ? 'true' : 'false');
      b.addEventListener('click', onClick);
      host.appendChild(b);
      return b;
    };
    make('ZH', t('locale.toChinese'), manual && activeLocale === 'zh-CN', () => switchLocale('zh-CN')).dataset.locale = 'zh-CN';
    make('EN', t('locale.toEnglish'), manual && activeLocale === 'en', () => switchLocale('en')).dataset.locale = 'en';
    make('Auto', t('locale.auto'), !manual, () => useAutomaticLocale()).setAttribute('data-locale-auto', '');
  };
  render();
  onLocaleChange(render);
}
export function intlLocale() { return isEnglish() ? 'en' : 'zh-CN'; }
