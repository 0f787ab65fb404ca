// The compact and indented JSON writers and the streaming member-order writer. Every byte here is a
// wire contract: signatures and digests are taken over the compact text.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/json.hpp"

namespace fdn::json {

namespace {

// 1 for the 34 bytes that are written as an escape.
constexpr auto kEscape = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}();

void write_indent(std::string& out, std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
}

template <class Members>
void write_compact_members(std::string& out, const Members& members);

void write_compact(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null: out.append("null", 4); return;
        case Kind::Bool: v.as_bool() ? out.append("true", 4) : out.append("false", 5); return;
        case Kind::UInt:
        case Kind::Int: write_number(out, v); return;
        case Kind::Double: write_double(out, v.as_double()); return;
        case Kind::String: write_string(out, v.as_string()); return;
        case Kind::Array: {
            const auto& a = v.as_array();
            out.push_back('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.push_back(',');
                first = false;
                write_compact(out, e);
            }
            out.push_back(']');
            return;
        }
        case Kind::Object: write_compact_members(out, v.as_object()); return;
        case Kind::OrderedObject: write_compact_members(out, v.as_ordered_object()); return;
    }
}

template <class Members>
void write_compact_members(std::string& out, const Members& members) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, e] : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, name);
        out.push_back(':');
        write_compact(out, e);
    }
    out.push_back('}');
}

template <class Members>
void write_pretty_members(std::string& out, const Members& members, std::size_t level);

void write_pretty(std::string& out, const Value& v, std::size_t level) {
    switch (v.kind()) {
        case Kind::Array: {
            const auto& a = v.as_array();
            if (a.empty()) { out.append("[]", 2); return; }
            out.push_back('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.push_back(',');
                first = false;
                write_indent(out, level + 1);
                write_pretty(out, e, level + 1);
            }
            write_indent(out, level);
            out.push_back(']');
            return;
        }
        case Kind::Object: write_pretty_members(out, v.as_object(), level); return;
        case Kind::OrderedObject: write_pretty_members(out, v.as_ordered_object(), level); return;
        default: write_compact(out, v); return;
    }
}

template <class Members>
void write_pretty_members(std::string& out, const Members& members, std::size_t level) {
    if (members.empty()) { out.append("{}", 2); return; }
    out.push_back('{');
    bool first = true;
    for (const auto& [name, e] : members) {
        if (!first) out.push_back(',');
        first = false;
        write_indent(out, level + 1);
        write_string(out, name);
        out.append(": ", 2);
        write_pretty(out, e, level + 1);
    }
    write_indent(out, level);
    out.push_back('}');
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    for (; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (!kEscape[c]) [[likely]] continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\t': out.append("\\t", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\r': out.append("\\r", 2); break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, 6);
            }
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

void write_number(std::string& out, const Value& number) {
    char buf[24];
    switch (number.kind()) {
        case Kind::UInt: {
            auto r = std::to_chars(buf, buf + sizeof buf, number.as_u64());
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
            return;
        }
        case Kind::Int: {
            auto r = std::to_chars(buf, buf + sizeof buf, number.as_i64());
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
            return;
        }
        case Kind::Double: write_double(out, number.as_double()); return;
        default: out.append("null", 4); return;
    }
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) { out.append("null", 4); return; }
    if (d == 0) { std::signbit(d) ? out.append("-0.0", 4) : out.append("0.0", 3); return; }
    // The shortest round-trip digits in scientific form, e.g. "-1.2345e+20", "5e-324".
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') { out.push_back('-'); ++p; }
    char digits[20];
    int n = 0;
    digits[n++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') digits[n++] = *p++;
    }
    ++p;  // 'e'
    bool neg_exp = *p == '-';
    ++p;
    int e = 0;
    std::from_chars(p, end, e);
    if (neg_exp) e = -e;

    if (e >= -5 && e <= 15) {
        if (e >= n - 1) {
            out.append(digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(e - n + 1), '0');
            out.append(".0", 2);
        } else if (e >= 0) {
            out.append(digits, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out.append(digits + e + 1, static_cast<std::size_t>(n - e - 1));
        } else {
            out.append("0.", 2);
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out.append(digits, static_cast<std::size_t>(n));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    auto er = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, static_cast<std::size_t>(er.ptr - buf));
}

void write_value(std::string& out, const Value& v) { write_compact(out, v); }

std::string to_compact(const Value& v) {
    std::string out;
    out.reserve(128);
    write_compact(out, v);
    return out;
}

std::string to_indented(const Value& v) {
    std::string out;
    out.reserve(128);
    write_pretty(out, v, 0);
    return out;
}

void write_indented(std::string& out, const Value& v, std::size_t level) { write_pretty(out, v, level); }

// ---- Writer ---------------------------------------------------------------------------------

void Writer::before_value() {
    if (after_key_) { after_key_ = false; return; }
    if (stack_.empty()) return;
    auto& top = stack_.back();
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    if (style_ == Style::Indented) write_indent(out_, stack_.size());
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    stack_.push_back({true, true});
    return *this;
}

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

Writer& Writer::value(const Value& v) {
    before_value();
    if (style_ == Style::Indented)
        write_pretty(out_, v, stack_.size());
    else
        write_compact(out_, v);
    return *this;
}

Writer& Writer::str(std::string_view s) {
    before_value();
    write_string(out_, s);
    return *this;
}

Writer& Writer::u64(std::uint64_t n) {
    before_value();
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

Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    return *this;
}

namespace {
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
