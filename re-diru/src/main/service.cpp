#include "main/service.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "foundation/crypto.hpp"
#include "foundation/http_server.hpp"
#include "foundation/process.hpp"
#include "main/assembly.hpp"
#include "main/pages.hpp"
#include "main/routes.hpp"
#include "main/start_descriptors.hpp"
#include "service_core/loopback_guard.hpp"

namespace rediru {

namespace {

using namespace std::chrono_literals;

// Requests still running when Ctrl-C comes get this long to finish before their connections close.
constexpr auto kServeDrainBound = 10s;
// Pool work still running after that (a git run whose request was cut off) gets this long to finish
// before the runtime stops without it.
constexpr auto kPoolDrainBound = 30s;
constexpr auto kRunsDrainWait = 5s;
// Outbound calls wait on peers: the apps overview probes every registered port at once, each probe
// holding its thread up to the probe client's 1.2 s, so the pool is sized for a registry's worth of
// them beside the other calls. Threads beyond one end after 10 s without work.
constexpr fdn::http::PoolLimits kOutboundPool{.max_threads = 32, .keep_idle = 1};
constexpr auto kRunsDrainPoll = 50ms;

// A fatal stop: "<what>: <detail>" on standard error; the exit code 101.
int fatal_stop(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "re-diru: fatal: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    return 101;
}

// Descriptors that must be free once the event loops hold theirs: about half for the rest of the start
// at its fullest (the mount state's reads, the job watchdog's pipes, the listener, the request body
// folder), the other half so that what started can serve (a connection, its spooled body, the files
// of a state write). Under less, a start fails in whichever step runs out first, or it serves nobody.
constexpr int kStartDescriptors = 16;

// The fatal stop of a start under an open-file limit too small for it.
int too_few_descriptors(std::string_view detail) {
    return fatal_stop("open-file limit",
                      "a limit of " + std::to_string(open_file_limit()) + " open files is too small: " + std::string(detail));
}

// The fatal stop of a Runtime that could not be built for the operating system's `error`.
int runtime_not_built(std::string_view what, int error, const std::string& error_text) {
    if (error == EMFILE) return too_few_descriptors("Failed building the Runtime: " + error_text);
    return fatal_stop("Failed building the Runtime", what);
}

// The exit code of a start-up failure, by its code.
int startup_exit_code(const fdn::Error& error) {
    if (error.code == kStartupConfigInvalid) return 2;
    if (error.code == kWorkspaceAuthorityUnavailable) return 78;
    return 101;
}

sigset_t stop_signals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    return s;
}

// Waits for Ctrl-C (SIGINT or SIGTERM), which every thread has blocked, on the entry thread: it has
// nothing else to do while serving, so no thread of its own waits for them.
void wait_for_stop() {
    sigset_t s = stop_signals();
    int sig = 0;
    sigwait(&s, &sig);  // a failure to wait counts as the signal
}

// The shutdown watcher's work once Ctrl-C came: end every supervised process tree. The handles are
// copied out so the lock is not held while killing.
void kill_supervised_runs(SupervisedRuns& table) {
    std::vector<std::shared_ptr<SupervisedRun>> runs;
    {
        std::lock_guard lk(table.mutex);
        for (auto& [id, run] : table.runs) runs.push_back(run);
    }
    if (runs.empty()) return;
    std::fprintf(stderr, "re-diru shutting down \xE2\x80\x94 killing %zu supervised process tree(s)\n", runs.size());
    for (auto& run : runs) run->kill_process_tree();
}

// After serving: give the runs' supervisors up to 5 seconds to finish and remove their entries.
void drain_supervised_runs(SupervisedRuns& table) {
    auto deadline = std::chrono::steady_clock::now() + kRunsDrainWait;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lk(table.mutex);
            if (table.runs.empty()) break;
        }
        std::this_thread::sleep_for(kRunsDrainPoll);
    }
    std::lock_guard lk(table.mutex);
    if (!table.runs.empty())
        std::fputs("re-diru shutdown left supervised runs pending durable lease reconciliation\n", stderr);
}

void print_banner(const HostProfile& p, const std::string& listen) {
    std::printf("re-diru v%s control plane listening on http://%s\n", std::string(kServiceVersion).c_str(),
                listen.c_str());
    std::printf("  tesseryRoot     = %s\n", p.tessery_root.c_str());
    std::printf("  lwAgentAppsRoot = %s\n", p.lw_agent_apps_root.c_str());
    std::printf("  runtimeManager  = %s\n", p.runtime_manager_base.c_str());
    std::printf("  tesseryBase     = %s\n", p.tessery_base.c_str());
    std::fflush(stdout);
}

// When pool jobs outlive the pool drain bound, the Runtime leaves its event loop and pools allocated
// under them; what those jobs use stays as well, reachable from here, until the process has ended.
// `used`: nothing reads the pointer, and the compiler would otherwise drop the variable and the store.
[[gnu::used]] ServiceParts* g_parts_of_abandoned_jobs = nullptr;

}  // namespace

