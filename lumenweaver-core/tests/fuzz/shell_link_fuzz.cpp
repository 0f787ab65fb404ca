// libFuzzer target of what a start of the shell reads from its command line: the words (cut at each
// NUL byte after the first byte, whose low bit is the running shell's tray-only flag) go through the
// command-line reader, then through a second start's choice of what to forward to the running shell
// and its activation body, which the running shell's activation route reads back, and a forwarded
// link through the shell's link dispatcher's choice of action. Each word also stands as the program
// path in the link scheme's desktop entry, whose Exec line must hand the path back unchanged.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "fuzz_support.hpp"
#include "launch/activation.hpp"
#include "main/command_line.hpp"
#include "main/link_scheme.hpp"
#include "main/shell_links.hpp"
#include "session_broker/identity_urls.hpp"
#include "session_broker/shell_activation.hpp"

namespace {

constexpr std::size_t kMaxWords = 32;

bool in_order_within(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    std::size_t at = 0;
    for (const auto& w : part) {
        while (at < whole.size() && whole[at] != w) ++at;
        if (at == whole.size()) return false;
        ++at;
    }
    return true;
}

void check_command_line(const std::vector<std::string>& args) {
    auto line = lwcore::parse_command_line(args);
    if (!line) {
        const auto& text = line.error().text;
        LW_FUZZ_CHECK(text == "--profile requires a profile id" || text == "--profile may be supplied only once");
        return;
    }
    LW_FUZZ_CHECK(line->args == args);
    LW_FUZZ_CHECK(in_order_within(line->words, args));
    const std::size_t option_words = args.size() - line->words.size();
    if (line->profile_override) {
        const std::string& id = *line->profile_override;
        LW_FUZZ_CHECK(!id.empty() && !id.starts_with('-'));
        LW_FUZZ_CHECK(option_words == 1 || option_words == 2);
    } else {
        LW_FUZZ_CHECK(option_words == 0);
    }
}

// Undoes what the entry's Exec line does to one argument: the value's own escapes, then the quoting
// and the doubled '%'. None when the line is not one quoted argument followed by the fixed words.
std::optional<std::string> exec_argument_back(std::string_view exec) {
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '\\') {
            value += exec[i];
            continue;
        }
        if (++i == exec.size()) return std::nullopt;
        switch (exec[i]) {
            case '\\': value += '\\'; break;
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: return std::nullopt;
        }
    }
    constexpr std::string_view kTail = " --tray-only %u";
    if (value.size() < 2 + kTail.size() || value.front() != '"' || !value.ends_with(kTail)) return std::nullopt;
    const std::string_view quoted = std::string_view(value).substr(1, value.size() - kTail.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"') return i + 1 == quoted.size() ? std::optional<std::string>(out) : std::nullopt;
        if (c == '`' || c == '$') return std::nullopt;
        if (c == '\\') {
            if (++i == quoted.size()) return std::nullopt;
            const char e = quoted[i];
            if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
            out += e;
        } else if (c == '%') {
            if (++i == quoted.size() || quoted[i] != '%') return std::nullopt;
            out += '%';
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

void check_link_scheme_entry(std::string_view program) {
    const std::string entry = lwcore::link_scheme_entry(program);
    LW_FUZZ_CHECK(std::count(entry.begin(), entry.end(), '\n') == 6 && entry.ends_with('\n'));
    const auto at = entry.find("\nExec=");
    LW_FUZZ_CHECK(at != std::string::npos);
    const auto end = entry.find('\n', at + 1);
    const auto back = exec_argument_back(std::string_view(entry).substr(at + 6, end - at - 6));
    LW_FUZZ_CHECK(back.has_value() && *back == fdn::utf8_lossy(program));
}

void check_forward(const std::vector<std::string>& args, bool tray_only) {
    using K = lwcore::ShellActivation::Kind;
    const lwcore::ActivationRequest request = lwcore::find_activation_url(args, tray_only);
    const bool from_args = std::find(args.begin(), args.end(), request.value) != args.end();
    switch (request.kind) {
        case K::OpenHome:
        case K::OpenSharing: LW_FUZZ_CHECK(request.value.empty()); break;
        case K::DeepLink:
            LW_FUZZ_CHECK(from_args && request.value.starts_with("lumenweaver:"));
            LW_FUZZ_CHECK(!lwcore::is_auth_callback_url(request.value));
            break;
        case K::OpenZuzod: LW_FUZZ_CHECK(from_args && lwcore::is_zuzod_path_arg(request.value)); break;
    }

    const std::string body = lwcore::activation_body(request);
    if (fdn::is_valid_utf8(request.value)) LW_FUZZ_CHECK(fdn::json::parse_value(body).has_value());
    auto read = lwcore::parse_shell_activation(body);
    if (!read) {
        // Only a link or a path can be refused, and never without a reason.
        LW_FUZZ_CHECK(request.kind == K::DeepLink || request.kind == K::OpenZuzod);
        LW_FUZZ_CHECK(!read.error().text.empty());
        return;
    }
    LW_FUZZ_CHECK(read->kind == request.kind && read->value == request.value);
    if (read->kind != K::DeepLink) return;
    // What the running shell then does with the link it accepted.
    static constexpr std::array<std::string_view, 3> kWithoutAction = {"import-workspaces", "open-runtime",
                                                                        "open-sharing"};
    const std::string action = lwcore::deep_link_action(read->value);
    LW_FUZZ_CHECK(lwcore::is_supported_deep_link_action(action) ||
                  std::find(kWithoutAction.begin(), kWithoutAction.end(), action) != kWithoutAction.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool tray_only = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> args;
    while (args.size() < kMaxWords) {
        const auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    check_command_line(args);
    check_forward(args, tray_only);
    for (const auto& a : args) check_link_scheme_entry(a);
    return 0;
}
