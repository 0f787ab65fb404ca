/*
 * Relays the sharing page's actions to the peers that decide them, and turns each reply into
 * parsed JSON or an error text. Pause and resume go to the local gateway and seat reservations to
 * the worker's Cloud, both authorised by the device token from the worker session. Listing
 * resources and importing workspaces try the gateway first and run the worker's program only after
 * that fails, keeping the gateway's error at hand for the final message. Choosing a folder
 * involves no peer, just a dialog.
 */
#include "sharing/share_control.hpp"

#include "foundation/http_client.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"
#include "sharing/cloud_projection.hpp"
#include "sharing/gateway_client.hpp"
#include "sharing/rovoze_cli.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"
#include "sharing/workspace_picker.hpp"

namespace lwcore {

namespace {

namespace json = fdn::json;

constexpr std::chrono::seconds kShareControlLimit{20};
constexpr std::chrono::seconds kSelfReserveLimit{8};
constexpr std::size_t kImportOutputKept = 800;
constexpr std::size_t kImportErrorKept = 400;

// The gateway's failure text followed by the fallback's.
fdn::Error joined(const fdn::Error& gateway, std::string_view fallback) {
    return fdn::Error::stacked(gateway, fdn::Error(std::string(fallback)));
}

std::string status_description(const std::string& url, int status) {
    return url + ": status code " + std::to_string(status);
}

}  // namespace

// Surrounding white space and letter case are forgiven, so " Pause " gives "pause", while "stop"
// or an empty text gives nothing.
std::optional<std::string> normalise_share_action(std::string_view action) {
    // No other letter lower-cases to one of these words, so ASCII folding decides as full folding would.
    std::string word = fdn::ascii_lower(fdn::trim_unicode_space(action));
    if (word == "pause" || word == "resume") return word;
    return std::nullopt;
}

// The session and its token are checked before the action, so without a token the caller hears
// about that even when the action is wrong too. Nothing is sent until all of them have passed.
SharingResult post_share_control(const platform::Environment& env, const std::string& action) {
    const json::Value session = TRY(load_worker_session(env));
    const auto token = device_token(session);
    if (!token) return fdn::fail(std::string(kNoDeviceToken));
    const std::uint16_t port = gateway_port(env);
    const auto normalised = normalise_share_action(action);
    if (!normalised) return fdn::fail("action must be 'pause' or 'resume'");

    // gateway_get supplies the address, token and time limit; the lines after it turn the request
    // into a POST with a JSON body.
    fdn::HttpRequest request = gateway_get(port, "/api/local/share-control", *token, kShareControlLimit);
    request.method = "POST";
    request.headers.emplace_back("content-type", "application/json");
    request.body = json::to_compact(json::Value::ordered_object().set("action", *normalised));
    // Ends with an open bracket that each failure path using it must close.
    const std::string failed = "share-control failed on 127.0.0.1:" + std::to_string(port) + " (";
    auto reply = fdn::http_request(request);
    // The transport error's text has the token redacted before it is wrapped, because the result
    // is handed to the caller.
    if (!reply) return fdn::fail(fdn::Error::enclosed(failed, fdn::Error::redacted(reply.error().error(), *token), ")"));
    if (reply->status >= 400) return fdn::fail(failed + status_description(request.url, reply->status) + ")");
    auto value = json::parse_in_text_order(reply->body);
    if (!value) return fdn::fail(fdn::Error::context("share-control returned an unreadable response", value.error()));
    return std::move(*value);
}

SharingResult post_self_reserve(const platform::Environment& env, const std::string& provider, std::uint32_t seats) {
    const json::Value session = TRY(load_worker_session(env));
    const auto token = device_token(session);
    if (!token) return fdn::fail(std::string(kNoDeviceToken));
    // Trailing slashes are dropped so that the path appended later is joined by exactly one. A
    // value made only of slashes becomes empty and is refused by the check below.
    std::string cloud = json_str_field(session, "cloud");
    while (cloud.ends_with('/')) cloud.pop_back();
    const std::string tenant = json_str_field(session, "tenantId");
    if (tenant.empty() || cloud.empty()) return fdn::fail("Cloud session/tenant required to edit self-reserve seats");
    const std::string name = fdn::ascii_lower(fdn::trim_unicode_space(provider));
    if (name.empty()) return fdn::fail("provider required");
    // The device token goes only where no one on the path can read it.
    if (!cloud_origin_carries_token_safely(cloud)) return fdn::fail(std::string(kCloudOriginRefused));

    fdn::HttpRequest request;
    request.method = "POST";
    request.url = cloud + "/api/resource-pool/self-reserve";
    request.headers = {{"Authorization", "Bearer " + *token}, {"content-type", "application/json"}};
    // A request above the cap is lowered without an error: 100 seats are sent as 64, while 10 or 0
    // go out unchanged.
    request.body = json::to_compact(json::Value::ordered_object()
                                        .set("tenantId", tenant)
                                        .set("provider", name)
                                        .set("reservedSeats", static_cast<std::int64_t>(
                                                                  std::min(seats, kSelfReserveSeatCap))));
    request.connect_timeout = request.total_timeout = kSelfReserveLimit;
    request.max_response_bytes = kCloudReplyLimit;
    auto reply = fdn::http_request(request);
    if (!reply) return fdn::fail(fdn::Error::context("self-reserve failed", fdn::Error::redacted(reply.error().error(), *token)));
    // The error carries just the URL and the status code; the reply's body is left out.
    if (reply->status >= 400)
        return fdn::fail("self-reserve failed: " + status_description(request.url, reply->status));
    auto value = json::parse_in_text_order(reply->body);
    if (!value) return fdn::fail(format_self_reserve_unreadable(value.error().to_error()));
    return std::move(*value);
}

// Closing the dialog without a choice is a normal result, with `canceled` true and a null `path`,
// not a failure.
SharingResult choose_workspace_folder(DialogHost& app) {
    const auto folder = pick_workspace_folder(app);
    return json::Value::ordered_object()
        .set("canceled", !folder.has_value())
        .set("path", folder ? json::Value(*folder) : json::Value());
}

// When both ways fail, the error depends on how far the program got. If it could not be run to its
// end, its error follows the gateway's; if it ran but exited non-zero or printed something that is
// not JSON, the gateway's error stands alone.
SharingResult read_local_resources(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env) {
    auto listed = gateway_request(env, "GET", "/api/local/resources", std::nullopt);
    if (listed) return listed;
    CliRun run;
    run.args = {"workspace", "resources", "--json"};
    // The output is parsed as JSON below, and the usual cut for a page would break a long list in
    // the middle.
    run.whole_output = true;
    auto report = run_rovoze_cli(installation, jobs, env, run);
    if (!report) return fdn::fail(fdn::Error::stacked(std::move(listed.error()), report.error()));
    if (report->exit_code != 0) return fdn::fail(std::move(listed.error()));
    auto value = json::parse_in_text_order(report->out);
    if (!value) return fdn::fail(std::move(listed.error()));
    return std::move(*value);
}

// The fallback keeps the default run limit, so a caller may wait up to 180 seconds more after the
// gateway has failed.
fdn::Result<json::Value> import_workspaces_via_gateway(const Installation& installation, ServiceJobs& jobs,
                                                       const platform::Environment& env) {
    auto imported = gateway_request(env, "POST", "/api/local/workspaces/import", json::Value::ordered_object());
    if (imported) return imported;
    CliRun run;
    run.args = {"workspace", "import"};
    auto report = run_rovoze_cli(installation, jobs, env, run);
    if (!report) return fdn::fail(fdn::Error::stacked(std::move(imported.error()), report.error()));
    // Shortens the output once for both outcomes: it becomes `stdout` on success and the tail of
    // the error text on failure.
    std::string out = fdn::utf8_prefix(report->out, kImportOutputKept);
    // The stderr excerpt comes first and the stdout excerpt follows with no separator, after the
    // gateway's own error.
    if (report->exit_code != 0)
        return fdn::fail(joined(imported.error(), "rovoze workspace import failed: " +
                                                      fdn::utf8_prefix(report->err, kImportErrorKept) + out));
    return json::Value::ordered_object().set("ok", true).set("via", "rovoze-cli").set("stdout", std::move(out));
}

}  // namespace lwcore
