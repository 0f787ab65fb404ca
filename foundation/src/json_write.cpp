// The compact and indented JSON writers and the streaming member-order writer. Every byte here is a
// wire contract: signatures and digests are taken over the compact text.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/json.hpp"
#include "json_scan.hpp"

namespace fdn::json {

namespace {

// 1 for the 34 bytes that are written as an escape.
constexpr auto kEscape = [] {
    // 0x7F and the bytes from 0x80 stay 0, so UTF-8 text is written unchanged. The table must mark
    // the same bytes as the block tests with StopAtNonAscii false, or the output would depend on
    // which path a byte takes.
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}();

// Appends to a string through a cursor: the string is grown ahead of the writing (the bytes past the
// cursor are not text yet) and cut back to what was written when the sink goes. Every write is
// preceded by a room() call for its largest length, so the token writers below copy with no checks.
class Sink {
public:
    // Text already in the string is kept and writing starts behind it. At least 64 bytes are
    // opened at once, so short tokens seldom need to grow.
    explicit Sink(std::string& s) : s_(s) { open(s.size(), std::max<std::size_t>(s.capacity(), s.size() + 64)); }
    // Until this runs, the string's size counts bytes that are not text, so nothing else may read
    // or append to the string while a sink is open on it.
    ~Sink() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // May move the buffer: a pointer taken from cursor() earlier has to be fetched again after
    // this call.
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] grow(n);
    }
    char* cursor() { return p_; }
    void set_cursor(char* p) { p_ = p; }
    void put(char c) { *p_++ = c; }
    void put(const char* text, std::size_t n) {
        std::memcpy(p_, text, n);
        p_ += n;
    }

private:
    void open(std::size_t used, std::size_t size) {
        // Cutting the string to its written part first means that growing has only real text to
        // carry over. Both pointers are then set anew, as the buffer may have moved.
        s_.resize(used);
        s_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }
    void grow(std::size_t n) {
        auto used = static_cast<std::size_t>(p_ - s_.data());
        // Doubling keeps the total copying in proportion to the output; the second term serves a
        // single large request. With size 100, 90 used and n 300, the new size is 390.
        open(used, std::max(2 * s_.size(), used + n));
    }

    std::string& s_;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

char* put_escape(char* p, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '\\';
    switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\b': *p++ = 'b'; break;
        case '\t': *p++ = 't'; break;
        case '\n': *p++ = 'n'; break;
        case '\f': *p++ = 'f'; break;
        case '\r': *p++ = 'r'; break;
        default:
            p[0] = 'u';
            p[1] = '0';
            p[2] = '0';
            p[3] = kHex[c >> 4];
            p[4] = kHex[c & 15];
            p += 5;
    }
    return p;
}

