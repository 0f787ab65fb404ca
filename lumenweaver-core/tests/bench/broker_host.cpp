// The session broker alone in a process of its own, for a load run to drive and watch through /proc:
// started as the shell starts it, on a port the system picks (printed as one line on standard
// output), its data in the folder given, its identity origin a loopback address that nothing is asked
// of. It runs until SIGTERM or SIGINT, then stops the broker.
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "session_broker/session_broker.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: broker_host <data folder>\n");
        return 2;
    }
    // Block the stop signals before any thread starts, so only the wait below takes them.
    sigset_t stop;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::sigaddset(&stop, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto started = lwcore::start_session_broker(
        {std::filesystem::path(argv[1]), "base",
         lwcore::platform::Environment::of({{"LW_IDENTITY_ORIGIN", "http://127.0.0.1:9"}}), 0});
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().text.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>((*started)->port));
    std::fflush(stdout);

    int taken = 0;
    while (::sigwait(&stop, &taken) != 0) {
    }
    lwcore::stop_session_broker(**started);
    return 0;
}
