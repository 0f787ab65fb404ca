#include "catalog/name_rules.hpp"

// Only ICU's C functions are called, through pointers bound at first use; its C++ classes stay out.
#define U_SHOW_CPLUSPLUS_API 0
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <expected>
#include <limits>

#include "foundation/icu.hpp"
#include "foundation/utf8.hpp"

namespace rediru {

namespace {

// ICU and its data library hold more than half a mebibyte resident, for name rules that an idle
// service never runs. The common library is loaded by the first rule that needs it; its
// soname carries the major version of the headers built against, as do its function names.
//
// Every ICU function the rules call; a member bears the function's name, renamed by the headers like
// the function itself.
#define REDIRU_ICU_FUNCTIONS(X) \
    X(u_hasBinaryProperty) X(u_charType) X(u_strFromUTF8WithSub) X(u_strToUTF8WithSub) X(u_strToLower) X(u_errorName)

struct Icu {
    REDIRU_ICU_FUNCTIONS(FDN_ICU_MEMBER)
};

std::expected<Icu, std::string> load_icu() {
    return fdn::load_icu_functions<Icu>([](fdn::LoadedLibrary& lib, Icu& table) {
#define REDIRU_ICU_BIND(name) FDN_ICU_BIND(lib, table, name);
        REDIRU_ICU_FUNCTIONS(REDIRU_ICU_BIND)
#undef REDIRU_ICU_BIND
    });
}

// Never unloaded: the table's pointers stay valid for the life of the process.
fdn::Result<const Icu*> loaded_icu() {
    static fdn::LoadedTable<Icu> table;
    return table.get("cannot load ICU: ", load_icu);
}

// The scalar values of UTF-8 text; invalid sequences are read as U+FFFD.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        int n = fdn::utf8_sequence_length(text.substr(i));
        if (n < 0) {
            out.push_back(0xFFFD);
            i += static_cast<std::size_t>(-n);
            continue;
        }
        char32_t cp = 0;
        i += fdn::decode_utf8_scalar(text.substr(i), cp);
        out.push_back(cp);
    }
    return out;
}

bool is_alphabetic(const Icu& icu, char32_t c) { return icu.u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_lower(const Icu& icu, char32_t c) { return icu.u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_upper(const Icu& icu, char32_t c) { return icu.u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_numeric(const Icu& icu, char32_t c) {
    const auto type = static_cast<UCharCategory>(icu.u_charType(static_cast<UChar32>(c)));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The properties the word rules look at. ASCII's are fixed by Unicode (letters are alphabetic and
// cased, digits are Nd, nothing else is either), so names in plain English never reach ICU.
struct Traits {
    bool alphabetic = false, alphanumeric = false, lower = false, upper = false;
};

Traits traits_of(const Icu& icu, char32_t c) {
    if (c < 0x80) {
        const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
        return {lower || upper, lower || upper || digit, lower, upper};
    }
    const bool alphabetic = is_alphabetic(icu, c);
    return {alphabetic, alphabetic || is_numeric(icu, c), is_lower(icu, c), is_upper(icu, c)};
}

// The output of one ICU string function, which answers U_BUFFER_OVERFLOW_ERROR with the length it
// needs when `guess` units are too few. `convert(out, capacity, status)` returns the length.
template <class Unit, class Convert>
fdn::Result<std::basic_string<Unit>> converted(const Icu& icu, std::size_t guess, Convert convert) {
    std::basic_string<Unit> out(guess, Unit{});
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = convert(out.data(), static_cast<int32_t>(out.size()), status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = convert(out.data(), static_cast<int32_t>(out.size()), status);
    }
    if (U_FAILURE(status)) return fdn::fail(std::string("ICU string conversion failed: ") + icu.u_errorName(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// ICU counts in int32_t; a name is far shorter, but a longer text must not be cut silently.
fdn::Result<int32_t> icu_length(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return fdn::fail("name too long");
    return static_cast<int32_t>(size);
}

// UTF-16 text of UTF-8 text, each invalid sequence read as U+FFFD.
fdn::Result<std::u16string> utf16_of(const Icu& icu, std::string_view text) {
    const int32_t length = TRY(icu_length(text.size()));
    return converted<char16_t>(icu, text.size(), [&](UChar* out, int32_t capacity, UErrorCode& status) {
        int32_t written = 0;
        icu.u_strFromUTF8WithSub(out, capacity, &written, text.data(), length, 0xFFFD, nullptr, &status);
        return written;
    });
}

// The full lower-case mapping (one to three characters per character) of UTF-16 text with the root
// locale's rules, as UTF-8.
fdn::Result<std::string> lower_case(const Icu& icu, std::u16string_view text) {
    const int32_t length = TRY(icu_length(text.size()));
    const std::u16string lower =
        TRY(converted<char16_t>(icu, text.size(), [&](UChar* out, int32_t capacity, UErrorCode& status) {
            return icu.u_strToLower(out, capacity, text.data(), length, "", &status);
        }));
    const int32_t lower_length = TRY(icu_length(lower.size()));
    return converted<char>(icu, lower.size() * 3, [&](char* out, int32_t capacity, UErrorCode& status) {
        int32_t written = 0;
        icu.u_strToUTF8WithSub(out, capacity, &written, lower.data(), lower_length, 0xFFFD, nullptr, &status);
        return written;
    });
}

bool is_ascii_alphanumeric(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

fdn::Result<std::vector<std::string>> split_name_words(std::string_view name) {
    const Icu& icu = *TRY(loaded_icu());
    const std::vector<char32_t> chars = scalars(name);
    // Each character's properties are looked up once; the splitting rules then compare neighbours.
    std::vector<Traits> traits;
    traits.reserve(chars.size());
    for (char32_t c : chars) traits.push_back(traits_of(icu, c));
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const Traits c = traits[i];
        if (!c.alphanumeric) {
            finish();
            continue;
        }
        if (!word.empty()) {
            const Traits p = traits[i - 1];
            const bool next_is_lower = i + 1 < chars.size() && traits[i + 1].lower;
            const bool lower_to_upper = p.lower && c.upper;
            const bool capital_run_ends = p.upper && c.upper && next_is_lower;
            const bool letters_meet_digits = p.alphabetic != c.alphabetic;
            if (lower_to_upper || capital_run_ends || letters_meet_digits) finish();
        }
        const char32_t ch = chars[i];
        if (ch < 0x80) {
            word.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
            continue;
        }
        // Letters and digits are scalar values (never surrogates), one or two UTF-16 units.
        char16_t one[U16_MAX_LENGTH];
        int32_t units = 0;
        U16_APPEND_UNSAFE(one, units, static_cast<UChar32>(ch));
        word += TRY(lower_case(icu, std::u16string_view(one, static_cast<std::size_t>(units))));
    }
    finish();
    return words;
}

fdn::Result<std::string> project_slug(std::string_view name) {
    const Icu& icu = *TRY(loaded_icu());
    std::string slug;
    for (char32_t c : scalars(TRY(lower_case(icu, TRY(utf16_of(icu, name))))))
        slug.push_back(is_ascii_alphanumeric(c) ? static_cast<char>(c) : '-');
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return std::string();
    return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

}  // namespace rediru
