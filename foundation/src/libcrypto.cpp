#include "libcrypto.hpp"

#include <openssl/opensslv.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>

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

// Never unloaded: the table's pointers stay valid for the life of the process.
Result<const Libcrypto*> libcrypto() {
    static LoadedTable<Libcrypto> table;
    return table.get("cannot load OpenSSL's libcrypto: ", load);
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
