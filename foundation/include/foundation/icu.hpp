#pragma once
// ICU's common library, opened on first use like the other libraries of loaded_library.hpp. Each user
// (the URL parser's host names, re-diru's name rules) binds only the C functions it calls, into a table
// of its own that it keeps in a LoadedTable (loaded_library.hpp):
//
//     #define MY_ICU_FUNCTIONS(X) X(u_charType) X(u_errorName)
//     struct Icu {
//         MY_ICU_FUNCTIONS(FDN_ICU_MEMBER)
//     };
//     static fdn::LoadedTable<Icu> table;
//     auto icu = table.get("cannot load ICU: ", [] {
//         return fdn::load_icu_functions<Icu>([](fdn::LoadedLibrary& lib, Icu& table) {
//     #define MY_ICU_BIND(name) FDN_ICU_BIND(lib, table, name);
//             MY_ICU_FUNCTIONS(MY_ICU_BIND)
//     #undef MY_ICU_BIND
//         });
//     });
//
// ICU's headers rename each C function after their major version (`u_charType` is exported as
// `u_charType_72`), and the library's soname carries the same major. The user includes ICU's headers
// for its functions before these macros are expanded.
#include <expected>
#include <string>
#include <utility>

#include "foundation/loaded_library.hpp"

// The name ICU's C function `fn` is exported under, as text: the headers' renaming applied.
#define FDN_ICU_SYMBOL_TEXT(x) #x
#define FDN_ICU_SYMBOL(fn) FDN_ICU_SYMBOL_TEXT(fn)
// A table member for ICU's C function `fn`, of its type and bearing its (renamed) name.
#define FDN_ICU_MEMBER(fn) decltype(&::fn) fn = nullptr;
// Points `table.fn` at the function of the library `lib`.
#define FDN_ICU_BIND(lib, table, fn) (lib).bind((table).fn, FDN_ICU_SYMBOL(fn))

namespace fdn {

// "libicuuc.so.<major>" of the ICU headers foundation is built against; fails with the loader's text.
// Never closed.
std::expected<LoadedLibrary, std::string> open_icu_common();

// A table of ICU's functions, filled by `bind_all(library, table)`; fails with the loader's text (errno
// set as LoadedLibrary::open sets it) or "<soname> has no <name>" for the first function missing.
template <class Table, class BindAll>
std::expected<Table, std::string> load_icu_functions(BindAll bind_all) {
    auto lib = open_icu_common();
    if (!lib) return std::unexpected(std::move(lib.error()));
    Table table;
    bind_all(*lib, table);
    if (auto bound = lib->done(); !bound) return std::unexpected(std::move(bound.error()));
    return table;
}

}  // namespace fdn
