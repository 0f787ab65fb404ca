#pragma once
// The one JSON engine of both programs.
//
// Value model: null, boolean, number, string (UTF-8), array, object. A number keeps the form it was
// read or built in: unsigned 64-bit, negative signed 64-bit, or double; the form decides how it is
// written (the double 3.0 is "3.0", the unsigned 3 is "3"). Objects hold each name once and iterate
// in ascending byte order of the names (std::string compares bytes as unsigned char); inserting a
// name again replaces the earlier value. The reader builds only such objects.
//
// An ordered object (OrderedObject, Kind::OrderedObject) is the second form of a JSON object, for
// replies and documents whose member order is part of their contract: members iterate and are written
// in the order they were first set, and setting a name again replaces its value in place. It is a
// kind of its own: is_object() and as_object() are the sorted form only, while find(), set() and
// operator[] work on both. Canonical bytes sort it like any object.
//
// Writers: compact (no whitespace; the bytes behind every signature and digest) and indented (two
// spaces, no final newline), both with one fixed escaping table and one number form. The streaming
// Writer writes members in the order its caller gives them, for records whose member order is fixed.
//
// Reader: parse() turns text into a Value with exact error texts ("... at line L column C");
// parse_in_text_order() reads objects as ordered objects in the order of the text, for documents
// that pass through in their writer's order (configs, peers' replies).
// The streaming reader and its member readers are in json_reader.hpp; typed records described by a
// table (object or array form, strict or lenient, member paths in error texts, declared-order
// writers) in json_record.hpp; domain digests over canonical bytes in json_digest.hpp.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.hpp"

namespace fdn::json {

class Value;

// Ascending byte order of names, the order std::string compares in (bytes as unsigned char, a
// prefix first), for any arguments that convert to std::string_view. It is written out here so
// that it inlines: reading a document compares each member name with its predecessor, and a call
// into the C library's memcmp for a few bytes cost more than the comparison itself.
struct NameOrder {
    using is_transparent = void;

    bool operator()(std::string_view a, std::string_view b) const noexcept {
        const std::size_t n = std::min(a.size(), b.size());
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t wa, wb;
            std::memcpy(&wa, a.data() + i, 8);
            std::memcpy(&wb, b.data() + i, 8);
            if (wa != wb) {
                if constexpr (std::endian::native == std::endian::little) return std::byteswap(wa) < std::byteswap(wb);
                return wa < wb;
            }
        }
        for (; i < n; ++i) {
            auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
            if (ca != cb) return ca < cb;
        }
        return a.size() < b.size();
    }
};

using Array = std::vector<Value>;
using Object = std::map<std::string, Value, NameOrder>;

// Members in the order they were first set; each name once. Small objects are its use (replies), so
// look-up is a linear scan.
class OrderedObject {
public:
    using Member = std::pair<std::string, Value>;

    OrderedObject() = default;
    // These members in their order, each name once: a name given again keeps its first place and
    // takes the later value. Linear in the members, for objects read from outside, whose size the
    // writer chose.
    explicit OrderedObject(std::vector<Member> members);

    const Value* find(std::string_view name) const;
    Value* find(std::string_view name);
    // A name already present keeps its place and takes the new value; a new name goes last.
    OrderedObject& set(std::string_view name, Value v);
    // The member's value, a null member appended first when the name is new.
    Value& operator[](std::string_view name);
    // True when the name was present.
    bool erase(std::string_view name);

    // Defined below Value: a vector's members need a complete element type, and clang checks
    // inline bodies before Value is complete.
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    std::vector<Member>::const_iterator begin() const noexcept;
    std::vector<Member>::const_iterator end() const noexcept;

    // Equal when the same members stand in the same order.
    friend bool operator==(const OrderedObject& a, const OrderedObject& b);

private:
    std::vector<Member> members_;
};

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object, OrderedObject };

class Value {
public:
    Value() noexcept : v_(std::monostate{}) {}
    Value(std::nullptr_t) noexcept : v_(std::monostate{}) {}
    Value(bool b) noexcept : v_(b) {}
    // Any integer: non-negative values take the unsigned form, negative ones the signed form.
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) { v_ = static_cast<std::int64_t>(i); return; }
        }
        v_ = static_cast<std::uint64_t>(i);
    }
    Value(double d) noexcept : v_(d) {}
    // A string taken by reference, not by value: a std::string's move is a call into the
    // library, and the reader makes one such value for every string it reads.
    Value(const std::string& s) : v_(std::in_place_type<std::string>, s) {}
    Value(std::string&& s) noexcept : v_(std::in_place_type<std::string>, std::move(s)) {}
    Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
    Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(OrderedObject o) : v_(std::move(o)) {}

    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }
    static Value ordered_object() { return Value(OrderedObject{}); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_number() const noexcept { auto k = kind(); return k == Kind::UInt || k == Kind::Int || k == Kind::Double; }
    bool is_u64() const noexcept { return kind() == Kind::UInt; }
    bool is_i64() const noexcept { return kind() == Kind::Int; }
    bool is_double() const noexcept { return kind() == Kind::Double; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }
    bool is_ordered_object() const noexcept { return kind() == Kind::OrderedObject; }

    // Unchecked accessors: the caller has tested the kind.
    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }
    const OrderedObject& as_ordered_object() const { return std::get<OrderedObject>(v_); }
    OrderedObject& as_ordered_object() { return std::get<OrderedObject>(v_); }

    // Member look-up in either form of object; nullptr when this is no object or the member is absent.
    const Value* find(std::string_view name) const;
    Value* find(std::string_view name);
    // Member access that creates the member (this must be an object of either form, or null; null
    // becomes an empty sorted object).
    Value& operator[](std::string_view name);
    // Inserts or replaces a member (in place in an ordered object); returns *this for chaining while
    // building replies.
    Value& set(std::string_view name, Value v);
    // Appends to an array (this must be an array or null; null becomes an empty array).
    Value& push(Value v);

    friend bool operator==(const Value& a, const Value& b) = default;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, OrderedObject> v_;
};

