/*
 * Enrolls this device by running the bundled rovoze program, either with a join token obtained
 * through Core's own session or with an install code the user pasted. Both entry points first take
 * the EnrollmentGate through an EnrollmentTurn, then check the worker home and any existing worker
 * session, and only then run the program. Afterwards they read the worker session again instead of
 * relying on the program's report alone. The Core session route also compares account, tenant and
 * home with what was asked for, and it can complete a missing device record without enrolling
 * afresh. A program that outlives its run keeps the gate shut through a probe the gate remembers.
 */
#include "sharing/enrollment.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "foundation/text.hpp"
#include "foundation/time.hpp"
#include "session_broker/identity_client.hpp"
#include "session_broker/session_store.hpp"
#include "shell_log/shell_log.hpp"
#include "sharing/rovoze_cli.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"
#include "supervisor/worker_home.hpp"

namespace lwcore {

namespace json = fdn::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlreadyEnrolled =
    "This device is already enrolled. Its existing account and worker identity were preserved.";
constexpr std::string_view kNoDeviceRecord =
    "this device is signed in but has no device record in the workspace inventory;                      the "
    "account identity was kept \u2014 use Connect this device again to complete only the device step";

// The gate held for one enrollment, opened again when it ends.
class EnrollmentTurn {
public:
    // When enter refuses, TRY returns before a turn exists, so a refused caller never opens a gate
    // that someone else holds.
    static fdn::Result<EnrollmentTurn> take(EnrollmentGate& gate) {
        TRY(gate.enter());
        return EnrollmentTurn(gate);
    }
    // The source gives up its pointer, so leave runs once even though the turn is moved into the
    // Result.
    EnrollmentTurn(EnrollmentTurn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    // A copy would open the gate when the first of the two ended, while the enrollment was still
    // going on.
    EnrollmentTurn(const EnrollmentTurn&) = delete;
    EnrollmentTurn& operator=(const EnrollmentTurn&) = delete;
    EnrollmentTurn& operator=(EnrollmentTurn&&) = delete;
    // Runs on every way out of the caller, including the early returns that TRY makes.
    ~EnrollmentTurn() {
        if (gate_) gate_->leave();
    }

private:
    // Private so that take, which enters the gate first, is the only way to get a turn.
    explicit EnrollmentTurn(EnrollmentGate& gate) : gate_(&gate) {}
    // Null after a move. The gate is not owned and must outlive the turn.
    EnrollmentGate* gate_;
};

// The length of the white space at `at`, 0 when none starts there.
std::size_t space_at(std::string_view text, std::size_t at) { return fdn::leading_unicode_space(text.substr(at)); }

// Splits at Unicode white space, so text pasted with a no-break space splits too. The words are
// views into the given text, which must stay alive while they are used.
std::vector<std::string_view> unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0, at = 0;
    while (at < text.size()) {
        if (const std::size_t n = space_at(text, at)) {
            // Two spaces in a row leave start equal to at, so no empty word is added.
            if (at > start) words.push_back(text.substr(start, at - start));
            at += n;
            start = at;
        } else {
            ++at;
        }
    }
    // The last word has no white space after it to close it.
    if (at > start) words.push_back(text.substr(start, at - start));
    return words;
}

// The range leaves out the space (0x20) and DEL (0x7F), and every byte of a non-ASCII character
// fails as well. Empty text passes, so callers check the length too.
bool printable_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

std::string text_or(const std::optional<std::string>& text, std::string_view absent) {
    return text ? *text : std::string(absent);
}

// ---- Where an enrollment writes -------------------------------------------------------------------------

enum class EnrollMode { fresh, complete_device_record, refused };

// What an enrollment may do and where. Mode fresh runs "onboard", complete_device_record runs
// "recover-device", and refused carries its message in refusal. A missing home in the other two
// modes means none is named to the program, which label shows as "cli-default".
struct EnrollmentTarget {
    EnrollMode mode = EnrollMode::refused;
    std::optional<fs::path> home;
    std::string refusal;

