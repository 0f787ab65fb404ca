/*
 * Opens ICU's common library, named by the major version of the build's headers.
 */
#include "foundation/icu.hpp"

#include <unicode/uvernum.h>

namespace fdn {

std::expected<LoadedLibrary, std::string> open_icu_common() {
    return LoadedLibrary::open("libicuuc.so." FDN_ICU_SYMBOL(U_ICU_VERSION_MAJOR_NUM));
}

}  // namespace fdn
