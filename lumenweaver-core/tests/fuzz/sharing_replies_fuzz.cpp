// libFuzzer target of what the sharing side reads from the worker and its peers. The input's first
// byte picks the work that asks the gateway (the sharing status, the live panel's link, a pause, or
// the authority role); the rest, cut at NUL bytes, is the worker's config.json (in ~/.rovoze-worker),
// the gateway's receipt ~/.rovoze/up.json (absent when empty; "@HOME@" stands for the user home
// folder), then the replies of the local gateway (share-status, panel-ticket, share-control) and of
// the worker's Cloud (local-share-status, self-reserve, local-share-earnings), then the gateway's
// authority-role reply and the Cloud's account and relay-trust replies, each "!NNN " first for another
// status than 200. Both peers are one loopback server; a config's own Cloud origin is read, but the
// Cloud is always asked there (the authority role reads the config's origin, so for it the config's
// "cloud" member is set to the server before the file is written).
// Every reader answers a document or a failure with a text; the Cloud's projection keeps its statuses
// and counts in their few forms; a panel link is always the gateway's own page with a clean ticket;
// a peer's text never shows the device token.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "fuzz_support.hpp"
#include "platform/environment.hpp"
#include "sharing/cloud_projection.hpp"
#include "sharing/gateway_client.hpp"
#include "sharing/live_panel.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_status.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"
#include "supervisor/worker_home.hpp"

namespace json = fdn::json;

