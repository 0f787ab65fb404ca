// The GTK desktop's event loop: GLib's main loop, work posted to it as idle sources, and the run
// events of an exit.
#include "platform/desktop_gtk_state.hpp"

namespace lwcore::gtk_desktop {

int GtkDesktop::run(RunEventHandler handler) {
    run_handler_ = std::move(handler);
    post([this] {
        RunEvent ev{RunEventKind::Ready, std::nullopt, false};
        if (run_handler_) run_handler_(*this, ev);
    });
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    loop_ended_ = true;
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return exit_code_;
}

void GtkDesktop::post(std::function<void()> work) {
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

bool GtkDesktop::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

void GtkDesktop::exit(int code) {
    post([this, code] { request_exit(code); });
}

void GtkDesktop::request_exit(std::optional<int> code) {
    if (exiting_) return;
    RunEvent ev{RunEventKind::ExitRequested, code, false};
    if (run_handler_) run_handler_(*this, ev);
    if (ev.prevent_exit) return;
    exiting_ = true;
    RunEvent exit_ev{RunEventKind::Exit, std::nullopt, false};
    if (run_handler_) run_handler_(*this, exit_ev);
    exit_code_ = code.value_or(0);
    if (loop_) g_main_loop_quit(loop_);
}

}  // namespace lwcore::gtk_desktop
