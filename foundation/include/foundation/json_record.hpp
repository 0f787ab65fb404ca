#pragma once
// Typed records over the JSON engine, described once by a table.
//
// A record is a plain struct. Its table names the record type (for "struct <Name>" in error texts),
// its strictness, and its members in declaration order, each bound to a struct field:
//
//     struct RevokeRequest { std::string reason; };
//     inline constexpr auto kRevokeRequest = fdn::json::record<RevokeRequest>(
//         "RevokeRequest", fdn::json::Strict,
//         fdn::json::member<&RevokeRequest::reason>("reason"));
//
//     auto req = fdn::json::read_record(body, kRevokeRequest);      // ParseResult<RevokeRequest>
//     std::string text = fdn::json::record_to_compact(kRevokeRequest, *req);
//
// The reader of a member follows from its field type, through one codec per kind (detail::Codec):
//   std::string                       text ("a string")
//   std::uint64_t / std::uint16_t     unsigned integer ("u64" / "u16")
//   bool                              boolean ("a boolean")
//   Value                             free JSON value
//   std::optional<F>                  F, or null / absent
//   std::vector<F>                    list of F ("a sequence")
//   std::map<std::string, F>          object of F ("a map")
// for any F above, and, with the nested record's table as second argument
// (member<&T::f>("f", kNested)), R and every optional, list or map built from R.
// Anything else: custom<&T::f, read_fn, write_fn>("name"). A field inside a part that the object
// holds inline: member_via<getter>("name"), or a whole part declared once with part<P>(...) and
// spliced into each record that carries it with inline_part<&T::p>(kPart). A part read from the
// members its record leaves over: flatten<&T::p>(kPartRecord). A record read from the object form
// only: record<T>(...).objects_only().
//
// Presence: fields of an optional type are optional (in the object form they may be left out or
// null; in the array form their element must be there), everything else is required. .defaulted()
// lets a member be left out in both forms (trailing elements of the array form), taking the field's
// initial value. .json_number() makes a std::optional<Value> member take only numbers
// ("a JSON number"). Writers write an absent optional member as null, or leave it out when the
// member is marked .omit_when_absent().
//
// Reading follows one contract for every record: object form (members by name, any order) or array
// form (members by position); strict records refuse undeclared names, lenient ones skip their value;
// errors carry the reader's exact texts, locations and member paths (json_reader.hpp).
//
// A record type whose table is declared beside it with
//     constexpr const auto& json_table(std::type_identity<RevokeRequest>) { return kRevokeRequest; }
// is read and written by type: decode<RevokeRequest>(text), serialize(writer, record).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/json_reader.hpp"

namespace fdn::json {

// Strict: an undeclared member name fails. Lenient: its value is skipped. Tolerant (files that
// outside programs write): lenient, and a declared member whose value has the wrong type is skipped
// and counts as absent (a required one then fails as missing); broken JSON still fails.
enum class Strictness : std::uint8_t { Strict, Lenient, Tolerant };
inline constexpr Strictness Strict = Strictness::Strict;
inline constexpr Strictness Lenient = Strictness::Lenient;
inline constexpr Strictness Tolerant = Strictness::Tolerant;

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct MemberSpec;
struct RecordInfo;

// A record table seen without its struct type.
struct RecordRef {
    const RecordInfo* info;
    const MemberSpec* members;
    std::size_t count;
};

struct RecordInfo {
    std::string_view type_name;
    Strictness strictness;
    // Only the object form is accepted (an array is a type error).
    bool object_only = false;
};

// What the engine does with one kind of member, type-erased. Every kind has exactly one of these,
// made from its codec (detail::kind_ops); the engine never asks which kind it holds.
struct KindOps {
    // The value at the reader's position into the field.
    ParseResult<void> (*read)(const MemberSpec&, Reader&, void* field);
    // A parsed value into the field (errors without location or path).
    ParseResult<void> (*from_value)(const MemberSpec&, const Value&, void* field);
    // The field's value at the writer's position; never called for an absent field.
    void (*write)(const MemberSpec&, Writer&, const void* field);
    Value (*to_value)(const MemberSpec&, const void* field);
    // True when the field holds nothing (written as null, or left out).
    bool (*absent)(const void* field);
    // Back to the empty value, after a failure a tolerant record takes as absence.
    void (*reset)(void* field);
    // Members of this kind may be absent unless the table says otherwise.
    bool optional;
    // Set for a flattened part (flatten()): the part's own table.
    RecordRef (*flattened)(const MemberSpec&) = nullptr;
    // True exactly when `flattened` is set. Tables ask this while they are built: with
    // -fsanitize=undefined, g++ 12 cannot compare a template function's address with null in a
    // constant expression.
    bool is_flattened = false;
};

struct MemberSpec {
    std::string_view name;
    const KindOps* kind = nullptr;
    Presence presence = Presence::Required;
    bool omit_absent = false;
    void* (*field)(void* record) = nullptr;
    // Members of a spliced part: the part inside the record; `field` then finds the field inside
    // the part.
    void* (*part)(void* record) = nullptr;
    // The table of a nested record or a flattened part (its type is known to `kind`).
    const void* nested = nullptr;