namespace {

enum Part : std::size_t { kConfig, kReceipt, kShareStatus, kPanelTicket, kShareControl, kCloudStatus, kSelfReserve,
                          kEarnings, kAuthorityRole, kCloudMe, kRelayTrust, kParts };

lwfuzz::ReplyServer::Reply reply_of(std::string_view part) {
    if (part.size() >= 5 && part[0] == '!' && std::isdigit(static_cast<unsigned char>(part[1])) &&
        std::isdigit(static_cast<unsigned char>(part[2])) && std::isdigit(static_cast<unsigned char>(part[3])) &&
        part[4] == ' ' && part[1] != '0')
        return {std::stoi(std::string(part.substr(1, 3))), std::string(part.substr(5))};
    return {200, std::string(part)};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A token that no fixed text and no redaction mark can hold by chance.
bool distinctive(const std::optional<std::string>& token) {
    if (!token || token->size() < 16) return false;
    for (const char c : *token)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

bool one_of(const json::Value* v, std::initializer_list<std::string_view> texts) {
    if (!v || !v->is_string()) return false;
    for (const auto t : texts)
        if (v->as_string() == t) return true;
    return false;
}

bool count_or_null(const json::Value* v) { return v && (v->is_null() || v->is_u64()); }

void check_projection(const json::Value& gateway_doc, const json::Value& config, const std::string& cloud) {
    json::Value doc = lwcore::is_json_object(gateway_doc) ? gateway_doc : json::Value::ordered_object();
    json::Value session = config;
    if (lwcore::is_json_object(session) && session.find("cloud")) session.set("cloud", cloud);
    lwcore::CloudProjectionSeams seams;
    seams.clock = [] { return fdn::TimePoint{} + std::chrono::seconds(1'798'000'000); };
    seams.request_limit = std::chrono::milliseconds(5000);
    lwcore::add_cloud_projection(doc, session, seams);

    const json::Value* status = doc.find("cloudStatus");
    LW_FUZZ_CHECK(one_of(status, {"not_signed_in", "ok", "unreadable", "unreachable"}));
    if (status->as_string() == "ok") LW_FUZZ_CHECK(doc.find("cloud") != nullptr);
    LW_FUZZ_CHECK(one_of(doc.find("selfReserveStatus"), {"not_signed_in", "ok", "unreadable", "unreachable"}));
    const json::Value* earnings = doc.find("earningsStatus");
    LW_FUZZ_CHECK(one_of(earnings, {"not_signed_in", "authoritative", "invalid", "unreadable", "unreachable"}));
    const json::Value* earnings_doc = doc.find("earnings");
    LW_FUZZ_CHECK(earnings_doc && lwcore::json_str_field(*earnings_doc, "version") == "rovoze.local-share-earnings.v1");
    if (earnings->as_string() != "authoritative")
        LW_FUZZ_CHECK(lwcore::json_str_field(*earnings_doc, "status") == earnings->as_string());
    const json::Value* seats = doc.find("seats");
    LW_FUZZ_CHECK(seats && lwcore::is_json_object(*seats));
    for (const char* name : {"localWorkersTotal", "localOnDuty", "localOffDuty", "localPaused"})
        LW_FUZZ_CHECK(seats->find(name) && seats->find(name)->is_u64());
    for (const char* name : {"cloudSeatsTotal", "cloudSeatsFree", "selfReservedSeats", "lendableSeats", "lentOutResources"})
        LW_FUZZ_CHECK(count_or_null(seats->find(name)));
    const json::Value* reconciliation = lwcore::json_at(doc, "/reconciliation/status");
    LW_FUZZ_CHECK(one_of(reconciliation, {"local_only", "ok", "mismatch", "cloud_unavailable", "device_record_missing"}));
    const json::Value* notes = lwcore::json_at(doc, "/reconciliation/notes");
    LW_FUZZ_CHECK(notes && notes->is_array() && !notes->as_array().empty());
    (void)json::to_compact(doc);
}

void check_panel(const lwcore::SharingResult& panel, std::uint16_t port) {
    if (!panel) {
        LW_FUZZ_CHECK(!panel.error().text.empty());
        return;
    }
    const json::Value* url = panel->find("url");
    LW_FUZZ_CHECK(url != nullptr);
    if (url->is_null()) return;
    LW_FUZZ_CHECK(url->is_string());
    const std::string prefix = lwcore::gateway_url(port, "/panel?ticket=");
    LW_FUZZ_CHECK(url->as_string().starts_with(prefix));
    LW_FUZZ_CHECK(lwcore::is_valid_panel_ticket(std::string_view(url->as_string()).substr(prefix.size())));
}

// `token`: the device token of the session the work used, when known.
void check_authority_role(const lwcore::SharingResult& role, const std::optional<std::string>& token) {
    if (!role) {
        const std::string& text = role.error().text;
        LW_FUZZ_CHECK(!text.empty());
        // The gateway's refusal is shown with the token taken out.
        if (distinctive(token) && text.starts_with("authority-role HTTP "))
            LW_FUZZ_CHECK(text.find(*token) == std::string::npos);
        return;
    }
    if (!lwcore::is_json_object(*role)) return;
    const json::Value* tenants = role->find("tenants");
    LW_FUZZ_CHECK(tenants && tenants->is_array());
    for (const auto& t : tenants->as_array()) {
        LW_FUZZ_CHECK(!lwcore::json_str_field(t, "tenantId").empty());
        const std::string r = lwcore::json_str_field(t, "role");
        LW_FUZZ_CHECK(r == "owner" || r == "admin");
    }
    const json::Value* trust = role->find("cloudTrust");
    LW_FUZZ_CHECK(trust != nullptr && role->find("accountEmail") && role->find("accountEmail")->is_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int work = data[0] % 4;
    const auto parts = lwfuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), kParts);
    auto& server = lwfuzz::ReplyServer::get();
    server.set({{"/api/local/share-status", reply_of(parts[kShareStatus])},
                {"/api/local/panel-ticket", reply_of(parts[kPanelTicket])},
                {"/api/local/share-control", reply_of(parts[kShareControl])},
                {"/api/resource-pool/local-share-status", reply_of(parts[kCloudStatus])},
                {"/api/resource-pool/self-reserve", reply_of(parts[kSelfReserve])},
                {"/api/resource-pool/local-share-earnings", reply_of(parts[kEarnings])},
                {"/api/local/authority-role", reply_of(parts[kAuthorityRole])},
                {"/api/auth/me", reply_of(parts[kCloudMe])},
                {"/api/authority/relay-trust", reply_of(parts[kRelayTrust])}});

    const auto home = lwfuzz::Scratch::get().fresh() / "home";
    std::string config_bytes(parts[kConfig]);
    if (work == 3) {
        if (auto edited = json::parse_in_text_order(config_bytes); edited && edited->find("cloud")) {
            edited->set("cloud", server.origin());
            config_bytes = json::to_compact(*edited);
        }
    }
    write_file(home / ".rovoze-worker" / "config.json", config_bytes);
    if (!parts[kReceipt].empty()) {
        std::string receipt(parts[kReceipt]);
        for (std::size_t at; (at = receipt.find("@HOME@")) != std::string::npos;) receipt.replace(at, 6, home.string());
        write_file(home / ".rovoze" / "up.json", receipt);
    }
    const auto env = lwcore::platform::Environment::of(
        {{"HOME", home.string()}, {"ROVOZE_GATEWAY_PORT", std::to_string(server.port())}});
    const std::uint16_t port = lwcore::gateway_port(env);
    LW_FUZZ_CHECK(port == server.port());

    // The receipt and the home it names.
    const auto reading = lwcore::read_gateway_ownership_receipt(home / ".rovoze" / "up.json");
    if (parts[kReceipt].empty()) LW_FUZZ_CHECK(std::holds_alternative<lwcore::ReceiptAbsent>(reading));
    if (const auto* started = std::get_if<lwcore::ReceiptStartedFrom>(&reading))
        LW_FUZZ_CHECK(!started->home.empty());
    if (const auto* unusable = std::get_if<lwcore::ReceiptUnusable>(&reading))
        LW_FUZZ_CHECK(!unusable->message.empty());
    auto validated = lwcore::resolve_validated_worker_home(env);
    LW_FUZZ_CHECK(validated || !validated.error().text.empty());

    // The config as the worker wrote it.
    auto config = lwcore::read_worker_config(home / ".rovoze-worker" / "config.json");
    std::optional<std::string> token;
    if (config) {
        const auto summary = lwcore::worker_identity_summary(*config);
        if (summary.device_id) LW_FUZZ_CHECK(summary.device_id->starts_with("dev_") && summary.device_id->size() <= 164);
        token = lwcore::device_token(*config);
        (void)lwcore::cloud_origin_carries_token_safely(lwcore::json_str_field(*config, "cloud"));
    } else {
        LW_FUZZ_CHECK(!config.error().text.empty());
    }
    if (distinctive(token)) {
        LW_FUZZ_CHECK(lwcore::reply_text(parts[kShareStatus], *token).find(*token) == std::string::npos);
        LW_FUZZ_CHECK(lwcore::redact_secret(std::string(parts[kShareControl]), *token).find(*token) == std::string::npos);
    }

    // The works that ask the gateway.
    lwcore::SharingStatusSeams seams;
    seams.gateway_status_limit = std::chrono::milliseconds(5000);
    seams.cloud.request_limit = std::chrono::milliseconds(5000);
    if (work == 0) {
        auto status = lwcore::build_sharing_status(nullptr, env, seams);
        if (status) LW_FUZZ_CHECK(lwcore::is_json_object(*status));
        else LW_FUZZ_CHECK(!status.error().text.empty());
    } else if (work == 1) {
        check_panel(lwcore::request_live_panel_url(env, port), port);
    } else if (work == 2) {
        auto control = lwcore::post_share_control(env, "pause");
        LW_FUZZ_CHECK(control || !control.error().text.empty());
    } else {
        // Without a receipt the session is the one config's; with one, it may be another home's.
        check_authority_role(lwcore::read_authority_role_status(env),
                             parts[kReceipt].empty() ? token : std::nullopt);
    }

    // The Cloud's replies over the gateway's status document.
    auto gateway_doc = json::parse_in_text_order(reply_of(parts[kShareStatus]).body);
    check_projection(gateway_doc ? *gateway_doc : json::Value(), config ? *config : json::Value(), server.origin());
    return 0;
}
