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
#include <locale.h>
#include <string.h>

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
    // library: EMFILE, ENFILE or ENOMEM when the loader was refused a descriptor or memory, for this
    // library or one it needs; 0 otherwise.
    static std::expected<LoadedLibrary, std::string> open(const char* soname) {
        void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::string text = refusal_text();
            errno = refusal_cause(text);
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

    // The C locale, which needs no file and is never freed.
    static locale_t c_locale() {
        static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t{});
        return c;
    }

    // The loader's text for the refusal it has just made, written in the C locale: the loader puts
    // its text into words when it is asked for it, in the calling thread's locale (the shell's
    // toolkit chooses the user's), so the cause it ends with is then the same words in every locale
    // and in every reply, and no message catalogue is opened to write them.
    static std::string refusal_text() {
        const locale_t c = c_locale();
        const locale_t before = c ? ::uselocale(c) : locale_t{};
        const char* text = ::dlerror();
        std::string refusal(text ? text : "the loader gave no reason");
        if (c) ::uselocale(before);
        return refusal;
    }

    // The shortage that refused the load, read from the refusal itself: the loader gives the caller
    // back the errno it had before the call and ends its text with the system's cause, ":
    // <strerror(cause)>", for this library or the one it needed that it could not open. A descriptor
    // given back by another thread right after the refusal changes neither. A mapping refused is
    // "failed to map segment from shared object", with no cause: a library file the loader could open
    // and read and not map, which in the system's library folders is a want of memory or address
    // space.
    static int refusal_cause(std::string_view text) {
        for (int cause : {EMFILE, ENFILE, ENOMEM}) {
            const char* words = c_locale() ? ::strerror_l(cause, c_locale()) : nullptr;
            if (words && text.ends_with(std::string(": ") + words)) return cause;
        }
        return text.ends_with(": failed to map segment from shared object") ? ENOMEM : 0;
    }

    const char* soname_;
    void* handle_;
    std::string missing_;
};

// A library's table of functions, loaded by the first call in the process that finds it and kept
// for the life of the process (later calls are cheap). A load that failed is not kept: the next call
// tries again, since the first one may have come while the process was short of descriptors or
// memory, and that passes. Made once, as a static:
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
    // text>", with status 503 when the load was refused for want of descriptors or memory; errno is then
    // the loader's cause (0 when there was none), for callers that report it in a form of their own.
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
