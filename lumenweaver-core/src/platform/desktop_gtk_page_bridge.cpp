// The GTK desktop's page bridge: the webview's script message channel for page calls and their
// replies, desktop events and scripts sent to pages, and snapshots.
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

namespace {

constexpr const char* kChannel = "lw";
// The channel lives in a script world of its own: a page's script, and every frame inside the page,
// runs in the main world and cannot see it. Only the relay below runs there, in the top frame alone.
constexpr const char* kBridgeWorld = "lumenweaver-bridge";

// The relay, in the bridge world of the top frame: it takes calls that script of the top document
// dispatches on that document and answers each on the same document. A frame of another origin
// cannot reach the top document, and its own document has no relay.
constexpr const char* kRelayScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lw;
  if (!channel || window.top !== window) return;
  const doc = document;
  const answer = (id, reply) => doc.dispatchEvent(
    new CustomEvent('lumenweaver-bridge-reply', { detail: JSON.stringify({ id, reply }) }));
  doc.addEventListener('lumenweaver-bridge-call', (event) => {
    let call = null;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call !== 'object' || typeof call.id !== 'number') return;
    // Tells the page's side at once that the shell has the call.
    event.preventDefault();
    const id = call.id;
    let sent;
    try {
      sent = channel.postMessage({ cmd: String(call.cmd), args: String(call.args), bytes: call.bytes === true });
    } catch (e) {
      sent = Promise.reject(e);
    }
    Promise.resolve(sent).then(
      (r) => answer(id, { ok: !!r && r.ok === true, json: r ? r.json : undefined, error: r ? r.error : undefined }),
      (e) => answer(id, { ok: false, error: String(e) }));
  });
})();)JS";

// The page's side of the relay, in the main world of the top frame: window.__LUMENWEAVER_POST__
// (message {cmd, args, bytes}) answers the shell's reply {ok, json | error}.
constexpr const char* kPostScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__LUMENWEAVER_POST__')) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse, stringify = JSON.stringify;
  const pending = new Map();
  let next = 1;
  doc.addEventListener('lumenweaver-bridge-reply', (event) => {
    let r = null;
    try { r = parse(event.detail); } catch (e) { return; }
    const settle = r && typeof r === 'object' ? pending.get(r.id) : undefined;
    if (!settle) return;
    pending.delete(r.id);
    settle(r.reply);
  });
  const post = (message) => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    const detail = stringify({ id, cmd: String(message.cmd), args: String(message.args), bytes: message.bytes === true });
    if (dispatch.call(doc, new Custom('lumenweaver-bridge-call', { cancelable: true, detail }))) {
      pending.delete(id);
      resolve({ ok: false, error: 'the Lumenweaver desktop bridge is not available' });
    }
  });
  Object.defineProperty(window, '__LUMENWEAVER_POST__', { value: post, writable: false, configurable: false });
})();)JS";

// A script of the top frame at document start, in the named world or (none) the page's own.
void add_top_frame_script(WebKitUserContentManager* ucm, const char* source, const char* world) {
    WebKitUserScript* us =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
}

}  // namespace

void GtkPageBridge::set_page_call_handler(PageCallHandler handler) { t_.page_call_handler = std::move(handler); }

void GtkPageBridge::connect_page_calls(WebKitUserContentManager* ucm, GtkWin* w) {
    add_top_frame_script(ucm, kRelayScript, kBridgeWorld);
    add_top_frame_script(ucm, kPostScript, nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, kBridgeWorld);
    g_signal_connect(ucm, "script-message-with-reply-received::lw", G_CALLBACK(on_page_message), w);
}

