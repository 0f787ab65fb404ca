#include "platform/desktop_headless.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <sstream>

namespace lwcore {

namespace {

// The <title> of a served local page: the headless stand-in for the title a webview renders.
std::string page_title(const DesktopContent& content, std::string_view url, const std::string& fallback) {
    auto key = local_page_key(url);
    if (!key || !content.serve_page) return fallback;
    auto page = content.serve_page(*key);
    if (!page || !page->has_value()) return fallback;
    const std::string& body = (*page)->body;
    auto open = body.find("<title>");
    auto close = body.find("</title>");
    if (open == std::string::npos || close == std::string::npos || close < open) return fallback;
    return body.substr(open + 7, close - open - 7);
}

}  // namespace

std::unique_ptr<Desktop> make_headless_desktop(std::shared_ptr<const DesktopContent> content, HeadlessScript script) {
    return std::make_unique<HeadlessDesktop>(std::move(content), std::move(script));
}

HeadlessDesktop::HeadlessDesktop(std::shared_ptr<const DesktopContent> content, HeadlessScript script)
    : content_(std::move(content)), script_(std::move(script)) {}

HeadlessDesktop::~HeadlessDesktop() {
    if (control_.joinable()) control_.detach();
}

void HeadlessDesktop::log(const std::string& line) {
    if (script_.log) script_.log(line);
}

int HeadlessDesktop::run(RunEventHandler handler) {
    run_handler_ = std::move(handler);
    post([this] {
        RunEvent ev{RunEventKind::Ready, std::nullopt, false};
        if (run_handler_) run_handler_(*this, ev);
        log("ready");
    });
    while (!finished_) {
        std::function<void()> work;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !queue_.empty(); });
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
    return exit_code_;
}

void HeadlessDesktop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void HeadlessDesktop::exit(int code) {
    post([this, code] { request_exit(code); });
}

void HeadlessDesktop::request_exit(std::optional<int> code) {
    if (exiting_) return;
    RunEvent ev{RunEventKind::ExitRequested, code, false};
    if (run_handler_) run_handler_(*this, ev);
    log("exit-requested " + (code ? std::to_string(*code) : std::string("none")) +
        (ev.prevent_exit ? " prevented" : " allowed"));
    if (ev.prevent_exit) return;
    exiting_ = true;
    RunEvent exit_ev{RunEventKind::Exit, std::nullopt, false};
    if (run_handler_) run_handler_(*this, exit_ev);
    log("exit " + std::to_string(code.value_or(0)));
    exit_code_ = code.value_or(0);
    finished_ = true;
}

fdn::Result<void> HeadlessDesktop::create_window(const WindowOptions& options) {
    if (options.label.empty()) return fdn::fail("a window needs a label");
    if (windows_.contains(options.label)) return fdn::fail("a window labelled " + options.label + " already exists");
    if (!shell_window_may_show(options.url)) return fdn::fail("windows may not show " + options.url);
    Window w;
    w.options = options;
    w.url = options.url;
    w.title = page_title(*content_, options.url, options.title);
    w.visible = options.visible;
    windows_.emplace(options.label, std::move(w));
    if (options.visible && options.focus) focused_ = options.label;
    log("window-created " + options.label + " " + options.url);
    if (options.min_width > 0 || options.min_height > 0 || !options.scripts.empty())
        log("window-options " + options.label + " title=" + options.title + " size=" + std::to_string(options.width) +
            "x" + std::to_string(options.height) + " min=" + std::to_string(options.min_width) + "x" +
            std::to_string(options.min_height) + " scripts=" + std::to_string(options.scripts.size()));
    post([this, label = options.label] {
        WindowEvent ev{WindowEventKind::PageLoaded, label, false};
        if (windows_.contains(label) && window_handler_) window_handler_(*this, ev);
    });
    return {};
}

bool HeadlessDesktop::has_window(std::string_view label) const { return windows_.contains(label); }

std::vector<std::string> HeadlessDesktop::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [l, w] : windows_) out.push_back(l);
    return out;
}

std::optional<std::string> HeadlessDesktop::window_url(std::string_view label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.url;
}

std::optional<std::string> HeadlessDesktop::window_title(std::string_view label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.title;
}

fdn::Result<void> HeadlessDesktop::set_window_title(std::string_view label, std::string_view title) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fdn::fail("no window labelled " + std::string(label));
    it->second.title = title;
    it->second.title_fixed = true;
    log("title " + std::string(label) + " " + std::string(title));
    return {};
}

