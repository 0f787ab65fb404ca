#pragma once
// The gateway's live Sharing panel: the one-time panel ticket, the panel's address built from it, and
// the two process-wide records that tie the panel the shell opened to the commands only that panel
// may call: which panel was opened (for which worker home, on which port) and what it last said
// about its session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/url.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// Every panel ticket the gateway issues begins with this.
inline constexpr std::string_view kPanelTicketPrefix = "pnl_";
inline constexpr std::chrono::milliseconds kPanelTicketLimit{750};

// 4 to 128 bytes, the prefix, then only ASCII letters, digits and "_".
bool is_valid_panel_ticket(std::string_view ticket);

// POST /api/local/panel-ticket with {}: the reply's JSON, or "panel-ticket returned unreadable JSON",
// "exact Rovoze Worker token was rejected by panel-ticket (HTTP {})", "panel-ticket did not answer
// within 750ms: transport {}".
fdn::Result<fdn::json::Value> request_panel_ticket(std::uint16_t port, const std::string& token);

// The reply's valid `ticket`: "panel-ticket response has no ticket", "panel-ticket response contains
// an invalid ticket".
fdn::Result<std::string> ticket_of(const fdn::json::Value& reply);

// What an opener makes of request_live_panel_url's result: a failure gives only its text; a document
// gives its `url` when that is a text that reads as an absolute URL (none for the unconfigured
// document).
struct PanelTicketOutcome {
    std::optional<fdn::Url> live_url;
    std::optional<std::string> failure;
};
PanelTicketOutcome panel_ticket_json(const fdn::Result<fdn::json::Value>& result);

// The panel opened last: the worker home it was opened for and its port.
struct LiveSharingPanel {
    std::string worker_home;
    std::uint16_t port = 0;
    bool operator==(const LiveSharingPanel&) const = default;
};

// The monotonic clock the report's age is read on; tests hand in their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The two records, each behind its own mutex; the panel's is taken before the report's. The shell's
// are in Sharing's state.
class SharingPanelRecords {
public:
    explicit SharingPanelRecords(MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

    std::optional<LiveSharingPanel> panel() const;
    // Stores the panel; the report is cleared when presence or worker home changes.
    void replace_panel(std::optional<LiveSharingPanel> panel);
    void report(bool authorized);
    // Whether the panel said it was authorized at most 25,000 ms ago.
    bool fresh_authorized_report() const;

private:
    struct Report {
        bool authorized = false;
        std::chrono::steady_clock::time_point at;
    };
    MonotonicClock clock_;
    mutable std::mutex panel_mutex_;
    std::optional<LiveSharingPanel> panel_;
    mutable std::mutex report_mutex_;
    std::optional<Report> report_;
};

}  // namespace lwcore
