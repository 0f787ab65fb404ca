/*
 * Builds the JSON setup documents for a device that cannot share yet, out of a worker session the
 * caller passes in. Both builders take the same path: they write version, state, reason and
 * sign-in members, let add_worker_members append the account details, then add identity,
 * deviceSetup, reconciliation and a time. The offline report relies on the session alone, while
 * the missing-record report also weighs the session broker's answer to decide whether to offer the
 * connect action. Neither builder returns a failure, so an unclear sign-in state shows up as a
 * value inside the document.
 */
#include "sharing/setup_report.hpp"

#include "session_broker/session_status.hpp"
#include "shell_log/time_text.hpp"
#include "sharing/sharing_helpers.hpp"

namespace lwcore {

namespace json = fdn::json;

std::string observed_now() { return utc_rfc3339(now_utc(), SecondsFormat::Secs); }

std::string device_record_missing_note(const json::Value& session) {
    return "Worker home " + json_str_field(session, "_trayResolvedHome") +
           " has a session but no device record; this device is NOT enrolled in the workspace inventory.";
}

// The match is exact and case-sensitive. Null keeps "not known" apart from "signed out", so a
// reader must not treat a missing true as false.
json::Value signed_in_from_state(std::string_view state) {
    if (state == "signed_in") return true;
    if (state == "signed_out") return false;
    return json::Value();
}

namespace {

// The worker session's members that every setup report carries, after `signedIn`.
void add_worker_members(json::Value& doc, const json::Value& session, std::string account_id) {
    // Appends to the document it is given, so the place of the call decides where these members
    // stand among the others.
    doc.set("accountEmail", json_str_field(session, "accountEmail"))
        .set("accountId", std::move(account_id))
        .set("tenantId", json_str_field(session, "tenantId"))
        .set("workerHome", json_str_field(session, "_trayResolvedHome"))
        .set("trayAuth", json_str_field(session, "_trayAuth"));
}

// The single note is wrapped in an array because `notes` is a list in the document. The time is
// read here, separately from the document's own `observedAt`, so the two can differ by a second
// when the clock ticks between them.
json::Value reconciliation(std::string_view status, std::string note) {
    return json::Value::ordered_object()
        .set("status", status)
        .set("notes", json::Value(json::Array{json::Value(std::move(note))}))
        .set("observedAt", observed_now());
}

}  // namespace

// No broker status comes in, so the desktop sign-in is reported as "unknown" with a null
// `signedIn`, even though the session names an account.
json::Value setup_report_gateway_offline(const json::Value& session, std::uint16_t port, const std::string& reason) {
    json::Value doc = json::Value::ordered_object()
                          .set("version", kSetupVersion)
                          .set("setupState", "gateway_offline")
                          .set("setupReason", reason)
                          .set("authState", "unknown")
                          .set("signedIn", json::Value());
    add_worker_members(doc, session, json_str_field(session, "platformAccountId"));
    // Filled from the worker session in place of a broker summary, which is what `source` tells
    // the reader. The account email goes under `email` here but under `accountEmail` at the top
    // level.
    doc.set("identity", json::Value::ordered_object()
                            .set("state", "unknown")
                            .set("email", json_str_field(session, "accountEmail"))
                            .set("accountId", json_str_field(session, "platformAccountId"))
                            .set("tenantId", json_str_field(session, "tenantId"))
                            .set("workerHome", json_str_field(session, "_trayResolvedHome"))
                            .set("cloud", json_str_field(session, "cloud"))
                            .set("auth", json_str_field(session, "_trayAuth"))
                            .set("source", "local_worker_config"));
    // `required` is false because the device step is not what is lacking in this state; the
    // gateway is.
    doc.set("deviceSetup",
            json::Value::ordered_object().set("required", false).set("gatewayPort", port).set("gatewayReachable", false));
    doc.set("reconciliation",
            reconciliation("gateway_offline", "This device is enrolled (worker home " +
                                                  json_str_field(session, "_trayResolvedHome") +
                                                  "), but no Rovoze gateway answers on 127.0.0.1:" +
                                                  std::to_string(port) + "."));
    doc.set("observedAt", observed_now());
    return doc;
}

// Picks one of three reasons: the desktop is not signed in, it is signed in to the home's account,
// or it is signed in to another one. Only the second offers the connect action. With home account
// "A" and a signed-in desktop account "B", the reason names both, and `accountMatch` and
// `connectAction` are false.
json::Value setup_report_device_record_missing(const json::Value& session, const fdn::Result<json::Value>& broker_status,
                                               std::uint16_t port, bool gateway_reachable) {
    const std::string home_account = json_str_field(session, "platformAccountId");
    SharingSessionSummary desktop = session_status_json(broker_status);
    // The test for an empty id matters: without it two unknown accounts would compare equal and
    // the connect action would be offered. The desktop state plays no part here, so a match alone
    // does not allow connecting.
    const bool account_match = !desktop.account_id.empty() && desktop.account_id == home_account;
    std::string reason;
    bool connect_action = false;
    if (desktop.state != "signed_in") {
        reason = "This device is signed in locally but has no device record in the workspace inventory. Sign in to "
                 "Lumenweaver in this app, then use Connect this device to complete only the device step.";
    } else if (account_match) {
        reason = "This device is signed in but has no device record in the workspace inventory. Use Connect this "
                 "device: it completes only the missing device step with your own session. Your account, worker home "
                 "and any Provider connections are kept exactly as they are.";
        connect_action = true;
    } else {
        // An empty id on either side also ends up here, since it can never match. The text then
        // shows "(unknown)" for that id, and an unknown home account becomes "the same account" in
        // the closing advice.
        reason = "This worker home belongs to account " + (home_account.empty() ? "(unknown)" : home_account) +
                 ", but this app is signed in as " + (desktop.account_id.empty() ? "(unknown)" : desktop.account_id) +
                 ". The home was not changed and this device was not connected to the signed-in account; sign in as " +
                 (home_account.empty() ? "the same account" : home_account) + " to finish it.";
    }
    json::Value doc = json::Value::ordered_object()
                          .set("version", kSetupVersion)
                          .set("setupState", "device_record_missing")
                          .set("setupReason", reason)
                          .set("authState", desktop.state)
                          .set("signedIn", signed_in_from_state(desktop.state));
    add_worker_members(doc, session, home_account);
    // Only the summary is moved out; `desktop.account_id` is still read below and must stay
    // intact.
    doc.set("identity", std::move(desktop.summary_document));
    doc.set("deviceSetup", json::Value::ordered_object()
                               .set("required", true)
                               .set("gatewayPort", port)
                               .set("gatewayReachable", gateway_reachable)
                               .set("method", "core-session")
                               .set("connectAction", connect_action)
                               .set("accountMatch", account_match)
                               .set("homeAccountId", home_account)
                               .set("sessionAccountId", desktop.account_id)
                               .set("note", reason));
    doc.set("reconciliation", reconciliation("device_record_missing", device_record_missing_note(session)));
    doc.set("observedAt", observed_now());
    return doc;
}

}  // namespace lwcore
