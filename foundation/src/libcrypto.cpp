#include "libcrypto.hpp"

#include <openssl/opensslv.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/fs.hpp"
#include "foundation/loaded_library.hpp"

namespace fdn {

namespace {

#define FDN_TEXT_OF(x) #x
#define FDN_TEXT(x) FDN_TEXT_OF(x)
// The name of the interface the headers were written for: libcrypto.so.3 for OpenSSL 3.
constexpr const char* kSoname = "libcrypto.so." FDN_TEXT(OPENSSL_VERSION_MAJOR);

std::expected<Libcrypto, std::string> load() {
    auto lib = LoadedLibrary::open(kSoname);
    if (!lib) return std::unexpected(std::move(lib.error()));
    Libcrypto table;
#define FDN_LIBCRYPTO_BIND(name) lib->bind(table.name, #name);
    FDN_LIBCRYPTO_FUNCTIONS(FDN_LIBCRYPTO_BIND)
#undef FDN_LIBCRYPTO_BIND
    if (auto bound = lib->done(); !bound) return std::unexpected(std::move(bound.error()));
    return table;
}

}  // namespace

// Never unloaded: the table's pointers stay valid for the life of the process. A load that failed is
// tried again by the next call: the first one may have come while the process was short of
// descriptors or memory, and that passes.
Result<const Libcrypto*> libcrypto() {
    static std::atomic<const Libcrypto*> ready{nullptr};
    if (const Libcrypto* table = ready.load(std::memory_order_acquire)) return table;
    static std::mutex mutex;
    static std::optional<Libcrypto> loaded;
    std::lock_guard lock(mutex);
    if (!loaded) {
        errno = 0;
        auto attempt = load();
        const int cause = attempt ? 0 : errno;  // the loader's (LoadedLibrary::open)
        if (!attempt) return fail("cannot load OpenSSL's libcrypto: " + attempt.error(), is_shortage(cause) ? 503 : 0);
        loaded = *attempt;
        ready.store(&*loaded, std::memory_order_release);
    }
    return &*loaded;
}

const Libcrypto& libcrypto_or_abort() {
    auto table = libcrypto();
    if (!table) {
        std::fprintf(stderr, "fatal: %s\n", table.error().text.c_str());
        std::abort();
    }
    return **table;
}

}  // namespace fdn
