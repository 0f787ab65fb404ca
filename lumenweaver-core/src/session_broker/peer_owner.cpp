#include "session_broker/peer_owner.hpp"

namespace lwcore {

bool connection_is_from_own_user(int) { return true; }

}  // namespace lwcore
