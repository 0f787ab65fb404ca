// authority_role_set: this device's worker switched to primary or satellite for one tenant. The
// preference goes to the local gateway, a primary's authority-receipt public key to the Cloud as relay
// trust, and the worker of the tenant's home is restarted with the new role and its autostart turned
// on. Nothing is rolled back when a later step fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/fs.hpp"
#include "foundation/http_client.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"
#include "sharing/authority_role_set.hpp"
#include "sharing/cloud_projection.hpp"
#include "sharing/enrollment.hpp"
#include "sharing/gateway_client.hpp"
#include "sharing/rovoze_cli.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"

namespace lwcore {

namespace json = fdn::json;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kPreferenceLimit{8};
constexpr std::chrono::seconds kRelayTrustLimit{12};
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

// A node id is "wn_" and at least one more byte.
std::optional<std::string> node_id_text(const json::Value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->as_string();
    if (text.size() < 3 || !text.starts_with("wn_")) return std::nullopt;
    return text;
}

// The public-key block of a PEM text, from its begin line to the end of its end line; none without
// both markers in that order.
std::optional<std::string> public_key_block(std::string_view text) {
    const std::size_t begin = text.find(kPemBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const std::size_t end = text.find(kPemEnd, begin + kPemBegin.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(begin, end + kPemEnd.size() - begin)) + "\n";
}

// A Cloud or gateway POST with a JSON body; no redirect is followed (it would carry the token on).
fdn::HttpRequest json_post(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                           const json::Value& body, std::chrono::seconds limit, std::size_t reply_limit) {
    fdn::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = json::to_compact(body);
    request.connect_timeout = request.total_timeout = limit;
    request.max_response_bytes = reply_limit;
    request.follow_redirects = false;
    return request;
}

json::Value json_or_ok(std::string_view body) {
    auto value = json::parse_in_text_order(body);
    return value ? std::move(*value) : json::Value::ordered_object().set("ok", true);
}

struct RelayTrust {
    std::string cloud;
    std::string token;
    std::string tenant_id;
    std::optional<std::string> node_id;
    fs::path home;
};

// The Cloud's answer to one relay-trust request, in the report's forms; `json_success` tells whether
// the Cloud accepted it with a JSON reply.
struct RelayTrustAnswer {
    json::Value report;
    bool json_success = false;
};

RelayTrustAnswer post_relay_trust(const RelayTrust& trust, const std::string& pem) {
    if (!cloud_origin_carries_token_safely(trust.cloud))
        return {json::Value::ordered_object().set("ok", false).set("error", std::string(kCloudOriginRefused))};
    const json::Value body = json::Value::ordered_object()
                                 .set("tenantId", trust.tenant_id)
                                 .set("nodeId", *trust.node_id)
                                 .set("publicKeyPem", pem);
    auto reply = fdn::http_request(json_post(trust.cloud + "/api/authority/relay-trust",
                                             {{"Authorization", "Bearer " + trust.token},
                                              {"content-type", "application/json"}},
                                             body, kRelayTrustLimit, kCloudReplyLimit));
    if (!reply)
        return {json::Value::ordered_object().set("ok", false).set("error",
                                                                   redact_secret(reply.error().text, trust.token))};
    if (reply->status >= 400)
        return {json::Value::ordered_object()
                    .set("ok", false)
                    .set("http", static_cast<std::int64_t>(reply->status))
                    .set("error", reply_text(reply->body, trust.token))};
    auto value = json::parse_in_text_order(reply->body);
    if (!value) return {json::Value::ordered_object().set("ok", true)};
    return {std::move(*value), true};
}

// The first attempt: every outcome is reported.
json::Value first_relay_trust(const RelayTrust& trust) {
    auto key = read_authority_receipt_public_key(trust.home);
    if (!key)
        return json::Value::ordered_object()
            .set("ok", false)
            .set("deferred", true)
            .set("error", key.error().text)
            .set("note", "Topology will still apply; re-open Manage after primary starts to register trust.");
    if (!trust.node_id)
        return json::Value::ordered_object()
            .set("ok", false)
            .set("error", "nodeId missing on worker home; login/provide first")
            .set("publicKeyPath", key->path);
    return post_relay_trust(trust, key->pem).report;
}

// The attempt after `up`, which creates a first primary's key: only an accepted JSON reply counts.
std::optional<json::Value> second_relay_trust(const RelayTrust& trust) {
    auto key = read_authority_receipt_public_key(trust.home);
    if (!key || !trust.node_id) return std::nullopt;
    RelayTrustAnswer answer = post_relay_trust(trust, key->pem);
    if (!answer.json_success) return std::nullopt;
    return std::move(answer.report);
}

// One run of the worker's program against the tenant home, bounded like every run of it. The command
// line is built first: one that cannot be built ends the command with its text.
fdn::Result<fdn::Result<CliRunReport>> run_worker(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env,
                                                  std::vector<std::string> args, const fs::path& home) {
    TRY(rovoze_cli_command(installation, env, args));
    return run_rovoze_cli(installation, jobs, env, CliRun{.args = std::move(args), .home = home});
}

bool not_started(const fdn::Error& error) { return error.code == kRovozeCliNotStartedCode; }

// The system's own text of a start failure.
fdn::Error start_cause(const fdn::Error& error) {
    std::string_view text = error.text;
    if (text.starts_with(kRovozeCliNotStartedPrefix)) text.remove_prefix(kRovozeCliNotStartedPrefix.size());
    return fdn::Error(std::string(text));
}

// Members of an object of either form, in stored order.
template <class Visit>
void each_member(const json::Value& object, Visit visit) {
    if (object.is_ordered_object())
        for (const auto& [name, value] : object.as_ordered_object()) visit(value);
    else if (object.is_object())
        for (const auto& [name, value] : object.as_object()) visit(value);
}

}  // namespace

std::optional<std::string> worker_node_id(const json::Value& config) {
    if (!is_json_object(config)) return std::nullopt;
    if (auto top = node_id_text(config.find("nodeId"))) return top;
    const json::Value* identities = config.find("identities");
    if (!identities || !is_json_object(*identities)) return std::nullopt;
    std::optional<std::string> found;
    each_member(*identities, [&found](const json::Value& member) {
        if (!found && is_json_object(member)) found = node_id_text(member.find("nodeId"));
    });
    return found;
}

fdn::Result<fs::path> find_tenant_worker_home(const platform::Environment& env, const std::string& tenant_id) {
    for (const fs::path& home : TRY(locate_worker_home(env))) {
        auto config = read_worker_config(home / "config.json");
        if (!config || !is_json_object(*config) || !device_token(*config)) continue;
        if (json_str_field(*config, "tenantId") == tenant_id) return home;
    }
    // Another tenant's home is never switched: its role and key belong to that tenant.
    return fdn::fail("no signed-in worker home found for tenant " + tenant_id + "; run rovoze login first");
}

fdn::Result<AuthorityReceiptKey> read_authority_receipt_public_key(const fs::path& home) {
    const fs::path pub = home / "authority-receipt-ed25519.pem.pub";
    struct stat st {};
    if (::lstat(pub.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Opened without following a link that took its place since, and never waiting on it.
        const int fd = ::open(pub.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fdn::fail(fdn::OsError::from_errno(errno).described());
        auto text = fdn::read_regular_fd(fd, kAuthorityPublicKeyLimit);
        ::close(fd);
        if (!text) return fdn::fail(text.error().described());
        if (auto block = public_key_block(*text)) return AuthorityReceiptKey{std::move(*block), display_text(pub)};
    }
    const fs::path key = home / "authority-receipt-ed25519.pem";
    if (::lstat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return fdn::fail("authority receipt private key exists but .pub is missing; run rovoze up --primary once to "
                         "materialize the public key");
    return fdn::fail("authority receipt key not found yet; set Primary once so the gateway can create it, then "
                     "re-confirm to register Cloud trust");
}

SharingResult set_authority_role(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env,
                                 const std::string& role_text, const std::string& tenant_text, bool confirm) {
    if (!confirm) return fdn::fail("confirm=true required");
    const std::string role = fdn::ascii_lower(fdn::trim_unicode_space(role_text));
    if (role != "primary" && role != "satellite") return fdn::fail("role must be primary or satellite");
    const std::string tenant_id(fdn::trim_unicode_space(tenant_text));
    if (tenant_id.size() < 4 || !tenant_id.starts_with("ten_")) return fdn::fail("tenantId required");

    const json::Value session = TRY(load_worker_session(env));
    const auto token = device_token(session);
    if (!token) return fdn::fail(std::string(kNoDeviceToken));
    std::string cloud = json_str_field(session, "cloud");
    while (cloud.ends_with('/')) cloud.pop_back();
    const std::string email = json_str_field(session, "accountEmail");

    const fs::path home = TRY(find_tenant_worker_home(env, tenant_id));
    const json::Value config = TRY(read_worker_config(home / "config.json"));
    std::optional<std::string> node_id = worker_node_id(config);
    if (!node_id) node_id = worker_node_id(session);

    const std::uint16_t port = gateway_port(env);
    const json::Value preference_body = json::Value::ordered_object()
                                            .set("role", role)
                                            .set("tenantId", tenant_id)
                                            .set("confirm", true)
                                            .set("accountEmail", email)
                                            .set("nodeId", node_id ? json::Value(*node_id) : json::Value());
    auto saved = fdn::http_request(json_post(gateway_url(port, "/api/local/authority-role"),
                                             {{"x-device-token", *token}, {"content-type", "application/json"}},
                                             preference_body, kPreferenceLimit, kGatewayReplyLimit));
    if (!saved)
        return fdn::fail(fdn::Error::context("save authority preference failed",
                                             fdn::Error::redacted(saved.error().error(), *token)));
    if (saved->status >= 400)
        return fdn::fail("save authority preference HTTP " + std::to_string(saved->status) + ": " +
                         reply_text(saved->body, *token));
    json::Value preference = json_or_ok(saved->body);

    const bool primary = role == "primary";
    const RelayTrust trust{cloud, *token, tenant_id, node_id, home};
    json::Value cloud_trust =
        json::Value::ordered_object().set("skipped", true).set("reason", "satellite_or_no_cloud");
    if (primary && !cloud.empty()) cloud_trust = first_relay_trust(trust);

    const std::string flag = primary ? "--primary" : "--satellite";
    // Whether `down` ran or how it ended is not looked at; one still running after the limit stops
    // the switch, as `up` would meet it.
    if (auto down = TRY(run_worker(installation, jobs, env, {"down"}, home));
        !down && down.error().code == kRovozeCliTimedOutCode)
        return fdn::fail(std::move(down.error()));
    auto up = TRY(run_worker(installation, jobs, env, {"up", flag}, home));
    if (!up) return fdn::fail(not_started(up.error()) ? format_up_failure(start_cause(up.error())) : up.error().text);
    const std::string up_out = fdn::utf8_prefix(up->out, 800);
    const std::string up_err = fdn::utf8_prefix(up->err, 400);
    if (up->exit_code != 0) return fdn::fail("rovoze up " + flag + " failed: " + up_err + " " + up_out);

    // A failed autostart does not fail the switch: the worker already runs in its new role.
    json::Value autostart = json::Value::ordered_object();
    if (auto enabled = TRY(run_worker(installation, jobs, env, {"autostart", "enable"}, home)))
        autostart.set("ok", enabled->exit_code == 0).set("stdout", fdn::utf8_prefix(enabled->out, 400));
    else
        autostart.set("ok", false).set("error", not_started(enabled.error()) ? start_cause(enabled.error()).text
                                                                            : enabled.error().text);

    if (primary && !cloud.empty())
        if (auto registered = second_relay_trust(trust)) cloud_trust = std::move(*registered);

    return json::Value::ordered_object()
        .set("ok", true)
        .set("version", "rovoze.authority-role-apply.v1")
        .set("role", role)
        .set("tenantId", tenant_id)
        .set("nodeId", node_id.value_or(""))
        .set("workerHome", display_text(home))
        .set("preference", std::move(preference))
        .set("cloudTrust", std::move(cloud_trust))
        .set("rovozeUp", json::Value::ordered_object().set("ok", true).set("stdout", up_out))
        .set("autostart", std::move(autostart))
        .set("note", primary ? "This Mac is Primary for the tenant. Keep it awake. Other devices should stay Satellite."
                             : "This Mac is Satellite. Primary Authority should live on your home development machine.");
}

}  // namespace lwcore
