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
// A library opened here is not in the program's list of needed libraries: README.md names each one
// for packagers.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <expected>
#include <string>
#include <type_traits>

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

}  // namespace fdn
