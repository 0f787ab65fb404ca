// The streaming JSON reader: tokens, member readers, containers, and parse().
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <tuple>
#include <locale.h>

#include "foundation/json_reader.hpp"
#include "foundation/utf8.hpp"
#include "json_scan.hpp"

namespace fdn::json {

namespace {

// Shared by read_string_into() and skip_string_token(), so a string gives the same message whether
// it is kept or skipped.
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";

// Bytes that end a plain run inside a string: quote, backslash, control bytes; with byte input also
// every non-ASCII byte, whose sequence is then checked.
constexpr auto make_stop_table(bool check_utf8) {
    // Starts all zero, so a byte that is not set below passes as plain text. The index is the
    // byte's unsigned value: readers must convert from char first, or bytes from 0x80 up would
    // index below the table.
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    if (check_utf8)
        for (int i = 0x80; i < 0x100; ++i) t[i] = 1;
    return t;
}
constexpr auto kStopText = make_stop_table(false);
constexpr auto kStopBytes = make_stop_table(true);

// Writes one code point as one to four bytes, the lead byte carrying the high bits and each later
// byte six more. 0x20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, so E2 82
// AC. Nothing here refuses surrogates; both callers reject or combine them first, and a combined
// pair reaches at most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Callers must test for -1 before they widen the result to unsigned, where it would turn into a
// huge digit.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an int so that the -1 which peek() returns at the end of the text can be passed straight
// in and simply counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Decimal text to double, nearest value; overflow gives infinity, underflow zero.
double to_double(std::string_view s) {
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec == std::errc()) return d;
    // Out of range: tell overflow from underflow with the C library under the "C" locale (the
    // process locale may use another decimal point).
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating zero, which a view into the middle of a document does not have.
    // "1e400" comes back from here as infinity and "1e-400" as zero.
    std::string copy(s);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

ParseError located(std::string_view text, std::size_t at, std::string_view message, ErrorClass cls) {
    ParseError e;
    e.message = std::string(message);
    e.cls = cls;
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* base = text.data();
    const char* p = base;
    const char* end = base + at;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!nl) break;
        ++line;
        p = static_cast<const char*>(nl) + 1;
        line_start = static_cast<std::size_t>(p - base);
    }
    e.line = line;
    e.column = at - line_start;
    return e;
}

// ---- the one-pass reader of valid documents ------------------------------------------------------
//
// read_value() (and so parse()) first reads with this reader, which checks the same grammar, UTF-8
// and nesting budget but keeps no error detail: on any failure, and on a member name given twice, it
// gives up, and the Reader reads the same bytes again with its own scan, which reports the exact
// text, class, location and path (and lets the later of two equal names win). So a value it returns
// must be the value the Reader would return. It reads plain runs of strings and whitespace a block
// at a time, passes its position along in locals, builds each value where it stays (members in their
// map node, elements gathered and moved into an array of their final size) and copies a plain string
// once.

class FastReader {
public:
    using Byte = unsigned char;

    // Keeps pointers into the caller's text, which must outlive the reader. The depth budget is a
    // copy, so an attempt that is given up leaves the Reader's own budget as it was.
    FastReader(std::string_view text, int depth_left, Input input)
        : begin_(reinterpret_cast<const Byte*>(text.data())),
          end_(begin_ + text.size()),
          depth_left_(depth_left),
          check_utf8_(input == Input::Bytes) {}

    // The value starting at `pos` (after whitespace); the position after it, or nothing when the
    // Reader has to read it.
    std::optional<std::size_t> read(std::size_t pos, Value& out) {
        // The input kind becomes a template argument once, here, so the loops below need no
        // run-time test of it for each character.
        const Byte* p = check_utf8_ ? value<true>(begin_ + pos, Root{out}) : value<false>(begin_ + pos, Root{out});
        // After a failure depth_left_ and pending_ may still hold the state of the containers that
        // were open, so this object must not be used for another read; read_value() makes a fresh
        // one each time. `out` is untouched in that case, because the root is constructed only
        // after its whole text has been read.
        if (p == nullptr) return std::nullopt;
        return static_cast<std::size_t>(p - begin_);
    }

private:
    // Where a value goes: construct(args...) makes it from Value's constructor arguments; false
    // when it cannot go there.
    struct Root {
        // The outermost value. It cannot collide with anything, so construct() has no failing
        // case.
        Value& out;
        template <class... A>
        bool construct(A&&... a) {
            out = Value(std::forward<A>(a)...);
            return true;
        }
    };
    struct Member {
        // Refers to the name held by object_body() and moves it out only in construct(), after the
        // member's value has been read. The name must therefore stay alive and unchanged while the
        // value is being read.
        Object& object;
        std::string& name;
        template <class... A>
        bool construct(A&&... a) {
            // Names usually come in order, so the end is the place to insert; the Reader handles a
            // name given twice.
            std::size_t size = object.size();
            object.emplace_hint(object.end(), std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                                std::forward_as_tuple(std::forward<A>(a)...));
            // emplace_hint returns an iterator but does not say whether it inserted, so the size
            // tells. With {"a":1,"a":2} the second call leaves the size at 1 and returns false,
            // which makes value() return null and ends the fast attempt.
            return object.size() != size;
        }
    };
    struct Element {
        // Refers to the vector itself, not to a slot in it: nested arrays push onto the same
        // vector while an element is being read and can make it reallocate.
        std::vector<Value>& pending;
        template <class... A>
        bool construct(A&&... a) {
            pending.emplace_back(std::forward<A>(a)...);
            return true;
        }
    };

    [[gnu::always_inline]] const Byte* skip_space(const Byte* p) const {
        // The four JSON whitespace bytes are all at or below the space character, so one
        // comparison settles the common case. Lower control bytes fall through to the exact tests
        // below and are not skipped there.
        if (p != end_ && *p > ' ') [[likely]]
            return p;
        // Line breaks and indentation: a block at a time.
        if constexpr (scan::kBlock > 0) {
            // A block is examined only while a full block of text remains, which keeps the scan
            // inside the buffer. A result equal to kBlock means the whole block was whitespace and
            // the search goes on; the last few bytes are left to the byte loop.
            while (end_ - p >= scan::kBlock) {
                int k = scan::first_non_whitespace(p);
                p += k;
                if (k < scan::kBlock) return p;
            }
        }
        while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        return p;
    }

