/*
 * Trades the worker's device token for a panel ticket, builds the panel's address from it, and
 * keeps the records about the opened panel. request_live_panel_url takes the token from the worker
 * home's config, asks for the ticket, checks it and returns a document that panel_ticket_json
 * reads for an opener. SharingPanelRecords holds the panel and its last session report under
 * separate mutexes, and replace_panel ties the two together.
 */
#include "sharing/live_panel.hpp"

#include "foundation/http_client.hpp"
#include "sharing/gateway_client.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"
#include "supervisor/worker_home.hpp"

namespace lwcore {

namespace {

namespace json = fdn::json;

constexpr std::chrono::milliseconds kFreshReport{25'000};

std::string_view transport_kind_name(fdn::HttpError::Kind kind) {
    switch (kind) {
        case fdn::HttpError::Kind::invalid_request: return "invalid_request";
        case fdn::HttpError::Kind::connect: return "connect";
        case fdn::HttpError::Kind::timeout: return "timeout";
        case fdn::HttpError::Kind::too_large: return "too_large";
        // Leaves the switch so that the return below also covers a value outside the enumerators.
        case fdn::HttpError::Kind::transport: break;
    }
    return "transport";
}

}  // namespace

bool is_valid_panel_ticket(std::string_view ticket) {
    // The size is in bytes, and the bare prefix "pnl_" is already long enough to pass.
    if (ticket.size() < 4 || ticket.size() > 128 || !ticket.starts_with(kPanelTicketPrefix)) return false;
    // These characters need no escaping in a URL, which lets request_live_panel_url append the
    // ticket to the query as it is.
    for (char c : ticket)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

fdn::Result<json::Value> request_panel_ticket(std::uint16_t port, const std::string& token) {
    fdn::HttpRequest request = gateway_get(port, "/api/local/panel-ticket", token, kPanelTicketLimit);
    request.method = "POST";
    request.headers.insert(request.headers.begin(), {"content-type", "application/json"});
    request.body = "{}";
    auto reply = fdn::http_request(request);
    if (!reply)
        return fdn::fail("panel-ticket did not answer within " + std::to_string(kPanelTicketLimit.count()) +
                         "ms: transport " + std::string(transport_kind_name(reply.error().kind)));
    if (reply->status >= 400)
        return fdn::fail("exact Rovoze Worker token was rejected by panel-ticket (HTTP " +
                         std::to_string(reply->status) + ")");
    auto value = json::parse_in_text_order(reply->body);
    if (!value) return fdn::fail("panel-ticket returned unreadable JSON");
    return std::move(*value);
}

fdn::Result<std::string> ticket_of(const json::Value& reply) {
    const json::Value* ticket = reply.find("ticket");
    if (!ticket || !ticket->is_string()) return fdn::fail("panel-ticket response has no ticket");
    if (!is_valid_panel_ticket(ticket->as_string())) return fdn::fail("panel-ticket response contains an invalid ticket");
    return ticket->as_string();
}

SharingResult request_live_panel_url(const platform::Environment& env, std::uint16_t port) {
    const auto home = TRY(resolve_validated_worker_home(env));
    // An unconfigured device is a success with a null url, and panel_ticket_json turns that into
    // neither an address nor a failure.
    if (!home) return json::Value::ordered_object().set("url", json::Value()).set("reason", "rovoze_unconfigured");
    const json::Value config = TRY(read_worker_config(*home / "config.json"));
    const auto token = device_token(config);
    if (!token) return fdn::fail(std::string(kNoDeviceToken));
    const json::Value reply = TRY(request_panel_ticket(port, *token));
    const std::string ticket = TRY(ticket_of(reply));
    const std::string path = "/panel?ticket=" + ticket;
    const json::Value* panel_path = reply.find("panelPath");
    // The gateway's own path must equal the one built here: ticket "pnl_a1" requires
    // "/panel?ticket=pnl_a1".
    if (!panel_path || !panel_path->is_string() || panel_path->as_string() != path)
        return fdn::fail("panel-ticket response panelPath does not match its ticket");
    return json::Value::ordered_object().set("url", gateway_url(port, path)).set("keepOnline", true);
}

PanelTicketOutcome panel_ticket_json(const fdn::Result<json::Value>& result) {
    if (!result) return {std::nullopt, result.error().text};
    const json::Value* url = result->find("url");
    if (!url || !url->is_string()) return {};
    auto parsed = fdn::parse_url(url->as_string());
    if (!parsed) return {};
    return {std::move(*parsed), std::nullopt};
}

SharingPanelRecords::SharingPanelRecords(MonotonicClock clock) : clock_(std::move(clock)) {}

std::optional<LiveSharingPanel> SharingPanelRecords::panel() const {
    std::lock_guard lock(panel_mutex_);
    return panel_;
}

void SharingPanelRecords::replace_panel(std::optional<LiveSharingPanel> panel) {
    std::lock_guard lock(panel_mutex_);
    // A new port for the same home keeps the report; going from no panel to "/h", or from "/h" to
    // "/k", clears it. Once presence is known to be equal, testing panel_ alone makes both
    // dereferences valid.
    if (panel_.has_value() != panel.has_value() || (panel_ && panel_->worker_home != panel->worker_home)) {
        // The report's mutex is taken while the panel's is held. Code that took them the other way
        // round could deadlock with this.
        std::lock_guard report_lock(report_mutex_);
        report_.reset();
    }
    panel_ = std::move(panel);
}

void SharingPanelRecords::report(bool authorized) {
    const auto now = clock_();
    std::lock_guard lock(report_mutex_);
    report_ = Report{authorized, now};
}

bool SharingPanelRecords::fresh_authorized_report() const {
    std::optional<Report> report;
    {
        std::lock_guard lock(report_mutex_);
        // Copied out so that the clock, which a caller may supply, runs without the lock.
        report = report_;
    }
    if (!report || !report->authorized) return false;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - report->at);
    // The age is cut to whole milliseconds and the bound is inclusive: 25,000.9 ms is still fresh,
    // 25,001 ms is not.
    return age <= kFreshReport;
}

}  // namespace lwcore
