// Fuzz target of the runtime manifest reader, as text and as the file beside the shell. A manifest it
// takes, written out member by member, reads back to the same manifest; the file reader takes only
// manifests of this shell's version with a plain product name; every refusal says why.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "fuzz_support.hpp"
#include "records/install_profile.hpp"
#include "records/runtime_manifest.hpp"

namespace json = fdn::json;

namespace {

// Builds the array in list order, so an empty list becomes [] rather than null.
json::Value texts(const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& t : list) out.emplace_back(t);
    return out;
}

// An absent optional turns into an explicit null, so the member's key is still written and the
// reader has to take null as absent for the round trip to hold.
template <class T>
json::Value or_null(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value();
}

// Every member the reader keeps, absent optional ones as null.
json::Value written(const lwcore::RuntimeManifest& m) {
    // The keys here must be the ones parse_runtime_manifest reads, since this output goes back
    // through it. A new optional member has to be added here too: if dirArg were missing, both
    // sides of the comparison would lack it and its loss would go unnoticed.
    json::OrderedObject core;
    core.set("id", m.core.id).set("productName", m.core.product_name).set("identifier", m.core.identifier);
    core.set("version", m.core.version);
    json::OrderedObject node;
    node.set("version", m.node.version).set("storeSlot", m.node.store_slot).set("file", m.node.file);
    json::OrderedObject store;
    for (const auto& [name, e] : m.store) {
        json::OrderedObject entry;
        entry.set("slot", e.slot).set("sha256", e.sha256).set("kind", e.kind).set("bytes", e.bytes);
        store.set(name, std::move(entry));
    }
    json::Array packs;
    for (const auto& p : m.packs) {
        json::OrderedObject pack;
        pack.set("id", p.id).set("name", p.name).set("port", p.port).set("entry", or_null(p.entry));
        pack.set("entryKind", or_null(p.entry_kind));
        // Absent args give null while a present but empty list gives [], which keeps the two cases
        // apart in the comparison.
        pack.set("args", p.args ? texts(*p.args) : json::Value());
        pack.set("emptyArg", or_null(p.empty_arg)).set("dirArg", or_null(p.dir_arg)).set("health", p.health);
        pack.set("healthExpect", p.health_expect ? *p.health_expect : json::Value());
        pack.set("envPrefix", or_null(p.env_prefix)).set("forgeBinary", or_null(p.forge_binary));
        pack.set("prebuilt", or_null(p.prebuilt)).set("shared", texts(p.shared)).set("bytes", p.bytes);
        packs.emplace_back(std::move(pack));
    }
    json::OrderedObject profiles;
    for (const auto& [id, spec] : m.profiles) {
        json::OrderedObject profile;
        profile.set("defaultPacks", texts(spec.default_packs)).set("trayFaces", texts(spec.tray_faces));
        profile.set("firstRun", spec.first_run);
        profiles.set(id, std::move(profile));
    }
    json::OrderedObject out;
    out.set("schema", m.schema).set("target", m.target).set("core", std::move(core)).set("node", std::move(node));
    out.set("store", std::move(store)).set("packs", std::move(packs)).set("profiles", std::move(profiles));
    out.set("installProfile", or_null(m.install_profile));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = lwcore::parse_runtime_manifest(text);
    // A refusal does not end the run here, because the file reader below still has to be tried on
    // the same bytes.
    if (!manifest) {
        LW_FUZZ_CHECK(!manifest.error().text.empty());
    } else {
        const json::Value shown = written(*manifest);
        const std::string compact = json::to_compact(shown);
        auto again = lwcore::parse_runtime_manifest(compact);
        LW_FUZZ_CHECK(again.has_value());
        // Manifests are compared through their written form, so a value that the second reading
        // changes shows up as a difference in the JSON.
        LW_FUZZ_CHECK(written(*again) == shown);
        // A manifest may parse and still have profiles that do not hold up, so either result is
        // accepted and only a refusal without a reason fails.
        auto valid = lwcore::validate_install_profiles(*manifest);
        if (!valid) LW_FUZZ_CHECK(!valid.error().text.empty());
    }

    const auto resources = lwfuzz::Scratch::get().fresh();
    {
        // The inner block closes the stream, which flushes the bytes to disk before the file
        // reader opens the file.
        std::ofstream out(resources / lwcore::kRuntimeManifestFile, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto read = lwcore::read_runtime_manifest(resources, false);
    if (!read) {
        LW_FUZZ_CHECK(!read.error().text.empty());
        // This refusal is fine even when the text parsed, for example when the version is another
        // one than the shell's.
        return 0;
    }
    // Whatever the file reader takes, the text reader must have taken too; this also makes the
    // dereference of manifest below valid.
    LW_FUZZ_CHECK(manifest.has_value());
    LW_FUZZ_CHECK(read->core.version == lwcore::kShellVersion);
    LW_FUZZ_CHECK(lwcore::is_plain_folder_name(read->core.product_name));
    LW_FUZZ_CHECK(written(*read) == written(*manifest));
    return 0;
}
