// The GTK desktop's event loop: GLib's main loop, work posted to it as idle sources (dropped unrun
// when the loop or the desktop ends), and the run events of an exit (the run's end is the window table's: the last window's end asks for it too).
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

// A posted work as its idle source holds it.
struct GtkEventLoop::Queued {
    GtkEventLoop* loop = nullptr;
    std::function<void()> work;
    guint source = 0;
};

GtkEventLoop::~GtkEventLoop() { close_loop(); }

int GtkEventLoop::run(RunEventHandler handler) {
    t_.run_handler = std::move(handler);
    post([this] {
        RunEvent ev{RunEventKind::Ready, std::nullopt, false};
        if (t_.run_handler) t_.run_handler(t_.desktop, ev);
    });
    t_.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(t_.loop);
    close_loop();
    g_main_loop_unref(t_.loop);
    t_.loop = nullptr;
    return t_.exit_code;
}

void GtkEventLoop::post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (closed_) return;  // `work` is destroyed unrun
    auto* queued = new Queued{this, std::move(work)};
    // The source is known before it can run: running, it first takes the lock held here.
    queued->source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* q = static_cast<Queued*>(p);
            {
                std::lock_guard held(q->loop->mu_);
                q->loop->queued_.erase(q->source);
            }
            q->work();
            return G_SOURCE_REMOVE;
        },
        queued, [](gpointer p) { delete static_cast<Queued*>(p); });
    queued_.emplace(queued->source, queued);
}

void GtkEventLoop::close_loop() {
    std::map<guint, Queued*> dropped;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        dropped.swap(queued_);
    }
    // Each removal destroys its work unrun, outside the lock: whoever waits for that work learns so.
    for (const auto& [source, queued] : dropped) g_source_remove(source);
}

bool GtkEventLoop::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

const std::shared_ptr<DesktopWork>& GtkEventLoop::work() const { return t_.work; }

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
