#pragma once
// Runs of plain bytes for the JSON reader and writers, tested a block at a time: 16 bytes with SSE2,
// otherwise 8 bytes in a 64-bit word with SWAR tests (little-endian only; elsewhere kBlock is 0 and
// the callers go byte by byte). Each block test gives the offset of the first byte of interest in the
// block at p, or kBlock when there is none; the caller makes sure kBlock bytes can be read at p.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fdn::json::scan {

using Word = std::uint64_t;
inline constexpr bool kWordScan = std::endian::native == std::endian::little;
inline constexpr Word kOnes = 0x0101010101010101ull;
inline constexpr Word kHighs = 0x8080808080808080ull;

inline Word load_word(const unsigned char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// High bit set in each byte of w that is zero. Only the lowest marked byte is exact (a borrow may
// mark bytes above it), which is all a search for the first one needs.
inline constexpr Word zero_bytes(Word w) { return (w - kOnes) & ~w & kHighs; }

// Marks the bytes that end a plain run of a string: quote, backslash, control bytes (the bytes the
// writers escape), and with StopAtNonAscii every byte from 0x80 (the reader checks their UTF-8).
template <bool StopAtNonAscii>
inline Word word_string_stops(Word w) {
    Word m = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs);
    if constexpr (StopAtNonAscii) m |= w & kHighs;
    return m;
}

inline int first_marked(Word marks) { return marks != 0 ? std::countr_zero(marks) >> 3 : 8; }

// The n bytes at p (n below 8) in the low bytes of a word, the others zero.
inline Word load_short(const unsigned char* p, std::size_t n) {
    if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return Word{lo} | (Word{hi} << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    return Word{p[0]} | (Word{p[n / 2]} << (8 * (n / 2))) | (Word{p[n - 1]} << (8 * (n - 1)));
}

// High bit set in exactly the bytes of w that are zero (no borrow crosses bytes).
inline constexpr Word exact_zero_bytes(Word w) {
    constexpr Word kLows = ~kHighs;
    return ~(((w & kLows) + kLows) | w) & kHighs;
}

#if defined(__SSE2__)
inline constexpr std::ptrdiff_t kBlock = 16;

inline __m128i load_block(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline int first_of(unsigned mask) { return mask != 0 ? std::countr_zero(mask) : 16; }

template <bool StopAtNonAscii>
inline int first_string_stop(const unsigned char* p) {
    __m128i v = load_block(p);
    __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    // Bytes up to 0x1F: max(v, 0x1F) == 0x1F as unsigned bytes.
    stops = _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if constexpr (StopAtNonAscii) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    return first_of(mask);
}

// JSON whitespace: space, line feed, carriage return, tab.
inline int first_non_whitespace(const unsigned char* p) {
    __m128i v = load_block(p);
    __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
    return first_of(~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFF);
}
#else
inline constexpr std::ptrdiff_t kBlock = kWordScan ? 8 : 0;

template <bool StopAtNonAscii>
inline int first_string_stop(const unsigned char* p) {
    return first_marked(word_string_stops<StopAtNonAscii>(load_word(p)));
}

inline int first_non_whitespace(const unsigned char* p) {
    Word w = load_word(p);
    Word ws = exact_zero_bytes(w ^ (kOnes * ' ')) | exact_zero_bytes(w ^ (kOnes * '\n')) |
              exact_zero_bytes(w ^ (kOnes * '\r')) | exact_zero_bytes(w ^ (kOnes * '\t'));
    return first_marked(~ws & kHighs);
}
#endif

}  // namespace fdn::json::scan
