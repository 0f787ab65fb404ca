/*
 * Works out the machine's sharing situation in a fixed order, returning at the first step that
 * settles it: the worker home, then the worker session and its device token, then one request to
 * the local gateway. A readable answer leads to the connected document only if the worker config,
 * the desktop sign-in and the gateway all name the same account. A refused connection leads to a
 * setup report, while other transport failures, unreadable answers and HTTP rejections come back
 * as errors. The broker is asked again wherever its status is needed, so nothing is carried from
 * one call to the next.
 */
#include "sharing/sharing_status.hpp"

#include <cerrno>
#include <string>
#include <variant>

#include "foundation/http_client.hpp"
#include "session_broker/session_status.hpp"
#include "sharing/gateway_client.hpp"
#include "sharing/setup_report.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"
#include "supervisor/health_probe.hpp"
#include "supervisor/worker_home.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

// The resolver's `source` must equal this text for a home to count as set by the environment; with
// any other text the note takes the receipt wording and enrolling is not offered.
constexpr std::string_view kEnvSource = "ROVOZE_WORKER_HOME";
constexpr std::string_view kReceiptSource = "Rovoze gateway startedFrom";

// A configured home that cannot be used, with the receipt's own problem as a kind of its own.
struct HomeProblem {
    std::string source;
    // Empty when the receipt itself is unusable, because that result brings only a message.
    std::string path;
    // Either "receipt_unusable" or the name of the home's state. The names "missing" and
    // "empty_directory" decide whether enrolling is offered, so renaming those states changes
    // behaviour here.
    std::string fault;
    std::string sentence;
};

// Gives a value only for an unusable receipt or a check that failed. Every other resolution, a
// usable check included, gives none, and the status goes on to load the session.
std::optional<HomeProblem> home_problem(const WorkerHomeResolution& resolution) {
    if (const auto* receipt = std::get_if<WorkerHomeReceiptUnusable>(&resolution))
        return HomeProblem{std::string(kReceiptSource), "", "receipt_unusable", receipt->message};
    if (const auto* check = std::get_if<WorkerHomeCheck>(&resolution); check && !check->usable)
        return HomeProblem{check->source, display_text(check->path), std::string(worker_home_state_name(check->state)),
                           worker_home_error_text(*check)};
    return std::nullopt;
}

// The members of the desktop sign-in that the setup documents built here share.
void add_desktop_members(json::Value& doc, SharingSessionSummary& desktop) {
    // The summary document is moved out of `desktop`, so each summary can fill only one document.
    doc.set("authState", desktop.state)
        .set("signedIn", signed_in_from_state(desktop.state))
        .set("accountEmail", desktop.email)
        .set("accountId", desktop.account_id)
        .set("identity", std::move(desktop.summary_document));
}

json::Value not_configured(std::string note) {
    return json::Value::ordered_object()
        .set("status", "not_configured")
        .set("notes", json::Value(json::Array{json::Value(std::move(note))}))
        .set("observedAt", observed_now());
}

