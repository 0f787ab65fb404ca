// The table-driven record engine: one reading contract (object or array form, strict or lenient)
// and one writer for every record type. What a member's value is and how it reads is its kind's
// business (KindOps); the engine only walks members.
#include <vector>

#include "foundation/json_record.hpp"

namespace fdn::json {

namespace {

// Names the record in type errors, so a string given where a record called Point is read ends in
// "expected struct Point". Both the text path and the parsed-value path use it.
std::string struct_text(RecordRef rec) {
    std::string s = "struct ";
    s += rec.info->type_name;
    return s;
}

// `index` is the position of the member left without an element. With three required members and
// the array [5], position 0 is read and position 1 finds nothing, giving "invalid length 1,
// expected struct P with 3 elements".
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

// A kind that supplies a `flattened` function marks a member whose own members sit directly in the
// parent object, under their own names.
bool flattened(const MemberSpec& m) { return m.kind->flattened != nullptr; }

bool has_flattened(RecordRef rec) {
    for (std::size_t i = 0; i < rec.count; ++i)
        if (flattened(rec.members[i])) return true;
    return false;
}

// Index of the declared member of that name, or -1. A flattened part has no name of its own.
int find_member(RecordRef rec, std::string_view name) {
    for (std::size_t i = 0; i < rec.count; ++i)
        if (!flattened(rec.members[i]) && rec.members[i].name == name) return static_cast<int>(i);
    return -1;
}

// One bit per member (records have at most 128).
class MemberSet {
public:
    // The high part of the index picks the word and the low six bits the bit: member 70 is word 1,
    // bit 6. The index is not checked, so it has to stay below 128.
    bool has(std::size_t i) const { return bits_[i >> 6] & bit(i); }
    void add(std::size_t i) { bits_[i >> 6] |= bit(i); }

private:
    // The one must be 64 bits wide before the shift, since a plain int could not be shifted as far
    // as 63.
    static std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << (i & 63); }
    std::uint64_t bits_[2] = {0, 0};
};

// No reader is passed in, so the error starts with its message alone; for text, read_record has
// the reader locate it afterwards.
ParseError bare(std::string message) { return Reader::data_error(std::move(message)); }

ParseError missing_field(std::string_view name) {
    std::string msg = "missing field `";
    msg += name;
    msg += '`';
    return bare(std::move(msg));
}

ParseError duplicate_field(std::string_view name) {
    std::string msg = "duplicate field `";
    msg += name;
    msg += '`';
    return bare(std::move(msg));
}

ParseError unknown_field(RecordRef rec, std::string_view name) {
    std::string msg = "unknown field `";
    msg += name;
    msg += "`, expected ";
    msg += expected_names(rec);
    return bare(std::move(msg));
}

// A member no table took, left over after a flattened part: no list of expected names.
ParseError left_over(std::string_view name) {
    std::string msg = "unknown field `";
    msg += name;
    msg += '`';
    return bare(std::move(msg));
}

// The first required member (in declared order) that is not present.
ParseResult<void> first_missing(RecordRef rec, const MemberSet& present) {
    for (std::size_t i = 0; i < rec.count; ++i) {
        const MemberSpec& m = rec.members[i];
        // Flattened members are passed over because their parts are checked against their own
        // tables once the set-aside members have been handed out. Defaulted members may stay
        // unset.
        if (!flattened(m) && m.presence == Presence::Required && !present.has(i))
            return std::unexpected(missing_field(m.name));
    }
    return {};
}

// ---- reading from text ----------------------------------------------------------------------

// Reads member `m`'s value at the reader's position into the record. True when the member is
// present; false when a tolerant record took a value of the wrong shape as absence (skipped).
ParseResult<bool> take_member(Reader& r, Strictness strictness, const MemberSpec& m, void* obj) {
    // Kept before the read, because a failed read can stop anywhere inside the value.
    const std::size_t value_start = r.position();
    void* field = m.field_in(obj);
    auto e = m.kind->read(m, r, field);
    if (e) return true;
    // Only data errors can count as absence. Any other class, such as end of input, is returned
    // even for a tolerant record.
    if (strictness == Strictness::Tolerant && e.error().cls == ErrorClass::Data) {
        // The failed read may have left the field half filled, so it is reset before being treated
        // as absent.
        m.kind->reset(field);
        r.rewind(value_start);
        // Going back to the start and skipping the whole value puts the reader just after it,
        // where the walk expects to go on. Text that cannot be skipped is still an error.
        if (auto s = r.skip_value(); !s) {
            prepend_name(s.error(), m.name);
            return std::unexpected(std::move(s.error()));
        }
        // The caller does not mark the member present, so a required one with a value of the wrong
        // shape is later reported by first_missing as a missing field.
        return false;
    }
    // Names are added at the front while the error travels outwards, so the path ends up reading
    // from the outer record to the inner member.
    prepend_name(e.error(), m.name);
    return std::unexpected(std::move(e.error()));
}

// A member a flattened part may take: its name and where its value starts.
struct SetAside {
    std::string name;
    std::size_t value_at;
};

// The flattened parts take their members from those set aside, in walk order. The reader is
// left where the walk ended.
ParseResult<void> read_flattened(Reader& r, RecordRef rec, void* obj, std::vector<SetAside>& aside) {
    const std::size_t walk_end = r.position();
    // Wrapped in a lambda so that every early return, good or bad, still passes through the rewind
    // below; read_record closes the object from that position.
    auto result = [&]() -> ParseResult<void> {
        for (std::size_t p = 0; p < rec.count; ++p) {
            const MemberSpec& f = rec.members[p];
            if (!flattened(f)) continue;
            RecordRef part = f.kind->flattened(f);
            void* part_obj = f.field_in(obj);
            // `given` catches a repeated name even if its first value was tolerated as absent;
            // `present` holds only what was really read and feeds the missing check.
            MemberSet given;
            MemberSet present;
            for (auto it = aside.begin(); it != aside.end();) {
                int i = find_member(part, it->name);
                if (i < 0) {
                    ++it;
                    continue;
                }
                if (given.has(i)) return std::unexpected(duplicate_field(it->name));
                given.add(i);
                r.rewind(it->value_at);
                // The outer record's strictness governs the members of its parts; the part's own
                // setting is not consulted.
                auto took = take_member(r, rec.info->strictness, part.members[i], part_obj);
                if (!took) return std::unexpected(std::move(took.error()));
                if (*took) present.add(i);
                // A taken member leaves the list, so if two parts declare the same name the
                // earlier part gets it. What remains after the last part belongs to nobody.
                it = aside.erase(it);
            }
            if (auto e = first_missing(part, present); !e) return e;
        }
        // Leftovers can be judged only after every part has had its pick, so a missing member in a
        // part is reported before an unknown name.
        if (!aside.empty() && rec.info->strictness == Strictness::Strict) {
            auto e = left_over(aside.front().name);
            prepend_name(e, aside.front().name);
            return std::unexpected(std::move(e));
        }
        return {};
    }();
    r.rewind(walk_end);
    return result;
}

ParseResult<void> read_object_members(Reader& r, RecordRef rec, void* obj) {
    const bool flat = has_flattened(rec);
    MemberSet given;
    MemberSet present;  // given, and not tolerated as absent
    std::vector<SetAside> aside;
    bool first = true;
    for (;;) {
        auto name = r.next_name(first);
        if (!name) return std::unexpected(std::move(name.error()));
        if (!*name) break;
        int i = find_member(rec, **name);
        if (i < 0) {
            // With a flattened part the name may still belong to that part, so the verdict waits
            // for read_flattened.
            if (rec.info->strictness == Strictness::Strict && !flat) {
                auto e = unknown_field(rec, **name);
                prepend_name(e, **name);
                return std::unexpected(std::move(e));
            }
            if (auto e = r.colon(); !e) return e;
            // The position is taken after the colon, so a later rewind lands on the value itself.
            // For {"b":1,"a":2}, where b belongs to a part, b is noted and skipped, a is read, and
            // then the reader returns to the 1.
            if (flat) aside.push_back({**name, r.position()});
            if (auto e = r.skip_value(); !e) {
                prepend_name(e.error(), **name);
                return e;
            }
            continue;
        }
        // A repeated declared name fails in tolerant records too, even when the first value was
        // taken as absence.
        if (given.has(i)) return std::unexpected(duplicate_field(**name));
        given.add(i);
        if (auto e = r.colon(); !e) return e;
        auto took = take_member(r, rec.info->strictness, rec.members[i], obj);
        if (!took) return std::unexpected(std::move(took.error()));
        if (*took) present.add(i);
    }
    // The record's own missing members are reported before any flattened part is filled.
    if (auto e = first_missing(rec, present); !e) return e;
    if (flat) return read_flattened(r, rec, obj, aside);
    return {};
}

// Elements match members by declared position, and a flattened member takes one position like the
// others. Strictness plays no part: a wrong element fails in a tolerant record as well. Elements
// beyond the last member are left for the closing step in read_record.
ParseResult<void> read_array_members(Reader& r, RecordRef rec, void* obj) {
    bool first = true;
    for (std::size_t i = 0; i < rec.count; ++i) {
        const MemberSpec& m = rec.members[i];
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            // The loop goes on after the array has ended, so a short array is accepted only if all
            // the members it leaves out are defaulted.
            if (m.presence == Presence::Defaulted) continue;
            return std::unexpected(bare(invalid_length(rec, i)));
        }
        if (auto e = m.kind->read(m, r, m.field_in(obj)); !e) {
            prepend_index(e.error(), i);
            return e;
        }
    }
    return {};
}

