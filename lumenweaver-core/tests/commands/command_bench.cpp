/*
 * Runs shell commands inside the test process and turns their answers into plain strings. The
 * constructor wires services, context, dispatcher and headless desktop together, then starts the
 * loop thread and returns once the loop is ready. Test code posts closures to that loop and blocks
 * on a promise until the closure has run or the command has answered. Effect lines go the other
 * way, from the desktop's log into a vector that a mutex guards. The destructor ends the loop,
 * joins its thread and then waits for the pool.
 */
#include "command_bench.hpp"

#include <chrono>

#include "support/eventually.hpp"
#include "support/shell_services.hpp"

namespace lwcore::test {

namespace {

std::string answer_text(const fdn::Result<std::string>& r) { return r ? "ok " + *r : "error " + r.error().text; }

// A bound for a hung answer only.
constexpr auto kAnswerLimit = std::chrono::seconds(60);

}  // namespace

CommandBench::CommandBench(const TestShell& shell) {
    services_ = test_shell_services(data_.path(), shell);
    context_ = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    HeadlessScript script;
    // The loop thread appends here while a test thread may be reading through lines(), so both
    // sides take lines_mutex_. The view is copied into a string before the callback returns.
    script.log = [this](std::string_view line) {
        std::lock_guard lock(lines_mutex_);
        lines_.emplace_back(line);
    };
    desktop_ = std::make_unique<HeadlessDesktop>(std::make_shared<const DesktopContent>(desktop_content(*context_)),
                                                 std::move(script));
    dispatcher_ = make_invoke_handler(*services_);
    desktop_->set_page_call_handler(page_call_handler(context_, dispatcher_, platform::Environment::of({})));
    // The loop's callback refers to this local promise, which works because the constructor waits
    // on it below. It can be fulfilled once, so the loop has to report Ready a single time.
    std::promise<void> ready;
    loop_ = std::thread([this, &ready] {
        desktop_->run([&ready](Desktop&, RunEvent& ev) {
            if (ev.kind == RunEventKind::Ready) ready.set_value();
            // Closing the last window leaves the loop running, as the shell does.
            if (ev.kind == RunEventKind::ExitRequested && !ev.exit_code) ev.prevent_exit = true;
        });
    });
    ready.get_future().wait();
}

CommandBench::~CommandBench() {
    // The run callback holds back exit requests that carry no code, so an explicit code is given
    // here before the join.
    desktop_->exit(0);
    loop_.join();
    // Works still on the pool finish before the desktop they answer through goes.
    (void)services_->pool->wait_drained(std::chrono::milliseconds(30'000));
}

void CommandBench::on_loop(std::function<void(HeadlessDesktop&)> f) {
    // Capturing by reference is sound because this frame stays alive until the closure has set the
    // promise.
    std::promise<void> done;
    desktop_->post([&] {
        f(*desktop_);
        done.set_value();
    });
    done.get_future().wait();
}

std::string CommandBench::call(const std::string& label, const std::string& command, const std::string& args,
                               bool bytes) {
    // Shared ownership keeps the promise alive for an answer that arrives after the time limit,
    // when this call has already returned "no answer".
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    desktop_->post([this, label, command, args, bytes, answer] {
        desktop_->page_invoke(label, command, args, [answer](fdn::Result<std::string> r) { answer->set_value(answer_text(r)); },
                              bytes);
    });
    if (future.wait_for(kAnswerLimit) != std::future_status::ready) return "no answer";
    return future.get();
}

std::string CommandBench::dispatch(const std::string& label, const std::string& url, const std::string& command,
                                   const std::string& args) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    desktop_->post([this, label, url, command, args, answer] {
        CommandCall cc{command, args, label, url, false};
        // A false return means that no handler took the name, so the promise is fulfilled here
        // instead of by the callback.
        if (!dispatcher_(roles_of(*desktop_), cc, [answer](fdn::Result<std::string> r) { answer->set_value(answer_text(r)); }))
            answer->set_value("unknown");
    });
    if (future.wait_for(kAnswerLimit) != std::future_status::ready) return "no answer";
    return future.get();
}

void CommandBench::open_window(const std::string& label, const std::string& url) {
    on_loop([&](HeadlessDesktop& d) { (void)d.create_window({label, url}); });
}

void CommandBench::open_workbench(const std::string& label, const std::string& kind, std::uint16_t port,
                                  const std::string& folder) {
    open_window(label, "http://127.0.0.1:" + std::to_string(port) + "/");
    register_workbench_window(*services_->bridge, label, kind, port,
                              folder.empty() ? std::nullopt : std::optional<std::string_view>(folder));
}

std::vector<std::string> CommandBench::lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
}

bool CommandBench::has_line(const std::string& line) {
    // Searches a copy, so the lock is not held during the search; the whole line has to match, not
    // a part of it.
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool CommandBench::wait_for_line(const std::string& line) {
    return fdn::test::eventually([&] {
        if (has_line(line)) return true;
        // Lines posted from workers are written when the loop reaches them.
        on_loop([](HeadlessDesktop&) {});
        return false;
    }, kAnswerLimit);
}

}  // namespace lwcore::test
