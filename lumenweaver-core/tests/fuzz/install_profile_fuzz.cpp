// Fuzz target of the install profile: the profiles a manifest declares, the stored choice
// `profile.json` and an override id, as three parts of the input split at NUL bytes (a manifest that
// does not read stands in as the one below). The profile picked is one the manifest declares, with
// its own packs, faces and first page; a choice stored through the switch is the one picked next;
// every refusal says why.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "records/install_profile.hpp"
#include "records/runtime_manifest.hpp"

namespace {

constexpr std::string_view kStandIn = R"({"schema":"lumenweaver.runtime-manifest.v1","target":"linux-x64",
"core":{"id":"core","productName":"Lumenweaver","identifier":"dev.lumenweaver","version":"1.3.114"},
"node":{"version":"22.0.0","storeSlot":"node","file":"bin/node"},
"packs":[{"id":"studio","name":"Studio","port":4100,"health":"/health"}],
"profiles":{"full":{"defaultPacks":["studio"],"trayFaces":["home","quit"],"firstRun":"home"},
"compute":{"defaultPacks":[],"trayFaces":["sharing","quit"],"firstRun":"sharing"}},"installProfile":null})";

std::string_view next_part(std::string_view& rest) {
    const auto nul = rest.find('\0');
    const std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

void expect_selection_of(const lwcore::RuntimeManifest& m, const lwcore::ProfileSelection& s) {
    const auto it = m.profiles.find(s.profile_id);
    LW_FUZZ_CHECK(it != m.profiles.end());
    LW_FUZZ_CHECK(s.default_packs == it->second.default_packs && s.tray_faces == it->second.tray_faces &&
                  s.first_run == it->second.first_run);
    LW_FUZZ_CHECK(s.source == lwcore::kSourceCliOverride || s.source == lwcore::kSourceStored ||
                  s.source == lwcore::kSourceInstallerDefault || s.source == lwcore::kSourceDefault);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view manifest_text = next_part(rest);
    const std::string_view marker = next_part(rest);
    const bool has_override = !rest.empty();
    const std::optional<std::string> override_id =
        has_override ? std::optional<std::string>(next_part(rest)) : std::nullopt;

    auto parsed = lwcore::parse_runtime_manifest(manifest_text);
    if (!parsed) parsed = lwcore::parse_runtime_manifest(kStandIn);
    LW_FUZZ_CHECK(parsed.has_value());
    const lwcore::RuntimeManifest& manifest = *parsed;
    const bool valid = lwcore::validate_install_profiles(manifest).has_value();

    const auto data_dir = lwfuzz::Scratch::get().fresh();
    if (!marker.empty()) {
        std::ofstream out(data_dir / lwcore::kProfileMarkerFile, std::ios::binary);
        out.write(marker.data(), static_cast<std::streamsize>(marker.size()));
    }
    auto selected = lwcore::select_install_profile(manifest, data_dir, override_id);
    if (selected) expect_selection_of(manifest, *selected);
    else LW_FUZZ_CHECK(!selected.error().text.empty());

    // The switch stores a choice only for a manifest whose profiles hold up, and the next pick without
    // an override is that choice, read from the marker it wrote.
    if (override_id) {
        auto switched = lwcore::switch_install_profile(manifest, data_dir, *override_id);
        if (!switched) {
            LW_FUZZ_CHECK(!switched.error().text.empty());
        } else {
            LW_FUZZ_CHECK(valid);
            LW_FUZZ_CHECK(switched->source == lwcore::kSourceStored);
            expect_selection_of(manifest, *switched);
            auto picked = lwcore::select_install_profile(manifest, data_dir, std::nullopt);
            LW_FUZZ_CHECK(picked.has_value());
            LW_FUZZ_CHECK(picked->profile_id == switched->profile_id && picked->source == lwcore::kSourceStored);
        }
    }
    return 0;
}