bool HeadlessDesktop::is_window_visible(std::string_view label) const {
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

fdn::Result<void> HeadlessDesktop::navigate(std::string_view label, std::string_view url) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fdn::fail("no window labelled " + std::string(label));
    if (!shell_window_may_show(url)) return fdn::fail("windows may not show " + std::string(url));
    it->second.url = url;
    if (!it->second.title_fixed) it->second.title = page_title(*content_, url, it->second.options.title);
    log("navigated " + std::string(label) + " " + std::string(url));
    return {};
}

void HeadlessDesktop::show_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end()) {
        it->second.visible = true;
        log("shown " + std::string(label));
    }
}

void HeadlessDesktop::hide_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end()) {
        it->second.visible = false;
        log("hidden " + std::string(label));
    }
}

void HeadlessDesktop::focus_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end()) {
        it->second.visible = true;
        it->second.minimized = false;
        focused_ = std::string(label);
        log("focused " + std::string(label));
    }
}

void HeadlessDesktop::unminimize_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end() && it->second.minimized) {
        it->second.minimized = false;
        log("unminimized " + std::string(label));
    }
}

void HeadlessDesktop::close_window(std::string_view label) {
    if (!windows_.contains(label)) return;
    WindowEvent ev{WindowEventKind::CloseRequested, std::string(label), false};
    if (window_handler_) window_handler_(*this, ev);
    if (ev.prevent_close) {
        log("close-prevented " + std::string(label));
        return;
    }
    destroy_window(std::string(label));
}

void HeadlessDesktop::destroy_window(const std::string& label) {
    windows_.erase(label);
    if (focused_ == label) focused_.clear();
    log("window-destroyed " + label);
    WindowEvent ev{WindowEventKind::Destroyed, label, false};
    if (window_handler_) window_handler_(*this, ev);
    if (windows_.empty()) request_exit(std::nullopt);
}

std::optional<WindowState> HeadlessDesktop::window_state(std::string_view label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    const Window& w = it->second;
    WindowState s;
    s.title = w.title;
    // No window manager: every window sits at the origin of the one screen, without a frame.
    const Size size = w.maximized || w.fullscreen ? Size{1920, 1080} : Size{w.options.width, w.options.height};
    s.inner = {{0, 0}, size};
    s.outer = s.inner;
    s.webview = {{0, 0}, size};
    s.visible = w.visible;
    s.focused = focused_ == label && w.visible && !w.minimized;
    s.minimized = w.minimized;
    s.maximized = w.maximized;
    s.fullscreen = w.fullscreen;
    s.resizable = w.options.resizable;
    s.maximizable = w.options.resizable;
    s.theme = "light";
    return s;
}

void HeadlessDesktop::window_command(std::string_view label, WindowCommand command) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& w = it->second;
    const std::string l(label);
    switch (command) {
        case WindowCommand::Minimize:
            w.minimized = true;
            return log("minimized " + l);
        case WindowCommand::ToggleMaximize:
            if (!w.options.resizable) return;
            w.maximized = !w.maximized;
            return log((w.maximized ? "maximized " : "unmaximized ") + l);
        case WindowCommand::ToggleFullscreen:
            w.fullscreen = !w.fullscreen;
            return log((w.fullscreen ? "fullscreen " : "windowed ") + l);
        case WindowCommand::ToggleDevtools:
            return log("devtools " + l);
        case WindowCommand::Undo: return log("edit " + l + " undo");
        case WindowCommand::Redo: return log("edit " + l + " redo");
        case WindowCommand::Cut: return log("edit " + l + " cut");
        case WindowCommand::Copy: return log("edit " + l + " copy");
        case WindowCommand::Paste: return log("edit " + l + " paste");
        case WindowCommand::SelectAll: return log("edit " + l + " select-all");
    }
}

fdn::Result<void> HeadlessDesktop::start_dragging(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fdn::fail("no window labelled " + std::string(label));
    if (!it->second.visible) return fdn::fail("the window " + std::string(label) + " is not shown");
    log("dragging " + std::string(label));
    return {};
}

std::vector<MonitorInfo> HeadlessDesktop::monitors() const {
    return {MonitorInfo{"headless", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, 1.0, true}};
}

std::optional<Point> HeadlessDesktop::cursor_position() const { return std::nullopt; }

void HeadlessDesktop::emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) {
    for (const auto& [l, w] : windows_) {
        if (label && l != *label) continue;
        emitted_.push_back("event " + l + " " + std::string(event) + " " + std::string(payload_json));
        log(emitted_.back());
    }
}

