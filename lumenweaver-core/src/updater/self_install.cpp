#include "updater/self_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "foundation/fs.hpp"
#include "packs/pack_unpack.hpp"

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

// Puts `fresh` in `resource_dir`'s place and leaves the old tree where `fresh` was, in one step where
// the file system can, so that no moment is without a complete resource folder; else by two renames,
// undoing the first when the second fails.
fdn::Result<void> swap_into_place(const sfs::path& fresh, const sfs::path& resource_dir) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, resource_dir.c_str(), RENAME_EXCHANGE) == 0) return {};
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP)
        return fdn::fail("cannot move the new release into place: " + fdn::os_error_text(e));
    const sfs::path aside = update_aside_folder(resource_dir);
    remove_tree(aside);
    std::error_code ec;
    sfs::rename(resource_dir, aside, ec);
    if (ec) return fdn::fail("cannot set the running release aside: " + os_text(ec));
    sfs::rename(fresh, resource_dir, ec);
    if (ec) {
        std::error_code back;
        sfs::rename(aside, resource_dir, back);
        return fdn::fail("cannot move the new release into place: " + os_text(ec));
    }
    sfs::rename(aside, fresh, ec);
    if (ec) remove_tree(aside);
    return {};
}

}  // namespace

sfs::path update_unpack_folder(const sfs::path& resource_dir) {
    return resource_dir.parent_path() / ("." + resource_dir.filename().string() + ".update");
}

sfs::path update_aside_folder(const sfs::path& resource_dir) {
    return resource_dir.parent_path() / ("." + resource_dir.filename().string() + ".previous");
}

fdn::Result<void> install_release_package(const sfs::path& package, const sfs::path& resource_dir,
                                          const std::string& program) {
    if (resource_dir.empty() || !resource_dir.has_parent_path() || resource_dir.filename().empty())
        return fdn::fail("the shell's resource folder is unknown");
    TRY(writable_folder(resource_dir.parent_path()));
    TRY(writable_folder(resource_dir));
    const sfs::path unpack = update_unpack_folder(resource_dir);
    auto tree = unpack_pack_archive(package, unpack, resource_dir.filename().string(), "update unpack failed");
    auto checked = [&]() -> fdn::Result<void> {
        if (!tree) return fdn::fail(tree.error());
        TRY(holds_file(*tree, program, true));
        TRY(holds_file(*tree, kManifestFile, false));
        return swap_into_place(*tree, resource_dir);
    }();
    // Whatever lies in the unpack folder now is either the new tree that never went in or the old
    // tree that came out.
    remove_tree(unpack);
    if (!checked) return checked;
    // The rename is only durable once the folder that holds both names is.
    (void)fdn::sync_folder(resource_dir.parent_path().string());
    return {};
}

void settle_update_leftovers(const sfs::path& download_dir, const sfs::path& resource_dir) {
    std::error_code ec;
    for (auto it = sfs::directory_iterator(download_dir, ec); !ec && it != sfs::directory_iterator(); it.increment(ec))
        remove_tree(it->path());
    if (resource_dir.empty() || resource_dir.filename().empty()) return;
    remove_tree(update_unpack_folder(resource_dir));
    const sfs::path aside = update_aside_folder(resource_dir);
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (::lstat(resource_dir.c_str(), &st) != 0 && errno == ENOENT) {
        sfs::rename(aside, resource_dir, ec);
        return;
    }
    remove_tree(aside);
}

fdn::Error restart_in_place(const sfs::path& program, const std::vector<std::string>& command_line) {
    std::vector<std::string> args = command_line;
    if (args.empty()) args.emplace_back();
    if (args.front().empty()) args.front() = program.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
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
    ::execv(program.c_str(), argv.data());
    return fdn::Error("cannot start " + program.string() + ": " + fdn::os_error_text(errno));
}

}  // namespace lwcore