inline std::size_t OrderedObject::size() const noexcept { return members_.size(); }
inline bool OrderedObject::empty() const noexcept { return members_.empty(); }
inline std::vector<OrderedObject::Member>::const_iterator OrderedObject::begin() const noexcept { return members_.begin(); }
inline std::vector<OrderedObject::Member>::const_iterator OrderedObject::end() const noexcept { return members_.end(); }
inline bool operator==(const OrderedObject& a, const OrderedObject& b) { return a.members_ == b.members_; }

// The member `name` of an object when it is a string; null when absent or of another kind.
inline const std::string* string_member(const Value& v, std::string_view name) {
    const Value* m = v.find(name);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

// `text` as a string value, or null when there is none.
inline Value string_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// ---- Writers -----------------------------------------------------------------------------------

// Compact text, no whitespace anywhere.
std::string to_compact(const Value& v);
void write_value(std::string& out, const Value& v);
// One string token (also used for member names), with the fixed escaping table.
void write_string(std::string& out, std::string_view utf8);
// One number token of the value's number form (the value must be a number).
void write_number(std::string& out, const Value& number);
void write_double(std::string& out, double d);
// Indented text: two spaces per level, "name": value, no final newline; empty containers as [] and {}.
std::string to_indented(const Value& v);
// Indented text of a value that stands at `level` inside an enclosing indented document.
void write_indented(std::string& out, const Value& v, std::size_t level);

// A copy with every object at every depth in byte order of names: ordered objects become sorted
// ones, everything else is copied as it is.
Value canonicalize(const Value& v);
// Canonical bytes: compact text of the canonicalized value.
std::string canonical_bytes(const Value& v);

// Streaming writer for records whose member order is fixed by the record, not by the names.
class Writer {
public:
    enum class Style { Compact, Indented };
    explicit Writer(Style style = Style::Compact) : style_(style) { out_.reserve(128); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // Member name inside an object; the next value call writes its value.
    Writer& key(std::string_view name);
    Writer& value(const Value& v);
    Writer& null() { return value(Value()); }
    // Shorthand for key(name).value(v).
    Writer& member(std::string_view name, const Value& v) { return key(name).value(v); }
    // Scalars written without building a Value first.
    Writer& str(std::string_view s);
    Writer& u64(std::uint64_t n);
    Writer& boolean(bool b);
    // Inserts text that is already valid JSON as the next value.
    Writer& raw(std::string_view json_text);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    Style style_;
    std::string out_;
    struct Level { bool is_object; bool empty; };
    std::vector<Level> stack_;
    bool after_key_ = false;
};

// ---- Reader ------------------------------------------------------------------------------------

enum class ErrorClass : std::uint8_t { Data, Syntax, Eof };

// Where the text came from: text already known to be UTF-8, or raw bytes that must be checked
// (a string that is not valid UTF-8 then fails with "invalid unicode code point").
enum class Input : std::uint8_t { Text, Bytes };

struct PathSegment {
    enum class Kind : std::uint8_t { Name, Index, Unnamed } kind = Kind::Unnamed;
    std::string name;
    std::size_t index = 0;
};

// Failures a caller handles apart from the rest, told by code and never by their text.
enum class ParseCode : std::uint8_t { None, NumberOutOfRange };

struct ParseError {
    std::string message;
    std::size_t line = 0;  // 0: no location
    std::size_t column = 0;
    std::vector<PathSegment> path;
    ErrorClass cls = ErrorClass::Syntax;
    ParseCode code = ParseCode::None;

    // message [+ " at line L column C"], with "path: " in front when the path names something.
    std::string text() const;
    Error to_error() const { return Error(text()); }
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

// Reads exactly one JSON value; whitespace may follow it, anything else fails with
// "trailing characters". Nesting deeper than 127 levels fails with "recursion limit exceeded".
ParseResult<Value> parse(std::string_view text, Input input = Input::Bytes);
// Same, as a plain Result with the error text.
Result<Value> parse_value(std::string_view text, Input input = Input::Bytes);
// parse() with every object, at any depth, an OrderedObject whose members stand in the order of the
// text; a name given again keeps its first place and takes the later value. Same checks and texts.
ParseResult<Value> parse_in_text_order(std::string_view text, Input input = Input::Bytes);
Result<Value> parse_value_in_text_order(std::string_view text, Input input = Input::Bytes);

// The "found" description of a value for type errors: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_found(const Value& v);

}  // namespace fdn::json
