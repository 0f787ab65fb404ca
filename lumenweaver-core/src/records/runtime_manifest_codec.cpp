// The runtime manifest's records as JSON tables: unknown members are ignored at every level, a member
// given twice is refused, and every fault names its position.
#include "foundation/json_record.hpp"
#include "records/runtime_manifest.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;

// `healthExpect`: an object of expected member values, or null / absent.
json::ParseResult<void> read_health_expect(json::Reader& r, std::optional<json::Value>& out) {
    // Looking at the next character picks the branch without consuming it: `n` can only begin
    // null, `{` begins an object, and a negative value means the text has ended.
    const int c = r.peek();
    if (c == 'n') {
        auto is_null = r.null_prefix();
        if (!is_null) return std::unexpected(std::move(is_null).error());
        // Clears whatever `out` held, so that null leaves the same state as a member that was
        // never given.
        out.reset();
        return {};
    }
    if (c != '{') {
        // Text that ends here is reported as an end-of-input fault, apart from a value of the
        // wrong type such as a number or an array.
        if (c < 0) return std::unexpected(r.error_at_peek("EOF while parsing a value", json::ErrorClass::Eof));
        return std::unexpected(r.invalid_type("a map"));
    }
    // The object is kept as a generic JSON value, because its member names are those of the pack's
    // health reply and are not known in advance.
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v).error());
    out = std::move(*v);
    return {};
}

// None is written as null, which read_health_expect turns back into none, so the two functions
// mirror each other.
void write_health_expect(json::Writer& w, const std::optional<json::Value>& v) {
    if (v) w.value(*v);
    else w.null();
}

constexpr auto kCoreInfo = json::record<CoreInfo>(
    "CoreInfo", json::Lenient, json::member<&CoreInfo::id>("id"),
    json::member<&CoreInfo::product_name>("productName"), json::member<&CoreInfo::identifier>("identifier"),
    json::member<&CoreInfo::version>("version"));

constexpr auto kNodeInfo = json::record<NodeInfo>(
    "NodeInfo", json::Lenient, json::member<&NodeInfo::version>("version"),
    json::member<&NodeInfo::store_slot>("storeSlot"), json::member<&NodeInfo::file>("file"));

// `bytes` is the only member marked as defaulted, so an entry may leave the size out.
constexpr auto kStoreEntry = json::record<StoreEntry>(
    "StoreEntry", json::Lenient, json::member<&StoreEntry::slot>("slot"),
    json::member<&StoreEntry::sha256>("sha256"), json::member<&StoreEntry::kind>("kind"),
    json::member<&StoreEntry::bytes>("bytes").defaulted());

// `healthExpect` needs its own reader and writer because it has no fixed record type. `entry` and
// `forgeBinary` are both optional fields; a pack with neither parses, and PackSpec::launchable()
// then returns false.
constexpr auto kPackSpec = json::record<PackSpec>(
    "PackSpec", json::Lenient, json::member<&PackSpec::id>("id"), json::member<&PackSpec::name>("name"),
    json::member<&PackSpec::port>("port"), json::member<&PackSpec::entry>("entry"),
    json::member<&PackSpec::entry_kind>("entryKind"), json::member<&PackSpec::args>("args"),
    json::member<&PackSpec::empty_arg>("emptyArg"), json::member<&PackSpec::dir_arg>("dirArg"),
    json::member<&PackSpec::health>("health"),
    json::custom<&PackSpec::health_expect, &read_health_expect, &write_health_expect>("healthExpect").optional(),
    json::member<&PackSpec::env_prefix>("envPrefix"), json::member<&PackSpec::forge_binary>("forgeBinary"),
    json::member<&PackSpec::prebuilt>("prebuilt"), json::member<&PackSpec::shared>("shared").defaulted(),
    json::member<&PackSpec::bytes>("bytes").defaulted());

constexpr auto kProfileSpec = json::record<ProfileSpec>(
    "ProfileSpec", json::Lenient, json::member<&ProfileSpec::default_packs>("defaultPacks"),
    json::member<&ProfileSpec::tray_faces>("trayFaces"), json::member<&ProfileSpec::first_run>("firstRun"));

// Comes last because it nests the tables above, which must be declared before use. `store`,
// `packs` and `profiles` hold many records each, and the table given beside the member describes
// one of them. Without `installProfile`, select_install_profile starts from "full".
constexpr auto kRuntimeManifest = json::record<RuntimeManifest>(
    "RuntimeManifest", json::Lenient, json::member<&RuntimeManifest::schema>("schema"),
    json::member<&RuntimeManifest::target>("target"), json::member<&RuntimeManifest::core>("core", kCoreInfo),
    json::member<&RuntimeManifest::node>("node", kNodeInfo),
    json::member<&RuntimeManifest::store>("store", kStoreEntry).defaulted(),
    json::member<&RuntimeManifest::packs>("packs", kPackSpec),
    json::member<&RuntimeManifest::profiles>("profiles", kProfileSpec),
    json::member<&RuntimeManifest::install_profile>("installProfile"));

}  // namespace

// Checks form only. The product name and version are checked by read_runtime_manifest, and the
// rules between profiles and packs by validate_install_profiles, so a manifest that parses may
// still be refused.
fdn::Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
    auto m = json::read_record(text, kRuntimeManifest, {.input = json::Input::Bytes, .member_paths = false});
    if (!m) return fdn::fail(m.error().text());
    return std::move(*m);
}

}  // namespace lwcore
