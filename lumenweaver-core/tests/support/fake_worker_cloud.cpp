/*
 * Scripts the three sharing-status routes with status 200 replies. Both arguments are inserted as
 * raw JSON text, unchecked and unescaped: totals of {"a":1} make the status body
 * {"totals":{"a":1}}, while self_reserve is the whole body of its route.
 */
#include "support/fake_worker_cloud.hpp"

namespace lwcore::test {

std::string FakeWorkerCloud::authoritative_earnings() {
    return R"({"version":"rovoze.local-share-earnings.v1","status":"authoritative","testMode":false,)"
           R"("today":{"completedTasks":{"value":4},"billedDuration":{"seconds":120},)"
           R"("grossIncome":{"amounts":[{"currency":"EUR","value":"1.20"}]},"netIncome":{"amounts":[]}},)"
           R"("totals":{"pendingSettlement":{"amounts":[]},"settled":{"amounts":[]},"cumulativeIncome":{"amounts":[]}}})";
}

void FakeWorkerCloud::with_replies(const std::string& totals, const std::string& self_reserve) {
    answer(kStatusPath, {200, R"({"totals":)" + totals + "}"});
    answer(kSelfReservePath, {200, self_reserve});
    answer(kEarningsPath, {200, authoritative_earnings()});
}

}  // namespace lwcore::test
