// The GTK desktop's event loop: GLib's main loop, work posted to it as idle sources, and the run
// events of an exit (the run's end is the window table's: the last window's end asks for it too).
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

int GtkEventLoop::run(RunEventHandler handler) {
    t_.run_handler = std::move(handler);
    post([this] {
        RunEvent ev{RunEventKind::Ready, std::nullopt, false};
        if (t_.run_handler) t_.run_handler(t_.desktop, ev);
    });
    t_.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(t_.loop);
    loop_ended_ = true;
    g_main_loop_unref(t_.loop);
    t_.loop = nullptr;
    return t_.exit_code;
}

void GtkEventLoop::post(std::function<void()> work) {
    if (loop_ended_) return;  // `work` is destroyed unrun
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool GtkEventLoop::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

void GtkEventLoop::exit(int code) {
    post([this, code] { t_.request_exit(code); });
}

void GtkWindowTable::request_exit(std::optional<int> code) {
    if (exiting) return;
    RunEvent ev{RunEventKind::ExitRequested, code, false};
    if (run_handler) run_handler(desktop, ev);
    if (ev.prevent_exit) return;
    exiting = true;
    RunEvent exit_ev{RunEventKind::Exit, std::nullopt, false};
    if (run_handler) run_handler(desktop, exit_ev);
    exit_code = code.value_or(0);
    if (loop) g_main_loop_quit(loop);
}

}  // namespace lwcore::gtk_desktop
