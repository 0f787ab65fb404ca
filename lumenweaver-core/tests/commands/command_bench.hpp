#pragma once
// The shell's commands in-process, as pages reach them: a headless desktop whose loop runs on a thread
// of its own, the application context with its permission check, and a dispatcher over a shell state
// with a Flow pack on 3100 and a Build pack on 3200 (and the feed base and environment a test may
// choose). Windows are created natively with the label and
// URL a test chooses; calls go through the desktop's page-call handler and wait for their answer.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "platform/desktop_headless.hpp"
#include "support/shell_services.hpp"
#include "support/temp_dir.hpp"

namespace lwcore::test {

class CommandBench {
public:
    explicit CommandBench(const TestShell& shell = {});
    ~CommandBench();
    CommandBench(const CommandBench&) = delete;
    CommandBench& operator=(const CommandBench&) = delete;

    // A page call from the window `label` through the page-call handler: "ok <json>" or "error <text>".
    std::string call(const std::string& label, const std::string& command, const std::string& args = "{}",
                     bool bytes = false);
    // The dispatcher itself, with the window label and committed URL given as the native side would.
    std::string dispatch(const std::string& label, const std::string& url, const std::string& command,
                         const std::string& args = "{}");

    // Runs `f` on the loop thread and waits for it.
    void on_loop(std::function<void(HeadlessDesktop&)> f);
    // A window created natively: its label and URL are not the page's to choose.
    void open_window(const std::string& label, const std::string& url);
    // A window of kind `kind` on `port` at http://127.0.0.1:<port>/, registered as a workbench.
    void open_workbench(const std::string& label, const std::string& kind, std::uint16_t port,
                        const std::string& folder = "");

    // The desktop's effect lines so far.
    std::vector<std::string> lines();
    bool has_line(const std::string& line);
    // Waits (bounded) until the line appears.
    bool wait_for_line(const std::string& line);

    ShellServices& services() { return *services_; }
    HeadlessDesktop& desktop() { return *desktop_; }
    const std::filesystem::path& data_dir() const { return data_.path(); }

private:
    fdn::test::TempDir data_{"lw-commands"};
    std::shared_ptr<ShellServices> services_;
    std::shared_ptr<const AppContext> context_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    std::unique_ptr<HeadlessDesktop> desktop_;
    InvokeHandler dispatcher_;
    std::thread loop_;
};

}  // namespace lwcore::test
