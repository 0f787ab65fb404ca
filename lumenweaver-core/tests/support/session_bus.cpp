#include "support/session_bus.hpp"

#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
    const auto out = folder / "bus-address";
    fdn::ProcessSpec spec;
    spec.program = "dbus-daemon";
    spec.args = {"--session", "--nofork", "--print-address"};
    spec.stdout_to = fdn::Output::append_to(out.string());
    spec.stderr_to = fdn::Output::append_to((folder / "bus-log").string());
    spec.kill_with_parent = true;
    auto child = fdn::start_process(spec);
    if (!child) return;
    child_.emplace(std::move(*child));
    fdn::test::eventually([&] {
        const std::string text = read_file(out);
        if (auto nl = text.find('\n'); nl != std::string::npos) address_ = text.substr(0, nl);
        return !address_.empty();
    });
    if (!address_.empty()) env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
    // The toolkit's accessibility bridge would have the bus start services of its own.
    env_.set("NO_AT_BRIDGE", "1");
}

PrivateSessionBus::~PrivateSessionBus() {
    if (child_) (void)child_->kill_tree();
}

}  // namespace lwcore::test
