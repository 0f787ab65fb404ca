#include "platform/data_protector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "foundation/crash_point.hpp"
#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/text.hpp"

namespace lwcore::platform {

namespace {

fdn::Result<void> os_failure(std::string_view what, int code) {
    return fdn::fail(std::string(what) + ": " + fdn::errno_text(code));
}

// The folder must be a real folder of this user that nobody else can enter: a key beside data that
// others can read would protect nothing.
fdn::Result<void> prepare_key_folder(const std::filesystem::path& folder) {
    if (auto made = fdn::create_folders(folder.string(), 0700); !made)
        return std::unexpected(made.error().in("cannot create the key folder " + folder.string()));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return os_failure("cannot inspect the key folder", errno);
    if (!S_ISDIR(st.st_mode)) return fdn::fail("the key folder " + folder.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return fdn::fail("the key folder " + folder.string() + " belongs to another user");
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return os_failure("cannot restrict the key folder", errno);
    return {};
}

fdn::Result<std::string> read_key(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(fdn::Error(fdn::errno_text(errno), 0, errno == ENOENT ? "ENOENT" : ""));
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    auto bytes = fdn::read_regular_fd(fd, fdn::kAesGcmKeyBytes + 1);
    ::close(fd);
    if (!ours) return fdn::fail("the key file " + path.string() + " is not a private file of this user");
    if (!bytes) return std::unexpected(bytes.error().in("cannot read the key file"));
    if (bytes->size() != fdn::kAesGcmKeyBytes) return fdn::fail("the key file " + path.string() + " is not 32 bytes");
    return std::move(*bytes);
}

// The key is written whole under a private name and then linked to its final name, which fails when
// the name exists: a reader never sees a key file that is still being written, and of two processes
// making a key at the same moment the first link wins and the other reads that key.
fdn::Result<void> create_key(const std::filesystem::path& folder, const std::filesystem::path& path) {
    const std::string temp = (folder / (".user.key.tmp-" + std::to_string(::getpid()) + "-" +
                                        fdn::hex_lower(fdn::random_bytes(8))))
                                 .string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_failure("cannot create the key file", errno);
    const std::string key = fdn::random_bytes(fdn::kAesGcmKeyBytes);
    const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                         ::fsync(fd) == 0;
    const int write_errno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return os_failure("cannot write the key file", write_errno);
    }
    fdn::crash_point("protector.key.written");
    const int linked = ::link(temp.c_str(), path.c_str());
    const int link_errno = errno;
    fdn::crash_point("protector.key.linked");
    ::unlink(temp.c_str());
    if (linked != 0 && link_errno != EEXIST) return os_failure("cannot publish the key file", link_errno);
    (void)fdn::sync_folder(folder.string());
    return {};
}

class KeyFileDataProtector final : public DataProtector {
public:
    explicit KeyFileDataProtector(std::filesystem::path folder) : folder_(std::move(folder)) {}

    fdn::Result<std::string> protect(std::string_view plaintext, std::string_view entropy) const override {
        const std::string key = TRY(key_for(true));
        return fdn::aes256gcm_seal(key, plaintext, entropy);
    }

    fdn::Result<std::string> unprotect(std::string_view protected_bytes, std::string_view entropy) const override {
        const std::string key = TRY(key_for(false));
        return fdn::aes256gcm_open(key, protected_bytes, entropy);
    }

private:
    fdn::Result<std::string> key_for(bool create) const {
        std::lock_guard lock(mutex_);
        if (key_) return *key_;
        const std::filesystem::path path = folder_ / std::string(kDataProtectionKeyFile);
        // A process stopped while making the key, before or after linking it, left its private name
        // behind; the process id is in the name, so what gone processes left goes when a process
        // first needs the key.
        (void)fdn::remove_stale_temp_files(path.string());
        auto key = read_key(path);
        if (!key && key.error().code == "ENOENT") {
            if (!create) return fdn::fail("no data protection key in " + folder_.string());
            TRY(prepare_key_folder(folder_));
            TRY(create_key(folder_, path));
            key = read_key(path);
        }
        if (!key) return std::unexpected(std::move(key).error());
        key_ = std::move(*key);
        return *key_;
    }

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    mutable std::optional<std::string> key_;
};

}  // namespace

std::shared_ptr<const DataProtector> key_file_data_protector(std::filesystem::path key_folder) {
    return std::make_shared<KeyFileDataProtector>(std::move(key_folder));
}

}  // namespace lwcore::platform