    // Picks the reader from the first byte after whitespace and returns the position after the
    // value, or null to give up. Each branch calls place.construct() once at most, and only after
    // the value's own text has been accepted, so a half-read value never reaches its parent.
    // Anything that starts no other kind goes to number(), which returns null unless it finds a
    // minus or a digit.
    template <bool CheckUtf8, class Place>
    const Byte* value(const Byte* p, Place place) {
        p = skip_space(p);
        if (p == end_) return nullptr;
        switch (*p) {
            case '{': {
                Object object;
                // The object is filled in a local and moved into place once it is closed; its
                // members go into this local through Member.
                p = object_body<CheckUtf8>(p + 1, object);
                return p != nullptr && place.construct(std::move(object)) ? p : nullptr;
            }
            case '[': return array<CheckUtf8>(p + 1, place);
            case '"': {
                std::string text;
                p = string<CheckUtf8>(p + 1, text);
                return p != nullptr && place.construct(std::move(text)) ? p : nullptr;
            }
            case 't': return word(p, "true", 4) && place.construct(true) ? p + 4 : nullptr;
            case 'f': return word(p, "false", 5) && place.construct(false) ? p + 5 : nullptr;
            case 'n': return word(p, "null", 4) && place.construct() ? p + 4 : nullptr;
            default: return number(p, place);
        }
    }

