#pragma once
// The query strings of the two agent-runtime GET routes, read into their records before the
// handler runs (RuntimeSnapshotQuery and RuntimeReceiptQuery, model/agent_runtime.hpp).
//
// The pairs are form-decoded ("+" is a blank, "%XX" a byte) and taken left to right: a name the
// record does not declare, or one given twice, ends the reading at once; then the required members
// are looked for in declared order. Every value is text, except `runtimeGeneration`: an unsigned
// decimal integer with an optional leading "+" (as sent, "+7" arrives as " 7" and is refused).
// A refusal is 400 "Failed to deserialize query string: <message>", answered as plain text by
// fdn::http::body_rejection; nothing is sent on to the runtime.
#include "foundation/error.hpp"
#include "foundation/http_server.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"

namespace rediru::capability {

// GET /agent-runtime/instances/:instance_id/snapshot: all fifteen members required.
fdn::Result<RuntimeSnapshotQuery> extract_runtime_snapshot_query(const fdn::http::Request& req);
// GET /agent-runtime/commands/:command_id/receipt: `planDigest`, `execDigest`, `bundleSha256` and
// `appId` empty when not given.
fdn::Result<RuntimeReceiptQuery> extract_runtime_receipt_query(const fdn::http::Request& req);

}  // namespace rediru::capability