// Plain runs are copied a block at a time: the block is stored before it is tested, and the cursor
// then moves past its plain bytes only.
void put_string(Sink& out, std::string_view s) {
    constexpr std::size_t kAhead = 16;  // bytes a block or word store may write past the run
    const auto* src = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = src + s.size();
    // Enough for both quotes and the whole string if nothing is escaped, plus the overshoot of the
    // last block store. Each escape below renews this reservation.
    out.room(s.size() + 2 + kAhead);
    char* p = out.cursor();
    *p++ = '"';
    if constexpr (scan::kWordScan) {
        if (s.size() < 8) {
            // Most member names: the whole string in one word.
            scan::Word w = scan::load_short(src, s.size());
            // Covers only the string's own bytes: for three bytes it is 0xFFFFFF. Without it the
            // zero bytes that fill up the word would count as control characters. The size is
            // below 8, so the shift stays below 64.
            scan::Word inside = (scan::Word{1} << (8 * s.size())) - 1;
            if ((scan::word_string_stops<false>(w) & inside) == 0) {
                // All eight bytes are stored whatever the length; the closing quote then
                // overwrites the first surplus one.
                std::memcpy(p, &w, 8);
                p += s.size();
                *p++ = '"';
                out.set_cursor(p);
                return;
            }
        }
    }
    // Each turn copies one plain run and then either reaches the end or writes a single escape and
    // goes round again.
    for (;;) {
        unsigned char c;
        if constexpr (scan::kBlock > 0) {
            while (end - src >= scan::kBlock) {
                std::memcpy(p, src, scan::kBlock);
                int k = scan::first_string_stop<false>(src);
                // Bytes stored beyond the first stop are not counted and get overwritten by what
                // follows. A full count of kBlock means no stop was found, and the next block is
                // tried.
                p += k;
                src += k;
                if (k < scan::kBlock) goto escape;
            }
        }
        if constexpr (scan::kWordScan) {
            // Takes one word out of the 8 to 15 bytes that a 16-byte block loop can leave. With
            // 8-byte blocks fewer than 8 are left and this is passed over.
            if (end - src >= 8) {
                std::memcpy(p, src, 8);
                int k = scan::first_marked(scan::word_string_stops<false>(scan::load_word(src)));
                p += k;
                src += k;
                if (k < 8) goto escape;
            }
            // One to seven bytes are left here. Loading the string's last eight bytes stays inside
            // it because it has at least eight, though some of them were already copied. With 3
            // left, the word is shifted down by 40 bits to drop the five old ones.
            if (src != end && s.size() >= 8) {
                // The last word of the string, shifted so that its first byte is the first one left.
                auto left = static_cast<int>(end - src);
                scan::Word w = scan::load_word(end - 8) >> (8 * (8 - left));
                std::memcpy(p, &w, 8);
                // The shift fills the top with zero bytes, which would pass for control
                // characters, so only marks in the bytes left are kept. With no mark the result is
                // 8, hence the cap on the next line.
                int k = scan::first_marked(scan::word_string_stops<false>(w) & ((scan::Word{1} << (8 * left)) - 1));
                if (k > left) k = left;
                p += k;
                src += k;
                if (src != end) goto escape;
            }
        }
        while (src != end && !kEscape[*src]) *p++ = static_cast<char>(*src++);
        // The byte loop before this does the work for strings under eight bytes that hold an
        // escape, and for all strings where there is no word scan.
        if (src == end) break;
    escape:
        c = *src++;
        // An escape takes up to six bytes in place of one.
        out.set_cursor(p);
        // The cursor is handed back before this call because growing counts the text up to it, and
        // is fetched again afterwards because the buffer may have moved. The sum covers the
        // escape, the rest of the string, the closing quote and the block overshoot.
        out.room(6 + static_cast<std::size_t>(end - src) + 1 + kAhead);
        p = put_escape(out.cursor(), c);
    }
    *p++ = '"';
    out.set_cursor(p);
}

template <class Int>
void put_integer(Sink& out, Int n) {
    // The longest 64-bit integers, signed or unsigned, take 20 characters, so the conversion can't
    // run out of room.
    out.room(24);
    out.set_cursor(std::to_chars(out.cursor(), out.cursor() + 24, n).ptr);
}

