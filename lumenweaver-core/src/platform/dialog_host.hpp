#pragma once
// The desktop's message dialogs and file and folder pickers.
//
// Threads: both members block their caller until the user answered and may be called from any
// thread.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lwcore {

struct MessageDialogOptions {
    enum class Kind { Info, Warning, Error };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
    std::vector<std::string> buttons;  // empty: one "OK" button
    // The window that owns the dialog: it stays above that window, which takes no input until the
    // dialog is answered. None, or a window that no longer exists: a dialog of its own.
    std::optional<std::string> parent_label;
};

// A file type a file picker offers: its label and the extensions it shows, without dots ("*" shows
// every file).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct PickerOptions {
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> start_folder;
    // Offered in this order, the first one in force; none: every file is shown. Folder pickers ignore
    // them.
    std::vector<FileFilter> filters;
};

class DialogHost {
public:
    // Blocking; the index of the pressed button, none when the dialog was dismissed.
    virtual std::optional<std::size_t> message_dialog(const MessageDialogOptions& options) = 0;
    // Blocking; the chosen paths, none when cancelled.
    virtual std::optional<std::vector<std::string>> pick(const PickerOptions& options) = 0;

protected:
    ~DialogHost() = default;
};

}  // namespace lwcore
