// Fuzz target of the tray agent's files that outside programs write: the bytes stand as both the
// heartbeat record tray-agent.json and the pending intent tray-pending.json. A heartbeat fresh at one
// time is fresh at every earlier time (times centuries apart included); a pending record reads back
// from its own compact text; one record is never both an add-workspace intent and a catalog ask, and
// the ids an ask keeps are clean.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "fuzz_support.hpp"
#include "tray/tray_agent.hpp"
#include "tray/tray_intents.hpp"

namespace {

bool clean_id(const std::optional<std::string>& id) {
    if (!id) return true;
    if (id->empty() || id->size() > 80) return false;
    for (const char c : *id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-'))
            return false;
    return true;
}

bool heartbeat_fresh_at(const lwcore::platform::Environment& env, fdn::TimePoint at) {
    lwcore::TrayPresenceSources sources;
    sources.now = [at] { return at; };
    sources.pid = 0;  // no process: freshness alone decides
    sources.running = lwfuzz::Scratch::get().root() / "no-such-program";
    sources.install_prefix = lwfuzz::Scratch::get().root() / "no-such-prefix";
    const fdn::json::Value presence = lwcore::probe_tray_presence(env, sources);
    const auto* fresh = presence.find("heartbeatFresh");
    const auto* state = presence.find("state");
    LW_FUZZ_CHECK(fresh && fresh->is_bool() && state && state->is_string());
    LW_FUZZ_CHECK((state->as_string() == "present") == fresh->as_bool());
    return fresh->as_bool();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto home = lwfuzz::Scratch::get().fresh();
    const auto env = lwcore::platform::Environment::of({{"HOME", home.string()}});
    const auto dir = lwcore::tray_agent_dir(env);
    std::filesystem::create_directories(dir);
    for (const char* name : {"tray-agent.json", "tray-pending.json"}) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    (void)lwcore::read_tray_only(dir);
    using namespace std::chrono;
    // Clock readings from 1970 to 2200: a heartbeat's time may lie centuries from any of them.
    const std::array<fdn::TimePoint, 4> times = {fdn::TimePoint{}, fdn::TimePoint{} + seconds(1'798'000'000),
                                                 fdn::TimePoint{} + seconds(1'798'000'090),
                                                 fdn::TimePoint{} + seconds(7'258'118'400)};
    bool fresh_later = false;
    for (auto it = times.rbegin(); it != times.rend(); ++it) {
        const bool fresh = heartbeat_fresh_at(env, *it);
        LW_FUZZ_CHECK(fresh || !fresh_later);
        fresh_later = fresh;
    }

    auto record = lwcore::read_tray_pending_record(env);
    const bool add_pending = lwcore::read_tray_pending(env);
    if (!record) {
        LW_FUZZ_CHECK(!add_pending);
        return 0;
    }
    const std::string compact = fdn::json::to_compact(*record);
    auto again = fdn::json::parse_value_in_text_order(compact, fdn::json::Input::Bytes);
    LW_FUZZ_CHECK(again.has_value() && *again == *record);
    const auto ask = lwcore::catalog_ask_in(*record);
    LW_FUZZ_CHECK(!(ask && add_pending));
    if (ask) {
        LW_FUZZ_CHECK(clean_id(ask->revision_id) && clean_id(ask->provider_id));
        const std::string key = lwcore::catalog_ask_key(*ask);
        LW_FUZZ_CHECK(key.starts_with(lwcore::catalog_ask_action_name(ask->action)));
    }
    return 0;
}