gboolean GtkPageBridge::on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    PageCall call;
    if (jsc_value_is_object(value)) {
        JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
        JSCValue* args = jsc_value_object_get_property(value, "args");
        JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
        if (bytes) {
            call.bytes = jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
            g_object_unref(bytes);
        }
        if (cmd && jsc_value_is_string(cmd)) {
            char* s = jsc_value_to_string(cmd);
            call.command = s;
            g_free(s);
        }
        if (args && jsc_value_is_string(args)) {
            char* s = jsc_value_to_string(args);
            call.args_json = s;
            g_free(s);
        }
        if (cmd) g_object_unref(cmd);
        if (args) g_object_unref(args);
    }
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // The caller is identified by the native side only: this webview's label and committed URI.
    dispatch_page_call(w->table->desktop, w->table->page_call_handler, {w->label, w->committed_uri}, std::move(call),
                       [js, reply](fdn::Result<std::string> result) {
                           JSCValue* answer = jsc_value_new_object(js, nullptr, nullptr);
                           bool ok = result.has_value();
                           JSCValue* value = nullptr;
                           if (ok) {
                               value = jsc_value_new_from_json(js, result->c_str());
                               if (!value || jsc_context_get_exception(js)) {
                                   jsc_context_clear_exception(js);
                                   if (value) g_object_unref(value);
                                   value = nullptr;
                                   ok = false;
                                   result = fdn::fail("the shell's reply is not JSON");
                               }
                           }
                           JSCValue* flag = jsc_value_new_boolean(js, ok);
                           jsc_value_object_set_property(answer, "ok", flag);
                           g_object_unref(flag);
                           if (ok) {
                               // A value crosses to the page process as a dictionary that loses the
                               // order of object members; the text keeps the order the reply was
                               // written in (it was checked above to be JSON).
                               JSCValue* text = jsc_value_new_string(js, result->c_str());
                               jsc_value_object_set_property(answer, "json", text);
                               g_object_unref(text);
                               g_object_unref(value);
                           } else {
                               JSCValue* text = jsc_value_new_string(js, result.error().text.c_str());
                               jsc_value_object_set_property(answer, "error", text);
                               g_object_unref(text);
                           }
                           webkit_script_message_reply_return_value(reply, answer);
                           g_object_unref(answer);
                           webkit_script_message_reply_unref(reply);
                           g_object_unref(js);
                       });
    return TRUE;
}

void GtkPageBridge::emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) {
    for (auto& [l, w] : t_.windows) {
        if (label && l != *label) continue;
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(std::string(event).c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(std::string(payload_json).c_str()));
        static constexpr const char* body =
            "if (window.__LUMENWEAVER_EMIT__) window.__LUMENWEAVER_EMIT__(name, payload);";
        webkit_web_view_call_async_javascript_function(w->view, body, -1, g_variant_builder_end(&b), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }
}

void GtkPageBridge::evaluate(std::string_view label, std::string_view function_body, ScriptResult done) {
    auto* w = t_.find(label);
    if (!w) return done(fdn::fail("no window labelled " + std::string(label)));
    std::string body = "return JSON.stringify(await (async () => {\n" + std::string(function_body) + "\n})());";
    auto* heap = new ScriptResult(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer p) {
            std::unique_ptr<ScriptResult> cb(static_cast<ScriptResult*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
            if (!v) {
                std::string text = err ? err->message : "script failed";
                if (err) g_error_free(err);
                return (*cb)(fdn::fail(text));
            }
            std::string out;
            if (jsc_value_is_string(v)) {
                char* s = jsc_value_to_string(v);
                out = s ? s : "";
                g_free(s);
            } else {
                out = "null";
            }
            g_object_unref(v);
            (*cb)(std::move(out));
        },
        heap);
}

void GtkPageBridge::snapshot_png(std::string_view label, std::string path, std::function<void(fdn::Result<void>)> done) {
    auto* w = t_.find(label);
    if (!w) return done(fdn::fail("no window labelled " + std::string(label)));
    struct Job {
        std::string path;
        std::function<void(fdn::Result<void>)> done;
    };
    auto* job = new Job{std::move(path), std::move(done)};
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer p) {
            std::unique_ptr<Job> j(static_cast<Job*>(p));
            GError* err = nullptr;
            cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
            if (!s) {
                std::string text = err ? err->message : "snapshot failed";
                if (err) g_error_free(err);
                return j->done(fdn::fail(text));
            }
            auto rc = cairo_surface_write_to_png(s, j->path.c_str());
            cairo_surface_destroy(s);
            if (rc != CAIRO_STATUS_SUCCESS) return j->done(fdn::fail("cannot write " + j->path));
            j->done({});
        },
        job);
}

}  // namespace lwcore::gtk_desktop
