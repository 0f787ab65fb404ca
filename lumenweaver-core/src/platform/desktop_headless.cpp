// Making the headless desktop, its log, and the control lines through which a test process plays the
// user and the page.
#include "platform/desktop_headless.hpp"

#include <unistd.h>

#include <charconv>
#include <sstream>

namespace lwcore {

std::unique_ptr<Desktop> make_headless_desktop(std::shared_ptr<const DesktopContent> content, HeadlessScript script) {
    return std::make_unique<HeadlessDesktop>(std::move(content), std::move(script));
}

HeadlessDesktop::HeadlessDesktop(std::shared_ptr<const DesktopContent> content, HeadlessScript script)
    : content_(std::move(content)), script_(std::move(script)) {}

HeadlessDesktop::~HeadlessDesktop() {
    if (control_.joinable()) control_.detach();
}

void HeadlessDesktop::log(const std::string& line) {
    if (script_.log) script_.log(line);
}

void HeadlessDesktop::attach_control(int fd) {
    control_ = std::thread([this, fd] {
        std::string buf;
        char chunk[512];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                post([this, line] { control_line(line); });
            }
        }
    });
}

void HeadlessDesktop::control_line(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "close") {
        std::string label;
        in >> label;
        close_window(label);
    } else if (verb == "exit") {
        int code = 0;
        in >> code;
        request_exit(code);
    } else if (verb == "menu") {
        std::string id;
        in >> id;
        activate_menu_item(id);
    } else if (verb == "menus") {
        print_menus();
    } else if (verb == "windows") {
        std::string all;
        for (const auto& l : window_labels()) all += " " + l;
        log("windows" + all);
    } else if (verb == "invoke") {
        std::string label, command, args;
        in >> label >> command;
        std::getline(in, args);
        while (!args.empty() && args.front() == ' ') args.erase(0, 1);
        page_invoke(label, command, args.empty() ? "{}" : args, [this](fdn::Result<std::string> r) {
            log(r ? "reply ok " + *r : "reply error " + r.error().text);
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
        set_opener_failure(text == "none" ? std::nullopt : std::optional<std::string>(text));
    } else if (verb == "dialog-answer" || verb == "pick-answer") {
        std::string value;
        std::getline(in, value);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::lock_guard lock(mu_);
        if (verb == "dialog-answer") {
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            bool number = ec == std::errc() && end == value.data() + value.size() && !value.empty();
            script_.dialog_answers.push_back(number ? std::optional<std::size_t>(n) : std::nullopt);
        } else
            script_.picker_answers.push_back(value == "none" ? std::nullopt
                                                             : std::optional<std::vector<std::string>>({value}));
    } else if (!verb.empty()) {
        log("unknown-control " + verb);
    }
}

}  // namespace lwcore