int run_service(int, char**) {
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection holds a descriptor, and every request body in progress, run and started service
    // more; the soft open-file limit (often 1024) is raised to the hard one, as servers do, and shared
    // out in eighths: five for connections, one for request bodies that hold a file, one for the
    // programs the service starts (ChildDescriptors), and the last for its own files. Where it cannot
    // be raised the lower one is shared. The programs it starts get the limit it found.
    fdn::raise_open_file_limit();
    // Blocks of a MiB or more (request bodies above all) are mapped apart, so that freeing one gives
    // its memory back to the system at once. Otherwise the allocator raises that threshold to the
    // largest block freed so far, and such blocks then stay with the arena of the I/O thread that
    // freed them, whose free top no trim reaches.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // What the program was handed counts against the limit beside what it takes for itself.
    const std::vector<int> handed = open_descriptors();
    // Destruction runs in reverse: the Server goes first, then the Runtime (its pools have finished
    // their jobs by then), and only then the state that handlers and pool jobs use.
    std::optional<ServiceParts> parts;
    std::shared_ptr<const fdn::http::Router> router;
    std::unique_ptr<fdn::http::Runtime> runtime;
    std::unique_ptr<fdn::http::Server> server;

    // The runtime's threads inherit a mask with the stop signals blocked; the entry thread takes
    // them back until serving starts, so Ctrl-C during start-up ends the process the default way.
    sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    try {
        runtime = std::make_unique<fdn::http::Runtime>(
            fdn::http::RuntimeOptions{.outbound = kOutboundPool, .stop_wait = kPoolDrainBound});
    } catch (const boost::system::system_error& e) {
        return runtime_not_built(e.what(), e.code().value(), e.code().message());
    } catch (const std::system_error& e) {
        return runtime_not_built(e.what(), e.code().value(), e.code().message());
    } catch (const std::exception& e) {
        return fatal_stop("Failed building the Runtime", e.what());
    }
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    if (const int free = free_descriptors(kStartDescriptors); free < kStartDescriptors) {
        // The figure is the limit that starts: under a small one the event loops may have done
        // without some of their descriptors, which a larger one gives them.
        const rlim_t short_by = open_file_limit() - static_cast<rlim_t>(free) + kStartDescriptors;
        const rlim_t needed = std::max(short_by, limit_needed(handed, runtime->loop_descriptors(), kStartDescriptors));
        return too_few_descriptors("re-diru needs at least " + std::to_string(needed));
    }
    // Digests and random identifiers cannot fail once libcrypto is open, and the program ends when it
    // cannot be: it is opened now, so that no request is the first to need it while the service is
    // short of descriptors.
    if (auto ready = fdn::crypto_ready(); !ready) return fatal_stop("start-up", ready.error().text);

    auto assembled = assemble_service(system_seams());
    if (!assembled) {
        std::fwrite(assembled.error().text.data(), 1, assembled.error().text.size(), stderr);
        std::fputc('\n', stderr);
        return startup_exit_code(assembled.error());
    }
    parts = std::move(*assembled);
    router = std::make_shared<const fdn::http::Router>(build_router(*parts));

    if (const auto& failure = parts->agent_runtime->facade->failure)
        std::fprintf(stderr, "Rovoze Runtime facade is not configured: %s\n", failure->c_str());

    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    auto bound = fdn::http::Server::bind(*runtime, router,
                                         fdn::http::ServerOptions{.address = "127.0.0.1",
                                                                  .port = parts->port,
                                                                  .max_bodies = fdn::http::share_of_file_limit(1),
                                                                  .body_spool_root = parts->request_body_root,
                                                                  .body_spool_dir = std::string(kRequestBodyFolder),
                                                                  .reply_headers = browser_reply_headers()});
    if (!bound) return fatal_stop("bind", bound.error().text);
    server = std::move(*bound);
    server->start();
    // The banner says the service listens: it is written once it does and a stop signal ends it in
    // order, so whoever reads it as the start's end may connect or stop it at once. A port that
    // cannot be bound stops the start with no banner.
    print_banner(*parts->host_profile, "127.0.0.1:" + std::to_string(parts->port));

    wait_for_stop();
    // The catalog changes taken go on while the drain leaves time to answer them, and those it
    // cannot make are answered 503: their requests hold their connections until answered, so the
    // shutdown waits past its bound for them (for a change writing the catalog, however long the disk
    // takes) before it cuts any connection. A second Ctrl-C or SIGTERM stays blocked, pending and
    // unread: the stop goes on as it is.
    const auto cut = std::chrono::steady_clock::now() + kServeDrainBound;
    parts->catalog->stop.begin(cut);
    kill_supervised_runs(parts->runs->supervised_runs);
    server->shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(cut - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    drain_supervised_runs(parts->runs->supervised_runs);
    // Pool work that the shutdown cut off from its request still finishes: the runtime refuses new
    // work, waits for the jobs it accepted (at most kPoolDrainBound), then stops its I/O threads.
    runtime->stop();
    server.reset();
    if (runtime->blocking_pool().jobs() != 0 || runtime->outbound_pool().jobs() != 0)
        g_parts_of_abandoned_jobs = new ServiceParts(std::move(*parts));
    runtime.reset();
    return 0;
}

}  // namespace rediru