    // The length test comes first, so memcmp cannot read past the end. What follows the word is
    // not looked at: in "truex" the word matches, and the x is refused by whoever next expects a
    // comma, a closing bracket or the end of the document.
    bool word(const Byte* p, const char* w, std::size_t n) const {
        return static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, w, n) == 0;
    }

    // The first byte at or after p that ends a plain run (quote, backslash, control byte), with the
    // non-ASCII sequences on the way checked when CheckUtf8; null at the end of the text or on a
    // malformed sequence.
    template <bool CheckUtf8>
    const Byte* plain_run(const Byte* p) const {
        // Each round of the loop below ends at a stop byte. If that byte opens a non-ASCII
        // sequence, the sequence is checked and stepped over and the search starts again behind
        // it, with blocks first; so the pointer returned to the caller is at a quote, a backslash
        // or a control byte.
        const auto& stop = CheckUtf8 ? kStopBytes : kStopText;
        for (;;) {
            if constexpr (scan::kBlock > 0) {
                while (end_ - p >= scan::kBlock) {
                    int k = scan::first_string_stop<CheckUtf8>(p);
                    if (k < scan::kBlock) {
                        p += k;
                        // Jumps over the byte loop and its end test, because p already stands on a
                        // stop byte inside the text.
                        goto stopped;
                    }
                    p += scan::kBlock;
                }
            }
            while (p != end_ && !stop[*p]) ++p;
            // Reaching the end is a failure even when all the bytes were plain, since the string's
            // closing quote is still owed.
            if (p == end_) return nullptr;
        stopped:
            if (!CheckUtf8 || *p < 0x80) return p;
            int len = utf8_sequence_length(
                std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end_ - p)));
            // The view above runs to the end of the text, not to the end of the string, and a
            // negative length marks a sequence that is not well formed. Giving up here leaves the
            // message to read_string_into().
            if (len < 0) return nullptr;
            p += len;
        }
    }

    // Most names and many values fit the string's own buffer: those are copied with a few fixed-size
    // moves instead of a call; longer ones get a block of exactly their length.
    static void assign_plain(std::string& out, const Byte* p, std::size_t n) {
        constexpr std::size_t kShort = 15;  // std::string keeps at least this many bytes in place
        if (n > kShort) {
            out = std::string(reinterpret_cast<const char*>(p), n);
            return;
        }
        // Writes straight into the string's buffer without filling it with zeros first. The two
        // moves may overlap: for n = 11 they cover bytes 0 to 7 and 3 to 10, and bytes 3 to 7 are
        // written twice with the same content. For n = 6 the four-byte moves cover 0 to 3 and 2 to
        // 5. Both stay within n bytes, so nothing past the source or the buffer is touched.
        // Lengths 0 to 3 use the loop.
        out.resize_and_overwrite(n, [p](char* to, std::size_t n) {
            if (n >= 8) {
                std::memcpy(to, p, 8);
                std::memcpy(to + n - 8, p + n - 8, 8);
            } else if (n >= 4) {
                std::memcpy(to, p, 4);
                std::memcpy(to + n - 4, p + n - 4, 4);
            } else {
                for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<char>(p[i]);
            }
            return n;
        });
    }

    // A string after its opening quote into `out` (empty); the byte after the closing quote.
    template <bool CheckUtf8>
    const Byte* string(const Byte* p, std::string& out) {
        // If the first stop is the closing quote, the string holds no escapes and [p, q) is its
        // whole content, copied once. Otherwise escaped_string() takes over with the run already
        // found, so those bytes are not scanned again.
        const Byte* q = plain_run<CheckUtf8>(p);
        if (q == nullptr) return nullptr;
        if (*q == '"') [[likely]] {
            assign_plain(out, p, static_cast<std::size_t>(q - p));
            return q + 1;
        }
        return escaped_string<CheckUtf8>(p, q, out);
    }

    // The rest of a string whose plain run [p, q) ends at a backslash or a control byte.
    template <bool CheckUtf8>
    [[gnu::noinline]] const Byte* escaped_string(const Byte* p, const Byte* q, std::string& out) {
        // Escapes only shrink text, so the bytes up to the closing quote (the first one after an
        // even run of backslashes) bound the decoded length: one block instead of growing by doubling.
        for (const Byte* quote = q; *q == '\\' && quote != end_; ++quote) {
            // Only runs when the string stopped at a backslash; a control byte is about to fail
            // and needs no buffer. Without a further quote the string is not closed, and the loop
            // below finds that out.
            quote = static_cast<const Byte*>(std::memchr(quote, '"', static_cast<std::size_t>(end_ - quote)));
            if (quote == nullptr) break;
            const Byte* b = quote;
            while (b != p && b[-1] == '\\') --b;
            // A quote behind an odd number of backslashes is itself escaped. In ab\"c" the first
            // quote has one backslash before it and is passed over; the second has none, so five
            // bytes are reserved for the four decoded ones. This only sizes the buffer: the loop
            // below still decides where the string ends.
            if ((quote - b) % 2 == 0) {
                out.reserve(static_cast<std::size_t>(quote - p));
                break;
            }
        }
        // On each round [p, q) is plain text not yet copied and q is its stop byte. plain_run()
        // stops only at a quote, a backslash or a control byte, so once the first two are ruled
        // out the byte must be a control byte and the string is refused. After an escape, p is the
        // first byte behind it and starts the next run.
        for (;;) {
            if (*q != '\\') {
                if (*q != '"') return nullptr;
                out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
                return q + 1;
            }
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
            p = escape(q + 1, out);
            if (p == nullptr) return nullptr;
            q = plain_run<CheckUtf8>(p);
            if (q == nullptr) return nullptr;
        }
    }

    // Reads exactly four hex digits, in either case, and does not move the caller's pointer. On
    // failure v may hold a partial number and must not be used.
    bool hex4(const Byte* p, std::uint32_t& v) const {
        if (end_ - p < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_digit(p[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
    }

    // The escape after a backslash; the byte after it.
    const Byte* escape(const Byte* p, std::string& out) const {
        if (p == end_) return nullptr;
        switch (*p++) {
            case '"': out.push_back('"'); return p;
            case '\\': out.push_back('\\'); return p;
            case '/': out.push_back('/'); return p;
            case 'b': out.push_back('\b'); return p;
            case 'f': out.push_back('\f'); return p;
            case 'n': out.push_back('\n'); return p;
            case 'r': out.push_back('\r'); return p;
            case 't': out.push_back('\t'); return p;
            case 'u': {
                std::uint32_t cp;
                if (!hex4(p, cp)) return nullptr;
                p += 4;
                // A low surrogate may only come second in a pair, so one that comes first has no
                // partner.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low;
                    if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, low)) return nullptr;
                    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
                    p += 6;
                    // Each half gives ten bits. For D83D and DE00 that is 0x3D << 10 | 0x200 =
                    // 0xF600, and adding 0x10000 gives 0x1F600.
                    cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
                }
                append_utf8(out, cp);
                return p;
            }
            default: return nullptr;
        }
    }

    template <class Place>
    const Byte* number(const Byte* p, Place& place) {
        // Integers are summed up on the way; for floats the loops only check the grammar, and the
        // text from `start` is converted at the end. The sign is kept out of the sum and applied
        // when the kind of value is known.
        const Byte* start = p;
        bool negative = *p == '-';
        if (negative) ++p;
        if (p == end_) return nullptr;
        std::uint64_t significand = 0;
        bool is_float = false;
        if (*p == '0') {
            ++p;
            // A leading zero must stand alone: 0, 0.5 and 0e1 pass, 01 does not.
            if (p != end_ && is_digit(*p)) return nullptr;
        } else if (*p >= '1' && *p <= '9') {
            // Nineteen digits always fit; further ones are checked.
            const Byte* safe_end = p + std::min<std::ptrdiff_t>(end_ - p, 19);
            while (p != safe_end && is_digit(*p)) significand = significand * 10 + static_cast<unsigned>(*p++ - '0');
            while (p != end_ && is_digit(*p)) {
                auto d = static_cast<std::uint64_t>(*p++ - '0');
                // Asks whether the next step would exceed UINT64_MAX without computing it. With
                // 1844674407370955161 so far, the digit 5 still fits and gives
                // 18446744073709551615, while 6 makes the bound one smaller and switches to a
                // double. Once is_float is set the remaining digits are only stepped over and the
                // sum is no longer used. number_token() must apply the same test, or the two
                // readers would return different kinds for the same text.
                if (is_float || significand > (UINT64_MAX - d) / 10)
                    is_float = true;
                else
                    significand = significand * 10 + d;
            }
        } else {
            return nullptr;
        }
        if (p != end_ && *p == '.') {
            ++p;
            if (p == end_ || !is_digit(*p)) return nullptr;
            while (p != end_ && is_digit(*p)) ++p;
            is_float = true;
        }
        if (p != end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != end_ && (*p == '+' || *p == '-')) ++p;
            if (p == end_ || !is_digit(*p)) return nullptr;
            while (p != end_ && is_digit(*p)) ++p;
            is_float = true;
        }
        if (!is_float) {
            // Integers without a sign are stored unsigned. Minus zero becomes a double, because an
            // integer cannot keep its sign. Magnitudes up to 2^63 are negated in unsigned
            // arithmetic, where wrapping is defined, so -9223372036854775808 stays an integer;
            // -9223372036854775809 falls through to the double below.
            if (!negative) return place.construct(significand) ? p : nullptr;
            if (significand == 0) return place.construct(-0.0) ? p : nullptr;
            if (significand <= (std::uint64_t{1} << 63))
                return place.construct(static_cast<std::int64_t>(0 - significand)) ? p : nullptr;
        }
        // Out of range either way (infinity or below the smallest double) is left to the Reader.
        double d = 0;
        // from_chars accepts a leading minus but no leading plus, which suits this token: a plus
        // can occur only in the exponent. Requiring r.ptr to equal p makes sure the number
        // converted is the same text that the grammar check accepted.
        auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p), d);
        if (r.ec != std::errc() || r.ptr != reinterpret_cast<const char*>(p) || std::isinf(d)) return nullptr;
        return place.construct(d) ? p : nullptr;
    }

    // Members after the opening brace; the byte after the closing one.
    template <bool CheckUtf8>
    const Byte* object_body(const Byte* p, Object& object) {
        // The container that brings the budget to zero is refused, so a budget of 3 allows two
        // open levels. Reader::enter() counts in the same way, and both must agree on which
        // documents are too deep. Each successful return gives the level back.
        if (--depth_left_ == 0) return nullptr;
        p = skip_space(p);
        if (p != end_ && *p == '}') {
            ++depth_left_;
            return p + 1;
        }
        for (;;) {
            // Also catches a trailing comma: in {"a":1,} the loop comes back here after the comma
            // and finds a brace where a quote is needed.
            if (p == end_ || *p != '"') return nullptr;
            // A new string for each member, since Member moves the previous one into the object
            // and string() expects an empty target.
            std::string name;
            p = string<CheckUtf8>(p + 1, name);
            if (p == nullptr) return nullptr;
            p = skip_space(p);
            if (p == end_ || *p != ':') return nullptr;
            p = value<CheckUtf8>(p + 1, Member{object, name});
            if (p == nullptr) return nullptr;
            p = skip_space(p);
            if (p == end_) return nullptr;
            if (*p == ',') {
                p = skip_space(p + 1);
                continue;
            }
            if (*p != '}') return nullptr;
            ++depth_left_;
            return p + 1;
        }
    }

    // Elements after the opening bracket; the byte after the closing one. The elements wait on one
    // stack shared by all open arrays, so that each array is allocated once at its final size.
    template <bool CheckUtf8, class Place>
    const Byte* array(const Byte* p, Place& place) {
        if (--depth_left_ == 0) return nullptr;
        p = skip_space(p);
        // An empty array is settled here because the loop below demands an element first. For the
        // same reason [1,] fails: after the comma value() meets the bracket and number() refuses
        // it.
        if (p != end_ && *p == ']') {
            ++depth_left_;
            return place.construct(Array{}) ? p + 1 : nullptr;
        }
        // An index, not an iterator, since reading the elements can reallocate the vector.
        // Everything below it belongs to arrays that are still open further out.
        const std::size_t base = pending_.size();
        for (;;) {
            p = value<CheckUtf8>(p, Element{pending_});
            if (p == nullptr) return nullptr;
            p = skip_space(p);
            if (p == end_) return nullptr;
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p != ']') return nullptr;
            break;
        }
        Array elements(std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(base)),
                       std::make_move_iterator(pending_.end()));
        // Must come before place.construct(), which for a nested array pushes onto this same
        // vector. In [1,[2,3],4] the inner array starts at base 1 with 1, 2, 3 waiting; it moves
        // out 2 and 3, cuts the stack back to 1, and is then pushed as the outer array's second
        // element. Cutting after the push would throw the inner array away.
        pending_.resize(base);
        ++depth_left_;
        return place.construct(std::move(elements)) ? p + 1 : nullptr;
    }

    const Byte* begin_;
    const Byte* end_;
    // Levels still available, counted down by object_body() and array() and back up when they
    // close.
    int depth_left_;
    bool check_utf8_;
    // Elements of all arrays that are still open, the innermost array's on top; each array's share
    // starts at the `base` it noted.
    std::vector<Value> pending_;
};

}  // namespace