void HeadlessDesktop::set_menu_bar(std::vector<MenuItem> items) {
    menu_bar_ = std::move(items);
    log("menu-bar " + std::to_string(menu_bar_.size()));
}

fdn::Result<void> HeadlessDesktop::set_tray(std::string tooltip, std::vector<MenuItem> items) {
    tray_menu_ = std::move(items);
    log("tray " + tooltip);
    return {};
}

void HeadlessDesktop::set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    log("window-menu " + std::string(label) + " " + (items ? std::to_string(items->size()) : std::string("none")));
    it->second.own_menu = std::move(items);
}

void HeadlessDesktop::popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) {
    if (!windows_.contains(label)) return;
    popup_ = std::move(items);
    popup_label_ = std::string(label);
    log("popup " + popup_label_ + " " + std::to_string(popup_.size()) +
        (at ? " at " + std::to_string(at->x) + "," + std::to_string(at->y) : std::string(" at pointer")));
}

fdn::Result<void> HeadlessDesktop::put_tray(const TrayState& tray) {
    page_trays_[tray.id] = tray;
    std::string icon = tray.icon ? std::to_string(tray.icon->width) + "x" + std::to_string(tray.icon->height) : "shell";
    log("tray-put " + tray.id + " icon=" + icon + " visible=" + (tray.visible ? "yes" : "no") +
        " items=" + std::to_string(tray.menu.size()) + " tooltip=" + tray.tooltip + " title=" + tray.title);
    return {};
}

void HeadlessDesktop::remove_tray(std::string_view id) {
    if (auto it = page_trays_.find(id); it != page_trays_.end()) {
        page_trays_.erase(it);
        log("tray-removed " + std::string(id));
    }
}

fdn::Result<Image> HeadlessDesktop::decode_png(std::string_view bytes) const {
    auto size = png_size(bytes);
    if (!size) return fdn::fail("the image is not a PNG picture");
    return Image{static_cast<unsigned>(size->width), static_cast<unsigned>(size->height), {}};
}

void HeadlessDesktop::set_menu_handler(MenuHandler handler) { menu_handler_ = std::move(handler); }
void HeadlessDesktop::set_window_event_handler(WindowEventHandler handler) { window_handler_ = std::move(handler); }
void HeadlessDesktop::set_page_call_handler(PageCallHandler handler) { page_call_handler_ = std::move(handler); }

std::optional<std::size_t> HeadlessDesktop::message_dialog(const MessageDialogOptions& options) {
    std::optional<std::size_t> answer;
    {
        std::lock_guard lock(mu_);
        if (!script_.dialog_answers.empty()) {
            answer = script_.dialog_answers.front();
            script_.dialog_answers.erase(script_.dialog_answers.begin());
        }
    }
    std::string line = "dialog " + options.title + ": " + options.message;
    post([this, line] { log(line); });
    return answer;
}

std::optional<std::vector<std::string>> HeadlessDesktop::pick(const PickerOptions& options) {
    std::optional<std::vector<std::string>> answer;
    {
        std::lock_guard lock(mu_);
        if (!script_.picker_answers.empty()) {
            answer = script_.picker_answers.front();
            script_.picker_answers.erase(script_.picker_answers.begin());
        }
    }
    std::string line = std::string(options.directory ? "pick-folder " : "pick-file ") + options.title;
    post([this, line] { log(line); });
    return answer;
}

fdn::Result<void> HeadlessDesktop::open_url(std::string_view url) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mu_);
        failure = script_.opener_failure;
    }
    // Callers may be on any thread; the line is written on the loop like every other.
    std::string line = (failure ? "open-url-failed " : "open-url ") + std::string(url);
    post([this, line] { log(line); });
    if (failure) return fdn::fail(*failure);
    return {};
}

fdn::Result<void> HeadlessDesktop::open_path(std::string_view path, bool reveal) {
    if (!reveal) TRY(check_openable_without_running(path));
    log(std::string(reveal ? "reveal-path " : "open-path ") + std::string(path));
    return {};
}

void HeadlessDesktop::evaluate(std::string_view, std::string_view, ScriptResult done) {
    done(fdn::fail("the headless desktop runs no page scripts"));
}

void HeadlessDesktop::snapshot_png(std::string_view, std::string, std::function<void(fdn::Result<void>)> done) {
    done(fdn::fail("the headless desktop renders no pages"));
}

