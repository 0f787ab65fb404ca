/*
 * Admits a caller to the panel session commands by comparing its window label and URL with the
 * recorded panel and the worker home found now. Both commands go through admitted_panel first, and
 * log and refuse with the same text when it gives no port. Renewal then fetches a new ticket from
 * the gateway on the admitted port, while the report only stores the authorized flag in the shared
 * records.
 */
#include "sharing/panel_guard.hpp"

#include <charconv>

#include "shell_log/shell_log.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"
#include "supervisor/worker_home.hpp"

namespace lwcore {

std::optional<std::uint16_t> guard_sharing_panel(std::string_view label, const std::optional<std::string>& url,
                                                 const std::optional<LiveSharingPanel>& panel,
                                                 const std::optional<std::string>& worker_home) {
    if (label != "sharing" || !panel || !url) return std::nullopt;
    std::string_view rest = *url;
    if (!rest.starts_with("http://")) return std::nullopt;
    rest.remove_prefix(7);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    const std::size_t colon = authority.rfind(':');
    const std::string_view host = authority.substr(0, std::min(colon, authority.size()));
    if (host.empty() || host != "127.0.0.1" || colon == std::string_view::npos) return std::nullopt;
    const std::string_view port_text = authority.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit, so "4100x" is caught only by
    // comparing the end; 70000 does not fit 16 bits and sets ec.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port != panel->port)
        return std::nullopt;
    rest.remove_prefix(authority_end);
    // The path must be exactly "/panel", so "/panel/" and "/panels" are refused; the query and
    // fragment are ignored.
    if (rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())) != "/panel") return std::nullopt;
    // The home is the one found at this call, so a panel opened for an earlier home loses its
    // admission when the home changes.
    if (!worker_home || worker_home->empty() || *worker_home != panel->worker_home) return std::nullopt;
    return port;
}

namespace {

std::optional<std::uint16_t> admitted_panel(const platform::Environment& env, const SharingPanelRecords& panels,
                                            const std::string& label, const std::optional<std::string>& url) {
    return guard_sharing_panel(label, url, panels.panel(), worker_home_text(env));
}

}  // namespace

SharingResult renew_panel_session(const platform::Environment& env, const SharingPanelRecords& panels,
                                  const std::string& label, const std::optional<std::string>& url) {
    const auto port = admitted_panel(env, panels, label, url);
    if (!port) {
        append_core_log("refused a Sharing panel session command from a caller that is not the live Sharing panel");
        return fdn::fail(std::string(kPanelOnly));
    }
    const auto home = TRY(resolve_validated_worker_home(env));
    if (!home) return fdn::fail("Rovoze is not configured on this device");
    const fdn::json::Value config = TRY(read_worker_config(*home / "config.json"));
    const auto token = device_token(config);
    if (!token) return fdn::fail(std::string(kNoDeviceToken));
    // The panel's own port: a gateway port changed since is not the panel's.
    const fdn::json::Value reply = TRY(request_panel_ticket(*port, *token));
    std::string ticket = TRY(ticket_of(reply));
    return fdn::json::Value::ordered_object().set("ticket", std::move(ticket));
}

fdn::Result<void> record_panel_session_report(const platform::Environment& env, SharingPanelRecords& panels,
                                              const std::string& label, const std::optional<std::string>& url,
                                              bool authorized) {
    if (!admitted_panel(env, panels, label, url)) {
        append_core_log("refused a Sharing panel session report from a caller that is not the live Sharing panel");
        return fdn::fail(std::string(kPanelOnly));
    }
    panels.report(authorized);
    return {};
}

}  // namespace lwcore