// The shortest round-trip digits: fixed form for exponents -5..15 ("100.0", "0.00001", "12.5"),
// scientific otherwise ("1e+16", "-1.2345e+20", "5e-324"); zero keeps its sign, and what is no finite
// number is null.
void put_double(Sink& out, double d) {
    // Shortest digits number at most 17, so the longest results, such as a negative number with 17
    // digits and a three-digit exponent, take 24 characters.
    out.room(32);
    char* o = out.cursor();
    if (!std::isfinite(d)) {
        out.put("null", 4);
        return;
    }
    // Both zeros compare equal to 0, so the sign has to be asked for separately.
    if (d == 0) {
        std::signbit(d) ? out.put("-0.0", 4) : out.put("0.0", 3);
        return;
    }
    char buf[40];
    // The scientific form is only an intermediate: it is split into bare digits and an exponent,
    // then laid out again below. 12.5 comes as "1.25e+01" and gives digits 125, n = 3 and e = 1.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    char digits[20];
    int n = 0;
    digits[n++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') digits[n++] = *p++;
    }
    ++p;  // 'e'
    // The sign is read by hand because from_chars doesn't accept a plus.
    bool neg_exp = *p == '-';
    ++p;
    int e = 0;
    std::from_chars(p, end, e);
    if (neg_exp) e = -e;

    if (e >= -5 && e <= 15) {
        // A whole number: zeros fill up to the units place and ".0" marks it as floating point.
        // 100.0 has the digit 1 and e = 2, so two zeros follow it.
        if (e >= n - 1) {
            std::memcpy(o, digits, static_cast<std::size_t>(n));
            o += n;
            std::memset(o, '0', static_cast<std::size_t>(e - n + 1));
            o += e - n + 1;
            *o++ = '.';
            *o++ = '0';
        } else if (e >= 0) {
            // The point falls inside the digits, after the first e + 1 of them: 125 with e = 1
            // gives "12", then ".5".
            std::memcpy(o, digits, static_cast<std::size_t>(e + 1));
            o += e + 1;
            *o++ = '.';
            std::memcpy(o, digits + e + 1, static_cast<std::size_t>(n - e - 1));
            o += n - e - 1;
        } else {
            *o++ = '0';
            *o++ = '.';
            // Below one, -e - 1 zeros stand between the point and the first digit: e = -5 gives
            // four, as in "0.00001".
            std::memset(o, '0', static_cast<std::size_t>(-e - 1));
            o += -e - 1;
            std::memcpy(o, digits, static_cast<std::size_t>(n));
            o += n;
        }
        out.set_cursor(o);
        return;
    }
    *o++ = digits[0];
    // A lone digit gets no point, as in "1e+16".
    if (n > 1) {
        *o++ = '.';
        std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
        o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    // The exponent is written afresh because to_chars pads it to two digits: "1e-06" becomes
    // "1e-6". It has three digits at most, so four bytes are enough.
    out.set_cursor(std::to_chars(o, o + 4, e < 0 ? -e : e).ptr);
}

// A value that is not a number is written as null rather than refused.
void put_number(Sink& out, const Value& number) {
    switch (number.kind()) {
        case Kind::UInt: put_integer(out, number.as_u64()); return;
        case Kind::Int: put_integer(out, number.as_i64()); return;
        case Kind::Double: put_double(out, number.as_double()); return;
        default:
            out.room(4);
            out.put("null", 4);
            return;
    }
}

// Two spaces for each level after the line feed; level 0 gives the line feed alone.
void put_indent(Sink& out, std::size_t level) {
    out.room(1 + level * 2);
    out.put('\n');
    std::memset(out.cursor(), ' ', level * 2);
    out.set_cursor(out.cursor() + level * 2);
}

// Declared ahead because the value writers and the member writers call each other. As templates
// they serve both Object and OrderedObject with one body.
template <class Members>
void put_compact_members(Sink& out, const Members& o);
template <class Members>
void put_pretty_members(Sink& out, const Members& o, std::size_t level);

// Calls itself for nested containers, so the depth of the stack follows the depth of the value.
void put_compact(Sink& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            out.room(4);
            out.put("null", 4);
            return;
        case Kind::Bool:
            out.room(5);
            v.as_bool() ? out.put("true", 4) : out.put("false", 5);
            return;
        case Kind::UInt: put_integer(out, v.as_u64()); return;
        case Kind::Int: put_integer(out, v.as_i64()); return;
        case Kind::Double: put_double(out, v.as_double()); return;
        case Kind::String: put_string(out, v.as_string()); return;
        case Kind::Array: {
            const auto& a = v.as_array();
            out.room(2);
            out.put('[');
            for (auto it = a.begin(), end = a.end(); it != end; ++it) {
                if (it != a.begin()) {
                    out.room(1);
                    out.put(',');
                }
                put_compact(out, *it);
            }
            // The elements may have used up whatever room was asked for at the start, so the
            // closing bracket asks for its own.
            out.room(1);
            out.put(']');
            return;
        }
        case Kind::Object: put_compact_members(out, v.as_object()); return;
        case Kind::OrderedObject: put_compact_members(out, v.as_ordered_object()); return;
    }
}

