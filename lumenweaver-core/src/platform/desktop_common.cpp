/*
 * Holds the desktop logic that needs no toolkit: building menu items, translating accelerators,
 * judging URLs and files before they are shown or opened, reading the size of a PNG, starting
 * programs and passing page calls on. The functions keep no state between calls and mostly stand
 * alone. Unusable input comes back as an empty string, nullopt, false or a failed result,
 * depending on the function, so callers have to test for it.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include "foundation/json.hpp"
#include "foundation/text.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_roles.hpp"


namespace lwcore {

// The accelerator is stored as written and not checked here; shown_accelerator and
// toolkit_accelerator each interpret that same spelling later.
MenuItem MenuItem::action(std::string id, std::string text, std::string accelerator) {
    MenuItem m;
    m.kind = Kind::Action;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accelerator);
    return m;
}

MenuItem MenuItem::separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.text = std::move(text);
    m.items = std::move(items);
    return m;
}

// Only the kind and the predefined item are set, so the text stays at its default and whoever
// builds the menu has to supply a label.
MenuItem MenuItem::platform_item(PredefinedItem item) {
    MenuItem m;
    m.kind = Kind::Predefined;
    m.predefined = item;
    return m;
}

namespace {

// The one table behind both lookups below, so a name and its item always convert back to each
// other. An item left out here has an empty name and cannot be found by name.
constexpr std::pair<PredefinedItem, std::string_view> kPredefinedNames[] = {
    {PredefinedItem::About, "about"},         {PredefinedItem::Hide, "hide"},
    {PredefinedItem::Minimize, "minimize"},   {PredefinedItem::CloseWindow, "close-window"},
    {PredefinedItem::Undo, "undo"},           {PredefinedItem::Redo, "redo"},
    {PredefinedItem::Cut, "cut"},             {PredefinedItem::Copy, "copy"},
    {PredefinedItem::Paste, "paste"},         {PredefinedItem::SelectAll, "select-all"},
    {PredefinedItem::Fullscreen, "fullscreen"},
};

}  // namespace

std::string_view predefined_item_name(PredefinedItem item) {
    for (const auto& [kind, name] : kPredefinedNames)
        if (kind == item) return name;
    return {};
}

std::optional<PredefinedItem> predefined_item_from_name(std::string_view name) {
    for (const auto& [kind, known] : kPredefinedNames)
        if (known == name) return kind;
    return std::nullopt;
}

// Turns an accelerator into the text a user reads: "CmdOrCtrl+Shift+K" becomes "Ctrl+Shift+K". The
// match is case-sensitive, and parts it does not know pass through unchanged.
std::string shown_accelerator(std::string_view accelerator) {
    std::string out;
    std::string_view rest = accelerator;
    while (!rest.empty()) {
        // Searching from the second character lets a part be the plus key itself: "Ctrl++" splits
        // into "Ctrl" and "+", and comes out the same.
        const auto plus = rest.find('+', 1);
        std::string_view part = rest.substr(0, plus);
        if (!out.empty()) out += '+';
        out += (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Control") ? std::string_view("Ctrl") : part;
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    return out;
}

// Besides blank and local pages, only plain http on these two exact loopback names is allowed;
// https on localhost or a longer host that merely begins with "localhost" is refused.
bool shell_window_may_show(std::string_view url) {
    if (url == "about:blank" || is_local_page_url(url)) return true;
    auto u = split_url(url);
    return u && u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "localhost");
}

// User information before the host is refused because it can make an address appear to lead to a
// different site than it does.
bool is_external_web_url(std::string_view url) {
    auto u = split_url(url);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty() && !u->has_userinfo;
}

// Converts an accelerator to GTK's syntax, ignoring case: "CmdOrCtrl+Shift+K" becomes
// "<Primary><Shift>k". Every part before the last must be a known modifier and the last must be a
// known key; otherwise the result is empty, never a partly translated accelerator.
std::string toolkit_accelerator(std::string_view accelerator) {
    std::string out;
    std::string_view rest = accelerator;
    while (!rest.empty()) {
        auto plus = rest.find('+');
        // A trailing "+" key ("Ctrl++") is the plus key itself.
        if (plus == 0 && rest.size() == 1) plus = std::string_view::npos;
        std::string_view part = rest.substr(0, plus);
        std::string lower(part);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // No plus is left, so this part is the key and every path in this block returns. Named
        // keys need GTK's exact spelling, which is why "esc" gives "Escape" and "backspace" gives
        // "BackSpace".
        if (plus == std::string_view::npos) {
            if (part.empty()) return {};
            if (lower == "+" || lower == "plus") return out + "plus";
            if (lower == "-" || lower == "minus") return out + "minus";
            if (lower == "=" || lower == "equal") return out + "equal";
            if (lower == "," || lower == "comma") return out + "comma";
            if (lower == "." || lower == "period") return out + "period";
            if (lower == "esc" || lower == "escape") return out + "Escape";
            if (lower == "enter" || lower == "return") return out + "Return";
            if (lower == "delete") return out + "Delete";
            if (lower == "backspace") return out + "BackSpace";
            if (lower == "tab") return out + "Tab";
            if (lower == "space") return out + "space";
            // Function keys: "f11" gives "F11". A lone "f" is too short for this test and is
            // handled as a letter below.
            if (lower.size() >= 2 && lower[0] == 'f' && std::isdigit(static_cast<unsigned char>(lower[1])))
                return out + "F" + lower.substr(1);
            if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) return out + lower;
            return {};
        }
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmd" || lower == "command")
            out += "<Primary>";
        else if (lower == "ctrl" || lower == "control")
            out += "<Control>";
        else if (lower == "shift")
            out += "<Shift>";
        else if (lower == "alt" || lower == "option")
            out += "<Alt>";
        else if (lower == "super" || lower == "meta")
            out += "<Super>";
        else
            return {};
        rest = rest.substr(plus + 1);
    }
    // Reached when no key follows the modifiers, as in "Ctrl+", or when the accelerator is empty.
    return {};
}

// Reads only the first 24 bytes: 16 of fixed header, then 4 each for width and height. The rest of
// the image is not examined, so a result does not mean that the file decodes.
std::optional<Size> png_size(std::string_view bytes) {
    // The signature, then the IHDR chunk first: length 13, type, width and height big-endian.
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    if (bytes.size() < 24 || bytes.substr(0, 16) != kSignature) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended into
        // the upper bits. The bytes 00 00 01 00 give 256.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    const std::uint32_t w = be32(16), h = be32(20);
    // Zero sides and sides beyond 2^31 - 1 are not PNG.
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return std::nullopt;
    return Size{static_cast<int>(w), static_cast<int>(h)};
}

fdn::Result<void> spawn_detached(const std::vector<std::string>& argv, const platform::Environment& env) {
    return spawn_detached(argv, env.entries());
}

// The program's environment is exactly these entries and nothing is added from this process. They
// are taken by value because envp points into their storage, which has to stay alive and unmoved
// until the spawn call returns. Success means that the program was started, not that it did its
// work.
fdn::Result<void> spawn_detached(const std::vector<std::string>& argv, std::vector<std::string> entries) {
    if (argv.empty()) return fdn::fail("nothing to start");
    // The system reads each entry up to its first NUL, so a variable holding one would silently
    // arrive cut short.
    for (const auto& e : entries)
        if (e.find('\0') != std::string::npos) return fdn::fail("cannot start " + argv[0] + ": a variable holds a NUL byte");
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The shell blocks its shutdown signals and ignores SIGPIPE; a started program gets the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so without this reset the program would inherit
    // the ignored SIGPIPE.
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask, defaults and group set on attr take effect only through these flags. Group 0 puts
    // the program in a new process group of its own, so a Ctrl+C in the terminal that started the
    // shell does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so rc is reported and not errno.
    if (rc != 0) return fdn::fail("cannot start " + argv[0] + ": " + fdn::errno_text(rc));
    // Someone must wait for the child or it stays a zombie once it exits. The detached thread does
    // so without holding up the caller, retries when a signal interrupts the wait, and drops the
    // exit status.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

// Folders pass although they carry execute bits, because only regular files are tested. Mode 0755
// is refused and 0644 passes, unless the name ends in .desktop: such an entry can start a program
// without any execute bit. stat follows links, so the mode tested is that of a link's target.
fdn::Result<void> check_openable_without_running(std::string_view path) {
    struct stat st {};
    std::string p(path);
    if (::stat(p.c_str(), &st) != 0) return fdn::fail("cannot open " + p + ": " + fdn::errno_text(errno));
    if (S_ISREG(st.st_mode) && ((st.st_mode & 0111) != 0 || p.ends_with(".desktop")))
        return fdn::fail("refusing to open an executable file: " + p);
    return {};
}

// Without a handler the page is answered at once with an error, so its call does not stay pending.
// Otherwise the reply moves to the handler, which then has to answer it.
void dispatch_page_call(Desktop& desktop, const PageCallHandler& handler, PageCallSite site, PageCall call,
                        PageReply reply) {
    if (!handler) return reply(fdn::fail("Command " + call.command + " not found"));
    handler(roles_of(desktop), site, std::move(call), std::move(reply));
}

}  // namespace lwcore