    std::string label() const {
        if (mode == EnrollMode::refused) return "refused";
        return home ? display_text(*home) : "cli-default";
    }
};

// A problem with ROVOZE_WORKER_HOME that enrollment may fill: the folder is missing or empty.
std::optional<fs::path> fillable_home(const WorkerHomeCheck& check) {
    // Both conditions matter: an unusable home from another source, or one in another state, is
    // not offered for filling, and the callers then refuse with the home's own error.
    if (check.source == "ROVOZE_WORKER_HOME" &&
        (check.state == WorkerHomeState::missing || check.state == WorkerHomeState::empty_directory))
        return check.path;
    return std::nullopt;
}

// No broker, an unreadable store and a signed-out Core all give the empty id. connect_target
// treats that as "cannot match" and not as an error.
std::string session_account_id(const SessionBrokerHandle* broker) {
    if (!broker || !broker->store) return {};
    auto stored = read_stored_session(*broker->store);
    return stored && *stored ? (*stored)->account_id : std::string();
}

// Decides from what is on disk, without any request. The order is an unusable receipt, an unusable
// home, a missing worker session and finally an existing one, and only the last case can lead to
// complete_device_record.
EnrollmentTarget connect_target(const platform::Environment& env, const SessionBrokerHandle* broker) {
    const WorkerHomeResolution resolved = resolve_worker_home(env);
    const std::string account_id = session_account_id(broker);
    const auto session = load_worker_session(env);
    if (const auto* unusable = std::get_if<WorkerHomeReceiptUnusable>(&resolved))
        return {EnrollMode::refused, std::nullopt, unusable->message};
    std::optional<fs::path> home;
    if (const auto* check = std::get_if<WorkerHomeCheck>(&resolved)) {
        if (!check->usable) {
            // A missing or empty folder leads to a fresh enrollment without looking at the loaded
            // session.
            if (auto fill = fillable_home(*check)) return {EnrollMode::fresh, fill, {}};
            return {EnrollMode::refused, std::nullopt, worker_home_error_text(*check)};
        }
        home = check->path;
    }
    if (!session) {
        // The error is recognised by its text, so load_worker_session must go on returning exactly
        // kWorkerNotSetUp for this case. Any other error means something is there that cannot be
        // read, and it is refused rather than enrolled over.
        if (session.error().text == kWorkerNotSetUp) return {EnrollMode::fresh, home, {}};
        return {EnrollMode::refused, std::nullopt, session.error().text};
    }
    const WorkerIdentitySummary summary = worker_identity_summary(*session);
    // The empty check keeps a signed-out Core from matching a worker session whose account id is
    // empty too.
    if (!account_id.empty() && summary.platform_account_id == account_id && !summary.device_id)
        return {EnrollMode::complete_device_record, home, {}};
    // Also covers a worker that belongs to a different account, so connecting never replaces it.
    return {EnrollMode::refused, std::nullopt, std::string(kAlreadyEnrolled)};
}

// ---- Enrollment with the Core session ---------------------------------------------------------------

struct EnrollmentIdentity {
    // Kept out of the reply; it is used only as standard input for the program and as the text to
    // redact.
    std::string token;
    std::string expires_at;
    std::string account_id;
    std::string origin;
    // Comes from the grant, not from the Core session. When it is absent, verify_enrollment skips
    // the tenant comparison.
    std::optional<std::string> tenant_id;
    std::optional<std::string> account_email;
};

// An absent member and one that is not a string both give the empty text.
std::string grant_text(const json::Value& grant, std::string_view name) {
    const std::string* text = json::string_member(grant, name);
    return text ? *text : std::string();
}

// Judges the enrollment by the worker session now on disk and writes the outcome into the
// program's report. A failed check is not an error Result: the reply comes back with enrolled
// false and a reason.
fdn::Result<json::Value> verify_enrollment(const EnrollmentTarget& target, const EnrollmentIdentity& identity,
                                           json::Value reply, const platform::Environment& env) {
    // Members cannot be set on anything but an object, so such a reply goes back untouched.
    if (!reply.is_object() && !reply.is_ordered_object()) return reply;
    const json::Value* ok_member = reply.find("ok");
    // A missing "ok", or one that is not a boolean, counts as failure.
    const bool ok = ok_member && ok_member->is_bool() && ok_member->as_bool();
    bool account_match = false, tenant_match = false, home_match = false;
    std::optional<std::string> device_id, worker_home, reason;
    // Loaded anew because the program has run since connect_target looked.
    const auto session = load_worker_session(env);
    if (!session) {
        reason = ok ? "the enrollment command reported success, but no worker home with a session is readable at the "
                      "exact home (" + session.error().text + "); this device is not connected"
                    : "enrollment did not complete (" + session.error().text + ")";
    } else {
        const WorkerIdentitySummary summary = worker_identity_summary(*session);
        device_id = summary.device_id;
        worker_home = summary.home;
        account_match = summary.platform_account_id == identity.account_id;
        tenant_match = !identity.tenant_id || summary.tenant_id == identity.tenant_id;
        // The comparison is purely textual: "/a/./b" equals "/a/b", but symbolic links are not
        // resolved. With no home asked for, any home matches.
        home_match = !target.home ||
                     (summary.home && fs::path(*summary.home).lexically_normal() == target.home->lexically_normal());
        const std::string target_home = target.home ? display_text(*target.home) : std::string();
        // The first failed check supplies the reason, so a wrong account is reported ahead of a
        // wrong tenant or home. A failure reported by the program comes last and still blocks
        // success when everything else matches.
        if (!account_match)
            reason = "the worker home at " + text_or(summary.home, "(unknown)") + " names account " +
                     (summary.platform_account_id.empty() ? "(none)" : summary.platform_account_id) +
                     ", but this Core session is account " + identity.account_id +
                     "; that home was not written over and this device is not connected to the signed-in account";
        else if (!tenant_match)
            reason = "the worker home names tenant " + text_or(summary.tenant_id, "(none)") +
                     ", but the join token was for tenant " + text_or(identity.tenant_id, "(none)");
        else if (!home_match)
            reason = "enrollment wrote " + text_or(summary.home, "(unknown)") + " instead of the exact worker home " +
                     target_home;
        else if (ok && !summary.device_id)
            reason = std::string(kNoDeviceRecord);
        else if (!ok)
            reason = "the worker home is readable, but the enrollment command reported failure; check the log folder";
    }
    // With no readable home to name, the reply shows the one that was intended.
    if (!worker_home && target.home) worker_home = display_text(*target.home);
    const bool enrolled = !reason;
    const auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
    // "ok" is only ever lowered. Without a reason it was already true, because the chain above
    // gives every report without ok a reason.
    if (!enrolled) reply.set("ok", false);
    reply.set("method", "core-session");
    reply.set("cloud", identity.origin);
    reply.set("enrolled", enrolled);
    reply.set("accountMatch", account_match);
    reply.set("tenantMatch", tenant_match);
    reply.set("homeMatch", home_match);
    reply.set("deviceId", text_or_null(device_id));
    reply.set("deviceEnrolled", device_id.has_value());
    reply.set("accountId", identity.account_id);
    reply.set("accountEmail", text_or_null(identity.account_email));
    reply.set("tenantId", text_or_null(identity.tenant_id));
    // Repeats the terms of the grant but leaves out the token itself.
    reply.set("grant", json::Value::ordered_object()
                           .set("expiresAt", identity.expires_at)
                           .set("tenantId", text_or_null(identity.tenant_id))
                           .set("accountId", identity.account_id)
                           .set("rovozeOrigin", identity.origin));
    reply.set("workerHome", text_or_null(worker_home));
    reply.set("reason", text_or_null(reason));
    return reply;
}

// Runs in a fixed order: confirm the account with the identity authority, request a join token,
// validate the grant, and only then start the program. Each failure before that last step returns
// with the worker home untouched by this call.
fdn::Result<json::Value> enroll_with_core_session(EnrollmentGate& gate, const EnrollmentTarget& target,
                                                  const Installation& installation, ServiceJobs& jobs,
                                                  const platform::Environment& env,
                                                  const SessionBrokerHandle* broker) {
    if (target.mode == EnrollMode::refused) return fdn::fail(target.refusal);
    if (!broker || !broker->store) return fdn::fail("Core session broker is not running");
    const SessionStore& store = *broker->store;
    const auto stored = TRY(read_stored_session(store));
    if (!stored) return fdn::fail("Core is signed out");
    const StoredSession& session = *stored;

    auto me = fetch_identity_me(session);
    if (!me) {
        // No status here means the failure was not an HTTP refusal; of those, only a transport
        // error is worded as "unreachable".
        const auto status = identity_refusal_status(me.error());
        if (!status) {
            if (me.error().code == kIdentityTransport)
                return fdn::fail(fdn::Error::context("Rovoze Identity authority is unreachable", std::move(me.error())));
            return fdn::fail(std::move(me.error()));
        }
        // The authority no longer accepts this session, so the stored copy is deleted and the user
        // has to sign in again. Other statuses, such as 500, leave it in place.
        if (*status == 401 || *status == 403) {
            TRY(with_session_locked(store, [](const SessionStore& s) { return s.delete_file(); }, session));
            return fdn::fail("Core session was revoked by the Rovoze Identity authority; sign in again");
        }
        return fdn::fail("Rovoze Identity authority returned HTTP " + std::to_string(*status));
    }
    const json::Value* me_id = json_at(*me, "/account/id");
    // A missing id and one that is not a string both become empty, which the next test refuses, so
    // an incomplete reply cannot pass as a match.
    const std::string authority_account = me_id && me_id->is_string() ? me_id->as_string() : std::string();
    if (authority_account.empty() || authority_account != session.account_id)
        return fdn::fail("Rovoze Identity authority names account " +
                         (authority_account.empty() ? std::string("(none)") : authority_account) +
                         " for this session, but Core adopted account " + session.account_id +
                         "; sign out and sign in again");
    // The user may have signed out or changed accounts while the authority was being asked.
    // Checking here avoids requesting a token for a session that is no longer current.
    if (!TRY(load_session_locked(store, session)))
        return fdn::fail("Core session changed during device enrollment; no join token was requested");

    // A session without a tenant sends an explicit null instead of leaving the member out.
    const json::Value body = json::Value::ordered_object().set(
        "tenantId", session.tenant_id ? json::Value(*session.tenant_id) : json::Value());
    auto sent = send_identity_request(
        new_identity_request("POST", session.rovoze_origin + "/api/me/join-tokens", session.token, json::to_compact(body)));
    if (!sent) return fdn::fail(join_token_refused_error(sent.error()));
    const json::Value grant = TRY(read_identity_response(*sent));
    // The same check again, since the token request took time as well. The program has not started
    // yet, so the grant can simply be dropped.
    if (!TRY(load_session_locked(store, session)))
        return fdn::fail("Core session changed during device enrollment; join token was discarded");

    EnrollmentIdentity identity;
    const std::string* raw_token = json::string_member(grant, "token");
    // Trimmed before the length and character checks, so a trailing newline does not spoil an
    // otherwise valid token.
    identity.token = raw_token ? std::string(fdn::trim_unicode_space(*raw_token)) : std::string();
    identity.expires_at = grant_text(grant, "expiresAt");
    identity.account_id = session.account_id;
    identity.origin = session.rovoze_origin;
    // An empty tenant counts as absent, so it can neither match nor contradict a real one by
    // accident.
    if (const std::string* tenant = json::string_member(grant, "tenantId"); tenant && !tenant->empty())
        identity.tenant_id = *tenant;
    // The authority's fresh answer is preferred over the address stored at sign-in.
    if (const json::Value* email = json_at(*me, "/account/email"); email && email->is_string())
        identity.account_email = email->as_string();
    else
        identity.account_email = session.account_email;

    // Lengths 16 and 512 are both allowed. The null test on raw_token keeps an absent member
    // distinct in the code, although its empty text would fail the length test too.
    if (!raw_token || identity.token.size() < 16 || identity.token.size() > 512 || !printable_ascii(identity.token))
        return fdn::fail("Rovoze join token grant returned an invalid token contract");
    const auto expiry = fdn::parse_rfc3339(identity.expires_at);
    if (!json::string_member(grant, "expiresAt") || !expiry)
        return fdn::fail("Rovoze join token grant returned an invalid expiry");
    // An expiry equal to the current time already counts as expired. The message points to the
    // clock because a fast local clock makes a valid grant look old.
    if (expiry->instant <= fdn::now())
        return fdn::fail("Rovoze join token grant is already expired (" + identity.expires_at +
                         "); check this machine's clock and try again");
    // A grant that names no tenant fails here as well when the session has one, since an empty
    // optional never equals a filled one.
    if (session.tenant_id && identity.tenant_id != session.tenant_id)
        return fdn::fail("Rovoze join token grant is for tenant " + text_or(identity.tenant_id, "(none)") +
                         " but this Core session belongs to tenant " + *session.tenant_id + "; nothing was enrolled");

    CliRun run;
    if (target.mode == EnrollMode::fresh) {
        // The token travels over standard input and not in the arguments, because other processes
        // can often see a command line.
        run.args = {"onboard", "--cloud", session.rovoze_origin, "--token-stdin", "--headless"};
        run.stdin_secret = identity.token;
    } else {
        // No token is handed over in this mode, but the grant's tenant is still what
        // verify_enrollment compares against.
        run.args = {"recover-device"};
    }
    // Set in both modes, whether or not the program receives the token.
    run.redact_secret = identity.token;
    run.home = target.home;
    // Captures the gate by reference, so the gate must live as long as this callback can be
    // called.
    run.on_left_running = [&gate](std::function<bool()> probe) { gate.remember_left_running(std::move(probe)); };
    const CliRunReport report = TRY(run_rovoze_cli(installation, jobs, env, run));
    return verify_enrollment(target, identity, cli_run_report_json(report), env);
}

// Keeps the log line complete: a member the reply lacks is written as null.
std::string json_or_null(const json::Value& reply, std::string_view name) {
    const json::Value* member = reply.find(name);
    return member ? json::to_compact(*member) : std::string("null");
}

}  // namespace

