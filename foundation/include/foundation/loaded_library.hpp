#pragma once
// A shared library opened on first use rather than at program start (libcurl, libarchive, ICU, ...):
// the programs then pay for it, and for what it pulls in, only when they need it. Libraries opened
// here are never closed; the bound pointers stay valid for the life of the process.
//
// Part of foundation's interface: foundation binds libcrypto, libcurl, libarchive and zstd with it,
// and a program binds a library only it needs (re-diru's catalog binds ICU, through icu.hpp). Each
// user keeps one table of function pointers whose names are listed once, in an X-macro:
//
//     #define MY_FUNCTIONS(X) X(foo_open) X(foo_close)
//     struct Foo {
//     #define MY_MEMBER(name) decltype(&::name) name = nullptr;
//         MY_FUNCTIONS(MY_MEMBER)
//     };
//     ... lib->bind(table.name, #name) for each, then lib->done().
//
// and keeps the table in a LoadedTable, which loads it with the first call that needs it and tries
// again after a load that failed.
//
// A library opened here is not in the program's list of needed libraries: README.md names each one
// for packagers.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/error.hpp"
#include "foundation/fs.hpp"

namespace fdn {

class LoadedLibrary {
public:
    // Fails with the loader's text, errno set for callers that tell a shortage from a missing
    // library: the loader keeps its cause to its text and leaves errno as it was, so a process that
    // cannot open a descriptor right after the refusal was refused for want of one (errno EMFILE or
    // ENFILE); errno is 0 otherwise.
    static std::expected<LoadedLibrary, std::string> open(const char* soname) {
        void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::string text(::dlerror());
            const int probe = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int cause = probe < 0 ? errno : 0;
            if (probe >= 0) ::close(probe);
            errno = cause;
            return std::unexpected(std::move(text));
        }
        return LoadedLibrary(soname, handle);
    }

    // Points `fn` at the library's function `name`; the first name missing is kept for done().
    template <class Fn>
    void bind(Fn& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<Fn>>(::dlsym(handle_, name));
        if (!fn && missing_.empty()) missing_ = name;
    }

    // Whether every bound name was found: "<soname> has no <name>" otherwise.
    std::expected<void, std::string> done() const {
        if (missing_.empty()) return {};
        return std::unexpected(std::string(soname_) + " has no " + missing_);
    }

private:
    LoadedLibrary(const char* soname, void* handle) : soname_(soname), handle_(handle) {}

    const char* soname_;
    void* handle_;
    std::string missing_;
};

// A library's table of functions, loaded by the first call in the process that finds it and kept
// for the life of the process (later calls are cheap). A load that failed is not kept: the next call
// tries again, since the first one may have come while the process was short of descriptors, and
// that passes. Made once, as a static:
//
//     Result<const Foo*> foo() {
//         static LoadedTable<Foo> table;
//         return table.get("cannot load libfoo: ", load_foo);
//     }
template <class Table>
class LoadedTable {
public:
    // The table, loaded by `load()` (std::expected<Table, std::string>, with errno as
    // LoadedLibrary::open leaves it) when no call has loaded it yet. Fails with "<failure><load's
    // text>", with status 503 when the load was refused for want of descriptors; errno is then the
    // loader's cause (0 when there was none), for callers that report it in a form of their own.
    template <class Load>
    Result<const Table*> get(std::string_view failure, Load&& load) {
        if (const Table* table = ready_.load(std::memory_order_acquire)) return table;
        std::lock_guard lock(mutex_);
        if (!loaded_) {
            errno = 0;
            std::expected<Table, std::string> attempt = load();
            if (!attempt) {
                const int cause = errno;
                Result<const Table*> refused =
                    fail(std::string(failure) + attempt.error(), is_shortage(cause) ? 503 : 0);
                errno = cause;
                return refused;
            }
            loaded_.emplace(std::move(*attempt));
            ready_.store(&*loaded_, std::memory_order_release);
        }
        return &*loaded_;
    }

private:
    std::atomic<const Table*> ready_{nullptr};
    std::mutex mutex_;
    std::optional<Table> loaded_;
};

}  // namespace fdn
