#pragma once
// What the headless desktop's role classes share: the window records, the scripted answers that stand
// in for the user, the run's end and the log. Each role class (desktop_headless.hpp) keeps its own
// state and reaches this table and, through `desktop`, the other roles.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace lwcore {

// Scripted answers stand in for the user; `log` receives one line per visible effect
// ("window-created home lwui://localhost/index.html", "dialog Title: text", ...). A picker is
// "pick-folder <title>" or "pick-file <title>" followed by " | <name>: <ext>,<ext>..." per filter,
// after "pick-start <folder>" when it has a start folder.
struct HeadlessScript {
    std::vector<std::optional<std::size_t>> dialog_answers;                 // popped front first; default none
    std::vector<std::optional<std::vector<std::string>>> picker_answers;  // popped front first; default none
    std::function<void(std::string_view line)> log;
    // While set, opening a URL fails with this text, as a system without a handler for it would.
    std::optional<std::string> opener_failure;
};

// What a window would show.
struct HeadlessWindow {
    WindowOptions options;
    std::string url;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool title_fixed = false;
    bool inspector_open = false;
    std::optional<std::vector<MenuItem>> own_menu;
};

class HeadlessWindowTable {
public:
    // `desktop` is the whole desktop the roles make up: what handlers receive, and the way one role
    // asks another. It is not used before the desktop is made.
    HeadlessWindowTable(Desktop& whole, std::shared_ptr<const DesktopContent> shown, HeadlessScript script)
        : desktop(whole), content(std::move(shown)), script_(std::move(script)) {}
    HeadlessWindowTable(const HeadlessWindowTable&) = delete;
    HeadlessWindowTable& operator=(const HeadlessWindowTable&) = delete;

    Desktop& desktop;
    const std::shared_ptr<const DesktopContent> content;
    // The work on other threads that may still reach this desktop.
    const std::shared_ptr<DesktopWork> work = std::make_shared<DesktopWork>();

    // Loop thread.
    std::map<std::string, HeadlessWindow, std::less<>> windows;
    std::string focused;

    // The run: its handler and its end. An exit request asks the handler, which may keep the loop
    // running; else the loop ends with the code (loop thread).
    RunEventHandler run_handler;
    bool exiting = false;
    bool finished = false;
    int exit_code = 0;
    void request_exit(std::optional<int> code);

    void log(const std::string& line) {
        if (script_.log) script_.log(line);
    }

    // The scripted answers (any thread).
    std::optional<std::size_t> next_dialog_answer();
    std::optional<std::vector<std::string>> next_picker_answer();
    void add_dialog_answer(std::optional<std::size_t> answer);
    void add_picker_answer(std::optional<std::vector<std::string>> answer);
    std::optional<std::string> opener_failure();
    void set_opener_failure(std::optional<std::string> text);

private:
    std::mutex script_mu_;
    HeadlessScript script_;  // its answers and opener failure under script_mu_; `log` is fixed
};

}  // namespace lwcore
