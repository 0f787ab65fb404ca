#pragma once
// The worker's Cloud as a fake peer (see fake_gateway.hpp): "Authorization" must be "Bearer " and the
// device token. Its routes answer nothing until a test scripts them; with_replies() scripts the three
// routes the sharing status asks, in their usual good form.
#include <string>

#include "support/fake_gateway.hpp"

namespace lwcore::test {

class FakeWorkerCloud : public ScriptedPeer {
public:
    explicit FakeWorkerCloud(const std::string& token) : ScriptedPeer("Authorization", "Bearer " + token) {}

    static constexpr const char* kStatusPath = "/api/resource-pool/local-share-status";
    static constexpr const char* kSelfReservePath = "/api/resource-pool/self-reserve";
    static constexpr const char* kEarningsPath = "/api/resource-pool/local-share-earnings";

    // An earnings reply that passes the authority check.
    static std::string authoritative_earnings();
    // Scripts the three routes: the given totals in the local-share status, the self-reserve reply, and
    // authoritative earnings.
    void with_replies(const std::string& totals, const std::string& self_reserve = R"({"total":3})");
};

}  // namespace lwcore::test
