/*
 * Admits a page to the desktop bridge only when three accounts of its window agree: the label, the
 * page address and the registry entry. The label is taken apart first, since the kind and port it
 * yields are what the address and the entry are then compared with. The registry, and with it the
 * mutex, is reached last.
 */
#include "windows/bridge_caller.hpp"

#include <optional>

#include "foundation/url.hpp"

namespace lwcore {

namespace {

// The standard unsigned 16-bit reading: an optional "+", then one or more ASCII digits, no overflow.
std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // At most 65535 * 10 + 9 = 655359 before the range test, so 32 bits cannot overflow
        // however long the text is.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

fdn::Result<WorkbenchRegistration> check_bridge_caller(const BridgeState& state, std::string_view label,
                                                       std::string_view page_url) {
    const auto dash = label.find('-');
    // Without a dash this is the whole label, as substr cuts npos to the length. "build-8080"
    // gives "build" and 8080; in "build-80-1" the rest, "80-1", is no number, so the port is 0.
    const std::string_view kind = label.substr(0, dash);
    // 0 also for a label without a readable port: no window listens on it.
    const std::uint16_t port = dash == std::string_view::npos ? 0 : read_port(label.substr(dash + 1)).value_or(0);
    if (!is_workbench_kind(kind) || port == 0)
        return fdn::fail("desktop bridge is only available to Build and Flow windows");

    if (page_url.empty()) return fdn::fail("cannot read caller url: the window has no page yet");
    auto url = fdn::parse_url(page_url);
    if (!url) return fdn::fail(fdn::Error::context("cannot read caller url", url.error()));
    if (url->scheme() != "http" || url->host() != "127.0.0.1" || url->port() != port)
        return fdn::fail("desktop bridge refused a caller that is not its own workbench page");

    auto registration = workbench_registration(state, label);
    if (!registration) return fdn::fail("desktop bridge caller is not a registered workbench window");
    if (registration->kind != kind || registration->port != port)
        return fdn::fail("desktop bridge caller does not match its registration");
    return *registration;
}

}  // namespace lwcore
