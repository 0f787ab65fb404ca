// A signer for trying the capability API by hand against a running re-diru; a test tool, never
// shipped.
//
//   capability-sign keygen DIR
//       a fresh key pair in DIR; start re-diru with
//       LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH=DIR/rovoze-capability.pub.pem LW_BASE_ROVOZE_CAPABILITY_KEY_ID=k1
//   capability-sign send DIR PORT METHOD TARGET ACTION IDEMPOTENCY-KEY [BODY]
//       asks the service for a challenge, signs the request for tenant t1, account a1, project p1,
//       task k1, workspace w1 and sends it; prints the status, the receipt headers and the body.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/capability_signer.hpp"

int main(int argc, char** argv) {
    using namespace rediru::testing;
    try {
        const std::string word = argc > 1 ? argv[1] : "";
        if (word == "keygen" && argc == 3) {
            CapabilitySigner signer{std::filesystem::path(argv[2])};
            std::printf("%s\n", signer.public_key_path().c_str());
            return 0;
        }
        if (word == "send" && (argc == 8 || argc == 9)) {
            auto signer = CapabilitySigner::load(argv[2]);
            const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
            SignedRequest req;
            req.method = argv[4];
            req.target = argv[5];
            req.action = argv[6];
            req.idempotency_key = argv[7];
            if (argc == 9) req.body = argv[8];
            req.challenge = signer.challenge_for(port, req);
            auto reply = signer.send(port, req);
            std::printf("%ld\nx-lw-capability-receipt-id: %s\nx-lw-capability-evidence: %s\n%s\n", reply.status,
                        reply.header("x-lw-capability-receipt-id").c_str(),
                        reply.header("x-lw-capability-evidence").c_str(), reply.body.c_str());
            return reply.status >= 200 && reply.status < 300 ? 0 : 1;
        }
        std::fprintf(stderr, "usage: capability-sign keygen DIR | send DIR PORT METHOD TARGET ACTION IDEMPOTENCY-KEY [BODY]\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capability-sign: %s\n", e.what());
        return 1;
    }
}
