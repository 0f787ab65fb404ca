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
// The reader of a member follows from its field type:
//   std::string                       text ("a string")
//   std::optional<std::string>        optional text (null reads as absent)
//   std::uint64_t / std::uint16_t     unsigned integer ("u64" / "u16"); optional forms take null
//   bool / std::optional<bool>        boolean ("a boolean")
//   std::vector<std::string>          list of text ("a sequence"); optional form takes null
//   Value / std::optional<Value>      free JSON value (optional: null reads as absent)
//   std::map<std::string, u64>        object of unsigned integers ("a map")
// and, with the nested record's table as second argument (member<&T::f>("f", kNested)):
//   R, std::optional<R>, std::vector<R>, std::map<std::string, R>.
// Anything else: custom<&T::f, read_fn, write_fn>("name"). A field inside a part that the object
// holds inline: member_via<getter>("name"). A record read from the object form only:
// record<T>(...).objects_only().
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

enum class MemberKind : std::uint8_t {
    Text, OptText, U64, OptU64, U16, OptU16, Bool, OptBool, TextList, OptTextList,
    Json, OptJson, OptNumber, U64Map, Record, OptRecord, RecordList, RecordMap, Custom,
};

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
    // Operations on containers of this record type (used when it is nested in another record).
    void* (*emplace_optional)(void* optional_field);
    void* (*append)(void* vector_field);
    void* (*map_slot)(void* map_field, std::string&& key);
    const void* (*optional_get)(const void* optional_field);  // nullptr when absent
    std::size_t (*vector_size)(const void* vector_field);
    const void* (*vector_at)(const void* vector_field, std::size_t i);
    void (*map_each)(const void* map_field, void* ctx, void (*fn)(void* ctx, const std::string& key, const void* rec));
    // Empties a field of kind Record, OptRecord, RecordList or RecordMap of this record type.
    void (*reset)(void* field, MemberKind kind);
    // Only the object form is accepted (an array is a type error).
    bool object_only = false;
};

struct MemberSpec {
    std::string_view name;
    MemberKind kind = MemberKind::Text;
    Presence presence = Presence::Required;
    bool omit_absent = false;
    void* (*field)(void* record) = nullptr;
    // Nested record members.
    const void* nested = nullptr;
    RecordRef (*nested_ref)(const void* nested) = nullptr;
    // Custom members.
    ParseResult<void> (*custom_read)(Reader&, void* field) = nullptr;
    void (*custom_write)(Writer&, const void* field) = nullptr;
    // Custom members that may be absent: true when the field holds nothing to write.
    bool (*custom_absent)(const void* field) = nullptr;

    constexpr MemberSpec defaulted() const { auto m = *this; m.presence = Presence::Defaulted; return m; }
    constexpr MemberSpec optional() const { auto m = *this; m.presence = Presence::Optional; return m; }
    constexpr MemberSpec required() const { auto m = *this; m.presence = Presence::Required; return m; }
    constexpr MemberSpec omit_when_absent() const { auto m = *this; m.omit_absent = true; return m; }
    constexpr MemberSpec json_number() const { auto m = *this; m.kind = MemberKind::OptNumber; return m; }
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

template <class F>
constexpr MemberKind kind_of() {
    if constexpr (std::is_same_v<F, std::string>) return MemberKind::Text;
    else if constexpr (std::is_same_v<F, std::optional<std::string>>) return MemberKind::OptText;
    else if constexpr (std::is_same_v<F, std::uint64_t>) return MemberKind::U64;
    else if constexpr (std::is_same_v<F, std::optional<std::uint64_t>>) return MemberKind::OptU64;
    else if constexpr (std::is_same_v<F, std::uint16_t>) return MemberKind::U16;
    else if constexpr (std::is_same_v<F, std::optional<std::uint16_t>>) return MemberKind::OptU16;
    else if constexpr (std::is_same_v<F, bool>) return MemberKind::Bool;
    else if constexpr (std::is_same_v<F, std::optional<bool>>) return MemberKind::OptBool;
    else if constexpr (std::is_same_v<F, std::vector<std::string>>) return MemberKind::TextList;
    else if constexpr (std::is_same_v<F, std::optional<std::vector<std::string>>>) return MemberKind::OptTextList;
    else if constexpr (std::is_same_v<F, Value>) return MemberKind::Json;
    else if constexpr (std::is_same_v<F, std::optional<Value>>) return MemberKind::OptJson;
    else if constexpr (std::is_same_v<F, std::map<std::string, std::uint64_t>>) return MemberKind::U64Map;
    else static_assert(kAlwaysFalse<F>, "no JSON reader for this field type: nest a record or use custom()");
}

constexpr bool optional_kind(MemberKind k) {
    switch (k) {
        case MemberKind::OptText: case MemberKind::OptU64: case MemberKind::OptU16: case MemberKind::OptBool:
        case MemberKind::OptTextList: case MemberKind::OptJson: case MemberKind::OptNumber:
        case MemberKind::OptRecord: return true;
        default: return false;
    }
}

template <class R>
void* emplace_optional(void* f) { return &static_cast<std::optional<R>*>(f)->emplace(); }
template <class R>
void* append(void* f) { return &static_cast<std::vector<R>*>(f)->emplace_back(); }
template <class R>
void* map_slot(void* f, std::string&& key) {
    auto& m = *static_cast<std::map<std::string, R>*>(f);
    auto& slot = m[std::move(key)];
    slot = R{};  // a name given again replaces the earlier entry
    return &slot;
}

template <class R>
const void* optional_get(const void* f) {
    const auto& o = *static_cast<const std::optional<R>*>(f);
    return o ? &*o : nullptr;
}
template <class R>
std::size_t vector_size(const void* f) { return static_cast<const std::vector<R>*>(f)->size(); }
template <class R>
const void* vector_at(const void* f, std::size_t i) { return &(*static_cast<const std::vector<R>*>(f))[i]; }
template <class R>
void map_each(const void* f, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
    for (const auto& [k, v] : *static_cast<const std::map<std::string, R>*>(f)) fn(ctx, k, &v);
}

template <class R>
void reset(void* f, MemberKind kind) {
    switch (kind) {
        case MemberKind::Record: *static_cast<R*>(f) = R{}; return;
        case MemberKind::OptRecord: static_cast<std::optional<R>*>(f)->reset(); return;
        case MemberKind::RecordList: static_cast<std::vector<R>*>(f)->clear(); return;
        case MemberKind::RecordMap: static_cast<std::map<std::string, R>*>(f)->clear(); return;
        default: return;
    }
}

template <class R, std::size_t M>
RecordRef nested_ref_of(const void* p) { return static_cast<const Record<R, M>*>(p)->ref(); }

template <auto PM, auto Read>
ParseResult<void> custom_read(Reader& r, void* f) {
    using F = typename member_pointer<decltype(PM)>::field;
    return Read(r, *static_cast<F*>(f));
}
template <auto PM, auto Write>
void custom_write(Writer& w, const void* f) {
    using F = typename member_pointer<decltype(PM)>::field;
    Write(w, *static_cast<const F*>(f));
}

// The type-erased engine (json_record.cpp).
ParseResult<void> read_record(Reader& r, RecordRef rec, void* obj);
ParseResult<void> read_record_document(std::string_view text, RecordRef rec, void* obj, Input input,
                                       bool member_paths, bool whole_document);
ParseResult<void> read_record_value(const Value& v, RecordRef rec, void* obj);
void write_record(Writer& w, RecordRef rec, const void* obj);
Value record_to_value(RecordRef rec, const void* obj);

}  // namespace detail