// Refuses while an enrollment holds the gate or a program left over from an earlier one still
// runs. The probe is called with the mutex held, so it must not call back into the gate, which
// would lock the same mutex twice.
fdn::Result<void> EnrollmentGate::enter() {
    std::lock_guard lock(mutex_);
    if (running_ || (left_running_ && left_running_())) return fdn::fail(std::string(kEnrollmentBusy));
    // The probe has just answered false, or there was none, so it is dropped and not asked again.
    left_running_ = nullptr;
    running_ = true;
    return {};
}

// Leaves the probe in place. After a run that left its program behind, the gate is free of its
// holder but still shut until the probe answers false.
void EnrollmentGate::leave() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

// Arrives during a run, before leave, so there is no moment when the gate looks open while the
// program is still running. A later probe replaces the earlier one.
void EnrollmentGate::remember_left_running(std::function<bool()> probe) {
    std::lock_guard lock(mutex_);
    left_running_ = std::move(probe);
}

// Accepts a bare code or a whole pasted command: "rovoze onboard --token abcd1234efgh5678" yields
// "abcd1234efgh5678".
std::string clean_install_code(std::string_view pasted) {
    const std::string_view trimmed = fdn::trim_unicode_space(pasted);
    const std::vector<std::string_view> words = unicode_words(trimmed);
    // Written as i + 1 < size so that an empty list does not wrap below zero and a final "--token"
    // is never read past. In that last case the whole text is returned, and the space before
    // "--token" makes it fail the character check.
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--token") return std::string(fdn::trim_unicode_space(words[i + 1]));
    return std::string(fdn::trim_unicode_space(trimmed));
}

