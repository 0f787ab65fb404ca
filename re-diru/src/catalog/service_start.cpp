#include "catalog/service_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "catalog/service_registry.hpp"
#include "foundation/fs.hpp"
#include "foundation/process.hpp"
#include "foundation/text.hpp"
#include "runs/connect.hpp"
#include "service_core/os_error.hpp"
#include "service_core/paths.hpp"

namespace rediru {

namespace {

// The id becomes a file name in the log folder: anything that is not exactly one name there would
// put the log elsewhere (or be cut short by the system at a NUL).
bool usable_as_file_name(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

fdn::Result<ServiceRegistry> read_registry(const CatalogContext& ctx) {
    auto text = read_registry_text(service_registry_path(*ctx.environment, ctx.service_registry_path));
    // A registry that could not be read for want of descriptors or memory is the service's shortage.
    auto failed = [](fdn::Error cause) {
        return fdn::fail(unless_shortage(fdn::Error::context("registry", std::move(cause)), 500));
    };
    if (!text) return failed(std::move(text.error()));
    auto registry = load_service_registry(*text);
    if (!registry) return failed(std::move(registry.error()));
    return registry;
}

// Opens the log for appending (creating it), so that it exists whatever the spawn does next.
fdn::Result<> touch_log(const std::string& log) {
    // Without waiting: a FIFO with no reader in the log's place fails here rather than hold the pool.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        return fdn::fail("open service log: " + os_error_text(error), fdn::is_shortage(error) ? 503 : 0);
    }
    ::close(fd);
    return {};
}

fdn::Result<> spawn_detached(const CatalogContext& ctx, const RegistryLaunch& launch, const std::string& log,
                             ChildDescriptors::Hold descriptors) {
    fdn::ProcessSpec spec;
    spec.program = launch.cmd.front();
    spec.args.assign(launch.cmd.begin() + 1, launch.cmd.end());
    spec.working_dir = launch.cwd;
    // Our environment as the seam gives it, the registry's variables over it.
    spec.inherit_environment = false;
    spec.set_env = ctx.environment->variables();
    for (const auto& [name, value] : launch.env) spec.set_env.emplace_back(name, value);
    spec.stdout_to = fdn::Output::append_to(log);
    spec.stderr_to = fdn::Output::append_to(log);
    auto child = fdn::start_process(spec);
    if (!child)
        return fdn::fail("spawn failed: " + std::string(fdn::start_failure_cause(child.error(), spec.program)),
                         child.error().status);
    // The service outlives this request and re-diru itself; the reaper collects it when it ends, and
    // only then gives back the descriptor it holds for it.
    descriptors.keep_only(kServiceDescriptors);
    fdn::release_to_reaper(std::move(*child), std::make_shared<ChildDescriptors::Hold>(std::move(descriptors)));
    return {};
}

fdn::Result<StartedService> launch_logged(const CatalogContext& ctx, const RegistryService& service,
                                          const std::string& id, ChildDescriptors::Hold descriptors) {
    auto root = state_root(*ctx.environment, ctx.base_root);
    if (!root) return fdn::fail(std::move(root.error()).with_status(500));
    const std::string folder = join_path(*root, "state/service-logs");
    if (auto made = fdn::create_folders(folder); !made)
        return fdn::fail("创建日志目录: " + made.error().described(), shortage_status(made.error(), 500));
    const std::string log = join_path(folder, id + ".log");
    auto started = [&]() -> fdn::Result<> {
        TRY(touch_log(log));
        return spawn_detached(ctx, *service.launch, log, std::move(descriptors));
    }();
    // A shortage of the service's (descriptors, memory) passes, and says so with 503.
    if (!started) {
        fdn::Error error = fdn::Error::followed(fdn::Error::context("启动失败", std::move(started.error())),
                                                "（日志 " + fdn::shown_text(log) + "）");
        if (error.status != 503) error.status = 500;
        return fdn::fail(std::move(error));
    }
    return StartedService{id, fdn::shown_text(log), start_port(service)};
}

}  // namespace

fdn::http::Task<fdn::Result<StartedService>> start_registry_service(CatalogContext& ctx, std::string id) {
    auto registry = co_await fdn::http::try_run_blocking([&] { return read_registry(ctx); });
    if (!registry) co_return fdn::fail(std::move(registry.error()));
    const RegistryService* service = find_registry_service(*registry, id);
    const std::string shown = fdn::shown_text(id);
    if (!service) co_return fdn::fail("服务 '" + shown + "' 不在 service-registry", 404);
    if (!usable_as_file_name(id)) co_return fdn::fail("服务 id '" + shown + "' 不能用作日志文件名", 400);
    if (!service->launch)
        co_return fdn::fail("服务 '" + shown +
                                "' 未声明 launch，不能由 3510 启动（在 workspace service-registry 补 launch 后重导出）",
                            400);
    if (service->launch->cmd.empty()) co_return fdn::fail("服务 '" + shown + "' 的 launch.cmd 为空", 400);
    if (const auto port = start_port(*service)) {
        auto connected = co_await connect_tcp("127.0.0.1", *port);
        if (connected)
            co_return fdn::fail("端口 :" + std::to_string(*port) + " 已在监听 — 服务疑似已运行，拒绝重复启动", 409);
    }
    // The descriptors the service will hold, and its launch meanwhile, before anything is made on disk.
    auto descriptors = ctx.child_descriptors->take(kServiceDescriptors + kLaunchDescriptors);
    if (!descriptors) co_return fdn::fail(std::move(descriptors.error()));
    co_return co_await fdn::http::try_run_blocking(
        [&] { return launch_logged(ctx, *service, id, std::move(*descriptors)); });
}

}  // namespace rediru