// level is the depth of the line the value starts on: elements go one deeper and the closing
// bracket returns to it. The opening bracket is not indented here, since it may follow a member
// name. Scalars look the same in both styles.
void put_pretty(Sink& out, const Value& v, std::size_t level) {
    switch (v.kind()) {
        case Kind::Array: {
            const auto& a = v.as_array();
            out.room(2);
            // An empty array stays on one line, with no line feed between its brackets.
            if (a.empty()) {
                out.put("[]", 2);
                return;
            }
            out.put('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) {
                    out.room(1);
                    out.put(',');
                }
                first = false;
                put_indent(out, level + 1);
                put_pretty(out, e, level + 1);
            }
            put_indent(out, level);
            out.room(1);
            out.put(']');
            return;
        }
        case Kind::Object: put_pretty_members(out, v.as_object(), level); return;
        case Kind::OrderedObject: put_pretty_members(out, v.as_ordered_object(), level); return;
        default: put_compact(out, v); return;
    }
}

template <class Members>
void put_compact_members(Sink& out, const Members& o) {
    // Members are written in the order the container yields them; nothing is sorted here.
    out.room(2);
    out.put('{');
    for (auto it = o.begin(), end = o.end(); it != end;) {
        const auto& [name, e] = *it;
        // Step to the next node before writing this member, so its load overlaps the writing.
        ++it;
        put_string(out, name);
        out.room(1);
        out.put(':');
        put_compact(out, e);
        // The iterator already stands on the next member, so reaching the end means that the one
        // just written was the last and takes no comma.
        if (it != end) {
            out.room(1);
            out.put(',');
        }
    }
    out.room(1);
    out.put('}');
}

template <class Members>
void put_pretty_members(Sink& out, const Members& o, std::size_t level) {
    out.room(2);
    if (o.empty()) {
        out.put("{}", 2);
        return;
    }
    out.put('{');
    bool first = true;
    for (const auto& [name, e] : o) {
        if (!first) {
            out.room(1);
            out.put(',');
        }
        first = false;
        put_indent(out, level + 1);
        put_string(out, name);
        out.room(2);
        out.put(": ", 2);
        put_pretty(out, e, level + 1);
    }
    put_indent(out, level);
    out.room(1);
    out.put('}');
}

}  // namespace

// Appends to out, which holds finished text again once the sink goes at the return. s must not be
// a view into out, because opening the sink can move its buffer.
void write_string(std::string& out, std::string_view s) {
    Sink sink(out);
    put_string(sink, s);
}

void write_number(std::string& out, const Value& number) {
    Sink sink(out);
    put_number(sink, number);
}

void write_double(std::string& out, double d) {
    Sink sink(out);
    put_double(sink, d);
}

void write_value(std::string& out, const Value& v) {
    Sink sink(out);
    put_compact(sink, v);
}

std::string to_compact(const Value& v) {
    std::string out;
    write_value(out, v);
    return out;
}

std::string to_indented(const Value& v) {
    std::string out;
    write_indented(out, v, 0);
    return out;
}

// Only the lines after the first are indented, so the caller places the start of the value itself.
// With level 1 the closing bracket of a filled container stands behind two spaces.
void write_indented(std::string& out, const Value& v, std::size_t level) {
    Sink sink(out);
    put_pretty(sink, v, level);
}

// ---- Writer ---------------------------------------------------------------------------------

namespace {

// The sink lives for this one call, so the writer can go on appending to the string directly
// afterwards.
void write_indent(std::string& out, std::size_t level) {
    Sink sink(out);
    put_indent(sink, level);
}

}  // namespace

