// The headless desktop's dialogs and pickers: the scripted answers, in order.
#include "platform/desktop_headless.hpp"

namespace lwcore {

// Answers message dialogs and pickers from a script in place of a user. The answer is taken at
// once on the calling thread, while the log line is posted to the loop, so the caller may have its
// answer before the line is written. The posted work captures copies, because the options may be
// gone by the time it runs.
std::optional<std::size_t> HeadlessDialogHost::message_dialog(const MessageDialogOptions& options) {
    std::optional<std::size_t> answer = t_.next_dialog_answer();
    std::string text = options.title + ": " + options.message;
    // The windows are the loop thread's: whether the owner still exists is asked there.
    t_.desktop.post([this, text, parent = options.parent_label] {
        if (parent && t_.windows.contains(*parent))
            t_.log("dialog-over " + *parent + " " + text);
        else
            t_.log("dialog " + text);
    });
    return answer;
}

std::optional<std::vector<std::string>> HeadlessDialogHost::pick(const PickerOptions& options) {
    std::optional<std::vector<std::string>> answer = t_.next_picker_answer();
    std::string line = std::string(options.directory ? "pick-folder " : "pick-file ") + options.title;
    if (!options.directory) {
        for (const auto& filter : options.filters) {
            line += " | " + filter.name + ":";
            // The first extension follows a space and later ones a comma: "Images" with png and
            // jpg gives " | Images: png,jpg".
            for (std::size_t i = 0; i < filter.extensions.size(); ++i) line += (i ? "," : " ") + filter.extensions[i];
        }
    }
    // Both lines go in one piece of work, so no other posted work can log between them.
    t_.desktop.post([this, line, start = options.start_folder] {
        if (start) t_.log("pick-start " + *start);
        t_.log(line);
    });
    return answer;
}

void HeadlessDialogHost::add_picker_answer(std::optional<std::vector<std::string>> answer) {
    t_.add_picker_answer(std::move(answer));
}

}  // namespace lwcore