// ---- basics ---------------------------------------------------------------------------------

int Reader::peek() {
    // Moves pos_ over whitespace and returns the next byte without consuming it, or -1 at the end.
    // The byte is returned as unsigned, so 0xFF cannot be taken for the end. Calling it again
    // changes nothing, and the callers count on pos_ standing on the returned byte when they
    // bump() or report an error.
    const std::size_t n = text_.size();
    while (pos_ < n) {
        char c = text_[pos_];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++pos_;
            continue;
        }
        return static_cast<unsigned char>(c);
    }
    return -1;
}

// For errors about a byte that was seen but not consumed: it counts as read, so the column points
// at it. In "[1 x" the x is at index 3 and is reported at column 4. At the end of the text the
// position is held to the text size.
ParseError Reader::error_at_peek(std::string_view message, ErrorClass cls) const {
    return located(text_, std::min(pos_ + 1, text_.size()), message, cls);
}

// For errors after the offending byte has been consumed: pos_ already includes it, so nothing is
// added.
ParseError Reader::error_here(std::string_view message, ErrorClass cls) const {
    return located(text_, std::min(pos_, text_.size()), message, cls);
}

// Builds an error without a position, for checks that do not know where they are in the text;
// locate() can add one later.
ParseError Reader::data_error(std::string message) {
    ParseError e;
    e.message = std::move(message);
    e.cls = ErrorClass::Data;
    return e;
}

void Reader::locate(ParseError& e) const {
    if (e.line != 0) return;
    auto l = located(text_, std::min(pos_, text_.size()), "", e.cls);
    e.line = l.line;
    e.column = l.column;
}

ParseResult<void> Reader::enter() {
    if (--depth_left_ == 0) {
        // Gives the level back because callers return at once when this fails, without calling
        // leave().
        ++depth_left_;
        return std::unexpected(error_at_peek("recursion limit exceeded"));
    }
    return {};
}

// Matches the rest of a literal whose first letter the caller has already consumed. Each byte is
// consumed before it is compared, so a mismatch is reported at the wrong byte itself and not
// before it.
ParseResult<void> Reader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value", ErrorClass::Eof));
        char c = text_[pos_++];
        if (c != expected) return std::unexpected(error_here("expected ident"));
    }
    return {};
}

// False means that only whitespace was skipped and the value is still to be read; true means the
// whole null is consumed. No other JSON value starts with n, so a misspelt null is an error at
// once and not a reason to try another reader.
ParseResult<bool> Reader::null_prefix() {
    if (peek() != 'n') return false;
    bump();
    if (auto r = ident("ull"); !r) return std::unexpected(std::move(r.error()));
    return true;
}

ParseError Reader::invalid_type(std::string_view expected) {
    int c = peek();
    // Starts as JSON null, which is why the 'n' case below only checks the spelling and sets
    // nothing.
    Value found;
    switch (c) {
        case -1: return error_at_peek("EOF while parsing a value", ErrorClass::Eof);
        case 'n':
            bump();
            if (auto r = ident("ull"); !r) return std::move(r.error());
            break;
        case 't':
            bump();
            if (auto r = ident("rue"); !r) return std::move(r.error());
            found = true;
            break;
        case 'f':
            bump();
            if (auto r = ident("alse"); !r) return std::move(r.error());
            found = false;
            break;
        case '"': {
            auto s = string_token();
            if (!s) return std::move(s.error());
            found = std::move(*s);
            break;
        }
        // For containers the opening bracket is enough to name the type: it stays unread and the
        // contents are not checked. Scalars are read in full, so a syntax error inside one is
        // reported instead of the type mismatch, and the position lies behind the value.
        case '[': found = Array{}; break;
        case '{': found = Object{}; break;
        default:
            if (c == '-' || is_digit(c)) {
                auto n = number_token();
                if (!n) return std::move(n.error());
                found = std::move(*n);
                break;
            }
            return error_at_peek("expected value");
    }
    std::string message = "invalid type: ";
    message += describe_found(found);
    message += ", expected ";
    message += expected;
    return located(text_, pos_, message, ErrorClass::Data);
}

// ---- strings --------------------------------------------------------------------------------

