#include "supervisor/supervisor.hpp"

#include <string>

namespace lwcore {

fdn::Result<PackLaunch> launch_pack_service(const SupervisorContext&, std::string_view pack_id) {
    return fdn::fail("starting pack services is not available yet in this build (pack " + std::string(pack_id) + ")",
                     0, std::string(kSupervisorNotAvailableCode));
}

}  // namespace lwcore
