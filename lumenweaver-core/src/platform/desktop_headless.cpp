// Making the headless desktop from its roles, the scripted answers of its table, and the control
// lines through which a test process plays the user and the page.
#include "platform/desktop_headless.hpp"

#include <unistd.h>

#include <charconv>
#include <sstream>

namespace lwcore {

// The table is built before the roles because each of them keeps a reference to it. It receives
// *this while no role exists yet, so its constructor must not call into the desktop.
HeadlessDesktop::HeadlessDesktop(std::shared_ptr<const DesktopContent> content, HeadlessScript script)
    : HeadlessTableHolder{HeadlessWindowTable(*this, std::move(content), std::move(script))},
      HeadlessEventLoop(table),
      HeadlessWindowHost(table),
      HeadlessWindowControls(table),
      HeadlessMenuHost(table),
      HeadlessDialogHost(table),
      HeadlessPageBridge(table),
      HeadlessSystemOpener(table) {}

HeadlessDesktop::~HeadlessDesktop() {
    // No role has ended yet: work on other threads that may still reach one is refused from now on,
    // what waits for the loop is let go, and what runs is waited for.
    table.work->close();
    // The loop has to close before the wait below, or running work that waits on the loop might
    // never finish. The event loop's destructor calls this again, so it must bear a second call.
    close_loop();
    table.work->wait_idle();
    if (control_.joinable()) control_.detach();
}

// Takes the oldest answer, each used once. A queued "none" and an empty queue both return nullopt:
// after answers 1 and none, three calls give 1, nullopt, nullopt.
std::optional<std::size_t> HeadlessWindowTable::next_dialog_answer() {
    std::lock_guard lock(script_mu_);
    if (script_.dialog_answers.empty()) return std::nullopt;
    auto answer = script_.dialog_answers.front();
    script_.dialog_answers.erase(script_.dialog_answers.begin());
    return answer;
}

std::optional<std::vector<std::string>> HeadlessWindowTable::next_picker_answer() {
    std::lock_guard lock(script_mu_);
    if (script_.picker_answers.empty()) return std::nullopt;
    auto answer = std::move(script_.picker_answers.front());
    script_.picker_answers.erase(script_.picker_answers.begin());
    return answer;
}

// An empty answer is queued too, so that it keeps its place among the others.
void HeadlessWindowTable::add_dialog_answer(std::optional<std::size_t> answer) {
    std::lock_guard lock(script_mu_);
    script_.dialog_answers.push_back(answer);
}

void HeadlessWindowTable::add_picker_answer(std::optional<std::vector<std::string>> answer) {
    std::lock_guard lock(script_mu_);
    script_.picker_answers.push_back(std::move(answer));
}

// Unlike the dialog and picker answers this one is not used up: it holds until set_opener_failure
// replaces it. The copy is made under the lock.
std::optional<std::string> HeadlessWindowTable::opener_failure() {
    std::lock_guard lock(script_mu_);
    return script_.opener_failure;
}

void HeadlessWindowTable::set_opener_failure(std::optional<std::string> text) {
    std::lock_guard lock(script_mu_);
    script_.opener_failure = std::move(text);
}

// Call this at most once per desktop: assigning to a std::thread that is still joinable ends the
// process. The thread only splits the input into lines; acting on them is posted to the loop.
void HeadlessDesktop::attach_control(int fd, std::function<void(const std::string& line)> applied,
                                     std::chrono::milliseconds read_delay) {
    control_ = std::thread([this, fd, applied = std::move(applied), read_delay] {
        std::string buf;
        char chunk[512];
        for (;;) {
            if (read_delay.count() > 0) std::this_thread::sleep_for(read_delay);
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            // End of input and a read error both end the thread, and a last line without its
            // newline is dropped.
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            // A read can end mid-line or hold several lines: "clo" followed by "se main\nmenus\n"
            // posts "close main" and then "menus".
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // One piece of work does both steps, so nothing else on the loop comes between the
                // action and its notice. The line is captured by copy because the reader moves on.
                post([this, line, applied] {
                    control_line(line);
                    if (applied) applied(line);
                });
            }
        }
    });
}

// The first word picks the action and each branch parses the rest itself. A blank line does
// nothing, and an unknown verb is logged.
void HeadlessDesktop::control_line(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "close") {
        std::string label;
        in >> label;
        close_window(label);
    } else if (verb == "exit") {
        // A missing or non-numeric code leaves 0.
        int code = 0;
        in >> code;
        table.request_exit(code);
    } else if (verb == "menu") {
        std::string id;
        in >> id;
        activate_menu_item(id);
    } else if (verb == "menus") {
        print_menus();
    } else if (verb == "windows") {
        std::string all;
        for (const auto& l : window_labels()) all += " " + l;
        table.log("windows" + all);
    } else if (verb == "invoke") {
        std::string label, command, args;
        in >> label >> command;
        // The arguments are the whole rest of the line, so JSON may contain spaces, while the
        // label and command cannot. Without arguments the call gets an empty object.
        std::getline(in, args);
        while (!args.empty() && args.front() == ' ') args.erase(0, 1);
        page_invoke(label, command, args.empty() ? "{}" : args, [this](fdn::Result<std::string> r) {
            table.log(r ? "reply ok " + *r : "reply error " + r.error().text);
        });
    } else if (verb == "new-window") {
        std::string label, url;
        in >> label >> url;
        request_new_window(label, url);
    } else if (verb == "page-navigate") {
        std::string label, url;
        in >> label >> url;
        page_navigate(label, url);
    } else if (verb == "opener-fail") {
        std::string text;
        std::getline(in, text);
        while (!text.empty() && text.front() == ' ') text.erase(0, 1);
        // Only the exact word "none" clears the failure; an empty text is stored as an empty
        // failure text.
        set_opener_failure(text == "none" ? std::nullopt : std::optional<std::string>(text));
    } else if (verb == "dialog-answer" || verb == "pick-answer") {
        std::string value;
        std::getline(in, value);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (verb == "dialog-answer") {
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be a number that fits: "2" queues 2, while "2x", "-1", "none"
            // and nothing at all queue an empty answer.
            bool number = ec == std::errc() && end == value.data() + value.size() && !value.empty();
            table.add_dialog_answer(number ? std::optional<std::size_t>(n) : std::nullopt);
        } else
            table.add_picker_answer(value == "none" ? std::nullopt : std::optional<std::vector<std::string>>({value}));
    } else if (!verb.empty()) {
        table.log("unknown-control " + verb);
    }
}

}  // namespace lwcore