ParseResult<void> Reader::read_string_into(std::string& out) {
    // On entry pos_ is behind the opening quote, on success behind the closing one. The decoded
    // text is appended to `out`, which may hold partial text after a failure. It accepts the same
    // strings as FastReader's string functions, and the two must be kept in step.
    const auto& stop = input_ == Input::Bytes ? kStopBytes : kStopText;
    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    const auto* end = base + text_.size();
    bool bad_utf8 = false;
    // Start of the plain text not yet copied. Copying waits until a quote or a backslash, so
    // non-ASCII sequences that stop the scan in between stay part of one run.
    std::size_t run = pos_;
    for (;;) {
        const unsigned char* p = base + pos_;
        while (p < end && !stop[*p]) ++p;
        pos_ = static_cast<std::size_t>(p - base);
        if (p >= end) return std::unexpected(error_here("EOF while parsing a string", ErrorClass::Eof));
        unsigned char c = *p;
        if (c == '"') {
            out.append(text_.data() + run, pos_ - run);
            ++pos_;
            // The closing quote is already consumed here, so the error's position lies just behind
            // it.
            if (bad_utf8) return std::unexpected(error_here("invalid unicode code point"));
            return {};
        }
        if (c == '\\') {
            out.append(text_.data() + run, pos_ - run);
            ++pos_;
            if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string", ErrorClass::Eof));
            char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto hex4 = [&]() -> ParseResult<std::uint32_t> {
                        // pos_ never exceeds the text size, so the subtraction cannot wrap. When
                        // fewer than four bytes are left, pos_ moves to the end so that the error
                        // is reported there.
                        if (text_.size() - pos_ < 4) {
                            pos_ = text_.size();
                            return std::unexpected(error_here("EOF while parsing a string", ErrorClass::Eof));
                        }
                        std::uint32_t v = 0;
                        bool ok = true;
                        // A bad digit does not stop the loop: all four bytes are consumed first,
                        // so the error's position is behind the group, wherever in it the fault
                        // was.
                        for (int i = 0; i < 4; ++i) {
                            int h = hex_digit(static_cast<unsigned char>(text_[pos_ + i]));
                            if (h < 0) ok = false;
                            v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
                        }
                        pos_ += 4;
                        if (!ok) return std::unexpected(error_here("invalid escape"));
                        return v;
                    };
                    auto n1 = hex4();
                    if (!n1) return std::unexpected(std::move(n1.error()));
                    std::uint32_t cp = *n1;
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return std::unexpected(error_here("lone leading surrogate in hex escape"));
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // Takes the backslash and the u one at a time, so that the end of the text
                        // and a wrong byte are each reported at the exact place.
                        for (char want : {'\\', 'u'}) {
                            if (pos_ >= text_.size())
                                return std::unexpected(error_here("EOF while parsing a string", ErrorClass::Eof));
                            if (text_[pos_++] != want)
                                return std::unexpected(error_here("unexpected end of hex escape"));
                        }
                        auto n2 = hex4();
                        if (!n2) return std::unexpected(std::move(n2.error()));
                        if (*n2 < 0xDC00 || *n2 > 0xDFFF)
                            return std::unexpected(error_here("lone leading surrogate in hex escape"));
                        cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return std::unexpected(error_here("invalid escape"));
            }
            // The escape's own bytes must not be copied, so the next run starts behind them.
            run = pos_;
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(error_here(kControlChar));
        }
        // A non-ASCII byte with byte input: check its sequence; the failure is reported at the
        // closing quote, so a later syntax error in the same string wins.
        int len = utf8_sequence_length(std::string_view(text_.data() + pos_, text_.size() - pos_));
        if (len < 0) {
            bad_utf8 = true;
            // Steps over just the one bad byte, so the scan picks up again at the next byte and
            // still finds the closing quote. The string can no longer succeed once bad_utf8 is
            // set.
            len = 1;
        }
        pos_ += static_cast<std::size_t>(len);
    }
}

ParseResult<std::string> Reader::string_token() {
    // The caller must have peeked a quote; this does not test for it.
    bump();  // opening quote
    std::string out;
    if (auto r = read_string_into(out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Walks a string with the positions and messages of read_string_into() but copies nothing. Escapes
// are checked for form only: a known letter, or u with four hex digits. Unlike read_string_into()
// it consumes the opening quote itself, so callers must not bump() first.
ParseResult<void> Reader::skip_string_token() {
    bump();
    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    const auto* end = base + text_.size();
    for (;;) {
        const unsigned char* p = base + pos_;
        while (p < end && !kStopText[*p]) ++p;
        pos_ = static_cast<std::size_t>(p - base);
        if (p >= end) return std::unexpected(error_here("EOF while parsing a string", ErrorClass::Eof));
        unsigned char c = *p;
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string", ErrorClass::Eof));
            char e = text_[pos_++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    if (text_.size() - pos_ < 4) {
                        pos_ = text_.size();
                        return std::unexpected(error_here("EOF while parsing a string", ErrorClass::Eof));
                    }
                    bool ok = true;
                    for (int i = 0; i < 4; ++i)
                        if (hex_digit(static_cast<unsigned char>(text_[pos_ + i])) < 0) ok = false;
                    pos_ += 4;
                    if (!ok) return std::unexpected(error_here("invalid escape"));
                    break;
                }
                default: return std::unexpected(error_here("invalid escape"));
            }
            continue;
        }
        // The table stops only at quotes, backslashes and control bytes, and the first two are
        // handled above.
        ++pos_;
        return std::unexpected(error_here(kControlChar));
    }
}

// ---- numbers --------------------------------------------------------------------------------

ParseResult<Value> Reader::number_token() {
    // Expects pos_ on a minus or a digit, which the callers have peeked. It stops at the first
    // byte that cannot continue the number and leaves it unread, so in "12abc" the letters are for
    // the next step to refuse. The result is unsigned, signed or double by the same rules as
    // FastReader::number().
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error_here("EOF while parsing a value", ErrorClass::Eof));
    char c = text_[pos_];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (c == '0') {
        ++pos_;
        if (pos_ < n && is_digit(text_[pos_])) return std::unexpected(error_at_peek("invalid number"));
    } else if (c >= '1' && c <= '9') {
        while (pos_ < n && is_digit(text_[pos_])) {
            auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            if (!is_float) {
                // The same overflow test as in FastReader::number(); changing one without the
                // other would make a number's type depend on which reader took it.
                if (significand > (UINT64_MAX - d) / 10)
                    is_float = true;
                else
                    significand = significand * 10 + d;
            }
            ++pos_;
        }
    } else {
        // Consumes the byte after the minus first, so that the error counts it.
        ++pos_;
        return std::unexpected(error_here("invalid number"));
    }
    if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return std::unexpected(error_at_peek("EOF while parsing a value", ErrorClass::Eof));
        if (!is_digit(text_[pos_])) return std::unexpected(error_at_peek("invalid number"));
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n) return std::unexpected(error_here("EOF while parsing a value", ErrorClass::Eof));
        if (!is_digit(text_[pos_])) {
            ++pos_;
            return std::unexpected(error_here("invalid number"));
        }
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }
    if (!is_float) {
        if (!negative) return Value(significand);
        if (significand == 0) return Value(-0.0);
        if (significand <= (std::uint64_t{1} << 63))
            return Value(static_cast<std::int64_t>(0 - significand));
    }
    double d = to_double(text_.substr(start, pos_ - start));
    // Only overflow is an error. A number too small for a double has become zero in to_double()
    // and is returned as such, so 1e-400 reads as 0 while 1e400 fails. The extra code lets callers
    // tell this case from a malformed number without comparing messages.
    if (d == HUGE_VAL || d == -HUGE_VAL) {
        auto e = error_here("number out of range");
        e.code = ParseCode::NumberOutOfRange;
        return std::unexpected(std::move(e));
    }
    return Value(d);
}