    void* field_in(void* record) const { return field(part ? part(record) : record); }
    const void* field_in(const void* record) const { return field_in(const_cast<void*>(record)); }

    constexpr MemberSpec defaulted() const { auto m = *this; m.presence = Presence::Defaulted; return m; }
    constexpr MemberSpec optional() const { auto m = *this; m.presence = Presence::Optional; return m; }
    constexpr MemberSpec required() const { auto m = *this; m.presence = Presence::Required; return m; }
    constexpr MemberSpec omit_when_absent() const { auto m = *this; m.omit_absent = true; return m; }
    constexpr MemberSpec json_number() const;
};

template <class T, std::size_t N>
struct Record {
    RecordInfo info;
    std::array<MemberSpec, N> members;
    constexpr RecordRef ref() const { return {&info, members.data(), N}; }
    // The same record read from the object form only.
    constexpr Record objects_only() const {
        Record r = *this;
        r.info.object_only = true;
        return r;
    }
};

// Members of a part (a struct the JSON object holds inline), declared once for every record that
// carries the part; inline_part() places them in a record's table.
template <class P, std::size_t N>
struct Part {
    std::array<MemberSpec, N> members;
};

// "invalid type: <found>, expected <expected>" for a parsed value (no location): the type error of
// readers of parsed values, custom ones included.
ParseError type_error(const Value& found, std::string_view expected);

namespace detail {

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class P>
struct member_pointer;
template <class C, class F>
struct member_pointer<F C::*> {
    using record = C;
    using field = F;
};

template <auto PM>
void* field_of(void* obj) {
    using MP = member_pointer<decltype(PM)>;
    return &(static_cast<typename MP::record*>(obj)->*PM);
}

template <class G>
struct getter;
template <class C, class F>
struct getter<F& (*)(C&)> {
    using record = C;
    using field = F;
};

template <auto Get>
void* field_via(void* obj) {
    using G = getter<decltype(Get)>;
    return &Get(*static_cast<typename G::record*>(obj));
}

// The type-erased engine (json_record.cpp).
ParseResult<void> read_record(Reader& r, RecordRef rec, void* obj);
ParseResult<void> read_record_document(std::string_view text, RecordRef rec, void* obj, Input input,
                                       bool member_paths, bool whole_document);
ParseResult<void> read_record_value(const Value& v, RecordRef rec, void* obj);
ParseResult<void> read_record_object(const Object& members, RecordRef rec, void* obj);
void write_record(Writer& w, RecordRef rec, const void* obj);
Value record_to_value(RecordRef rec, const void* obj);

// Shared pieces of the codecs (json_record.cpp).
// An unsigned integer no larger than `max`: "invalid value" for integers out of range, "invalid
// type" for anything else.
ParseResult<std::uint64_t> unsigned_from(const Value& v, std::string_view expected, std::uint64_t max);
// A custom member reads text: it is given the value's compact text, and its error loses location
// and path.
ParseResult<void> custom_from_value(const Value& v, ParseResult<void> (*read)(Reader&, void*), void* field);
// A custom member's value form is what its writer writes.
Value custom_to_value(void (*write)(Writer&, const void*), const void* field);

// ---- one codec per kind ---------------------------------------------------------------------
//
// A codec reads and writes one field type F:
//   using type = F;
//   static ParseResult<void> read(const MemberSpec&, Reader&, F&);
//   static ParseResult<void> from_value(const MemberSpec&, const Value&, F&);
//   static void write(const MemberSpec&, Writer&, const F&);
//   static Value to_value(const MemberSpec&, const F&);
// and, when its fields may hold nothing, `static constexpr bool optional = true` with
// `static bool absent(const F&)`. A new kind is a new codec and its line in Codec below.

template <class T>
ParseResult<void> assign(ParseResult<T>&& r, T& field) {
    if (!r) return std::unexpected(std::move(r.error()));
    field = std::move(*r);
    return {};
}

struct TextCodec {
    using type = std::string;
    static ParseResult<void> read(const MemberSpec&, Reader& r, type& f) { return assign(r.read_text(), f); }
    static ParseResult<void> from_value(const MemberSpec&, const Value& v, type& f) {
        if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
        f = v.as_string();
        return {};
    }
    static void write(const MemberSpec&, Writer& w, const type& f) { w.str(f); }
    static Value to_value(const MemberSpec&, const type& f) { return Value(f); }
};

template <class Int>
struct UnsignedCodec {
    using type = Int;
    static constexpr std::string_view kExpected = sizeof(Int) == 2 ? "u16" : "u64";
    static ParseResult<void> read(const MemberSpec&, Reader& r, type& f) {
        if constexpr (sizeof(Int) == 2) return assign(r.read_u16(), f);
        else return assign(r.read_u64(), f);
    }
    static ParseResult<void> from_value(const MemberSpec&, const Value& v, type& f) {
        auto n = unsigned_from(v, kExpected, static_cast<std::uint64_t>(static_cast<Int>(-1)));
        if (!n) return std::unexpected(std::move(n.error()));
        f = static_cast<Int>(*n);
        return {};
    }
    static void write(const MemberSpec&, Writer& w, const type& f) { w.u64(f); }
    static Value to_value(const MemberSpec&, const type& f) { return Value(f); }
};

struct BoolCodec {
    using type = bool;
    static ParseResult<void> read(const MemberSpec&, Reader& r, type& f) { return assign(r.read_bool(), f); }
    static ParseResult<void> from_value(const MemberSpec&, const Value& v, type& f) {
        if (!v.is_bool()) return std::unexpected(type_error(v, "a boolean"));
        f = v.as_bool();
        return {};
    }
    static void write(const MemberSpec&, Writer& w, const type& f) { w.boolean(f); }
    static Value to_value(const MemberSpec&, const type& f) { return Value(f); }
};

struct JsonCodec {
    using type = Value;
    static ParseResult<void> read(const MemberSpec&, Reader& r, type& f) { return assign(r.read_value(), f); }
    static ParseResult<void> from_value(const MemberSpec&, const Value& v, type& f) {
        f = v;
        return {};
    }
    static void write(const MemberSpec&, Writer& w, const type& f) { w.value(f); }
    static Value to_value(const MemberSpec&, const type& f) { return f; }
};

// A JSON number kept in the form it was read in (json_number()).
struct NumberCodec : JsonCodec {
    static ParseResult<void> read(const MemberSpec&, Reader& r, type& f) {
        int c = r.peek();
        if (c == '-' || (c >= '0' && c <= '9')) return assign(r.number_token(), f);
        return std::unexpected(r.invalid_type("a JSON number"));
    }
    static ParseResult<void> from_value(const MemberSpec&, const Value& v, type& f) {
        if (!v.is_number()) return std::unexpected(type_error(v, "a JSON number"));
        f = v;
        return {};
    }
};

template <class C>
struct OptionalCodec {
    using type = std::optional<typename C::type>;
    static constexpr bool optional = true;
    static bool absent(const type& f) { return !f.has_value(); }
    static ParseResult<void> read(const MemberSpec& m, Reader& r, type& f) {
        auto null = r.null_prefix();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
            f.reset();
            return {};
        }
        return C::read(m, r, f.emplace());
    }
    static ParseResult<void> from_value(const MemberSpec& m, const Value& v, type& f) {
        if (v.is_null()) {
            f.reset();
            return {};
        }
        return C::from_value(m, v, f.emplace());
    }
    // A member that holds nothing is written by the record (as null or not at all); an element of a
    // list or map that holds nothing is null.
    static void write(const MemberSpec& m, Writer& w, const type& f) {
        if (f) C::write(m, w, *f);
        else w.null();
    }
    static Value to_value(const MemberSpec& m, const type& f) { return f ? C::to_value(m, *f) : Value(); }
};

template <class C>
struct ListCodec {
    using type = std::vector<typename C::type>;
    static ParseResult<void> read(const MemberSpec& m, Reader& r, type& f) {
        f.clear();
        return r.each_element([&](Reader& rd) { return C::read(m, rd, f.emplace_back()); });
    }
    static ParseResult<void> from_value(const MemberSpec& m, const Value& v, type& f) {
        if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
        f.clear();
        f.reserve(v.as_array().size());
        for (const auto& e : v.as_array())
            if (auto r = C::from_value(m, e, f.emplace_back()); !r) return r;
        return {};
    }
    static void write(const MemberSpec& m, Writer& w, const type& f) {
        w.begin_array();
        for (const auto& e : f) C::write(m, w, e);
        w.end_array();
    }
    static Value to_value(const MemberSpec& m, const type& f) {
        Array a;
        a.reserve(f.size());
        for (const auto& e : f) a.push_back(C::to_value(m, e));
        return Value(std::move(a));
    }
};

// A name given again replaces the earlier entry.
template <class C>
struct MapCodec {
    using type = std::map<std::string, typename C::type>;
    static ParseResult<void> read(const MemberSpec& m, Reader& r, type& f) {
        return r.each_member([&](Reader& rd, std::string&& key) {
            auto& slot = f[std::move(key)];
            slot = typename C::type{};
            return C::read(m, rd, slot);
        });
    }
    static ParseResult<void> from_value(const MemberSpec& m, const Value& v, type& f) {
        if (!v.is_object()) return std::unexpected(type_error(v, "a map"));
        for (const auto& [k, e] : v.as_object()) {
            auto& slot = f[k];
            slot = typename C::type{};
            if (auto r = C::from_value(m, e, slot); !r) return r;
        }
        return {};
    }
    static void write(const MemberSpec& m, Writer& w, const type& f) {
        w.begin_object();
        for (const auto& [k, e] : f) {
            w.key(k);
            C::write(m, w, e);
        }
        w.end_object();
    }
    static Value to_value(const MemberSpec& m, const type& f) {
        Value v = Value::object();
        auto& o = v.as_object();
        for (const auto& [k, e] : f) o.insert_or_assign(o.end(), k, C::to_value(m, e));
        return v;
    }
};

// A nested record, read and written by its own table (the member's `nested`).
template <class R, std::size_t M>
struct TableCodec {
    using type = R;
    static RecordRef table(const MemberSpec& m) { return static_cast<const Record<R, M>*>(m.nested)->ref(); }
    static ParseResult<void> read(const MemberSpec& m, Reader& r, type& f) {
        return detail::read_record(r, table(m), &f);
    }
    static ParseResult<void> from_value(const MemberSpec& m, const Value& v, type& f) {
        return detail::read_record_value(v, table(m), &f);
    }
    static void write(const MemberSpec& m, Writer& w, const type& f) { detail::write_record(w, table(m), &f); }
    static Value to_value(const MemberSpec& m, const type& f) { return detail::record_to_value(table(m), &f); }
};

// A member with readers of its own (custom()).
template <class F, auto Read, auto Write>
struct CustomCodec {
    using type = F;
    static ParseResult<void> read_erased(Reader& r, void* f) { return Read(r, *static_cast<F*>(f)); }
    static void write_erased(Writer& w, const void* f) { Write(w, *static_cast<const F*>(f)); }
    static ParseResult<void> read(const MemberSpec&, Reader& r, type& f) { return Read(r, f); }
    static ParseResult<void> from_value(const MemberSpec&, const Value& v, type& f) {
        return custom_from_value(v, &read_erased, &f);
    }
    static void write(const MemberSpec&, Writer& w, const type& f) { Write(w, f); }
    static Value to_value(const MemberSpec&, const type& f) { return custom_to_value(&write_erased, &f); }
};

// The codec of a field type.
template <class F>
struct Codec {
    static_assert(kAlwaysFalse<F>, "no JSON reader for this field type: nest a record or use custom()");
};
template <> struct Codec<std::string> { using type = TextCodec; };
template <> struct Codec<std::uint64_t> { using type = UnsignedCodec<std::uint64_t>; };
template <> struct Codec<std::uint16_t> { using type = UnsignedCodec<std::uint16_t>; };
template <> struct Codec<bool> { using type = BoolCodec; };
template <> struct Codec<Value> { using type = JsonCodec; };
template <class F> struct Codec<std::optional<F>> { using type = OptionalCodec<typename Codec<F>::type>; };
template <class F> struct Codec<std::vector<F>> { using type = ListCodec<typename Codec<F>::type>; };
template <class F> struct Codec<std::map<std::string, F>> { using type = MapCodec<typename Codec<F>::type>; };

// The codec of a field type built from the nested record R (R itself, or optionals, lists and
// maps of it), whose codec is E.
template <class F, class R, class E>
struct NestedCodec {
    static_assert(kAlwaysFalse<F>, "field type does not hold the nested record");
};
template <class R, class E> struct NestedCodec<R, R, E> { using type = E; };
template <class F, class R, class E>
struct NestedCodec<std::optional<F>, R, E> { using type = OptionalCodec<typename NestedCodec<F, R, E>::type>; };
template <class F, class R, class E>
struct NestedCodec<std::vector<F>, R, E> { using type = ListCodec<typename NestedCodec<F, R, E>::type>; };
template <class F, class R, class E>
struct NestedCodec<std::map<std::string, F>, R, E> { using type = MapCodec<typename NestedCodec<F, R, E>::type>; };

template <class C>
constexpr bool codec_optional() {
    if constexpr (requires { C::optional; }) return C::optional;
    else return false;
}

template <class C>
inline constexpr KindOps kind_ops{
    [](const MemberSpec& m, Reader& r, void* f) -> ParseResult<void> {
        return C::read(m, r, *static_cast<typename C::type*>(f));
    },
    [](const MemberSpec& m, const Value& v, void* f) -> ParseResult<void> {
        return C::from_value(m, v, *static_cast<typename C::type*>(f));
    },
    [](const MemberSpec& m, Writer& w, const void* f) { C::write(m, w, *static_cast<const typename C::type*>(f)); },
    [](const MemberSpec& m, const void* f) -> Value { return C::to_value(m, *static_cast<const typename C::type*>(f)); },
    [](const void* f) -> bool {
        if constexpr (codec_optional<C>()) return C::absent(*static_cast<const typename C::type*>(f));
        else return false;
    },
    [](void* f) { *static_cast<typename C::type*>(f) = typename C::type{}; },
    codec_optional<C>(),
};

template <class R, std::size_t M>
inline constexpr KindOps flatten_ops = [] {
    KindOps k = kind_ops<TableCodec<R, M>>;
    k.flattened = [](const MemberSpec& m) { return TableCodec<R, M>::table(m); };
    k.is_flattened = true;
    return k;
}();

template <class C>
constexpr MemberSpec member_of_codec(std::string_view name, void* (*field)(void*), const void* nested = nullptr) {
    MemberSpec m;
    m.name = name;
    m.kind = &kind_ops<C>;
    m.presence = codec_optional<C>() ? Presence::Optional : Presence::Required;
    m.field = field;
    m.nested = nested;
    return m;
}

// Called only where a part holding a spliced part of its own would be placed in a record: such
// tables do not compile.
void parts_inside_parts_are_not_supported();

template <class T>
struct member_count {
    static constexpr std::size_t value = 1;
};
template <class P, std::size_t N>
struct member_count<Part<P, N>> {
    static constexpr std::size_t value = N;
};

template <class X, class T>
struct spliced_into : std::false_type {};
template <class T, std::size_t N>
struct spliced_into<Part<T, N>, T> : std::true_type {};

}  // namespace detail

