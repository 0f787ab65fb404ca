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
    Window w{options, options.url, page_title(*content_, options.url, options.title), options.visible};
    windows_.emplace(options.label, std::move(w));
    log("window-created " + options.label + " " + options.url);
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

bool HeadlessDesktop::is_window_visible(std::string_view label) const {
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

fdn::Result<void> HeadlessDesktop::navigate(std::string_view label, std::string_view url) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fdn::fail("no window labelled " + std::string(label));
    if (!shell_window_may_show(url)) return fdn::fail("windows may not show " + std::string(url));
    it->second.url = url;
    it->second.title = page_title(*content_, url, it->second.options.title);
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
        log("focused " + std::string(label));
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
    log("window-destroyed " + label);
    WindowEvent ev{WindowEventKind::Destroyed, label, false};
    if (window_handler_) window_handler_(*this, ev);
    if (windows_.empty()) request_exit(std::nullopt);
}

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
    log("open-url " + std::string(url));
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

void HeadlessDesktop::page_invoke(std::string_view label, std::string command, std::string args_json, PageReply reply) {
    auto it = windows_.find(label);
    // A call from a page that is gone is answered as an unknown caller would be.
    std::string url = it == windows_.end() ? std::string() : it->second.url;
    dispatch_page_call(*this, page_call_handler_, {std::string(label), std::move(url)},
                       PageCall{std::move(command), std::move(args_json)}, std::move(reply));
}

namespace {
void find_and_activate(const std::vector<MenuItem>& items, const std::string& id, bool& found) {
    for (const auto& m : items) {
        if (found) return;
        if (m.kind == MenuItem::Kind::Submenu) find_and_activate(m.items, id, found);
        else if (m.id == id && m.enabled) found = true;
    }
}
}  // namespace

void HeadlessDesktop::activate_menu_item(const std::string& id) {
    bool found = false;
    find_and_activate(menu_bar_, id, found);
    find_and_activate(tray_menu_, id, found);
    if (!found) {
        log("menu-unknown " + id);
        return;
    }
    if (menu_handler_) menu_handler_(*this, id);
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