// ---- reading from a parsed value ------------------------------------------------------------

// As take_member, for a parsed value.
ParseResult<bool> take_value(Strictness strictness, const MemberSpec& m, const Value& v, void* obj) {
    void* field = m.field_in(obj);
    auto e = m.kind->from_value(m, v, field);
    if (e) return true;
    // No error class is checked here as in take_member: the value is already parsed, so whatever
    // from_value rejects counts as absence in a tolerant record.
    if (strictness == Strictness::Tolerant) {
        m.kind->reset(field);
        return false;
    }
    return std::unexpected(std::move(e.error()));
}

// ---- writing --------------------------------------------------------------------------------

void write_members(Writer& w, RecordRef rec, const void* obj) {
    for (std::size_t i = 0; i < rec.count; ++i) {
        const MemberSpec& m = rec.members[i];
        const void* field = m.field_in(obj);
        if (flattened(m)) {
            // The part's members go into the object already open, which is why write_record, not
            // this function, begins and ends the object.
            write_members(w, m.kind->flattened(m), field);
            continue;
        }
        if (m.kind->absent(field)) {
            // An absent member is either left out entirely or written as null, as its table entry
            // says.
            if (!m.omit_absent) w.key(m.name).null();
            continue;
        }
        w.key(m.name);
        m.kind->write(m, w, field);
    }
}

