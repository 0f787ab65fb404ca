// The table-driven record engine: one reading contract (object or array form, strict or lenient)
// and one writer for every record type.
#include <cstring>

#include "foundation/json_record.hpp"

namespace fdn::json {

namespace {

template <class T>
T& at(void* field) { return *static_cast<T*>(field); }
template <class T>
const T& at(const void* field) { return *static_cast<const T*>(field); }

const void* member_field(const MemberSpec& m, const void* obj) { return m.field(const_cast<void*>(obj)); }

std::string struct_text(RecordRef rec) {
    std::string s = "struct ";
    s += rec.info->type_name;
    return s;
}

std::string invalid_length(RecordRef rec, std::size_t index) {
    std::string s = "invalid length ";
    s += std::to_string(index);
    s += ", expected struct ";
    s += rec.info->type_name;
    s += " with ";
    s += std::to_string(rec.count);
    s += rec.count == 1 ? " element" : " elements";
    return s;
}

// Index of the declared member of that name, or -1.
int find_member(RecordRef rec, std::string_view name) {
    for (std::size_t i = 0; i < rec.count; ++i)
        if (rec.members[i].name == name) return static_cast<int>(i);
    return -1;
}

template <class T>
ParseResult<void> assign(ParseResult<T>&& r, void* field) {
    if (!r) return std::unexpected(std::move(r.error()));
    at<T>(field) = std::move(*r);
    return {};
}

ParseResult<void> read_map_of(Reader& r, void* field, const auto& read_entry) {
    int c = r.peek();
    if (c < 0) return std::unexpected(r.error_at_peek("EOF while parsing a value", ErrorClass::Eof));
    if (c != '{') return std::unexpected(r.invalid_type("a map"));
    if (auto e = r.enter(); !e) return e;
    r.bump();
    bool first = true;
    ParseResult<void> result;
    for (;;) {
        auto name = r.next_name(first);
        if (!name) { result = std::unexpected(std::move(name.error())); break; }
        if (!*name) break;
        if (auto e = r.colon(); !e) { result = e; break; }
        std::string key = **name;
        auto e = read_entry(r, field, std::move(**name));
        if (!e) {
            prepend_name(e.error(), key);
            result = std::move(e);
            break;
        }
    }
    r.leave();
    auto closed = r.close_object();
    if (!result) return result;
    return closed;
}

ParseResult<void> read_member(Reader& r, const MemberSpec& m, void* field) {
    switch (m.kind) {
        case MemberKind::Text: return assign(r.read_text(), field);
        case MemberKind::OptText: return assign(r.read_opt_text(), field);
        case MemberKind::U64: return assign(r.read_u64(), field);
        case MemberKind::OptU64: return assign(r.read_opt_u64(), field);
        case MemberKind::U16: return assign(r.read_u16(), field);
        case MemberKind::OptU16: return assign(r.read_opt_u16(), field);
        case MemberKind::Bool: return assign(r.read_bool(), field);
        case MemberKind::OptBool: return assign(r.read_opt_bool(), field);
        case MemberKind::TextList: return assign(r.read_text_list(), field);
        case MemberKind::OptTextList: return assign(r.read_opt_text_list(), field);
        case MemberKind::Json: return assign(r.read_value(), field);
        case MemberKind::OptJson: return assign(r.read_opt_value(), field);
        case MemberKind::OptNumber: return assign(r.read_opt_number(), field);
        case MemberKind::U64Map:
            return read_map_of(r, field, [](Reader& rd, void* f, std::string&& key) -> ParseResult<void> {
                auto n = rd.read_u64();
                if (!n) return std::unexpected(std::move(n.error()));
                at<std::map<std::string, std::uint64_t>>(f).insert_or_assign(std::move(key), *n);
                return {};
            });
        case MemberKind::Record: return detail::read_record(r, m.nested_ref(m.nested), field);
        case MemberKind::OptRecord: {
            auto null = r.null_prefix();
            if (!null) return std::unexpected(std::move(null.error()));
            if (*null) return {};
            RecordRef nested = m.nested_ref(m.nested);
            return detail::read_record(r, nested, nested.info->emplace_optional(field));
        }
        case MemberKind::RecordList: {
            RecordRef nested = m.nested_ref(m.nested);
            return r.each_element([&](Reader& rd) { return detail::read_record(rd, nested, nested.info->append(field)); });
        }
        case MemberKind::RecordMap: {
            RecordRef nested = m.nested_ref(m.nested);
            return read_map_of(r, field, [&](Reader& rd, void* f, std::string&& key) {
                return detail::read_record(rd, nested, nested.info->map_slot(f, std::move(key)));
            });
        }
        case MemberKind::Custom: return m.custom_read(r, field);
    }
    return {};
}

// Puts a member back to its empty value after a tolerated failure.
void reset_member(const MemberSpec& m, void* field) {
    switch (m.kind) {
        case MemberKind::Text: at<std::string>(field).clear(); return;
        case MemberKind::OptText: at<std::optional<std::string>>(field).reset(); return;
        case MemberKind::U64: at<std::uint64_t>(field) = 0; return;
        case MemberKind::OptU64: at<std::optional<std::uint64_t>>(field).reset(); return;
        case MemberKind::U16: at<std::uint16_t>(field) = 0; return;
        case MemberKind::OptU16: at<std::optional<std::uint16_t>>(field).reset(); return;
        case MemberKind::Bool: at<bool>(field) = false; return;
        case MemberKind::OptBool: at<std::optional<bool>>(field).reset(); return;
        case MemberKind::TextList: at<std::vector<std::string>>(field).clear(); return;
        case MemberKind::OptTextList: at<std::optional<std::vector<std::string>>>(field).reset(); return;
        case MemberKind::Json: at<Value>(field) = Value(); return;
        case MemberKind::OptJson:
        case MemberKind::OptNumber: at<std::optional<Value>>(field).reset(); return;
        case MemberKind::U64Map: at<std::map<std::string, std::uint64_t>>(field).clear(); return;
        case MemberKind::Record:
        case MemberKind::OptRecord:
        case MemberKind::RecordList:
        case MemberKind::RecordMap:
        case MemberKind::Custom: m.nested_ref ? m.nested_ref(m.nested).info->reset(field, m.kind) : void(); return;
    }
}

ParseResult<void> read_object_members(Reader& r, RecordRef rec, void* obj) {
    std::uint64_t seen[2] = {0, 0};
    std::uint64_t dropped[2] = {0, 0};  // given, but tolerated as absent
    bool first = true;
    for (;;) {
        auto name = r.next_name(first);
        if (!name) return std::unexpected(std::move(name.error()));
        if (!*name) break;
        int i = find_member(rec, **name);
        if (i < 0) {
            if (rec.info->strictness == Strictness::Strict) {
                std::string msg = "unknown field `";
                msg += **name;
                msg += "`, expected ";
                msg += expected_names(rec);
                auto e = Reader::data_error(std::move(msg));
                prepend_name(e, **name);
                return std::unexpected(std::move(e));
            }
            if (auto e = r.colon(); !e) return e;
            if (auto e = r.skip_value(); !e) {
                prepend_name(e.error(), **name);
                return e;
            }
            continue;
        }
        auto bit = std::uint64_t{1} << (i & 63);
        if (seen[i >> 6] & bit) {
            std::string msg = "duplicate field `";
            msg += **name;
            msg += '`';
            return std::unexpected(Reader::data_error(std::move(msg)));
        }
        seen[i >> 6] |= bit;
        if (auto e = r.colon(); !e) return e;
        const MemberSpec& m = rec.members[i];
        const std::size_t value_start = r.position();
        if (auto e = read_member(r, m, m.field(obj)); !e) {
            if (rec.info->strictness == Strictness::Tolerant && e.error().cls == ErrorClass::Data) {
                // A value of the wrong shape counts as absent: drop what was read and skip it.
                reset_member(m, m.field(obj));
                dropped[i >> 6] |= bit;
                r.rewind(value_start);
                if (auto s = r.skip_value(); !s) {
                    prepend_name(s.error(), m.name);
                    return s;
                }
                continue;
            }
            prepend_name(e.error(), m.name);
            return e;
        }
    }
    for (std::size_t i = 0; i < rec.count; ++i) {
        const MemberSpec& m = rec.members[i];
        if (m.presence == Presence::Required && !((seen[i >> 6] & ~dropped[i >> 6]) & (std::uint64_t{1} << (i & 63)))) {
            std::string msg = "missing field `";
            msg += m.name;
            msg += '`';
            return std::unexpected(Reader::data_error(std::move(msg)));
        }
    }
    return {};
}

ParseResult<void> read_array_members(Reader& r, RecordRef rec, void* obj) {
    bool first = true;
    for (std::size_t i = 0; i < rec.count; ++i) {
        const MemberSpec& m = rec.members[i];
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            if (m.presence == Presence::Defaulted) continue;
            return std::unexpected(Reader::data_error(invalid_length(rec, i)));
        }
        if (auto e = read_member(r, m, m.field(obj)); !e) {
            prepend_index(e.error(), i);
            return e;
        }
    }
    return {};
}

// ---- reading from a parsed value ------------------------------------------------------------

ParseError bare(std::string message) { return Reader::data_error(std::move(message)); }

ParseError value_invalid_type(const Value& v, std::string_view expected) {
    std::string msg = "invalid type: ";
    msg += describe_found(v);
    msg += ", expected ";
    msg += expected;
    return bare(std::move(msg));
}

ParseResult<std::string> text_from(const Value& v) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(value_invalid_type(v, "a string"));
}