// ---- member readers -------------------------------------------------------------------------

ParseResult<std::string> Reader::read_text() {
    // A null is refused here like any other type; members that may be null use read_opt_text().
    int c = peek();
    if (c == '"') return string_token();
    return std::unexpected(invalid_type("a string"));
}

// Three outcomes: an error, an empty optional for null, and an optional holding the text.
// null_prefix() must run first, since read_text() would report the null as a wrong type.
ParseResult<std::optional<std::string>> Reader::read_opt_text() {
    auto null = null_prefix();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<std::string>();
    auto s = read_text();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string>(std::move(*s));
}

namespace {

// Reads the number first and then judges it, so malformed text fails as syntax and not as a wrong
// type. The range is tested before the cast, which therefore cannot cut bits off.
template <class Int>
ParseResult<Int> read_unsigned(Reader& r, std::string_view expected, std::uint64_t max) {
    int c = r.peek();
    if (c == '-' || is_digit(c)) {
        auto n = r.number_token();
        if (!n) return std::unexpected(std::move(n.error()));
        if (n->is_u64() && n->as_u64() <= max) return static_cast<Int>(n->as_u64());
        std::string message;
        // For a u16, 70000 and -1 are integers outside the range and give "invalid value", while
        // 1.5 gives "invalid type". So do 1.0, -0 and integers too large for 64 bits, because
        // number_token() returns all of these as doubles.
        if (n->is_double()) {
            message = "invalid type: ";
        } else {
            message = "invalid value: ";
        }
        message += describe_found(*n);
        message += ", expected ";
        message += expected;
        auto e = r.error_here(message, ErrorClass::Data);
        return std::unexpected(std::move(e));
    }
    return std::unexpected(r.invalid_type(expected));
}

// Puts the null test in front of any reader. `read` is called only when the value is not null,
// with pos_ already on its first byte, and its error is passed on unchanged.
template <class T, class F>
ParseResult<std::optional<T>> optional_of(Reader& r, F&& read) {
    auto null = r.null_prefix();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<T>();
    auto v = read();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
}

}  // namespace

ParseResult<std::uint64_t> Reader::read_u64() { return read_unsigned<std::uint64_t>(*this, "u64", UINT64_MAX); }

ParseResult<std::optional<std::uint64_t>> Reader::read_opt_u64() {
    return optional_of<std::uint64_t>(*this, [&] { return read_u64(); });
}

ParseResult<std::uint16_t> Reader::read_u16() { return read_unsigned<std::uint16_t>(*this, "u16", 0xFFFF); }

ParseResult<std::optional<std::uint16_t>> Reader::read_opt_u16() {
    return optional_of<std::uint16_t>(*this, [&] { return read_u16(); });
}

// Consumes the first letter and lets ident() check the rest, so "tru" fails as an unfinished
// literal and not as a wrong type.
ParseResult<bool> Reader::read_bool() {
    int c = peek();
    if (c == 't') {
        bump();
        if (auto r = ident("rue"); !r) return std::unexpected(std::move(r.error()));
        return true;
    }
    if (c == 'f') {
        bump();
        if (auto r = ident("alse"); !r) return std::unexpected(std::move(r.error()));
        return false;
    }
    return std::unexpected(invalid_type("a boolean"));
}

ParseResult<std::optional<bool>> Reader::read_opt_bool() {
    return optional_of<bool>(*this, [&] { return read_bool(); });
}