// ---- declaring records ----------------------------------------------------------------------

template <auto PM>
constexpr MemberSpec member(std::string_view name) {
    using F = typename detail::member_pointer<decltype(PM)>::field;
    MemberSpec m;
    m.name = name;
    m.kind = detail::kind_of<F>();
    m.presence = detail::optional_kind(m.kind) ? Presence::Optional : Presence::Required;
    m.field = &detail::field_of<PM>;
    return m;
}

template <auto PM, class R, std::size_t M>
constexpr MemberSpec member(std::string_view name, const Record<R, M>& nested) {
    using F = typename detail::member_pointer<decltype(PM)>::field;
    MemberSpec m;
    m.name = name;
    if constexpr (std::is_same_v<F, R>) m.kind = MemberKind::Record;
    else if constexpr (std::is_same_v<F, std::optional<R>>) m.kind = MemberKind::OptRecord;
    else if constexpr (std::is_same_v<F, std::vector<R>>) m.kind = MemberKind::RecordList;
    else if constexpr (std::is_same_v<F, std::map<std::string, R>>) m.kind = MemberKind::RecordMap;
    else static_assert(detail::kAlwaysFalse<F>, "field type does not hold the nested record");
    m.presence = m.kind == MemberKind::OptRecord ? Presence::Optional : Presence::Required;
    m.field = &detail::field_of<PM>;
    m.nested = &nested;
    m.nested_ref = &detail::nested_ref_of<R, M>;
    return m;
}

// A member whose field lies deeper in the struct (members of a part that the JSON object holds
// inline): Get is a function F& (T&), e.g.
//   member_via<+[](Lease& l) -> std::string& { return l.claim.tenantId; }>("tenantId")
template <auto Get>
constexpr MemberSpec member_via(std::string_view name) {
    using F = typename detail::getter<decltype(Get)>::field;
    MemberSpec m;
    m.name = name;
    m.kind = detail::kind_of<F>();
    m.presence = detail::optional_kind(m.kind) ? Presence::Optional : Presence::Required;
    m.field = &detail::field_via<Get>;
    return m;
}

// A member with readers of its own: Read is ParseResult<void>(Reader&, F&), Write is
// void(Writer&, const F&), F the field type. Read gets the reader positioned before the value.
template <auto PM, auto Read, auto Write>
constexpr MemberSpec custom(std::string_view name) {
    MemberSpec m;
    m.name = name;
    m.kind = MemberKind::Custom;
    m.field = &detail::field_of<PM>;
    m.custom_read = &detail::custom_read<PM, Read>;
    m.custom_write = &detail::custom_write<PM, Write>;
    return m;
}

template <class T, class... M>
constexpr Record<T, sizeof...(M)> record(std::string_view type_name, Strictness strictness, M... members) {
    static_assert(sizeof...(M) <= 128, "records have at most 128 members");
    return {{type_name, strictness, &detail::emplace_optional<T>, &detail::append<T>, &detail::map_slot<T>,
             &detail::optional_get<T>, &detail::vector_size<T>, &detail::vector_at<T>, &detail::map_each<T>, &detail::reset<T>},
            {members...}};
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

// A JSON value that must be an unsigned 64-bit integer: "invalid value: integer `-1`, expected u64"
// for a negative one, "invalid type: <found>, expected u64" for anything else (no location).
ParseResult<std::uint64_t> number_as_u64(const Value& v);

// The "expected" list of an unknown-field error: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(RecordRef rec);

}  // namespace fdn::json