constexpr MemberSpec MemberSpec::json_number() const {
    auto m = *this;
    m.kind = &detail::kind_ops<detail::OptionalCodec<detail::NumberCodec>>;
    return m;
}

// ---- declaring records ----------------------------------------------------------------------

template <auto PM>
constexpr MemberSpec member(std::string_view name) {
    using F = typename detail::member_pointer<decltype(PM)>::field;
    return detail::member_of_codec<typename detail::Codec<F>::type>(name, &detail::field_of<PM>);
}

template <auto PM, class R, std::size_t M>
constexpr MemberSpec member(std::string_view name, const Record<R, M>& nested) {
    using F = typename detail::member_pointer<decltype(PM)>::field;
    using C = typename detail::NestedCodec<F, R, detail::TableCodec<R, M>>::type;
    return detail::member_of_codec<C>(name, &detail::field_of<PM>, &nested);
}

// A member whose field lies deeper in the struct (members of a part that the JSON object holds
// inline): Get is a function F& (T&), e.g.
//   member_via<+[](Lease& l) -> std::string& { return l.claim.tenantId; }>("tenantId")
template <auto Get>
constexpr MemberSpec member_via(std::string_view name) {
    using F = typename detail::getter<decltype(Get)>::field;
    return detail::member_of_codec<typename detail::Codec<F>::type>(name, &detail::field_via<Get>);
}

