#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "foundation/json.hpp"
#include "foundation/text.hpp"
#include "platform/desktop.hpp"

extern char** environ;

namespace lwcore {

namespace json = fdn::json;

MenuItem MenuItem::action(std::string id, std::string text, std::string accelerator) {
    MenuItem m;
    m.kind = Kind::Action;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accelerator);
    return m;
}

MenuItem MenuItem::separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.text = std::move(text);
    m.items = std::move(items);
    return m;
}

bool shell_window_may_show(std::string_view url) {
    if (url == "about:blank" || is_local_page_url(url)) return true;
    auto u = split_url(url);
    return u && u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "localhost");
}

bool is_external_web_url(std::string_view url) {
    auto u = split_url(url);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty() && !u->has_userinfo;
}

std::string toolkit_accelerator(std::string_view accelerator) {
    std::string out;
    std::string_view rest = accelerator;
    while (!rest.empty()) {
        auto plus = rest.find('+');
        // A trailing "+" key ("Ctrl++") is the plus key itself.
        if (plus == 0 && rest.size() == 1) plus = std::string_view::npos;
        std::string_view part = rest.substr(0, plus);
        std::string lower(part);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (plus == std::string_view::npos) {
            if (part.empty()) return {};
            if (lower == "+" || lower == "plus") return out + "plus";
            if (lower == "-" || lower == "minus") return out + "minus";
            if (lower == "=" || lower == "equal") return out + "equal";
            if (lower == "," || lower == "comma") return out + "comma";
            if (lower == "." || lower == "period") return out + "period";
            if (lower == "esc" || lower == "escape") return out + "Escape";
            if (lower == "enter" || lower == "return") return out + "Return";
            if (lower == "delete") return out + "Delete";
            if (lower == "backspace") return out + "BackSpace";
            if (lower == "tab") return out + "Tab";
            if (lower == "space") return out + "space";
            if (lower.size() >= 2 && lower[0] == 'f' && std::isdigit(static_cast<unsigned char>(lower[1])))
                return out + "F" + lower.substr(1);
            if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) return out + lower;
            return {};
        }
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmd" || lower == "command")
            out += "<Primary>";
        else if (lower == "ctrl" || lower == "control")
            out += "<Control>";
        else if (lower == "shift")
            out += "<Shift>";
        else if (lower == "alt" || lower == "option")
            out += "<Alt>";
        else if (lower == "super" || lower == "meta")
            out += "<Super>";
        else
            return {};
        rest = rest.substr(plus + 1);
    }
    return {};
}

fdn::Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fdn::fail("nothing to start");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The shell blocks its shutdown signals and ignores SIGPIPE; a started program gets the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fdn::fail("cannot start " + argv[0] + ": " + fdn::errno_text(rc));
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

fdn::Result<void> check_openable_without_running(std::string_view path) {
    struct stat st {};
    std::string p(path);
    if (::stat(p.c_str(), &st) != 0) return fdn::fail("cannot open " + p + ": " + fdn::errno_text(errno));
    if (S_ISREG(st.st_mode) && ((st.st_mode & 0111) != 0 || p.ends_with(".desktop")))
        return fdn::fail("refusing to open an executable file: " + p);
    return {};
}

