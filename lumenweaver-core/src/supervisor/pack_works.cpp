#include "supervisor/pack_works.hpp"

#include "packs/pack_store.hpp"

namespace lwcore {

namespace {
std::unexpected<fdn::Error> not_yet(std::string_view what) {
    return fdn::fail(std::string(what) + " is not available yet in this build", 0,
                     std::string(kPackStoreNotAvailableCode));
}
}  // namespace

fdn::Result<fdn::json::Value> list_packs(const SupervisorContext&) { return not_yet("listing packs"); }

fdn::Result<fdn::json::Value> apply_pending_upgrade(const SupervisorContext&, const std::string&) {
    return not_yet("applying pending pack upgrades");
}

}  // namespace lwcore
