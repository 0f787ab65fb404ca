#include "commands/page_calls.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

#include "foundation/json.hpp"

namespace lwcore {

namespace json = fdn::json;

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
void answer_later(Desktop& desktop, PageReply reply, std::function<fdn::Result<std::string>()> work) {
    std::thread([&desktop, reply = std::move(reply), work = std::move(work)] {
        auto result = work();
        desktop.post([reply, result = std::move(result)]() mutable { reply(std::move(result)); });
    }).detach();
}

void framework_command(Desktop& desktop, const AppContext& ctx, std::string_view window_label, const PageCall& call,
                       const PageReply& reply) {
    static std::atomic<std::uint64_t> next_listener{1};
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

void route_page_call(Desktop& desktop, const AppContext& context, const InvokeHandler& dispatcher,
                     const PageCallSite& site, PageCall call, PageReply reply) {
    const std::string& label = site.window_label;
    if (auto granted = check_command(*context.permissions, call.command, {label, label, site.page_url}); !granted)
        return reply(fdn::fail(granted.error()));
    if (call.command.starts_with("plugin:")) return framework_command(desktop, context, label, call, reply);
    CommandCall cc{call.command, call.args_json, label};
    // A handler may answer from a worker thread; the page hears the answer on the loop thread.
    CommandReply to_loop = [&desktop, reply](fdn::Result<std::string> r) {
        desktop.post([reply, r = std::move(r)]() mutable { reply(std::move(r)); });
    };
    if (!dispatcher || !dispatcher(cc, to_loop)) reply(fdn::fail(command_not_found_text(call.command)));
}

PageCallHandler page_call_handler(std::shared_ptr<const AppContext> context, InvokeHandler dispatcher) {
    return [context = std::move(context), dispatcher = std::move(dispatcher)](
               Desktop& desktop, const PageCallSite& site, PageCall call, PageReply reply) {
        route_page_call(desktop, *context, dispatcher, site, std::move(call), std::move(reply));
    };
}

}  // namespace lwcore