namespace {

std::string json_string(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

const json::Value* member(const json::Value& v, std::string_view name) { return v.find(name); }

std::string text_member(const json::Value& v, std::string_view name) {
    const auto* m = member(v, name);
    return m && m->is_string() ? m->as_string() : std::string();
}

bool bool_member(const json::Value& v, std::string_view name) {
    const auto* m = member(v, name);
    return m && m->is_bool() && m->as_bool();
}

// Blocking work of a framework command runs on a thread of its own; its answer goes back to the loop.
void answer_later(Desktop& desktop, CommandReply reply, std::function<fdn::Result<std::string>()> work) {
    std::thread([&desktop, reply = std::move(reply), work = std::move(work)] {
        auto result = work();
        desktop.post([reply, result = std::move(result)]() mutable { reply(std::move(result)); });
    }).detach();
}

void framework_command(Desktop& desktop, std::string_view window_label, const PageCall& call, const CommandReply& reply) {
    static std::atomic<std::uint64_t> next_listener{1};
    const auto& ctx = desktop.context();
    auto args_r = json::parse_value(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
    if (!args_r) return reply(fdn::fail("invalid arguments for " + call.command + ": " + args_r.error().text));
    const json::Value args = std::move(*args_r);
    const std::string& c = call.command;

    if (c == "plugin:app|name") return reply(json_string(ctx.config.product_name));
    if (c == "plugin:app|version") return reply(json_string(ctx.config.version));
    if (c == "plugin:app|identifier") return reply(json_string(ctx.config.identifier));
    if (c == "plugin:app|supports_multiple_windows") return reply(std::string("true"));
    if (c == "plugin:event|listen") return reply(std::to_string(next_listener++));
    if (c == "plugin:event|unlisten") return reply(std::string("null"));
    if (c == "plugin:event|emit" || c == "plugin:event|emit_to") {
        std::string event = text_member(args, "event");
        if (event.empty()) return reply(fdn::fail("event name must not be empty"));
        const auto* payload = member(args, "payload");
        std::string payload_json = payload ? json::to_compact(*payload) : "null";
        if (c == "plugin:event|emit") {
            desktop.emit(event, payload_json);
        } else {
            const auto* target = member(args, "target");
            std::string label = target && target->is_string() ? target->as_string()
                                : target ? text_member(*target, "label") : std::string();
            if (label.empty()) return reply(fdn::fail("emit_to needs a target window label"));
            desktop.emit(event, payload_json, label);
        }
        return reply(std::string("null"));
    }
    if (c == "plugin:window|get_all_windows" || c == "plugin:webview|get_all_webviews") {
        json::Value list = json::Value::array();
        for (const auto& l : desktop.window_labels()) list.push(l);
        return reply(json::to_compact(list));
    }
    if (c == "plugin:window|title") return reply(json_string(desktop.window_title(window_label).value_or("")));
    if (c == "plugin:window|is_visible") return reply(std::string(desktop.is_window_visible(window_label) ? "true" : "false"));
    if (c == "plugin:dialog|message") {
        MessageDialogOptions o;
        o.message = text_member(args, "message");
        o.title = text_member(args, "title");
        if (o.title.empty()) o.title = ctx.config.product_name;
        std::string kind = text_member(args, "kind");
        o.kind = kind == "error" ? MessageDialogOptions::Kind::Error
                 : kind == "warning" ? MessageDialogOptions::Kind::Warning
                                     : MessageDialogOptions::Kind::Info;
        if (const auto* b = member(args, "buttons"); b && b->is_array())
            for (const auto& x : b->as_array())
                if (x.is_string()) o.buttons.push_back(x.as_string());
        if (o.buttons.empty()) {
            std::string ok = text_member(args, "okLabel"), cancel = text_member(args, "cancelLabel");
            o.buttons.push_back(ok.empty() ? "OK" : ok);
            if (!cancel.empty()) o.buttons.push_back(cancel);
        }
        return answer_later(desktop, reply, [&desktop, o]() -> fdn::Result<std::string> {
            auto pressed = desktop.message_dialog(o);
            if (!pressed || *pressed >= o.buttons.size()) return std::string("null");
            return json_string(o.buttons[*pressed]);
        });
    }
    if (c == "plugin:dialog|open") {
        PickerOptions o;
        o.title = text_member(args, "title");
        o.directory = bool_member(args, "directory");
        o.multiple = bool_member(args, "multiple");
        if (auto p = text_member(args, "defaultPath"); !p.empty()) o.start_folder = p;
        return answer_later(desktop, reply, [&desktop, o]() -> fdn::Result<std::string> {
            auto chosen = desktop.pick(o);
            if (!chosen || chosen->empty()) return std::string("null");
            if (!o.multiple) return json_string(chosen->front());
            json::Value list = json::Value::array();
            for (const auto& p : *chosen) list.push(p);
            return json::to_compact(list);
        });
    }
    if (c == "plugin:opener|open_path" || c == "plugin:opener|reveal_item_in_dir") {
        std::string path = text_member(args, "path");
        if (path.empty() || path.front() != '/') return reply(fdn::fail("path must be absolute"));
        auto r = desktop.open_path(path, c == "plugin:opener|reveal_item_in_dir");
        if (!r) return reply(fdn::fail(r.error()));
        return reply(std::string("null"));
    }
    reply(fdn::fail(command_not_found_text(c)));
}

}  // namespace

void route_page_call(Desktop& desktop, const InvokeHandler& dispatcher, std::string_view window_label,
                     std::string_view page_url, PageCall call, CommandReply reply) {
    if (auto granted = check_command(*desktop.context().permissions, call.command, {window_label, window_label, page_url});
        !granted)
        return reply(fdn::fail(granted.error()));
    if (call.command.starts_with("plugin:")) return framework_command(desktop, window_label, call, reply);
    CommandCall cc{call.command, call.args_json, std::string(window_label)};
    // A handler may answer from a worker thread; the page hears the answer on the loop thread.
    CommandReply to_loop = [&desktop, reply](fdn::Result<std::string> r) {
        desktop.post([reply, r = std::move(r)]() mutable { reply(std::move(r)); });
    };
    if (!dispatcher || !dispatcher(cc, to_loop)) reply(fdn::fail(command_not_found_text(call.command)));
}

}  // namespace lwcore