// A member with readers of its own: Read is ParseResult<void>(Reader&, F&), Write is
// void(Writer&, const F&), F the field type. Read gets the reader positioned before the value.
template <auto PM, auto Read, auto Write>
constexpr MemberSpec custom(std::string_view name) {
    using F = typename detail::member_pointer<decltype(PM)>::field;
    return detail::member_of_codec<detail::CustomCodec<F, Read, Write>>(name, &detail::field_of<PM>);
}

// The members of a part P, each declared as for a record of type P.
template <class P, class... M>
constexpr Part<P, sizeof...(M)> part(M... members) {
    return {{members...}};
}

// The part's members placed in the table of the record that holds the part at PM: they read and
// write as members of the record itself, in the part's order, at the place they are given.
template <auto PM, class P, std::size_t N>
consteval Part<typename detail::member_pointer<decltype(PM)>::record, N> inline_part(const Part<P, N>& p) {
    static_assert(std::is_same_v<typename detail::member_pointer<decltype(PM)>::field, P>,
                  "the part table does not describe this field");
    Part<typename detail::member_pointer<decltype(PM)>::record, N> out{p.members};
    for (auto& m : out.members) {
        if (m.part) detail::parts_inside_parts_are_not_supported();
        m.part = &detail::field_of<PM>;
    }
    return out;
}

