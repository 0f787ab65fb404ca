#include "idna.hpp"

// Only ICU's C functions are called, through pointers bound at first use; its C++ classes stay out.
#define U_SHOW_CPLUSPLUS_API 0
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <limits>

#include "foundation/icu.hpp"
#include "foundation/text.hpp"

namespace fdn {

namespace {

#define FDN_ICU_FUNCTIONS(X) X(uidna_openUTS46) X(uidna_nameToASCII_UTF8)

struct Icu {
    FDN_ICU_FUNCTIONS(FDN_ICU_MEMBER)
    // Made once; ICU's mapper is immutable, so every thread may use it at once.
    const UIDNA* uts46 = nullptr;
};

// The URL Standard's settings: bidi and joiner rules checked, no transitional mapping, and no STD3
// rules (the forbidden host characters are checked after the mapping instead).
constexpr uint32_t kOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                              UIDNA_NONTRANSITIONAL_TO_UNICODE;
// What ICU reports that the Standard does not check: hyphen places (CheckHyphens off) and DNS lengths
// and empty labels (VerifyDnsLength off).
constexpr uint32_t kUnchecked = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::expected<Icu, std::string> load_icu() {
    auto loaded = load_icu_functions<Icu>([](LoadedLibrary& lib, Icu& table) {
#define FDN_IDNA_BIND(name) FDN_ICU_BIND(lib, table, name);
        FDN_ICU_FUNCTIONS(FDN_IDNA_BIND)
#undef FDN_IDNA_BIND
    });
    if (!loaded) return loaded;
    Icu& icu = *loaded;
    UErrorCode status = U_ZERO_ERROR;
    icu.uts46 = icu.uidna_openUTS46(kOptions, &status);
    if (U_FAILURE(status) || !icu.uts46) {
        // A mapper that could not be made for want of memory is a shortage: the next call tries again.
        errno = status == U_MEMORY_ALLOCATION_ERROR ? ENOMEM : 0;
        return std::unexpected(std::string("its UTS #46 mapper cannot be made"));
    }
    return loaded;
}

// Never unloaded, and the mapper never closed: both live as long as the process.
Result<const Icu*> loaded_icu() {
    static LoadedTable<Icu> table;
    return table.get("cannot load ICU: ", load_icu);
}

// ASCII with no label that starts "xn--": the mapping would only lower-case it.
bool is_plain_ascii(std::string_view domain) {
    if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return false;
    for (std::size_t start = 0; start <= domain.size();) {
        const auto dot = domain.find('.', start);
        const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
    if (is_plain_ascii(domain)) return ascii_lower(domain);
    const Icu* icu = TRY(loaded_icu());
    auto invalid = [] { return fail("not a valid international domain name"); };
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return invalid();
    const auto length = static_cast<int32_t>(domain.size());
    std::string out(domain.size() * 2 + 16, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = icu->uidna_nameToASCII_UTF8(icu->uts46, domain.data(), length, out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(written));
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        written = icu->uidna_nameToASCII_UTF8(icu->uts46, domain.data(), length, out.data(),
                                              static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status) || (info.errors & ~kUnchecked) != 0 || written <= 0) return invalid();
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace fdn