ParseResult<std::uint64_t> unsigned_from(const Value& v, std::string_view expected, std::uint64_t max) {
    if (v.is_u64() && v.as_u64() <= max) return v.as_u64();
    if (v.is_u64() || v.is_i64()) {
        std::string msg = "invalid value: ";
        msg += describe_found(v);
        msg += ", expected ";
        msg += expected;
        return std::unexpected(bare(std::move(msg)));
    }
    return std::unexpected(value_invalid_type(v, expected));
}

ParseResult<std::vector<std::string>> list_from(const Value& v) {
    if (!v.is_array()) return std::unexpected(value_invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
        auto s = text_from(e);
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

template <class T, class F>
ParseResult<void> assign_opt(const Value& v, void* field, F&& read) {
    if (v.is_null()) {
        at<std::optional<T>>(field).reset();
        return {};
    }
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    at<std::optional<T>>(field) = static_cast<T>(*r);
    return {};
}

ParseResult<void> member_from_value(const Value& v, const MemberSpec& m, void* field) {
    auto u64 = [](const Value& x) { return unsigned_from(x, "u64", UINT64_MAX); };
    auto u16 = [](const Value& x) { return unsigned_from(x, "u16", 0xFFFF); };
    auto boolean = [](const Value& x) -> ParseResult<bool> {
        if (x.is_bool()) return x.as_bool();
        return std::unexpected(value_invalid_type(x, "a boolean"));
    };
    switch (m.kind) {
        case MemberKind::Text: return assign(text_from(v), field);
        case MemberKind::OptText: return assign_opt<std::string>(v, field, text_from);
        case MemberKind::U64: return assign(u64(v), field);
        case MemberKind::OptU64: return assign_opt<std::uint64_t>(v, field, u64);
        case MemberKind::U16: {
            auto n = u16(v);
            if (!n) return std::unexpected(std::move(n.error()));
            at<std::uint16_t>(field) = static_cast<std::uint16_t>(*n);
            return {};
        }
        case MemberKind::OptU16: return assign_opt<std::uint16_t>(v, field, u16);
        case MemberKind::Bool: return assign(boolean(v), field);
        case MemberKind::OptBool: return assign_opt<bool>(v, field, boolean);
        case MemberKind::TextList: return assign(list_from(v), field);
        case MemberKind::OptTextList: return assign_opt<std::vector<std::string>>(v, field, list_from);
        case MemberKind::Json: at<Value>(field) = v; return {};
        case MemberKind::OptJson:
            return assign_opt<Value>(v, field, [](const Value& x) -> ParseResult<Value> { return x; });
        case MemberKind::OptNumber:
            return assign_opt<Value>(v, field, [](const Value& x) -> ParseResult<Value> {
                if (x.is_number()) return x;
                return std::unexpected(value_invalid_type(x, "a JSON number"));
            });
        case MemberKind::U64Map: {
            if (!v.is_object()) return std::unexpected(value_invalid_type(v, "a map"));
            auto& out = at<std::map<std::string, std::uint64_t>>(field);
            for (const auto& [k, x] : v.as_object()) {
                auto n = u64(x);
                if (!n) return std::unexpected(std::move(n.error()));
                out.insert_or_assign(k, *n);
            }
            return {};
        }
        case MemberKind::Record: return detail::read_record_value(v, m.nested_ref(m.nested), field);
        case MemberKind::OptRecord: {
            if (v.is_null()) return {};
            RecordRef nested = m.nested_ref(m.nested);
            return detail::read_record_value(v, nested, nested.info->emplace_optional(field));
        }
        case MemberKind::RecordList: {
            if (!v.is_array()) return std::unexpected(value_invalid_type(v, "a sequence"));
            RecordRef nested = m.nested_ref(m.nested);
            for (const auto& e : v.as_array())
                if (auto r = detail::read_record_value(e, nested, nested.info->append(field)); !r) return r;
            return {};
        }
        case MemberKind::RecordMap: {
            if (!v.is_object()) return std::unexpected(value_invalid_type(v, "a map"));
            RecordRef nested = m.nested_ref(m.nested);
            for (const auto& [k, e] : v.as_object())
                if (auto r = detail::read_record_value(e, nested, nested.info->map_slot(field, std::string(k))); !r)
                    return r;
            return {};
        }
        case MemberKind::Custom: {
            // A custom reader reads text; give it the value's compact text.
            std::string text = to_compact(v);
            Reader r(text, Input::Text);
            auto e = m.custom_read(r, field);
            if (!e) {
                e.error().line = 0;
                e.error().column = 0;
                e.error().path.clear();
            }
            return e;
        }
    }
    return {};
}

// ---- writing --------------------------------------------------------------------------------

bool absent(const MemberSpec& m, const void* field) {
    switch (m.kind) {
        case MemberKind::OptText: return !at<std::optional<std::string>>(field).has_value();
        case MemberKind::OptU64: return !at<std::optional<std::uint64_t>>(field).has_value();
        case MemberKind::OptU16: return !at<std::optional<std::uint16_t>>(field).has_value();
        case MemberKind::OptBool: return !at<std::optional<bool>>(field).has_value();
        case MemberKind::OptTextList: return !at<std::optional<std::vector<std::string>>>(field).has_value();
        case MemberKind::OptJson:
        case MemberKind::OptNumber: return !at<std::optional<Value>>(field).has_value();
        case MemberKind::OptRecord: return m.nested_ref(m.nested).info->optional_get(field) == nullptr;
        case MemberKind::Custom: return m.custom_absent && m.custom_absent(field);
        default: return false;
    }
}

void write_text_list(Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.str(s);
    w.end_array();
}

void write_member_value(Writer& w, const MemberSpec& m, const void* field) {
    switch (m.kind) {
        case MemberKind::Text: w.str(at<std::string>(field)); return;
        case MemberKind::OptText: w.str(*at<std::optional<std::string>>(field)); return;
        case MemberKind::U64: w.u64(at<std::uint64_t>(field)); return;
        case MemberKind::OptU64: w.u64(*at<std::optional<std::uint64_t>>(field)); return;
        case MemberKind::U16: w.u64(at<std::uint16_t>(field)); return;
        case MemberKind::OptU16: w.u64(*at<std::optional<std::uint16_t>>(field)); return;
        case MemberKind::Bool: w.boolean(at<bool>(field)); return;
        case MemberKind::OptBool: w.boolean(*at<std::optional<bool>>(field)); return;
        case MemberKind::TextList: write_text_list(w, at<std::vector<std::string>>(field)); return;
        case MemberKind::OptTextList: write_text_list(w, *at<std::optional<std::vector<std::string>>>(field)); return;
        case MemberKind::Json: w.value(at<Value>(field)); return;
        case MemberKind::OptJson:
        case MemberKind::OptNumber: w.value(*at<std::optional<Value>>(field)); return;
        case MemberKind::U64Map:
            w.begin_object();
            for (const auto& [k, n] : at<std::map<std::string, std::uint64_t>>(field)) w.key(k).u64(n);
            w.end_object();
            return;
        case MemberKind::Record: detail::write_record(w, m.nested_ref(m.nested), field); return;
        case MemberKind::OptRecord: {
            RecordRef nested = m.nested_ref(m.nested);
            detail::write_record(w, nested, nested.info->optional_get(field));
            return;
        }
        case MemberKind::RecordList: {
            RecordRef nested = m.nested_ref(m.nested);
            w.begin_array();
            std::size_t n = nested.info->vector_size(field);
            for (std::size_t i = 0; i < n; ++i) detail::write_record(w, nested, nested.info->vector_at(field, i));
            w.end_array();
            return;
        }
        case MemberKind::RecordMap: {
            RecordRef nested = m.nested_ref(m.nested);
            struct Ctx {
                Writer* w;
                RecordRef rec;
            } ctx{&w, nested};
            w.begin_object();
            nested.info->map_each(field, &ctx, [](void* c, const std::string& key, const void* rec) {
                auto* x = static_cast<Ctx*>(c);
                x->w->key(key);
                detail::write_record(*x->w, x->rec, rec);
            });
            w.end_object();
            return;
        }
        case MemberKind::Custom: m.custom_write(w, field); return;
    }
}

Value text_list_value(const std::vector<std::string>& list) {
    Array a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    return Value(std::move(a));
}

Value member_to_value(const MemberSpec& m, const void* field) {
    switch (m.kind) {
        case MemberKind::Text: return Value(at<std::string>(field));
        case MemberKind::OptText: return Value(*at<std::optional<std::string>>(field));
        case MemberKind::U64: return Value(at<std::uint64_t>(field));
        case MemberKind::OptU64: return Value(*at<std::optional<std::uint64_t>>(field));
        case MemberKind::U16: return Value(at<std::uint16_t>(field));
        case MemberKind::OptU16: return Value(*at<std::optional<std::uint16_t>>(field));
        case MemberKind::Bool: return Value(at<bool>(field));
        case MemberKind::OptBool: return Value(*at<std::optional<bool>>(field));
        case MemberKind::TextList: return text_list_value(at<std::vector<std::string>>(field));
        case MemberKind::OptTextList: return text_list_value(*at<std::optional<std::vector<std::string>>>(field));
        case MemberKind::Json: return at<Value>(field);
        case MemberKind::OptJson:
        case MemberKind::OptNumber: return *at<std::optional<Value>>(field);
        case MemberKind::U64Map: {
            Value v = Value::object();
            for (const auto& [k, n] : at<std::map<std::string, std::uint64_t>>(field))
                v.as_object().insert_or_assign(v.as_object().end(), k, Value(n));
            return v;
        }
        case MemberKind::Record: return detail::record_to_value(m.nested_ref(m.nested), field);
        case MemberKind::OptRecord: {
            RecordRef nested = m.nested_ref(m.nested);
            return detail::record_to_value(nested, nested.info->optional_get(field));
        }
        case MemberKind::RecordList: {
            RecordRef nested = m.nested_ref(m.nested);
            Array a;
            std::size_t n = nested.info->vector_size(field);
            for (std::size_t i = 0; i < n; ++i) a.push_back(detail::record_to_value(nested, nested.info->vector_at(field, i)));
            return Value(std::move(a));
        }
        case MemberKind::RecordMap: {
            RecordRef nested = m.nested_ref(m.nested);
            struct Ctx {
                Object* o;
                RecordRef rec;
            };
            Value v = Value::object();
            Ctx ctx{&v.as_object(), nested};
            nested.info->map_each(field, &ctx, [](void* c, const std::string& key, const void* rec) {
                auto* x = static_cast<Ctx*>(c);
                x->o->insert_or_assign(x->o->end(), key, detail::record_to_value(x->rec, rec));
            });
            return v;
        }
        case MemberKind::Custom: {
            // A custom member defines its form by its writer.
            Writer w;
            m.custom_write(w, field);
            auto v = parse(w.text(), Input::Text);
            return v ? std::move(*v) : Value();
        }
    }
    return Value();
}

}  // namespace

ParseResult<std::uint64_t> number_as_u64(const Value& v) { return unsigned_from(v, "u64", UINT64_MAX); }

std::string expected_names(RecordRef rec) {
    std::string s;
    if (rec.count == 1) {
        s += '`';
        s += rec.members[0].name;
        s += '`';
    } else if (rec.count == 2) {
        s += '`';
        s += rec.members[0].name;
        s += "` or `";
        s += rec.members[1].name;
        s += '`';
    } else {
        s = "one of ";
        for (std::size_t i = 0; i < rec.count; ++i) {
            if (i) s += ", ";
            s += '`';
            s += rec.members[i].name;
            s += '`';
        }
    }
    return s;
}

namespace detail {

ParseResult<void> read_record(Reader& r, RecordRef rec, void* obj) {
    int c = r.peek();
    if (c < 0) return std::unexpected(r.error_at_peek("EOF while parsing a value", ErrorClass::Eof));
    if (c != '{' && (c != '[' || rec.info->object_only)) return std::unexpected(r.invalid_type(struct_text(rec)));
    if (auto e = r.enter(); !e) return e;
    r.bump();
    bool object = c == '{';
    auto result = object ? read_object_members(r, rec, obj) : read_array_members(r, rec, obj);
    r.leave();
    // The closing step runs after a failure too (its own failure then counts for nothing), so a
    // record error is located where the record ends.
    auto closed = object ? r.close_object() : r.close_array();
    if (!result) {
        r.locate(result.error());
        return result;
    }
    return closed;
}

ParseResult<void> read_record_document(std::string_view text, RecordRef rec, void* obj, Input input,
                                       bool member_paths, bool whole_document) {
    Reader r(text, input);
    auto result = read_record(r, rec, obj);
    if (result && whole_document) result = r.finish();
    if (!result && !member_paths) result.error().path.clear();
    return result;
}

ParseResult<void> read_record_value(const Value& v, RecordRef rec, void* obj) {
    if (v.is_object()) {
        std::uint64_t seen[2] = {0, 0};
        for (const auto& [name, x] : v.as_object()) {
            int i = find_member(rec, name);
            if (i < 0) {
                if (rec.info->strictness != Strictness::Strict) continue;
                std::string msg = "unknown field `";
                msg += name;
                msg += "`, expected ";
                msg += expected_names(rec);
                return std::unexpected(bare(std::move(msg)));
            }
            seen[i >> 6] |= std::uint64_t{1} << (i & 63);
            const MemberSpec& m = rec.members[i];
            if (auto e = member_from_value(x, m, m.field(obj)); !e) {
                if (rec.info->strictness == Strictness::Tolerant) {
                    reset_member(m, m.field(obj));
                    seen[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
                    continue;
                }
                return e;
            }
        }
        for (std::size_t i = 0; i < rec.count; ++i) {
            const MemberSpec& m = rec.members[i];
            if (m.presence == Presence::Required && !(seen[i >> 6] & (std::uint64_t{1} << (i & 63)))) {
                std::string msg = "missing field `";
                msg += m.name;
                msg += '`';
                return std::unexpected(bare(std::move(msg)));
            }
        }
        return {};
    }
    if (v.is_array() && !rec.info->object_only) {
        const auto& a = v.as_array();
        for (std::size_t i = 0; i < rec.count; ++i) {
            const MemberSpec& m = rec.members[i];
            if (i >= a.size()) {
                if (m.presence == Presence::Defaulted) continue;
                return std::unexpected(bare(invalid_length(rec, i)));
            }
            if (auto e = member_from_value(a[i], m, m.field(obj)); !e) return e;
        }
        if (a.size() > rec.count)
            return std::unexpected(
                bare("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array"));
        return {};
    }
    return std::unexpected(value_invalid_type(v, struct_text(rec)));
}

void write_record(Writer& w, RecordRef rec, const void* obj) {
    w.begin_object();
    for (std::size_t i = 0; i < rec.count; ++i) {
        const MemberSpec& m = rec.members[i];
        const void* field = member_field(m, obj);
        if (absent(m, field)) {
            if (!m.omit_absent) w.key(m.name).null();
            continue;
        }
        w.key(m.name);
        write_member_value(w, m, field);
    }
    w.end_object();
}

Value record_to_value(RecordRef rec, const void* obj) {
    Value out = Value::object();
    auto& o = out.as_object();
    for (std::size_t i = 0; i < rec.count; ++i) {
        const MemberSpec& m = rec.members[i];
        const void* field = member_field(m, obj);
        if (absent(m, field)) {
            if (!m.omit_absent) o.insert_or_assign(std::string(m.name), Value());
            continue;
        }
        o.insert_or_assign(std::string(m.name), member_to_value(m, field));
    }
    return out;
}

}  // namespace detail

}  // namespace fdn::json
