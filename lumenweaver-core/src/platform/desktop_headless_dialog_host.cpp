// The headless desktop's dialogs and pickers: the scripted answers, in order.
#include "platform/desktop_headless.hpp"

namespace lwcore {

std::optional<std::size_t> HeadlessDesktop::message_dialog(const MessageDialogOptions& options) {
    std::optional<std::size_t> answer;
    {
        std::lock_guard lock(mu_);
        if (!script_.dialog_answers.empty()) {
            answer = script_.dialog_answers.front();
            script_.dialog_answers.erase(script_.dialog_answers.begin());
        }
    }
    std::string text = options.title + ": " + options.message;
    // The windows are the loop thread's: whether the owner still exists is asked there.
    post([this, text, parent = options.parent_label] {
        if (parent && has_window(*parent))
            log("dialog-over " + *parent + " " + text);
        else
            log("dialog " + text);
    });
    return answer;
}

std::optional<std::vector<std::string>> HeadlessDesktop::pick(const PickerOptions& options) {
    std::optional<std::vector<std::string>> answer;
    {
        std::lock_guard lock(mu_);
        if (!script_.picker_answers.empty()) {
            answer = script_.picker_answers.front();
            script_.picker_answers.erase(script_.picker_answers.begin());
        }
    }
    std::string line = std::string(options.directory ? "pick-folder " : "pick-file ") + options.title;
    if (!options.directory) {
        for (const auto& filter : options.filters) {
            line += " | " + filter.name + ":";
            for (std::size_t i = 0; i < filter.extensions.size(); ++i) line += (i ? "," : " ") + filter.extensions[i];
        }
    }
    post([this, line, start = options.start_folder] {
        if (start) log("pick-start " + *start);
        log(line);
    });
    return answer;
}

void HeadlessDesktop::add_picker_answer(std::optional<std::vector<std::string>> answer) {
    std::lock_guard lock(mu_);
    script_.picker_answers.push_back(std::move(answer));
}

}  // namespace lwcore
