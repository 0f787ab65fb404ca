/*
 * Finds the worker home on this machine and turns its config.json into the session object that
 * gateway requests use. A configured home settles the choice by itself. Otherwise the candidates
 * are read in a fixed order and the token of each signed-in one is tried on the running gateway
 * until one is accepted. When none is, the first signed-in candidate is still returned, marked as
 * a mismatch and with a hint for the user.
 */
#include "sharing/worker_session.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation/fs.hpp"
#include "foundation/http_client.hpp"
#include "foundation/utf8.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "supervisor/worker_home.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

// A worker config is a few kilobytes; a larger file is none the worker wrote.
constexpr std::size_t kConfigLimit = 4 * 1024 * 1024;

// An empty text counts as none, so callers need to test only the optional.
std::optional<std::string> non_empty_text(const json::Value& session, std::string_view name) {
    std::string text = json_str_field(session, name);
    if (text.empty()) return std::nullopt;
    return text;
}

// The session object: the config (read in its text order) with the shell's members set in place or
// appended.
json::Value as_session(json::Value config, const std::filesystem::path& home, std::string_view auth) {
    config.set("_trayResolvedHome", display_text(home));
    config.set("_trayAuth", auth);
    return config;
}

// stat follows links, so a linked config.json counts; a missing file makes stat fail and gives
// false.
bool is_config_file(const std::filesystem::path& config) {
    struct stat st{};
    return ::stat(config.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Whether the gateway on 127.0.0.1:<port> accepts the token: any status below 400, or 405 (the probe
// route may not take GET); no answer, a time-out or another status is a refusal.
bool gateway_accepts_token(std::uint16_t port, const std::string& token) {
    fdn::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/local/panel-ticket";
    request.headers = {{"x-device-token", token}};
    request.connect_timeout = kTokenProbeLimit;
    request.total_timeout = kTokenProbeLimit;
    // Only the status decides, so the body is not asked for.
    request.head_only = true;
    auto reply = fdn::http_request(request);
    return reply && (reply->status < 400 || reply->status == 405);
}

}  // namespace

// The account id stays a plain text, empty where the other members would be none.
WorkerIdentitySummary worker_identity_summary(const json::Value& session) {
    WorkerIdentitySummary s;
    s.platform_account_id = json_str_field(session, "platformAccountId");
    s.tenant_id = non_empty_text(session, "tenantId");
    s.account_email = non_empty_text(session, "accountEmail");
    s.home = non_empty_text(session, "_trayResolvedHome");
    s.cloud = non_empty_text(session, "cloud");
    s.device_id = check_identity_summary(session);
    return s;
}

fdn::Result<std::vector<std::filesystem::path>> locate_worker_home(const platform::Environment& env) {
    const std::filesystem::path home = TRY(user_home_folder(env));
    std::vector<std::filesystem::path> out;
    // Duplicates are found by display text, and the first place is kept: a ROVOZE_WORKER_HOME that
    // names ~/.rovoze-worker stays at the front and is not tried twice.
    auto add = [&out](const std::filesystem::path& p) {
        const std::string shown = display_text(p);
        if (std::none_of(out.begin(), out.end(), [&](const auto& q) { return display_text(q) == shown; }))
            out.push_back(p);
    };
    if (auto configured = env.raw("ROVOZE_WORKER_HOME")) add(*configured);
    // Added without checking that it exists; load_worker_session passes over homes that have no
    // config file.
    add(home / ".rovoze-worker");
    DIR* dir = ::opendir(home.c_str());
    // A home folder that cannot be listed is no failure: the candidates gathered so far still
    // count.
    if (!dir) return out;
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        // The prefix ends in a hyphen, so the plain .rovoze-worker folder added above does not
        // match here.
        if (!name.starts_with(".rovoze-worker-") || !fdn::is_valid_utf8(name)) continue;
        if (fdn::is_folder_followed((home / name).string())) names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, and load_worker_session takes the first match, so sorting keeps
    // the choice the same from one call to the next.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) add(home / name);
    return out;
}

// A failed resolution and a missing home both end as none here; callers that need the reason must
// call resolve_validated_worker_home themselves.
std::optional<std::string> worker_home_text(const platform::Environment& env) {
    auto home = resolve_validated_worker_home(env);
    if (!home || !*home) return std::nullopt;
    return display_text(**home);
}

fdn::Result<json::Value> read_worker_config(const std::filesystem::path& config) {
    auto text = fdn::read_regular_file(config.string(), kConfigLimit);
    if (!text) return fdn::fail("cannot read " + display_text(config) + ": " + text.error().described());
    auto value = json::parse_in_text_order(*text);
    if (!value) return fdn::fail(fdn::Error::context("worker config is not readable", value.error()));
    return std::move(*value);
}

std::optional<std::string> device_token(const json::Value& session) { return non_empty_text(session, "session"); }

fdn::Result<json::Value> load_worker_session(const platform::Environment& env) {
    const std::uint16_t port = gateway_port(env);
    // The configured home is final: if its config is unreadable or has no token, the call fails
    // instead of moving on to the candidates, and its token is not tried on the gateway.
    if (auto configured = TRY(resolve_validated_worker_home(env))) {
        json::Value config = TRY(read_worker_config(*configured / "config.json"));
        if (!is_json_object(config) || !device_token(config)) return fdn::fail(std::string(kNoDeviceToken));
        return as_session(std::move(config), *configured, "gateway_home");
    }
    const auto candidates = TRY(locate_worker_home(env));
    std::size_t signed_in = 0;
    std::optional<std::pair<json::Value, std::filesystem::path>> first;
    for (const auto& home : candidates) {
        const std::filesystem::path config_path = home / "config.json";
        if (!is_config_file(config_path)) continue;
        auto config = read_worker_config(config_path);
        // A broken config is skipped, not reported, so one damaged home does not hide a working
        // one further down the list.
        if (!config || !is_json_object(*config)) continue;
        const auto token = device_token(*config);
        if (!token) continue;
        ++signed_in;
        // The config is copied, not moved, because the next line may still return this same one.
        if (!first) first.emplace(*config, home);
        // Each probe can block for up to kTokenProbeLimit, so three signed-in homes whose probes
        // all time out take about 4.5 seconds.
        if (gateway_accepts_token(port, *token)) return as_session(std::move(*config), home, "gateway_matched");
    }
    if (!first) return fdn::fail(std::string(kWorkerNotSetUp));
    json::Value session = as_session(std::move(first->first), first->second, "session_only_gateway_token_mismatch");
    // This point is reached only after the loop has gone through all candidates, so signed_in is
    // the full count of homes with a token.
    session.set("_trayAuthHint", "Found " + std::to_string(signed_in) +
                                     " signed-in worker home(s), but none match the local gateway device token on :" +
                                     std::to_string(port) + ". Gateway may be using a different ROVOZE_WORKER_HOME.");
    return session;
}

}  // namespace lwcore
