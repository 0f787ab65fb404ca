#pragma once
// What the workbench pages are told about the two system permissions they ask after: writing into the
// user's folders and taking screenshots. The shell can neither grant nor query them, so the guidance
// is fixed; it reads no system state and may be built on any thread.
#include "foundation/json.hpp"

namespace lwcore {

// {ok: true, platform: "linux", permissions: [files, screen], needsAttention}; each permission item is
// {id, label, required, status, detail}.
fdn::json::Value permission_guidance();

// True when some item is required and its status is not the text "granted".
bool permissions_need_attention(const fdn::json::Value& permissions);

}  // namespace lwcore
