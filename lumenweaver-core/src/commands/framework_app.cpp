// The app and event modules and the dialog, opener and updater plugins.
#include <thread>

#include "commands/framework_modules.hpp"
#include "updater/updater.hpp"

namespace lwcore {

namespace {

// Blocking work of a command runs on a thread of its own, which the desktop waits for before it
// ends; its answer goes back to the loop. A desktop that has begun to end starts none.
void answer_later(const DesktopRoles& desktop, PageReply reply, std::function<fdn::Result<std::string>()> work) {
    // The closure takes `reply` and `work` by move, because the caller's copies end with the call,
    // but it takes the loop by reference: the hold is what keeps the desktop from ending before
    // the thread is done with it.
    auto held = desktop.work->hold([&loop = desktop.loop, reply = std::move(reply), work = std::move(work)] {
        auto result = work();
        // The result goes back through the loop since replies belong on the loop thread and `work`
        // ran on another. The posted closure is `mutable` so that the result can be moved into the
        // reply.
        loop.post([reply, result = std::move(result)]() mutable { reply(std::move(result)); });
    });
    // Detaching is enough here because the hold, not a join, is what the desktop waits for. With
    // an empty hold no thread starts and the reply is not called.
    if (held) std::thread(std::move(*held)).detach();
}

// Dialog answers go out as JSON text, so a path or button label must be quoted and escaped first:
// `a"b` becomes `"a\"b"`.
std::string json_string(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

// A missing member, null or a value of another type counts as false, so the string "true" is false
// as well.
bool flag(const json::Value& args, std::string_view name) {
    const auto* m = args.find(name);
    return m && m->is_bool() && m->as_bool();
}

}  // namespace

Reply app_version(const FrameworkCall& c) { return json::Value(c.context.config.version); }
Reply app_name(const FrameworkCall& c) { return json::Value(c.context.config.product_name); }
Reply app_identifier(const FrameworkCall& c) { return json::Value(c.context.config.identifier); }

// The shell is not installed from a system package format that it could name.
Reply app_bundle_type(const FrameworkCall&) { return json::Value(); }

// The application events that pages may register for (a mobile back button) never happen on this
// desktop: registering succeeds and nothing is ever delivered.
Reply app_register_listener(const FrameworkCall& c) {
    // The name is checked only so that a malformed call still fails; its value is dropped.
    TRY(text_arg(c.args, "event"));
    return json::Value();
}

Reply app_remove_listener(const FrameworkCall& c) {
    TRY(text_arg(c.args, "event"));
    return json::Value();
}

Reply app_supports_multiple_windows(const FrameworkCall&) { return json::Value(true); }

// The desktop layer is part of the shell and carries its version.
Reply app_framework_version(const FrameworkCall& c) { return json::Value(c.context.config.version); }

// The page gets the number from before the increment, so two calls never share one. Neither the
// event nor a callback is recorded, which is why unlisten has nothing to remove.
Reply event_listen(const FrameworkCall& c) { return json::Value(c.state->next_listener++); }
Reply event_unlisten(const FrameworkCall&) { return json::Value(); }

Reply event_emit(const FrameworkCall& c) {
    // An event name that is not a string is read as absent and ends in the same error as an empty
    // one.
    std::string event = optional_text(c.args, "event").value_or("");
    if (event.empty()) return fdn::fail("event name must not be empty");
    const auto* payload = c.args.find("payload");
    // No label is passed here, unlike in `event_emit_to`. A call without a payload delivers the
    // JSON text `null`.
    c.desktop.pages.emit(event, payload ? json::to_compact(*payload) : "null");
    return json::Value();
}

Reply event_emit_to(const FrameworkCall& c) {
    std::string event = optional_text(c.args, "event").value_or("");
    if (event.empty()) return fdn::fail("event name must not be empty");
    const auto* payload = c.args.find("payload");
    const auto* target = c.args.find("target");
    // The target is either the label itself, "main", or an object that carries it, {"label":
    // "main"}. An object without a text label leaves the label empty and is refused below.
    std::string label = target && target->is_string() ? target->as_string()
                        : target ? optional_text(*target, "label").value_or("")
                                 : std::string();
    if (label.empty()) return fdn::fail("emit_to needs a target window label");
    c.desktop.pages.emit(event, payload ? json::to_compact(*payload) : "null", label);
    return json::Value();
}

void dialog_message(const FrameworkCall& c, const PageReply& reply) {
    MessageDialogOptions o;
    o.message = optional_text(c.args, "message").value_or("");
    o.title = optional_text(c.args, "title").value_or("");
    if (o.title.empty()) o.title = c.context.config.product_name;
    std::string kind = optional_text(c.args, "kind").value_or("");
    o.kind = kind == "error"     ? MessageDialogOptions::Kind::Error
             : kind == "warning" ? MessageDialogOptions::Kind::Warning
                                 : MessageDialogOptions::Kind::Info;
    if (const auto* b = c.args.find("buttons"); b && b->is_array())
        for (const auto& x : b->as_array())
            if (x.is_string()) o.buttons.push_back(x.as_string());
    // The labels count only when "buttons" gave no text entry. With okLabel "Yes" and no
    // cancelLabel the dialog has one button, "Yes"; with neither label it has one "OK".
    if (o.buttons.empty()) {
        std::string ok = optional_text(c.args, "okLabel").value_or(""), cancel = optional_text(c.args, "cancelLabel").value_or("");
        o.buttons.push_back(ok.empty() ? "OK" : ok);
        if (!cancel.empty()) o.buttons.push_back(cancel);
    }
    // The options are copied into the work, which runs after this call has returned.
    answer_later(c.desktop, reply, [&dialogs = c.desktop.dialogs, o]() -> fdn::Result<std::string> {
        auto pressed = dialogs.message_dialog(o);
        // No press, or an index outside the list, answers null; the range test must come before
        // the label is read.
        if (!pressed || *pressed >= o.buttons.size()) return std::string("null");
        return json_string(o.buttons[*pressed]);
    });
}

void dialog_open(const FrameworkCall& c, const PageReply& reply) {
    PickerOptions o;
    o.title = optional_text(c.args, "title").value_or("");
    o.directory = flag(c.args, "directory");
    o.multiple = flag(c.args, "multiple");
    if (auto p = optional_text(c.args, "defaultPath"); p && !p->empty()) o.start_folder = *p;
    answer_later(c.desktop, reply, [&dialogs = c.desktop.dialogs, o]() -> fdn::Result<std::string> {
        auto chosen = dialogs.pick(o);
        if (!chosen || chosen->empty()) return std::string("null");
        // The request, not the number of chosen paths, decides the shape: with "multiple" even one
        // path comes back as a list.
        if (!o.multiple) return json_string(chosen->front());
        json::Value list = json::Value::array();
        for (const auto& p : *chosen) list.push(p);
        return json::to_compact(list);
    });
}

namespace {
Reply open_path(const FrameworkCall& c, bool reveal) {
    std::string path = optional_text(c.args, "path").value_or("");
    if (path.empty() || path.front() != '/') return fdn::fail("path must be absolute");
    TRY(c.desktop.opener.open_path(path, reveal));
    return json::Value();
}
}  // namespace

Reply opener_open_path(const FrameworkCall& c) { return open_path(c, false); }
Reply opener_reveal_item_in_dir(const FrameworkCall& c) { return open_path(c, true); }

Reply updater_operation(const FrameworkCall& c) {
    // "plugin:updater|check" gives "check", so one handler serves all updater entries of the
    // table. The view points into `c.command`, which outlives this call.
    const std::string_view operation = std::string_view(c.command).substr(c.command.find('|') + 1);
    // The updater takes and returns JSON text; its answer is parsed back because `now` writes the
    // value out again as the reply.
    std::string text = TRY(run_updater_operation(operation, json::to_compact(c.args)));
    return TRY(json::parse_value(text));
}

}  // namespace lwcore
