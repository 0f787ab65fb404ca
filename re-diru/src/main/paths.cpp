/*
 * Settles folders and the port from text, falling back where a value is missing, and ends the
 * process through exit_now on a relative state root or a fatal error.
 */
#include "main/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "foundation/utf8.hpp"

namespace rediru {

void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit need not flush stdio buffers, so without the two flushes a message just printed could
    // be lost.
    std::_Exit(code);
}

void fatal_stop(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "re-diru: fatal: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    exit_now(101);
}

std::string state_root(std::string_view default_root) {
    auto v = env_text("LW_BASE_STATE_ROOT");
    if (v && !v->empty()) {
        if (v->front() != '/') {
            std::fputs("FATAL: LW_BASE_STATE_ROOT must be an absolute directory\n", stderr);
            exit_now(2);
        }
        return *v;
    }
    return std::string(default_root);
}

std::string home_dir() {
    if (auto home = env_text("HOME")) return *home;
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : fdn::utf8_lossy(tmp.native());
}

std::uint16_t port_from_text(std::optional<std::string_view> text) {
    if (!text) return kDefaultPort;
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return kDefaultPort;
    unsigned long value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return kDefaultPort;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so value stays at or below 655359 and cannot wrap, however long
        // the text: "65536" reaches 6553 * 10 + 6 and gives the default.
        if (value > 65535) return kDefaultPort;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace rediru
