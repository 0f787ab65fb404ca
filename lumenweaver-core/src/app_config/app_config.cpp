#include "app_config/app_config.hpp"

#include <pthread.h>

#include <sys/utsname.h>

#include <optional>

namespace lwcore {

namespace {

// 1. The page API: one global object; pages use core.invoke and event.listen.
constexpr std::string_view kPageApiScript = R"JS((() => {
  if (window.__LUMENWEAVER__) return;
  // The desktop's channel to the shell; only the top frame's own page has it.
  const channel = window.__LUMENWEAVER_POST__;
  const handlers = new Map();
  let nextId = 1;
  async function invoke(cmd, args) {
    if (typeof channel !== 'function') throw 'the Lumenweaver desktop bridge is not available';
    // Raw bytes carry no named arguments; the shell is told so instead of getting their JSON form.
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const reply = await channel({ cmd: String(cmd), args: bytes ? '{}' : JSON.stringify(args === undefined ? {} : args), bytes });
    if (reply && reply.ok === true) return typeof reply.json === 'string' ? JSON.parse(reply.json) : reply.value;
    throw (reply && typeof reply.error === 'string') ? reply.error : 'the shell gave no reply';
  }
  async function listen(event, handler) {
    const name = String(event);
    await invoke('plugin:event|listen', { event: name });
    const id = nextId++;
    if (!handlers.has(name)) handlers.set(name, new Map());
    handlers.get(name).set(id, handler);
    return () => { const m = handlers.get(name); if (m) m.delete(id); };
  }
  function deliver(name, payloadJson) {
    const m = handlers.get(name);
    if (!m) return;
    let payload = null;
    try { payload = JSON.parse(payloadJson); } catch (e) { payload = null; }
    for (const [id, h] of Array.from(m)) {
      try { h({ event: name, id, payload }); } catch (e) { console.error('[event] handler failed', e); }
    }
  }
  Object.defineProperty(window, '__LUMENWEAVER_EMIT__', { value: deliver, writable: false, configurable: false });
  const p = (mod) => (cmd, args) => invoke('plugin:' + mod + '|' + cmd, args);
  const app = p('app'), win = p('window'), web = p('webview');
  window.__LUMENWEAVER__ = {
    app: { getName: () => app('name'), getVersion: () => app('version'), getIdentifier: () => app('identifier') },
    core: { invoke },
    dpi: {},
    event: { listen, once: async (e, h) => { const off = await listen(e, (ev) => { off(); h(ev); }); return off; },
             emit: (event, payload) => invoke('plugin:event|emit', { event, payload }) },
    image: {}, menu: {}, mocks: {},
    path: {}, tray: {},
    webview: { getAll: () => web('get_all_webviews') },
    webviewWindow: {},
    window: { getAll: () => win('get_all_windows'), startDragging: () => win('start_dragging'),
              toggleMaximize: () => win('internal_toggle_maximize'), isMaximized: () => win('is_maximized') },
  };
})();)JS";

// 2. Dialog plugin.
constexpr std::string_view kDialogScript = R"JS((() => {
  const g = window.__LUMENWEAVER__;
  if (!g) return;
  const i = (cmd, args) => g.core.invoke('plugin:dialog|' + cmd, args);
  g.dialog = {
    message: (message, options) => i('message', Object.assign({ message: String(message) }, typeof options === 'string' ? { title: options } : (options || {}))),
    open: (options) => i('open', options || {}),
  };
})();)JS";

// 3. Opener plugin.
constexpr std::string_view kOpenerScript = R"JS((() => {
  const g = window.__LUMENWEAVER__;
  if (!g) return;
  const i = (cmd, args) => g.core.invoke('plugin:opener|' + cmd, args);
  g.opener = {
    openPath: (path, openWith) => i('open_path', { path, with: openWith }),
    revealItemInDir: (path) => i('reveal_item_in_dir', { path }),
  };
})();)JS";

// 4. Updater plugin.
constexpr std::string_view kUpdaterScript = R"JS((() => {
  const g = window.__LUMENWEAVER__;
  if (!g) return;
  const i = (cmd, args) => g.core.invoke('plugin:updater|' + cmd, args);
  g.updater = { check: (options) => i('check', options || {}) };
})();)JS";

std::string machine_arch() {
    struct utsname u {};
    if (uname(&u) != 0) return "x86_64";
    std::string m = u.machine;
    if (m == "arm64") return "aarch64";
    return m;
}

}  // namespace

std::array<std::string_view, 4> page_api_scripts() {
    return {kPageApiScript, kDialogScript, kOpenerScript, kUpdaterScript};
}

AppContext build_context(PageSet pages) {
    AppContext ctx;
    ctx.config.product_name = std::string(kProductName);
    ctx.config.version = std::string(kVersion);
    ctx.config.identifier = std::string(kIdentifier);
    ctx.config.frontend_location = std::string(kFrontendLocation);
    ctx.config.bundle_icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
    ctx.config.updater = UpdaterSettings{true, false, {std::string(kUpdaterEndpoint)}, std::string(updater_pubkey())};
    ctx.pages = std::move(pages);
    ctx.default_window_icon.rgba.assign(embedded::kIcon16Rgba, embedded::kIcon16Rgba + 16 * 16 * 4);
    ctx.icon_png.assign(embedded::kIconPng, embedded::kIconPng + embedded::kIconPngSize);
    ctx.package = PackageInfo{std::string(kProductName), SemVer{1, 3, 114}, "", std::string(kDescription),
                              std::string(kPackageName)};
    ctx.permissions = &permission_table();
    ctx.page_api_scripts = page_api_scripts();
    return ctx;
}

fdn::Result<AppContext> build_context_on_large_stack(PageSet pages) {
    struct Job {
        PageSet pages;
        std::optional<AppContext> out;
    } job{std::move(pages), std::nullopt};
    auto no_thread = [] {
        return fdn::fail("unable to create thread with 8MiB stack", 0, std::string(kLargeStackThreadCode));
    };
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return no_thread();
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->out = build_context(std::move(j->pages));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return no_thread();
    pthread_join(thread, nullptr);
    if (!job.out)
        return fdn::fail("the generated application context failed during creation", 0, std::string(kContextBuildCode));
    return std::move(*job.out);
}

DesktopContent desktop_content(const AppContext& context) {
    DesktopContent content;
    content.identifier = context.config.identifier;
    content.product_name = context.config.product_name;
    content.version = context.config.version;
    content.serve_page = [pages = context.pages](std::string_view key) { return pages.serve(key); };
    content.page_scripts.assign(context.page_api_scripts.begin(), context.page_api_scripts.end());
    content.window_icon_rgba = context.default_window_icon.rgba;
    content.icon_png = context.icon_png;
    return content;
}

std::string updater_endpoint_for_this_build(const UpdaterSettings& settings) {
    std::string url = settings.endpoints.empty() ? std::string() : settings.endpoints.front();
    auto replace = [&](std::string_view from, const std::string& to) {
        for (auto pos = url.find(from); pos != std::string::npos; pos = url.find(from, pos + to.size()))
            url.replace(pos, from.size(), to);
    };
    replace("{{target}}", "linux");
    replace("{{arch}}", machine_arch());
    return url;
}

}  // namespace lwcore
