// The headless desktop's event loop: a queue of work on the thread that runs it, and the run's end.
#include "platform/desktop_headless.hpp"

namespace lwcore {

int HeadlessEventLoop::run(RunEventHandler handler) {
    t_.run_handler = std::move(handler);
    loop_thread_ = std::this_thread::get_id();
    post([this] {
        RunEvent ev{RunEventKind::Ready, std::nullopt, false};
        if (t_.run_handler) t_.run_handler(t_.desktop, ev);
        t_.log("ready");
    });
    while (!t_.finished) {
        std::function<void()> work;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !queue_.empty(); });
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
    close_loop();
    // A later thread may be given this thread's id; it is no loop thread.
    loop_thread_ = std::thread::id();
    return t_.exit_code;
}

void HeadlessEventLoop::post(std::function<void()> work) {
    {
        std::unique_lock lock(mu_);
        if (closed_) {
            lock.unlock();
            return;  // `work` is destroyed unrun
        }
        queue_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void HeadlessEventLoop::close_loop() {
    // Work that can no longer run is let go now, outside the lock, so that whoever waits for it learns so.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
}

const std::shared_ptr<DesktopWork>& HeadlessEventLoop::work() const { return t_.work; }

bool HeadlessEventLoop::on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

void HeadlessEventLoop::exit(int code) {
    post([this, code] { t_.request_exit(code); });
}

void HeadlessWindowTable::request_exit(std::optional<int> code) {
    if (exiting) return;
    RunEvent ev{RunEventKind::ExitRequested, code, false};
    if (run_handler) run_handler(desktop, ev);
    log("exit-requested " + (code ? std::to_string(*code) : std::string("none")) +
        (ev.prevent_exit ? " prevented" : " allowed"));
    if (ev.prevent_exit) return;
    exiting = true;
    RunEvent exit_ev{RunEventKind::Exit, std::nullopt, false};
    if (run_handler) run_handler(desktop, exit_ev);
    log("exit " + std::to_string(code.value_or(0)));
    exit_code = code.value_or(0);
    finished = true;
}

}  // namespace lwcore