json::Value worker_home_invalid(const HomeProblem& problem, const SessionBrokerHandle* broker,
                                const platform::Environment& env, std::uint16_t port) {
    // The port is probed once and the result reused, so the note, both `gatewayReachable` members
    // and `discardable` agree even if the gateway starts or stops meanwhile.
    const bool reachable = probe_local_port(port);
    auto receipt = gateway_receipt_path(env);
    SharingSessionSummary desktop = session_status_json(session_broker_status_or_down(broker));
    const bool from_env = problem.source == kEnvSource;
    // Enrolling is offered only where there is nothing to overwrite: an environment home that is
    // missing or an empty directory. Any other fault there gets the advice to fix or remove the
    // setting.
    const bool enrollable = from_env && (problem.fault == "missing" || problem.fault == "empty_directory");
    // The two offers exclude each other, as they need different sources. A missing environment
    // home gives enrollable true and discardable false; a bad receipt gives discardable true while
    // the port is silent, and both false once a gateway answers.
    const bool discardable = problem.source == kReceiptSource && !reachable;
    std::string note;
    if (enrollable) {
        note = problem.source + " points at " + problem.path +
               ", which is not a Rovoze Worker home yet. Enrolling this device creates the worker home there; no other "
               "worker home on this machine is used.";
    } else if (from_env) {
        // Only this copy loses its underscores; the `fault` member keeps the raw state name for
        // code that compares it.
        std::string words = problem.fault;
        for (char& c : words)
            if (c == '_') c = ' ';
        note = problem.source + " is set to " + problem.path + ", which cannot be used as the worker home (" + words +
               "). Fix or remove the setting, then check again. Nothing there is written over and no other worker home "
               "on this machine is used.";
    } else if (reachable) {
        note = "A Rovoze gateway answers on 127.0.0.1:" + std::to_string(port) +
               ", but its ownership receipt does not name a usable worker home. Restart that gateway from its worker "
               "home, then check again. No other worker home on this machine is used.";
    } else {
        // The receipt's path is optional. Its leading space belongs to the inserted text, so the
        // sentence reads on without a gap when there is no path.
        note = "No Rovoze gateway answers on 127.0.0.1:" + std::to_string(port) + ", and the ownership receipt" +
               (receipt ? " " + display_text(*receipt) : std::string()) +
               " names a worker home that cannot be used. You may set the stale receipt aside (it is renamed, not "
               "deleted); nothing else changes and no other worker home is selected until you check again.";
    }
    json::Value doc = json::Value::ordered_object()
                          .set("version", kSetupVersion)
                          .set("setupState", "worker_home_invalid")
                          .set("setupReason", problem.sentence);
    add_desktop_members(doc, desktop);
    doc.set("explicitHome", json::Value::ordered_object()
                                .set("source", problem.source)
                                .set("path", problem.path)
                                .set("fault", problem.fault)
                                .set("enrollable", enrollable)
                                .set("discardable", discardable)
                                .set("gatewayReachable", reachable)
                                .set("message", problem.sentence)
                                .set("receipt", receipt ? json::Value(display_text(*receipt)) : json::Value()));
    // `required`, `connectAction` and `targetHome` all follow `enrollable`: a missing environment
    // home gives true, true and its path, and an unusable receipt gives false, false and null.
    doc.set("deviceSetup", json::Value::ordered_object()
                               .set("required", enrollable)
                               .set("gatewayPort", port)
                               .set("gatewayReachable", reachable)
                               .set("method", "core-session")
                               .set("connectAction", enrollable)
                               .set("targetHome", enrollable ? json::Value(problem.path) : json::Value())
                               .set("discardable", discardable)
                               .set("note", note));
    doc.set("reconciliation", not_configured(problem.sentence));
    doc.set("observedAt", observed_now());
    return doc;
}

// Used when no worker session is set up. Unlike the invalid home's document, it always offers the
// connection and names no target home, since none was configured.
json::Value device_unconfigured(const SessionBrokerHandle* broker, std::uint16_t port) {
    SharingSessionSummary desktop = session_status_json(session_broker_status_or_down(broker));
    json::Value doc = json::Value::ordered_object()
                          .set("version", kSetupVersion)
                          .set("setupState", "device_unconfigured")
                          .set("setupReason", kWorkerNotSetUp);
    add_desktop_members(doc, desktop);
    doc.set("deviceSetup",
            json::Value::ordered_object()
                .set("required", true)
                .set("gatewayPort", port)
                .set("method", "core-session")
                .set("connectAction", true)
                .set("note", "Sign in or register, then use Connect this device: Lumenweaver asks Rovoze for a "
                             "short-lived join code with your own session and enrolls this device. Rovoze never "
                             "selects a Provider for you."));
    doc.set("reconciliation",
            not_configured("No Rovoze Worker home on this machine yet — nothing is shared and no seat count exists."));
    doc.set("observedAt", observed_now());
    return doc;
}

}  // namespace

json::Value gateway_authorization_separate(const json::Value& desktop, std::uint16_t port) {
    const json::Value* signed_in = desktop.find("signedIn");
    // An unverified sign-in is replaced by a failure before it is summarised, so `signedIn` and
    // `authState` below follow that failure and not the status's own true flag. A status that says
    // signed out passes through unchanged.
    const bool unverified =
        signed_in && signed_in->is_bool() && signed_in->as_bool() && json_str_field(desktop, "authority") != "verified";
    SharingSessionSummary summary = unverified ? session_status_json(fdn::fail("Desktop authorization is not verified"))
                                               : session_status_json(desktop);
    return json::Value::ordered_object()
        .set("version", kSetupVersion)
        .set("setupState", "gateway_authorization_separate")
        .set("authState", summary.state)
        .set("signedIn", signed_in_from_state(summary.state))
        .set("identity", std::move(summary.summary_document))
        .set("deviceSetup",
             json::Value::ordered_object().set("required", false).set("gatewayPort", port).set("gatewayReachable", true))
        .set("observedAt", observed_now());
}