// Puts in what must stand between the previous token and a new value. After a key that is nothing,
// since key() has written the comma and the indent; at the top level it is nothing either. Array
// elements get a comma, except the first, and a new line in the indented style.
void Writer::before_value() {
    if (after_key_) { after_key_ = false; return; }
    if (stack_.empty()) return;
    auto& top = stack_.back();
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    if (style_ == Style::Indented) write_indent(out_, stack_.size());
}

Writer& Writer::begin_object() {
    // Has to come before the push: it must see the enclosing container, not the one being opened.
    before_value();
    out_.push_back('{');
    stack_.push_back({true, true});
    return *this;
}

// Needs an open container. The entry is popped before indenting so that the bracket lines up with
// the line that opened the object, and an empty object closes at once as "{}".
Writer& Writer::end_object() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && style_ == Style::Indented) write_indent(out_, stack_.size());
    out_.push_back('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back({false, true});
    return *this;
}

Writer& Writer::end_array() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && style_ == Style::Indented) write_indent(out_, stack_.size());
    out_.push_back(']');
    return *this;
}

// Needs an open object. It does the separating for the whole member, and the flag set at the end
// makes the following value go straight behind the colon.
Writer& Writer::key(std::string_view name) {
    auto& top = stack_.back();
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    if (style_ == Style::Indented) write_indent(out_, stack_.size());
    write_string(out_, name);
    if (style_ == Style::Indented)
        out_.append(": ", 2);
    else
        out_.push_back(':');
    after_key_ = true;
    return *this;
}

// The number of open containers is passed as the level, so the inner lines of a nested value line
// up with the text around it.
Writer& Writer::value(const Value& v) {
    before_value();
    if (style_ == Style::Indented)
        write_indented(out_, v, stack_.size());
    else
        write_value(out_, v);
    return *this;
}

Writer& Writer::str(std::string_view s) {
    before_value();
    write_string(out_, s);
    return *this;
}

Writer& Writer::u64(std::uint64_t n) {
    before_value();
    // A 64-bit number has at most 20 digits, so the buffer can't be too short.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    b ? out_.append("true", 4) : out_.append("false", 5);
    return *this;
}

// The text goes in as it stands, neither checked nor indented again; it has to be one complete
// JSON value for the output to stay valid.
Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    return *this;
}

namespace {
// Looks through arrays and objects at any depth and stops at the first ordered object, so only a
// value without one is walked in full.
bool holds_ordered_object(const Value& v) {
    if (v.is_ordered_object()) return true;
    if (v.is_array()) {
        for (const auto& e : v.as_array())
            if (holds_ordered_object(e)) return true;
    } else if (v.is_object()) {
        for (const auto& [name, e] : v.as_object())
            if (holds_ordered_object(e)) return true;
    }
    return false;
}
}  // namespace

// Builds a copy in which each ordered object, however deep, has become an Object, so that member
// order no longer depends on how the value was put together. Arrays keep their order, as it is
// part of their meaning.
Value canonicalize(const Value& v) {
    switch (v.kind()) {
        case Kind::Array: {
            Array a;
            a.reserve(v.as_array().size());
            for (const auto& e : v.as_array()) a.push_back(canonicalize(e));
            return a;
        }
        case Kind::Object:
        case Kind::OrderedObject: {
            Object o;
            auto add = [&](const auto& members) {
                // If a name came twice, the later value would win, the same rule as in
                // OrderedObject's constructor.
                for (const auto& [name, e] : members) o.insert_or_assign(name, canonicalize(e));
            };
            if (v.is_object()) add(v.as_object());
            else add(v.as_ordered_object());
            return o;
        }
        default: return v;
    }
}

// Values without ordered objects are already canonical: no copy on the signing path.
std::string canonical_bytes(const Value& v) { return to_compact(holds_ordered_object(v) ? canonicalize(v) : v); }

}  // namespace fdn::json
