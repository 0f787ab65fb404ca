#include "updater/self_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "records/install_layout.hpp"
#include "transfer/unpack.hpp"

namespace lwcore {

namespace {

namespace sfs = std::filesystem;

constexpr std::string_view kManifestFile = "runtime-manifest.json";

fdn::Result<void> writable_folder(const sfs::path& folder) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
    const int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS)
        return fdn::fail("the folder " + folder.string() + " is not writable for this user");
    return fdn::fail("cannot use the folder " + folder.string() + ": " + fdn::os_error_text(e));
}

fdn::Result<void> holds_file(const sfs::path& tree, std::string_view name, bool executable) {
    struct stat st {};
    const sfs::path file = tree / name;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (executable && (st.st_mode & S_IXUSR) == 0))
        return fdn::fail("the update package is incomplete: it holds no " + std::string(name) +
                         (executable ? " program" : ""));
    return {};
}

void remove_tree(const sfs::path& path) {
    std::error_code ec;
    sfs::remove_all(path, ec);
}

std::string os_text(const std::error_code& ec) { return fdn::os_error_text(ec.value()); }

// The number of a release folder's name, ".release-<n>" with n from 1; 0 for any other name.
unsigned release_number(std::string_view name) {
    if (!name.starts_with(kReleaseFolderPrefix)) return 0;
    name.remove_prefix(kReleaseFolderPrefix.size());
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    return ec == std::errc() && end == name.data() + name.size() && !name.starts_with('0') ? n : 0;
}

// The release folder that `folder`'s program name links into (".release-<n>/<program>"), or empty
// when the name is the program itself.
std::string linked_release(const sfs::path& folder, const std::string& program) {
    std::error_code ec;
    const sfs::path target = sfs::read_symlink(folder / program, ec);
    if (ec || !target.has_parent_path() || target.parent_path().has_parent_path()) return {};
    const std::string release = target.parent_path().string();
    return target.filename() == program && release_number(release) > 0 ? release : std::string();
}

// Where the program's name waits as a link before it replaces the name.
sfs::path pending_link(const sfs::path& folder, const std::string& program) { return folder / ("." + program + ".link"); }

// Moves `fresh` into `folder` as its next release folder and then points the program's name at it in
// one rename; the running release stays whole until the next start removes it.
fdn::Result<void> link_into_place(const sfs::path& fresh, const sfs::path& folder, const std::string& program) {
    const std::string release =
        std::string(kReleaseFolderPrefix) + std::to_string(release_number(linked_release(folder, program)) + 1);
    const sfs::path placed = folder / release;
    const sfs::path link = pending_link(folder, program);
    // An install cut short earlier may have left either.
    remove_tree(placed);
    remove_tree(link);
    std::error_code ec;
    sfs::rename(fresh, placed, ec);
    if (ec) return fdn::fail("cannot move the new release into place: " + os_text(ec));
    fdn::crash_point("update.install.placed");
    sfs::create_symlink(sfs::path(release) / program, link, ec);
    if (!ec) {
        // The release and the link are durable before the name moves to them.
        (void)fdn::sync_folder(folder.string());
        fdn::crash_point("update.install.linked");
        sfs::rename(link, folder / program, ec);
    }
    if (ec) {
        remove_tree(link);
        remove_tree(placed);
        return fdn::fail("cannot move the new release into place: " + os_text(ec));
    }
    fdn::crash_point("update.install.switched");
    return {};
}

// Puts `fresh` in `folder`'s place and leaves the old tree where `fresh` was, in one step where the
// file system can; else through a release folder inside `folder`. Either way no moment is without a
// program that starts a whole release.
fdn::Result<void> swap_into_place(const sfs::path& fresh, const sfs::path& folder, const std::string& program,
                                  const InstallOptions& options) {
    if (options.rename_exchange) {
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
            fdn::crash_point("update.install.exchanged");
            return {};
        }
        const int e = errno;
        if (e != EINVAL && e != ENOSYS && e != ENOTSUP)
            return fdn::fail("cannot move the new release into place: " + fdn::os_error_text(e));
    }
    return link_into_place(fresh, folder, program);
}

}  // namespace

sfs::path update_unpack_folder(const sfs::path& resource_dir) {
    return resource_dir.parent_path() / ("." + resource_dir.filename().string() + ".update");
}

sfs::path update_aside_folder(const sfs::path& resource_dir) {
    return resource_dir.parent_path() / ("." + resource_dir.filename().string() + ".previous");
}

fdn::Result<void> install_release_package(const sfs::path& package, const sfs::path& resource_dir,
                                          const std::string& program, const InstallOptions& options) {
    if (resource_dir.empty() || !resource_dir.has_parent_path() || resource_dir.filename().empty())
        return fdn::fail("the shell's resource folder is unknown");
    TRY(writable_folder(resource_dir.parent_path()));
    TRY(writable_folder(resource_dir));
    const sfs::path unpack = update_unpack_folder(resource_dir);
    auto tree = unpack_archive(package, unpack, resource_dir.filename().string(), "update unpack failed");
    auto checked = [&]() -> fdn::Result<void> {
        if (!tree) return fdn::fail(tree.error());
        TRY(holds_file(*tree, program, true));
        TRY(holds_file(*tree, kManifestFile, false));
        fdn::crash_point("update.install.unpacked");
        return swap_into_place(*tree, resource_dir, program, options);
    }();
    // Whatever lies in the unpack folder now is either the new tree that never went in or the old
    // tree that came out.
    remove_tree(unpack);
    if (!checked) return checked;
    // The rename is only durable once the folder that holds both names is.
    (void)fdn::sync_folder(resource_dir.parent_path().string());
    return {};
}

void settle_update_leftovers(const sfs::path& download_dir, const sfs::path& resource_dir, const std::string& program) {
    std::error_code ec;
    for (auto it = sfs::directory_iterator(download_dir, ec); !ec && it != sfs::directory_iterator(); it.increment(ec))
        remove_tree(it->path());
    if (resource_dir.empty() || resource_dir.filename().empty()) return;
    remove_tree(update_unpack_folder(resource_dir));
    const sfs::path aside = update_aside_folder(resource_dir);
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::lstat(resource_dir.c_str(), &st) != 0 && errno == ENOENT) {
            sfs::rename(aside, resource_dir, ec);
            return;
        }
        remove_tree(aside);
    }
    if (program.empty()) return;
    const std::string current = linked_release(resource_dir, program);
    std::vector<sfs::path> stale;
    for (auto it = sfs::directory_iterator(resource_dir, ec); !ec && it != sfs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == program) continue;
        if (current.empty() ? release_number(name) > 0 || it->path() == pending_link(resource_dir, program) : name != current)
            stale.push_back(it->path());
    }
    for (const auto& path : stale) remove_tree(path);
}

fdn::Error restart_in_place(const sfs::path& program, const std::vector<std::string>& command_line,
                            std::vector<std::string> environment) {
    std::vector<std::string> args = command_line;
    if (args.empty()) args.emplace_back();
    if (args.front().empty()) args.front() = program.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    // Whatever this process opened (the broker's socket, the lock's file, a watchdog's pipe, the
    // desktop's connections) must not reach the new program.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        if (DIR* fds = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(fds);
            while (const dirent* d = ::readdir(fds)) {
                const int fd = std::atoi(d->d_name);
                if (fd > 2 && fd != own) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            ::closedir(fds);
        }
    }
    // The mask of the calling thread is the new program's; its own signal handling expects none.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    return fdn::Error("cannot start " + program.string() + ": " + fdn::os_error_text(errno));
}

}  // namespace lwcore