namespace {

json::Value desktop_session_member(const json::Value& session, const fdn::Result<json::Value>& status) {
    // A failed status becomes a null value, in which the reads below find nothing: `signedIn` is
    // null, `authority` is "unknown", the label is empty and `accountMatch` is false.
    const json::Value desktop = status ? *status : json::Value();
    const json::Value* signed_in = desktop.find("signedIn");
    const json::Value* authority = desktop.find("authority");
    const std::string authority_text = authority && authority->is_string() ? authority->as_string() : "unknown";
    const json::Value* email = json_at(desktop, "/account/email");
    return json::Value::ordered_object()
        .set("signedIn", signed_in && signed_in->is_bool() ? *signed_in : json::Value())
        .set("authority", authority_text)
        .set("accountLabel", authority_text == "verified" && email && email->is_string() ? email->as_string() : "")
        .set("accountMatch", probe_signed_in(session, desktop));
}

// A gateway that answered unreadably or not in time is not taken for closed.
std::unexpected<fdn::Error> temporarily_unavailable(std::uint16_t port, const std::string& failure) {
    return fdn::fail("Rovoze gateway status is temporarily unavailable on 127.0.0.1:" + std::to_string(port) +
                     "; this does not mean the gateway is closed. " + failure);
}

// Expects that the caller has already matched the accounts. `doc` starts as the gateway's own
// reply; the cloud projection, any device record report and the identity members are then set on
// it in that order, so a later step wins where names coincide.
json::Value connected(json::Value doc, const json::Value& session, const json::Value& gateway_auth,
                      const SessionBrokerHandle* broker, std::uint16_t port, const SharingStatusSeams& seams) {
    add_cloud_projection(doc, session, seams.cloud);
    // A gateway can answer although the config's device id is absent or malformed. Only these
    // three setup members are then taken from the report; the rest of the gateway's reply stays.
    // The last argument is true here, after an answer, and false where the connection was refused.
    if (!check_identity_summary(session)) {
        const json::Value report =
            setup_report_device_record_missing(session, session_broker_status_or_down(broker), port, true);
        for (const char* name : {"setupState", "setupReason", "deviceSetup"})
            if (const json::Value* member = report.find(name)) doc.set(name, *member);
    }
    const std::string tenant = json_str_field(session, "tenantId");
    std::string origin = json_str_field(session, "cloud");
    while (origin.ends_with('/')) origin.pop_back();
    const json::Value* gw_signed_in = gateway_auth.find("signedIn");
    const bool has_signed_in = gw_signed_in && gw_signed_in->is_bool();
    // A missing or non-boolean flag reads as "unknown" and not as signed out, and `signedIn` is
    // null in that case.
    const std::string auth_state = !has_signed_in ? "unknown" : gw_signed_in->as_bool() ? "signed_in" : "signed_out";
    const json::Value* auth_member = session.find("_trayAuth");
    const std::string tray_auth = auth_member && auth_member->is_string() ? auth_member->as_string() : "unknown";
    // The gateway's tenant takes precedence in `identity`, with the config's as the fallback.
    // `configuredTenantId` always holds the config's, so a difference between the two stays
    // visible.
    const std::string gw_tenant = json_str_field(gateway_auth, "tenantId");
    doc.set("tenantId", tenant)
        .set("cloudOrigin", origin)
        .set("accountEmail", json_str_field(gateway_auth, "accountEmail"))
        .set("accountId", json_str_field(gateway_auth, "accountId"))
        .set("signedIn", has_signed_in ? *gw_signed_in : json::Value())
        .set("authState", auth_state)
        .set("workerHome", json_str_field(session, "_trayResolvedHome"))
        .set("trayAuth", tray_auth)
        .set("identity", json::Value::ordered_object()
                             .set("state", auth_state)
                             .set("email", json_str_field(gateway_auth, "accountEmail"))
                             .set("accountId", json_str_field(gateway_auth, "accountId"))
                             .set("tenantId", gw_tenant.empty() ? tenant : gw_tenant)
                             .set("configuredTenantId", tenant)
                             .set("deviceId", json_str_field(gateway_auth, "deviceId"))
                             .set("cloud", origin)
                             .set("workerHome", json_str_field(session, "_trayResolvedHome"))
                             .set("auth", tray_auth)
                             .set("source", json_str_field(gateway_auth, "source")));
    return doc;
}

}  // namespace