// A part whose members the object holds inline, read from what its record does not take itself:
// the record's own members are read first, walking the object; the others are set aside in walk
// order. After the record's own absent members are reported, the part takes its members from
// those set aside (its absent ones reported in its declared order); in a strict record whatever is
// still left fails with "unknown field `<name>`" (without the list of expected names). A record
// with a flattened part has no array form. Written, the part's members follow in place.
template <auto PM, class R, std::size_t M>
constexpr MemberSpec flatten(const Record<R, M>& part) {
    static_assert(std::is_same_v<typename detail::member_pointer<decltype(PM)>::field, R>,
                  "the part's table does not describe this field");
    MemberSpec m;
    m.kind = &detail::flatten_ops<R, M>;
    m.field = &detail::field_of<PM>;
    m.nested = &part;
    return m;
}

// The record's table: members (MemberSpec) and spliced parts (inline_part) in declaration order.
template <class T, class... M>
constexpr auto record(std::string_view type_name, Strictness strictness, M... members) {
    constexpr std::size_t N = (std::size_t{0} + ... + detail::member_count<M>::value);
    static_assert(N <= 128, "records have at most 128 members");
    Record<T, N> r{{type_name, strictness}, {}};
    std::size_t i = 0;
    auto add = [&]<class X>(const X& x) {
        if constexpr (std::is_same_v<X, MemberSpec>) {
            r.members[i++] = x;
            if (x.kind->is_flattened) r.info.object_only = true;
        } else {
            static_assert(detail::spliced_into<X, T>::value, "a spliced part must come from inline_part<&T::field>");
            for (const auto& m : x.members) r.members[i++] = m;
        }
    };
    (add(members), ...);
    return r;
}