SharingResult connect_with_core_session(EnrollmentGate& gate, const Installation& installation, ServiceJobs& jobs,
                                        const platform::Environment& env, const SessionBrokerHandle* broker) {
    // Taken before connect_target looks at the disk and held until return, so another enrollment
    // through the same gate cannot change the home between the decision and the run.
    auto turn = EnrollmentTurn::take(gate);
    if (!turn) return fdn::fail(std::move(turn.error()));
    const EnrollmentTarget target = connect_target(env, broker);
    if (target.mode == EnrollMode::complete_device_record)
        append_core_log("device connect: completing the missing device record only (target=" + target.label() + ")");
    // A refused target is passed on too; it comes back as an error at once and is logged below
    // like any other refusal.
    auto reply = enroll_with_core_session(gate, target, installation, jobs, env, broker);
    if (!reply) {
        append_core_log("device connect via Core session refused: " + reply.error().text +
                        " (target=" + target.label() + ")");
        return reply;
    }
    // A reply is not yet a success: enrolled may be false, and then the reason is what explains
    // the log line.
    const json::Value* reason = reply->find("reason");
    append_core_log("device connect via Core session: ok=" + json_or_null(*reply, "ok") +
                    " enrolled=" + json_or_null(*reply, "enrolled") + " accountMatch=" +
                    json_or_null(*reply, "accountMatch") + " tenantMatch=" + json_or_null(*reply, "tenantMatch") +
                    " homeMatch=" + json_or_null(*reply, "homeMatch") + " target=" + target.label() +
                    (reason && reason->is_string() ? " reason=" + reason->as_string() : std::string()));
    return reply;
}