fdn::Result<json::Value> build_sharing_status(const SessionBrokerHandle* broker, const platform::Environment& env,
                                              const SharingStatusSeams& seams) {
    const std::uint16_t port = gateway_port(env);
    // Checked before anything is loaded, so an unusable home ends the call here and no request
    // carries a token.
    if (auto problem = home_problem(resolve_worker_home(env))) return worker_home_invalid(*problem, broker, env, port);

    auto loaded = load_worker_session(env);
    if (!loaded) {
        // The case is recognised by the error's exact text. If load_worker_session wrapped this
        // message in more context, the page would get an error in place of the setup document.
        if (loaded.error().text == kWorkerNotSetUp) return device_unconfigured(broker, port);
        return fdn::fail(std::move(loaded.error()));
    }
    const json::Value& session = *loaded;
    const auto token = is_json_object(session) ? device_token(session) : std::nullopt;
    if (!token) return fdn::fail(std::string(kNoDeviceToken));
    const std::string home = json_str_field(session, "_trayResolvedHome");

    auto reply = fdn::http_request(gateway_get(port, "/api/local/share-status", *token, seams.gateway_status_limit));
    // Any status below 400 counts as an answer whose body must parse; from 400 on, the reply is
    // reported as a rejected session further down.
    if (reply && reply->status < 400) {
        auto value = json::parse_in_text_order(reply->body);
        if (!value)
            return temporarily_unavailable(port, fdn::Error::context("the local agent returned an unreadable response", value.error()).text);
        // Stays null without a broker or when the broker's status fails. The probe then says no,
        // so the result is the separate authorization document and not an error.
        json::Value desktop;
        if (broker) {
            if (auto status = broker_session_status(*broker)) desktop = std::move(*status);
        }
        const json::Value* auth = json_at(*value, "/authority/auth");
        // An `auth` that is absent or not an object becomes an empty object, so the reads below
        // find nothing and the accounts count as not shared.
        const json::Value gateway_auth = auth && is_json_object(*auth) ? *auth : json::Value::ordered_object();
        const json::Value* gw_signed_in = gateway_auth.find("signedIn");
        const std::string gw_account = json_str_field(gateway_auth, "accountId");
        const json::Value* desktop_account = json_at(desktop, "/account/id");
        // Three ids have to agree. The probe ties the config's account to the desktop's, and the
        // last comparison ties the desktop's to the gateway's: with "a1", "a1" and "a2" the
        // gateway runs under another sign-in. An empty gateway account matches nothing.
        const bool shared = probe_signed_in(session, desktop) && gw_signed_in && gw_signed_in->is_bool() &&
                            gw_signed_in->as_bool() && !gw_account.empty() && desktop_account &&
                            desktop_account->is_string() && desktop_account->as_string() == gw_account;
        if (!shared) return gateway_authorization_separate(desktop, port);
        // `auth` points into the reply that is moved away here, so it must not be read afterwards;
        // `gateway_auth` is a value of its own and stays usable.
        return connected(std::move(*value), session, gateway_auth, broker, port, seams);
    }
    if (reply) {
        return fdn::fail("local gateway :" + std::to_string(port) + " rejected session (HTTP " +
                         std::to_string(reply->status) + ") for home " + home + " (" +
                         json_str_field(session, "accountEmail") + "). " + reply_text(reply->body, *token) + " " +
                         json_str_field(session, "_trayAuthHint"));
    }
    // Redacted once, before the text is used, because it goes into both the temporary error and
    // the offline report below.
    const std::string failure = redact_secret(reply.error().text, *token);
    // Only a refused connection is read as a gateway that is not running. A timeout, for one,
    // leaves that open and is reported as temporary.
    if (reply.error().os_errno != ECONNREFUSED)
        return temporarily_unavailable(port, failure);
    // The device record comes first: without a well-formed device id the page is told about that,
    // and not that the gateway is offline.
    if (!check_identity_summary(session))
        return setup_report_device_record_missing(session, session_broker_status_or_down(broker), port, false);
    json::Value report = setup_report_gateway_offline(
        session, port, "the local Rovoze agent refused a connection on 127.0.0.1:" + std::to_string(port) + " (" + failure + ")");
    report.set("desktopSession", desktop_session_member(session, session_broker_status_or_down(broker)));
    return report;
}

}  // namespace lwcore