// ---- reading --------------------------------------------------------------------------------

struct ReadOptions {
    Input input = Input::Bytes;
    // Put the member path in front of error texts (request bodies); documents the service keeps
    // itself report none.
    bool member_paths = true;
    // Refuse anything but whitespace after the record ("trailing characters"). A request body
    // reader stops at the record's closing bracket instead.
    bool whole_document = true;
};

// A document the program keeps itself (state files, markers): the whole text, and error texts
// without member paths.
constexpr ReadOptions stored_document(Input input = Input::Text) { return {input, false, true}; }

// Reads one record from a whole text.
template <class T, std::size_t N>
ParseResult<T> read_record(std::string_view text, const Record<T, N>& rec, ReadOptions opts = {}) {
    T out{};
    auto r = detail::read_record_document(text, rec.ref(), &out, opts.input, opts.member_paths, opts.whole_document);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

// Reads one record at the reader's position (for custom member readers and nested documents).
template <class T, std::size_t N>
ParseResult<void> read_record(Reader& reader, const Record<T, N>& rec, T& out) {
    return detail::read_record(reader, rec.ref(), &out);
}

// Reads one record from a parsed value: objects are visited in name order, errors have no location
// and no path, and extra array elements fail with "invalid length <n>, expected fewer elements in
// array".
template <class T, std::size_t N>
ParseResult<T> record_from_value(const Value& v, const Record<T, N>& rec) {
    T out{};
    auto r = detail::read_record_value(v, rec.ref(), &out);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

// The same from the members of an object value.
template <class T, std::size_t N>
ParseResult<T> record_from_members(const Object& members, const Record<T, N>& rec) {
    T out{};
    auto r = detail::read_record_object(members, rec.ref(), &out);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

// ---- writing --------------------------------------------------------------------------------

// Writes the record as one object, members in declaration order, at the writer's position.
template <class T, std::size_t N>
void write_record(Writer& w, const Record<T, N>& rec, const T& obj) {
    detail::write_record(w, rec.ref(), &obj);
}

template <class T, std::size_t N>
std::string record_to_compact(const Record<T, N>& rec, const T& obj) {
    Writer w;
    write_record(w, rec, obj);
    return w.take();
}

template <class T, std::size_t N>
std::string record_to_indented(const Record<T, N>& rec, const T& obj) {
    Writer w(Writer::Style::Indented);
    write_record(w, rec, obj);
    return w.take();
}

// The record as a JSON value (members then iterate in name order, as every object value does).
template <class T, std::size_t N>
Value record_to_value(const Record<T, N>& rec, const T& obj) {
    return detail::record_to_value(rec.ref(), &obj);
}

// ---- records by type ------------------------------------------------------------------------

// A record type whose table is found by argument-dependent lookup of json_table (see the top).
template <class T>
concept Tabled = requires { json_table(std::type_identity<T>{}); };

template <Tabled T>
constexpr const auto& table_of() {
    return json_table(std::type_identity<T>{});
}

template <Tabled T>
ParseResult<T> decode(std::string_view text, ReadOptions opts = {}) {
    return read_record(text, table_of<T>(), opts);
}

template <Tabled T>
ParseResult<T> decode_value(const Value& v) {
    return record_from_value(v, table_of<T>());
}

template <Tabled T>
void serialize(Writer& w, const T& rec) {
    write_record(w, table_of<T>(), rec);
}

// Records by key as one object, entries in byte order of their keys ("{}" when empty).
template <Tabled T>
void serialize(Writer& w, const std::map<std::string, T>& entries) {
    w.begin_object();
    for (const auto& [key, rec] : entries) {
        w.key(key);
        write_record(w, table_of<T>(), rec);
    }
    w.end_object();
}

template <Tabled T>
Value encode(const T& rec) {
    return record_to_value(table_of<T>(), rec);
}

// ---- member names ---------------------------------------------------------------------------

// A JSON value that must be an unsigned 64-bit integer: "invalid value: integer `-1`, expected u64"
// for a negative one, "invalid type: <found>, expected u64" for anything else (no location).
ParseResult<std::uint64_t> number_as_u64(const Value& v);

// The "expected" list of an unknown-field error: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(RecordRef rec);

// The position of a member in declared order, by exact name; any other name fails with
// "unknown field `<name>`, expected <expected_names>" (no location).
ParseResult<std::size_t> member_position(RecordRef rec, std::string_view name);

template <class T, std::size_t N>
ParseResult<std::size_t> member_position(const Record<T, N>& rec, std::string_view name) {
    return member_position(rec.ref(), name);
}

}  // namespace fdn::json