void HeadlessDesktop::page_invoke(std::string_view label, std::string command, std::string args_json, PageReply reply,
                                  bool bytes) {
    auto it = windows_.find(label);
    // A call from a page that is gone is answered as an unknown caller would be.
    std::string url = it == windows_.end() ? std::string() : it->second.url;
    dispatch_page_call(*this, page_call_handler_, {std::string(label), std::move(url)},
                       PageCall{std::move(command), std::move(args_json), bytes}, std::move(reply));
}

namespace {
const MenuItem* find_enabled_item(const std::vector<MenuItem>& items, const std::string& id) {
    for (const auto& m : items) {
        if (m.kind == MenuItem::Kind::Submenu) {
            if (!m.enabled) continue;
            if (const auto* found = find_enabled_item(m.items, id)) return found;
        } else if (m.kind != MenuItem::Kind::Separator && m.id == id && m.enabled) {
            return &m;
        }
    }
    return nullptr;
}
}  // namespace

void HeadlessDesktop::activate_menu_item(const std::string& id) {
    // Where the item was found: the menu bar or context menu of a window, or a tray.
    const MenuItem* item = nullptr;
    std::string window;
    if ((item = find_enabled_item(menu_bar_, id))) window = focused_;
    for (const auto& [label, w] : windows_)
        if (!item && w.own_menu && (item = find_enabled_item(*w.own_menu, id))) window = label;
    if (!item && windows_.contains(popup_label_) && (item = find_enabled_item(popup_, id))) window = popup_label_;
    if (!item) item = find_enabled_item(tray_menu_, id);
    for (const auto& [tid, tray] : page_trays_)
        if (!item) item = find_enabled_item(tray.menu, id);
    if (!item) {
        log("menu-unknown " + id);
        return;
    }
    // The handlers may change the menus the item lives in.
    if (auto run = item->on_activate) return run(*this, window);
    if (menu_handler_) menu_handler_(*this, id);
}

void HeadlessDesktop::set_opener_failure(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    script_.opener_failure = std::move(text);
}

void HeadlessDesktop::request_new_window(std::string_view label, const std::string& url) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    log("new-window-refused " + std::string(label) + " " + url);
    // A copy: the handler may change the windows.
    if (auto handler = it->second.options.on_new_window) return handler(*this, std::string(label), url);
    if (is_external_web_url(url)) (void)open_url(url);
}

void HeadlessDesktop::attach_control(int fd) {
    control_ = std::thread([this, fd] {
        std::string buf;
        char chunk[512];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                post([this, line] { control_line(line); });
            }
        }
    });
}

void HeadlessDesktop::control_line(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "close") {
        std::string label;
        in >> label;
        close_window(label);
    } else if (verb == "exit") {
        int code = 0;
        in >> code;
        request_exit(code);
    } else if (verb == "menu") {
        std::string id;
        in >> id;
        activate_menu_item(id);
    } else if (verb == "windows") {
        std::string all;
        for (const auto& l : window_labels()) all += " " + l;
        log("windows" + all);
    } else if (verb == "invoke") {
        std::string label, command, args;
        in >> label >> command;
        std::getline(in, args);
        while (!args.empty() && args.front() == ' ') args.erase(0, 1);
        page_invoke(label, command, args.empty() ? "{}" : args, [this](fdn::Result<std::string> r) {
            log(r ? "reply ok " + *r : "reply error " + r.error().text);
        });
    } else if (verb == "new-window") {
        std::string label, url;
        in >> label >> url;
        request_new_window(label, url);
    } else if (verb == "opener-fail") {
        std::string text;
        std::getline(in, text);
        while (!text.empty() && text.front() == ' ') text.erase(0, 1);
        set_opener_failure(text == "none" ? std::nullopt : std::optional<std::string>(text));
    } else if (verb == "dialog-answer" || verb == "pick-answer") {
        std::string value;
        std::getline(in, value);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::lock_guard lock(mu_);
        if (verb == "dialog-answer") {
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            bool number = ec == std::errc() && end == value.data() + value.size() && !value.empty();
            script_.dialog_answers.push_back(number ? std::optional<std::size_t>(n) : std::nullopt);
        } else
            script_.picker_answers.push_back(value == "none" ? std::nullopt
                                                             : std::optional<std::vector<std::string>>({value}));
    } else if (!verb.empty()) {
        log("unknown-control " + verb);
    }
}

}  // namespace lwcore
