#include "catalog/name_rules.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <optional>

#include "foundation/utf8.hpp"

namespace rediru {

namespace {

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

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_lower(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_numeric(char32_t c) {
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// The full lower-case mapping (one to three characters) of UTF-8 text, with the root locale's rules.
std::string lower_case(std::string_view text) {
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(piece);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
}

bool is_ascii_alphanumeric(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::vector<std::string> split_name_words(std::string_view name) {
    const std::vector<char32_t> chars = scalars(name);
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (!is_alphanumeric(c)) {
            finish();
            continue;
        }
        if (!word.empty()) {
            const char32_t p = chars[i - 1];
            const bool next_is_lower = i + 1 < chars.size() && is_lower(chars[i + 1]);
            const bool lower_to_upper = is_lower(p) && is_upper(c);
            const bool capital_run_ends = is_upper(p) && is_upper(c) && next_is_lower;
            const bool letters_meet_digits = is_alphabetic(p) != is_alphabetic(c);
            if (lower_to_upper || capital_run_ends || letters_meet_digits) finish();
        }
        std::string one;
        append_utf8(one, c);
        word += lower_case(one);
    }
    finish();
    return words;
}

std::string project_slug(std::string_view name) {
    std::string slug;
    for (char32_t c : scalars(lower_case(name))) slug.push_back(is_ascii_alphanumeric(c) ? static_cast<char>(c) : '-');
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

}  // namespace rediru
