// The JSON value type's member access, the "found" descriptions of type errors, and error texts.
#include <string>
#include <unordered_map>

#include "foundation/json.hpp"
#include "foundation/json_reader.hpp"

namespace fdn::json {

// Searches linearly and compares whole names, so the cost grows with the number of members. The
// pointer leads into members_ itself: adding or erasing a member can move the elements and leave
// it dangling.
const Value* OrderedObject::find(std::string_view name) const {
    for (const auto& m : members_)
        if (m.first == name) return &m.second;
    return nullptr;
}

Value* OrderedObject::find(std::string_view name) {
    for (auto& m : members_)
        if (m.first == name) return &m.second;
    return nullptr;
}

// A repeated name keeps the place of its first appearance and takes the value of its last: a=1,
// b=2, a=3 becomes a=3, b=2.
OrderedObject::OrderedObject(std::vector<Member> members) {
    // The names are looked up as views of the kept members, which the reservation keeps in place.
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(members.size());
    members_.reserve(members.size());
    for (auto& m : members) {
        if (auto it = place.find(m.first); it != place.end()) {
            members_[it->second].second = std::move(m.second);
            continue;
        }
        members_.push_back(std::move(m));
        // The view has to come from the stored member, since m.first has already been moved from.
        // Growing members_ beyond the reservation would leave the views in place dangling.
        place.emplace(members_.back().first, members_.size() - 1);
    }
}

// Replacing a value leaves the member where it is; a new name goes to the end.
OrderedObject& OrderedObject::set(std::string_view name, Value v) {
    if (Value* present = find(name))
        *present = std::move(v);
    else
        members_.emplace_back(std::string(name), std::move(v));
    return *this;
}

// An absent name is appended with a default value. The reference is good only until members are
// next added or erased.
Value& OrderedObject::operator[](std::string_view name) {
    if (Value* present = find(name)) return *present;
    return members_.emplace_back(std::string(name), Value()).second;
}

// Removes at most one member, keeps the order of the rest and tells whether the name was there. It
// returns straight after the erase because the loop's iterator is no longer valid then.
bool OrderedObject::erase(std::string_view name) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first != name) continue;
        members_.erase(it);
        return true;
    }
    return false;
}

// A value that is no object gives null just as a missing name does, so callers that must tell the
// two apart have to check the kind first.
const Value* Value::find(std::string_view name) const {
    if (is_ordered_object()) return as_ordered_object().find(name);
    if (!is_object()) return nullptr;
    const auto& o = as_object();
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view name) {
    if (is_ordered_object()) return as_ordered_object().find(name);
    if (!is_object()) return nullptr;
    auto& o = as_object();
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->second;
}

// Null turns into an Object, not an OrderedObject, before the lookup. The name is copied into a
// string only when a member has to be added.
Value& Value::operator[](std::string_view name) {
    if (is_ordered_object()) return as_ordered_object()[name];
    if (is_null()) v_ = Object{};
    auto& o = as_object();
    auto it = o.find(name);
    if (it != o.end()) return it->second;
    return o.emplace(std::string(name), Value()).first->second;
}

Value& Value::set(std::string_view name, Value v) {
    if (is_ordered_object()) {
        as_ordered_object().set(name, std::move(v));
        return *this;
    }
    if (is_null()) v_ = Object{};
    auto& o = as_object();
    auto it = o.find(name);
    if (it != o.end())
        it->second = std::move(v);
    else
        o.emplace(std::string(name), std::move(v));
    return *this;
}

// Null becomes an empty array first, so a list can be built from a fresh null value.
Value& Value::push(Value v) {
    if (is_null()) v_ = Array{};
    as_array().push_back(std::move(v));
    return *this;
}

namespace {

// Quote, backslash and control characters get a backslash; everything else stays as it is.
void append_debug_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Taken as unsigned, bytes from 0x80 don't compare below 0x20 and so pass through unescaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                    out.push_back('}');
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

// Scalars are described with their value, containers by kind alone, which keeps the text short
// however large the container is.
std::string describe_found(const Value& v) {
    std::string out;
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::UInt:
        case Kind::Int:
            out = "integer `";
            write_number(out, v);
            out += '`';
            return out;
        case Kind::Double:
            out = "floating point `";
            write_double(out, v.as_double());
            out += '`';
            return out;
        case Kind::String:
            out = "string ";
            append_debug_string(out, v.as_string());
            return out;
        case Kind::Array: return "sequence";
        case Kind::Object:
        case Kind::OrderedObject: return "map";
    }
    return out;
}

// Dots go before names and unnamed segments, but not before an index or at the start: name a,
// index 2, name b gives "a[2].b".
std::string path_text(const std::vector<PathSegment>& path) {
    std::string out;
    bool first = true;
    for (const auto& seg : path) {
        switch (seg.kind) {
            case PathSegment::Kind::Name:
                if (!first) out += '.';
                out += seg.name;
                break;
            case PathSegment::Kind::Index:
                out += '[';
                out += std::to_string(seg.index);
                out += ']';
                break;
            case PathSegment::Kind::Unnamed:
                if (!first) out += '.';
                out += '?';
                break;
        }
        first = false;
    }
    return out;
}

// Putting each segment in front lets the path be built from the innermost level outward and still
// read from the root down.
void prepend_segment(ParseError& e, PathSegment seg) {
    e.path.insert(e.path.begin(), std::move(seg));
}

std::string ParseError::text() const {
    std::string out;
    bool named = false;
    // A path made up only of unnamed segments would print as bare question marks, so it is left
    // out; one name or index is enough to show it whole.
    for (const auto& seg : path)
        if (seg.kind != PathSegment::Kind::Unnamed) named = true;
    if (named) {
        out = path_text(path);
        out += ": ";
    }
    out += message;
    if (line != 0) {
        out += " at line ";
        out += std::to_string(line);
        out += " column ";
        out += std::to_string(column);
    }
    return out;
}

}  // namespace fdn::json
