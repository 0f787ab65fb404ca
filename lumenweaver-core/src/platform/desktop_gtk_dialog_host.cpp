// The GTK desktop's message dialogs and native pickers, run on the loop thread for callers on any
// thread.
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

namespace {

// "*.png" matching PNG and png alike: the toolkit's patterns compare letters case-sensitively.
std::string extension_pattern(const std::string& extension) {
    // "*" stands for any file, so it must not become "*.*", which would leave out names without a
    // dot.
    if (extension == "*") return "*";
    std::string pattern = "*.";
    // Extensions come without their leading dot: "mp3" becomes "*.[mM][pP]3", digits and other
    // characters being taken over as they are.
    for (char c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            pattern += c;
            continue;
        }
        // ASCII letter cases differ only in bit 0x20: 'P' (0x50) gives 'p' (0x70), and clearing
        // the bit gives 'P' again.
        const char lower = static_cast<char>(c | 0x20);
        pattern += std::string("[") + lower + static_cast<char>(lower & ~0x20) + "]";
    }
    return pattern;
}

}  // namespace

// Returns the index of the pressed button in `o.buttons`, or nullopt when the dialog ends without
// one. With no buttons given, the lone "OK" answers 0.
std::optional<std::size_t> GtkDialogHost::message_dialog(const MessageDialogOptions& o) {
    return on_loop<std::optional<std::size_t>>([&]() -> std::optional<std::size_t> {
        GtkMessageType type = o.kind == MessageDialogOptions::Kind::Error     ? GTK_MESSAGE_ERROR
                              : o.kind == MessageDialogOptions::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_INFO;
        // Looked up here, on the loop thread; a label that finds no window leaves the dialog
        // without an owner.
        GtkWin* owner = o.parent_label ? t_.find(*o.parent_label) : nullptr;
        // The text goes in through "%s", so a percent sign in it is shown and not read as a
        // format.
        GtkWidget* d = gtk_message_dialog_new(owner ? GTK_WINDOW(owner->window) : nullptr,
                                              owner ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT)
                                                    : GTK_DIALOG_MODAL,
                                              type, GTK_BUTTONS_NONE, "%s", o.message.c_str());
        gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
        std::vector<std::string> buttons = o.buttons.empty() ? std::vector<std::string>{"OK"} : o.buttons;
        // Each button's index is its response id, which keeps it apart from the toolkit's own
        // responses, all negative.
        for (std::size_t i = 0; i < buttons.size(); ++i)
            gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<gint>(i));
        // Runs a nested main loop, so posted work and other windows' events go on being handled
        // until the user answers.
        gint response = gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        // Closing the dialog or pressing Escape gives a negative response such as
        // GTK_RESPONSE_DELETE_EVENT.
        if (response < 0) return std::nullopt;
        return static_cast<std::size_t>(response);
    });
}

// Returns nullopt when the user cancels, otherwise the chosen local paths; a single choice comes
// as a list too.
std::optional<std::vector<std::string>> GtkDialogHost::pick(const PickerOptions& o) {
    return on_loop<std::optional<std::vector<std::string>>>([&]() -> std::optional<std::vector<std::string>> {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            o.title.c_str(), nullptr,
            o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), o.multiple);
        if (o.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), o.start_folder->c_str());
        // Name patterns are for files, so a folder picker ignores `o.filters`.
        if (!o.directory) {
            for (const auto& f : o.filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f.name.c_str());
                for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
                // The chooser takes the floating reference.
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
            }
        }
        std::optional<std::vector<std::string>> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            // Engaged before any path is added, so an accepted choice never reads as a cancelled
            // one.
            out.emplace();
            // The list and its strings belong to the caller: each string is freed once copied,
            // then g_slist_free releases just the nodes.
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
            for (GSList* f = files; f; f = f->next) {
                out->emplace_back(static_cast<char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
        }
        // The native chooser is a plain object, not a widget, so it is released by dropping the
        // reference held since its creation.
        g_object_unref(chooser);
        return out;
    });
}

}  // namespace lwcore::gtk_desktop