void value_members(Object& o, RecordRef rec, const void* obj) {
    for (std::size_t i = 0; i < rec.count; ++i) {
        const MemberSpec& m = rec.members[i];
        const void* field = m.field_in(obj);
        if (flattened(m)) {
            value_members(o, m.kind->flattened(m), field);
            continue;
        }
        if (m.kind->absent(field)) {
            if (!m.omit_absent) o.insert_or_assign(std::string(m.name), Value());
            continue;
        }
        // insert_or_assign keeps one entry per name, so if a part and its parent share a name, the
        // one later in the walk wins.
        o.insert_or_assign(std::string(m.name), m.kind->to_value(m, field));
    }
}

}  // namespace

ParseError type_error(const Value& found, std::string_view expected) {
    std::string msg = "invalid type: ";
    msg += describe_found(found);
    msg += ", expected ";
    msg += expected;
    return bare(std::move(msg));
}

// With the largest possible maximum the range test rejects no unsigned value; negative integers
// and other types still fail.
ParseResult<std::uint64_t> number_as_u64(const Value& v) { return detail::unsigned_from(v, "u64", UINT64_MAX); }

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. Flattened members are
// left out, as they have no name a caller could use.
std::string expected_names(RecordRef rec) {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < rec.count; ++i)
        if (!flattened(rec.members[i])) names.push_back(rec.members[i].name);
    std::string s;
    if (names.size() == 1) {
        s += '`';
        s += names[0];
        s += '`';
    } else if (names.size() == 2) {
        s += '`';
        s += names[0];
        s += "` or `";
        s += names[1];
        s += '`';
    } else {
        s = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) s += ", ";
            s += '`';
            s += names[i];
            s += '`';
        }
    }
    return s;
}

// The result indexes `rec.members` directly, so flattened members count towards the position
// although they cannot be found by name.
ParseResult<std::size_t> member_position(RecordRef rec, std::string_view name) {
    int i = find_member(rec, name);
    if (i < 0) return std::unexpected(unknown_field(rec, name));
    return static_cast<std::size_t>(i);
}