// The list accepts no null elements, since each goes through read_text(). When one fails, the
// strings gathered so far are dropped and only the error is returned.
ParseResult<std::vector<std::string>> Reader::read_text_list() {
    std::vector<std::string> list;
    auto r = each_element([&](Reader& rd) -> ParseResult<void> {
        auto s = rd.read_text();
        if (!s) return std::unexpected(std::move(s.error()));
        list.push_back(std::move(*s));
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return list;
}

ParseResult<std::optional<std::vector<std::string>>> Reader::read_opt_text_list() {
    return optional_of<std::vector<std::string>>(*this, [&] { return read_text_list(); });
}

// Tries FastReader from the current position and falls back to read_value_inner(). pos_ moves only
// when the first attempt succeeds, so the second starts from the same byte. The budget passed is
// what remains at this depth, not the full one, so a value read in the middle of a document meets
// the same limit either way.
ParseResult<Value> Reader::read_value() {
    // The one-pass reader builds sorted objects only.
    if (ordered_) return read_value_inner();
    Value v;
    if (auto end = FastReader(text_, depth_left_, input_).read(pos_, v)) {
        pos_ = *end;
        return v;
    }
    return read_value_inner();
}

ParseResult<Value> Reader::read_value_inner() {
    int c = peek();
    switch (c) {
        case -1: return std::unexpected(error_at_peek("EOF while parsing a value", ErrorClass::Eof));
        case 'n':
            bump();
            if (auto r = ident("ull"); !r) return std::unexpected(std::move(r.error()));
            return Value();
        case 't':
            bump();
            if (auto r = ident("rue"); !r) return std::unexpected(std::move(r.error()));
            return Value(true);
        case 'f':
            bump();
            if (auto r = ident("alse"); !r) return std::unexpected(std::move(r.error()));
            return Value(false);
        case '"': {
            bump();
            // The string is decoded directly inside the Value, which saves moving it in
            // afterwards.
            Value v{std::string()};
            if (auto r = read_string_into(v.as_string()); !r) return std::unexpected(std::move(r.error()));
            return v;
        }
        case '[': {
            // Comes before bump(), so a document that nests too deeply is reported at the bracket
            // that went over the limit.
            if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
            bump();
            Value v = Value::array();
            auto& arr = v.as_array();
            bool first = true;
            // Starts as success. The loop records a failure here and breaks instead of returning,
            // so that leave() runs on both ways out and the budget stays balanced.
            ParseResult<void> result;
            for (;;) {
                auto more = next_element(first);
                if (!more) { result = std::unexpected(std::move(more.error())); break; }
                if (!*more) break;
                auto e = read_value_inner();
                if (!e) {
                    // Only finished elements are in the array, so its size is the index of the one
                    // that failed: in [1,x] it is 1. Each level adds its segment in front as the
                    // error travels outward, which leaves the path in order from the outside in.
                    prepend_index(e.error(), arr.size());
                    result = std::unexpected(std::move(e.error()));
                    break;
                }
                arr.push_back(std::move(*e));
            }
            leave();
            if (!result) return std::unexpected(std::move(result.error()));
            // next_element() reported the end but left the bracket unread; this consumes it.
            if (auto r = close_array(); !r) return std::unexpected(std::move(r.error()));
            return v;
        }
        case '{': {
            if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
            bump();
            Value v = Value::object();
            // Used only when the member order is kept; otherwise members go straight into the
            // object in v.
            std::vector<OrderedObject::Member> in_order;
            bool first = true;
            ParseResult<void> result;
            for (;;) {
                auto name = next_name(first);
                if (!name) { result = std::unexpected(std::move(name.error())); break; }
                if (!*name) break;
                if (auto r = colon(); !r) { result = r; break; }
                auto e = read_value_inner();
                if (!e) {
                    // The name is still intact here, because it is moved out only after its value
                    // has been read.
                    prepend_name(e.error(), **name);
                    result = std::unexpected(std::move(e.error()));
                    break;
                }
                // A name given again replaces the earlier value (in its first place when ordered).
                if (ordered_)
                    in_order.emplace_back(std::move(**name), std::move(*e));
                else
                    v.as_object().insert_or_assign(v.as_object().end(), std::move(**name), std::move(*e));
            }
            // Replaces the empty object made above. It also runs after a failure, where v is then
            // dropped unused.
            if (ordered_) v = Value(OrderedObject(std::move(in_order)));
            leave();
            if (!result) return std::unexpected(std::move(result.error()));
            if (auto r = close_object(); !r) return std::unexpected(std::move(r.error()));
            return v;
        }
        default:
            if (c == '-' || is_digit(c)) return number_token();
            return std::unexpected(error_at_peek("expected value"));
    }
}

// A JSON null gives an empty optional here, not an optional holding a null Value.
ParseResult<std::optional<Value>> Reader::read_opt_value() {
    return optional_of<Value>(*this, [&] { return read_value(); });
}

// Returns the number as a Value and not as a fixed C++ type, so the caller still sees whether it
// was unsigned, signed or a double.
ParseResult<std::optional<Value>> Reader::read_opt_number() {
    return optional_of<Value>(*this, [&]() -> ParseResult<Value> {
        int c = peek();
        if (c == '-' || is_digit(c)) return number_token();
        return std::unexpected(invalid_type("a JSON number"));
    });
}

ParseResult<void> Reader::skip_value() {
    // The scan of read_value with the same separators, closings and texts, but nothing is kept: names
    // and strings are not decoded, and the open brackets are held in a list of their own instead of
    // the call stack and the nesting budget, so a skipped value may nest to any depth. Failures carry
    // no path of their own: the caller names the skipped member.
    struct Open {
        // The opening bracket, which decides below whether elements or members are expected.
        char bracket;
        // True until the container's first item has started. Each level needs its own flag,
        // because next_element() and member_start() use it to decide whether a comma is due.
        bool first;
    };
    std::vector<Open> open;
    auto fail = [](ParseError e) {
        // member_start() puts an unnamed segment into its errors, which has to go before the
        // caller adds its own name.
        e.path.clear();
        return std::unexpected(std::move(e));
    };
    // Each round reads the start of one value. The inner loop then closes what has ended and
    // leaves pos_ at the next value. For [1,{}] the bracket is pushed, 1 is read, the comma leads
    // to the brace, which is pushed and popped at once, and then the outer bracket is popped,
    // which leaves the list empty and ends the skip.
    for (;;) {
        int c = peek();
        switch (c) {
            case -1: return fail(error_at_peek("EOF while parsing a value", ErrorClass::Eof));
            case 'n':
                bump();
                if (auto r = ident("ull"); !r) return fail(std::move(r.error()));
                break;
            case 't':
                bump();
                if (auto r = ident("rue"); !r) return fail(std::move(r.error()));
                break;
            case 'f':
                bump();
                if (auto r = ident("alse"); !r) return fail(std::move(r.error()));
                break;
            case '"':
                if (auto r = skip_string_token(); !r) return fail(std::move(r.error()));
                break;
            case '[':
            case '{':
                bump();
                open.push_back({static_cast<char>(c), true});
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    // Numbers are converted even though the result is dropped, so one that is out
                    // of range fails here as it does when read.
                    if (auto n = number_token(); !n) return fail(std::move(n.error()));
                    break;
                }
                return fail(error_at_peek("expected value"));
        }
        // Close what ends here, up to the start of the next value.
        for (;;) {
            // Nothing is open any more, so the value that was to be skipped is complete and pos_
            // is directly behind it.
            if (open.empty()) return {};
            // Refers into the vector, so it must not be used after the pop_back() below.
            Open& o = open.back();
            if (o.bracket == '[') {
                auto more = next_element(o.first);
                if (!more) return fail(std::move(more.error()));
                if (*more) break;
            } else {
                auto more = member_start(o.first);
                if (!more) return fail(std::move(more.error()));
                if (*more) {
                    if (auto r = skip_string_token(); !r) return fail(std::move(r.error()));
                    if (auto r = colon(); !r) return fail(std::move(r.error()));
                    break;
                }
            }
            bump();  // the closing bracket
            open.pop_back();
        }
    }
}

// ---- containers -----------------------------------------------------------------------------

ParseResult<bool> Reader::next_element(bool& first) {
    // True leaves pos_ at the first byte of the next item, with any comma consumed; that byte is
    // not checked, so in [,1] the comma is refused by the value reader. False leaves the closing
    // bracket unread for close_array(). `first` must be true on the first call for an array and is
    // cleared here.
    int c = peek();
    if (c == ']') return false;
    if (c < 0) return std::unexpected(error_at_peek("EOF while parsing a list", ErrorClass::Eof));
    if (!first) {
        if (c != ',') return std::unexpected(error_at_peek("expected `,` or `]`"));
        bump();
        c = peek();
        // Seen here and not in the value reader, so that [1,] is called a trailing comma and not a
        // missing value.
        if (c == ']') return std::unexpected(error_at_peek("trailing comma"));
        if (c < 0) return std::unexpected(error_at_peek("EOF while parsing a value", ErrorClass::Eof));
    }
    first = false;
    return true;
}

ParseResult<void> Reader::close_array() {
    // After next_element() has returned false the bracket is next and this succeeds. The other
    // branches serve callers that stop reading before the end of the array.
    int c = peek();
    if (c == ']') {
        bump();
        return {};
    }
    if (c < 0) return std::unexpected(error_at_peek("EOF while parsing a list", ErrorClass::Eof));
    if (c == ',') {
        // Consumes the comma to see what follows: a bracket makes it a trailing comma, anything
        // else means the array has more elements than were read.
        bump();
        if (peek() == ']') return std::unexpected(error_at_peek("trailing comma"));
    }
    return std::unexpected(error_at_peek("trailing characters"));
}

// Does for objects what next_element() does for arrays, but also requires a quote to start the
// name. The quote is left unread, because next_name() and skip_string_token() both consume it
// themselves.
ParseResult<bool> Reader::member_start(bool& first) {
    auto fail_unnamed = [](ParseError e) {
        // The failure lies before any name is known, so its place in the path is marked by a
        // segment without one.
        prepend_segment(e, PathSegment{});
        return std::unexpected(std::move(e));
    };
    int c = peek();
    if (c == '}') return false;
    if (c < 0) return fail_unnamed(error_at_peek("EOF while parsing an object", ErrorClass::Eof));
    if (!first) {
        if (c != ',') return fail_unnamed(error_at_peek("expected `,` or `}`"));
        bump();
        c = peek();
        if (c == '}') return fail_unnamed(error_at_peek("trailing comma"));
        if (c < 0) return fail_unnamed(error_at_peek("EOF while parsing a value", ErrorClass::Eof));
    }
    first = false;
    if (c != '"') return fail_unnamed(error_at_peek("key must be a string"));
    return true;
}

// An error, an empty optional at the closing brace, which stays unread, or the decoded name with
// pos_ behind its closing quote. An empty name "" is an ordinary name and differs from the empty
// optional, so callers must test the optional and not the string.
ParseResult<std::optional<std::string>> Reader::next_name(bool& first) {
    auto more = member_start(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<std::string>();
    bump();
    std::string name;
    if (auto r = read_string_into(name); !r) {
        prepend_segment(r.error(), PathSegment{});
        return std::unexpected(std::move(r.error()));
    }
    return std::optional<std::string>(std::move(name));
}

// Belongs between next_name() and the reading of the value; whitespace on either side of the colon
// is skipped by peek().
ParseResult<void> Reader::colon() {
    int c = peek();
    if (c == ':') {
        bump();
        return {};
    }
    if (c < 0) return std::unexpected(error_at_peek("EOF while parsing an object", ErrorClass::Eof));
    return std::unexpected(error_at_peek("expected `:`"));
}

ParseResult<void> Reader::close_object() {
    int c = peek();
    if (c == '}') {
        bump();
        return {};
    }
    if (c < 0) return std::unexpected(error_at_peek("EOF while parsing an object", ErrorClass::Eof));
    // Unlike close_array(), this does not look behind the comma: the comma alone decides the
    // message.
    if (c == ',') return std::unexpected(error_at_peek("trailing comma"));
    return std::unexpected(error_at_peek("trailing characters"));
}

// Only whitespace may follow the document, so "1 2" is refused here after the 1 has been read
// without complaint.
ParseResult<void> Reader::finish() {
    if (peek() >= 0) return std::unexpected(error_at_peek("trailing characters"));
    return {};
}

// ---- documents ------------------------------------------------------------------------------

namespace {
ParseResult<Value> parse_document(std::string_view text, Input input, bool keep_member_order) {
    Reader reader(text, input);
    // Has to be set before read_value(), which checks it to decide whether FastReader may be used.
    if (keep_member_order) reader.keep_member_order();
    auto v = reader.read_value();
    if (!v) {
        // Whole documents report no member path.
        v.error().path.clear();
        return v;
    }
    // These errors come straight from error_at_peek(), which adds no path, so there is none to
    // clear.
    if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
    return v;
}
}  // namespace

ParseResult<Value> parse(std::string_view text, Input input) { return parse_document(text, input, false); }

// The same as parse(), with the detailed error turned into the general error type for callers that
// need no line, class or code of their own.
Result<Value> parse_value(std::string_view text, Input input) {
    auto v = parse(text, input);
    if (!v) return std::unexpected(v.error().to_error());
    return std::move(*v);
}

// Every value goes through read_value_inner() alone, at every depth, and objects come back as
// OrderedObject. Callers therefore get a different kind of object than from parse().
ParseResult<Value> parse_in_text_order(std::string_view text, Input input) { return parse_document(text, input, true); }

// Pairs with parse_in_text_order() as parse_value() does with parse().
Result<Value> parse_value_in_text_order(std::string_view text, Input input) {
    auto v = parse_in_text_order(text, input);
    if (!v) return std::unexpected(v.error().to_error());
    return std::move(*v);
}

}  // namespace fdn::json