// Works without a broker and without being signed in to Core. A usable home that already holds a
// worker session is refused even when only its device record is missing; that case is left to
// connect_with_core_session.
SharingResult enroll_with_install_code(EnrollmentGate& gate, const Installation& installation, ServiceJobs& jobs,
                                       const platform::Environment& env, const SessionBrokerHandle* broker,
                                       const std::string& install_code) {
    auto turn = EnrollmentTurn::take(gate);
    if (!turn) return fdn::fail(std::move(turn.error()));
    const WorkerHomeResolution resolved = resolve_worker_home(env);
    const auto session = load_worker_session(env);
    std::optional<fs::path> home;
    if (const auto* unusable = std::get_if<WorkerHomeReceiptUnusable>(&resolved)) return fdn::fail(unusable->message);
    const auto* check = std::get_if<WorkerHomeCheck>(&resolved);
    if (check && !check->usable) {
        // Only a home that may be filled is handed to the program; in the other accepted case home
        // stays empty.
        home = fillable_home(*check);
        if (!home) return fdn::fail(worker_home_error_text(*check));
    } else if (!session) {
        // As in connect_target, only the exact "not set up" text allows enrollment to go on.
        if (session.error().text != kWorkerNotSetUp) return fdn::fail(session.error().text);
    } else {
        return fdn::fail(std::string(kAlreadyEnrolled));
    }

    const std::string code = clean_install_code(install_code);
    // Tested on the cleaned code, and ahead of the character check, which by itself would accept
    // empty text.
    if (code.size() < 16 || code.size() > 512)
        return fdn::fail("install code must be the 16+ character single-use code issued by Rovoze");
    if (!printable_ascii(code))
        return fdn::fail("install code contains characters that cannot be part of a Rovoze install code");

    // An empty origin counts as none: the program would be told --cloud "".
    std::string origin = std::string(kBuiltInIdentityOrigin);
    // The later source wins: the built-in origin, then the broker's, then the one named by the
    // current session if it is not empty. A failed status query just keeps the broker's origin.
    if (broker) {
        origin = broker->identity_origin;
        if (auto status = broker_session_status(*broker))
            if (const std::string* text = json::string_member(*status, "rovozeOrigin"); text && !text->empty())
                origin = *text;
    }

    // The code is passed as standard input, and also as the text to redact, so it stays out of the
    // arguments.
    CliRun run{.args = {"onboard", "--cloud", origin, "--token-stdin", "--headless"},
               .stdin_secret = code,
               .redact_secret = code,
               .home = home};
    run.on_left_running = [&gate](std::function<bool()> probe) { gate.remember_left_running(std::move(probe)); };
    const CliRunReport report = TRY(run_rovoze_cli(installation, jobs, env, run));
    json::Value reply = cli_run_report_json(report);
    // Here enrolled means that a worker session can be read after the run. Account and tenant are
    // not compared, since the install code comes with no identity to compare them to.
    const bool enrolled = load_worker_session(env).has_value();
    reply.set("cloud", origin);
    reply.set("enrolled", enrolled);
    // Null when no particular home was named, which the log line shows as "cli-default".
    reply.set("workerHome", home ? json::Value(display_text(*home)) : json::Value());
    append_core_log("device enrollment via bundled rovoze onboard: ok=" + json_or_null(reply, "ok") +
                    " enrolled=" + json_or_null(reply, "enrolled") +
                    " target=" + (home ? display_text(*home) : std::string("cli-default")));
    return reply;
}

}  // namespace lwcore