namespace detail {

ParseResult<std::uint64_t> unsigned_from(const Value& v, std::string_view expected, std::uint64_t max) {
    if (v.is_u64() && v.as_u64() <= max) return v.as_u64();
    // An integer outside the range is an invalid value, while anything else is an invalid type.
    // With a maximum of 255, 300 gets the first message and a string the second.
    if (v.is_u64() || v.is_i64()) {
        std::string msg = "invalid value: ";
        msg += describe_found(v);
        msg += ", expected ";
        msg += expected;
        return std::unexpected(bare(std::move(msg)));
    }
    return std::unexpected(type_error(v, expected));
}

// A custom reader understands only text, so the value is written out compactly and read back
// through a temporary reader.
ParseResult<void> custom_from_value(const Value& v, ParseResult<void> (*read)(Reader&, void*), void* field) {
    std::string text = to_compact(v);
    Reader r(text, Input::Text);
    auto e = read(r, field);
    if (!e) {
        // Line, column and path refer to the temporary text, which the caller never saw, so they
        // are cleared and only the message remains meaningful.
        e.error().line = 0;
        e.error().column = 0;
        e.error().path.clear();
    }
    return e;
}

Value custom_to_value(void (*write)(Writer&, const void*), const void* field) {
    Writer w;
    write(w, field);
    auto v = parse(w.text(), Input::Text);
    // Output that does not parse becomes the same empty Value that value_members stores for an
    // absent member.
    return v ? std::move(*v) : Value();
}

ParseResult<void> read_record(Reader& r, RecordRef rec, void* obj) {
    int c = r.peek();
    if (c < 0) return std::unexpected(r.error_at_peek("EOF while parsing a value", ErrorClass::Eof));
    if (c != '{' && (c != '[' || rec.info->object_only)) return std::unexpected(r.invalid_type(struct_text(rec)));
    // Entered before the bracket is consumed. A refusal returns at once; after a success, leave
    // below runs whether or not the members could be read.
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

// Without `whole_document`, text after the record is not looked at; without `member_paths`, a
// failure keeps its message but loses its path.
ParseResult<void> read_record_document(std::string_view text, RecordRef rec, void* obj, Input input,
                                       bool member_paths, bool whole_document) {
    Reader r(text, input);
    auto result = read_record(r, rec, obj);
    // finish runs only after a good read, so it cannot replace the record's own error.
    if (result && whole_document) result = r.finish();
    if (!result && !member_paths) result.error().path.clear();
    return result;
}

ParseResult<void> read_record_object(const Object& members, RecordRef rec, void* obj) {
    const bool flat = has_flattened(rec);
    const Strictness strictness = rec.info->strictness;
    MemberSet present;
    // Borrows names and values from `members` instead of copying them, so that object must stay
    // unchanged until the parts are filled.
    std::vector<std::pair<std::string_view, const Value*>> aside;
    for (const auto& [name, x] : members) {
        int i = find_member(rec, name);
        if (i < 0) {
            // The same delay as in the text path: an unknown name is an error at once only if no
            // flattened part could claim it.
            if (flat) aside.emplace_back(name, &x);
            else if (strictness == Strictness::Strict) return std::unexpected(unknown_field(rec, name));
            continue;
        }
        auto took = take_value(strictness, rec.members[i], x, obj);
        if (!took) return std::unexpected(std::move(took.error()));
        if (*took) present.add(i);
    }
    if (auto e = first_missing(rec, present); !e) return e;
    if (!flat) return {};
    for (std::size_t p = 0; p < rec.count; ++p) {
        const MemberSpec& f = rec.members[p];
        if (!flattened(f)) continue;
        RecordRef part = f.kind->flattened(f);
        void* part_obj = f.field_in(obj);
        MemberSet part_present;
        for (auto it = aside.begin(); it != aside.end();) {
            int i = find_member(part, it->first);
            if (i < 0) {
                ++it;
                continue;
            }
            // The value is already in memory, so unlike read_flattened there is no reader to move
            // back and restore.
            auto took = take_value(strictness, part.members[i], *it->second, part_obj);
            if (!took) return std::unexpected(std::move(took.error()));
            if (*took) part_present.add(i);
            it = aside.erase(it);
        }
        if (auto e = first_missing(part, part_present); !e) return e;
    }
    if (!aside.empty() && strictness == Strictness::Strict) return std::unexpected(left_over(aside.front().first));
    return {};
}

ParseResult<void> read_record_value(const Value& v, RecordRef rec, void* obj) {
    if (v.is_object()) return read_record_object(v.as_object(), rec, obj);
    if (v.is_array() && !rec.info->object_only) {
        const auto& a = v.as_array();
        for (std::size_t i = 0; i < rec.count; ++i) {
            const MemberSpec& m = rec.members[i];
            if (i >= a.size()) {
                if (m.presence == Presence::Defaulted) continue;
                return std::unexpected(bare(invalid_length(rec, i)));
            }
            // As with arrays in text, a wrong element fails whatever the strictness.
            if (auto e = m.kind->from_value(m, a[i], m.field_in(obj)); !e) return e;
        }
        // Checked after the elements are read, so a bad element is reported before a surplus one.
        // Three elements for two members give "invalid length 3, expected fewer elements in
        // array".
        if (a.size() > rec.count)
            return std::unexpected(
                bare("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array"));
        return {};
    }
    return std::unexpected(type_error(v, struct_text(rec)));
}

void write_record(Writer& w, RecordRef rec, const void* obj) {
    w.begin_object();
    write_members(w, rec, obj);
    w.end_object();
}

// Follows the same rules as write_record for absent and flattened members, but builds a Value
// instead of text.
Value record_to_value(RecordRef rec, const void* obj) {
    Value out = Value::object();
    value_members(out.as_object(), rec, obj);
    return out;
}

}  // namespace detail

}  // namespace fdn::json
