// libFuzzer target for the request bodies re-diru reads itself: the main routes' records (lenient)
// and the capability API's challenge and revocation (strict). The input's first byte picks the
// record, the rest is the body; what reads is written and read back the same, what does not is
// refused with a text and the status the route answers with.
#include <cstdint>

#include "fuzz_records.hpp"
#include "rovoze_capability/state/request_bodies.hpp"
#include "service_core/request_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto body = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 9) {
        case 0: fuzz::body_record(rediru::kMountRequest, body); break;
        case 1: fuzz::body_record(rediru::kLeaseRequest, body); break;
        case 2: fuzz::body_record(rediru::kCheckpointRequest, body); break;
        case 3: fuzz::body_record(rediru::kMergeRequest, body); break;
        case 4: fuzz::body_record(rediru::kRollbackRequest, body); break;
        case 5: fuzz::body_record(rediru::kRunRequest, body); break;
        case 6: fuzz::body_record(rediru::kCurationRequest, body); break;
        case 7: fuzz::body_record(rediru::capability::kChallengeRequest, body); break;
        default: fuzz::body_record(rediru::capability::kRevokeRequest, body); break;
    }
    return 0;
}
