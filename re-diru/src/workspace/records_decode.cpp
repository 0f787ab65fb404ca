// Reading the state file's records back: object or array form, lenient (undeclared members are
// skipped), duplicates and missing required members refused, each record driven by its member table.
#include <array>
#include <span>

#include "foundation/json_reader.hpp"
#include "workspace/records.hpp"

namespace rediru {

namespace json = fdn::json;
using json::ParseError;
using json::ParseResult;
using json::Reader;

namespace {

// Selects the reader call that read_member makes, and with it whether a slot may stay empty after
// a successful read. OptText and OptValue can yield an empty slot for a member that was present in
// the text; Text and U64 fill the slot or fail.
enum class Kind { Text, U64, OptText, AnyValue, OptValue };
// Object form refuses a missing member only when it is Required. Array form is stricter: an array
// that ends early is accepted only if all the members left over are Defaulted, so an Optional one
// counts there as missing too.
enum class Presence { Required, Defaulted, Optional };

// A row's place in its table serves three uses at once: the slot index in read_record, the element
// position in array form, and the literal index the record builders pass to text_of and its like.
struct Member {
    std::string_view name;
    Kind kind;
    Presence presence;
};

// One read member: the value as the reader gave it (an absent optional stays empty).
using Slots = std::vector<std::optional<json::Value>>;

// Two layers of result: the outer one carries a parse error, the inner optional an absent value.
// Callers must test the outer one first and may then store the inner one in the slot as it is.
ParseResult<std::optional<json::Value>> read_member(Reader& r, Kind kind) {
    switch (kind) {
        case Kind::Text: {
            auto v = r.read_text();
            if (!v) return std::unexpected(std::move(v.error()));
            return json::Value(std::move(*v));
        }
        case Kind::U64: {
            auto v = r.read_u64();
            if (!v) return std::unexpected(std::move(v.error()));
            return json::Value(*v);
        }
        case Kind::OptText: {
            auto v = r.read_opt_text();
            if (!v) return std::unexpected(std::move(v.error()));
            // An empty optional here is no error: the slot stays empty, and the builder treats it
            // just like a member that was never written.
            if (!*v) return std::optional<json::Value>();
            return json::Value(std::move(**v));
        }
        case Kind::AnyValue: {
            auto v = r.read_value();
            if (!v) return std::unexpected(std::move(v.error()));
            return std::move(*v);
        }
        case Kind::OptValue: {
            auto v = r.read_opt_value();
            if (!v) return std::unexpected(std::move(v.error()));
            return std::move(*v);
        }
    }
    // Every Kind returns from inside the switch; this only gives the function a value on the path
    // after it.
    return std::optional<json::Value>();
}

// The position comes from where the reader stands at the call, so call this before reading any
// further.
ParseError located_data_error(Reader& r, std::string message) {
    ParseError e = Reader::data_error(std::move(message));
    r.locate(e);
    return e;
}

// Reads one record of the given members in object or array form. Defaulted members that are
// missing stay empty here; the builder supplies their defaults.
ParseResult<Slots> read_record(Reader& r, std::span<const Member> members, std::string_view struct_name) {
    // One empty slot for each table row, so that a slot and its row share an index.
    Slots slots(members.size());
    std::vector<bool> seen(members.size(), false);
    const std::string expected = "struct " + std::string(struct_name);
    const int next = r.peek();
    if (next < 0) return std::unexpected(r.error_at_peek("EOF while parsing a value", json::ErrorClass::Eof));
    if (next == '{') {
        // Paired with the leave before the closing bracket. The error returns in between skip
        // leave, which does no harm because an error ends the whole decode.
        if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
        r.bump();
        bool first = true;
        for (;;) {
            auto name = r.next_name(first);
            if (!name) return std::unexpected(std::move(name.error()));
            if (!*name) break;
            // members.size() marks a name that the table does not hold. With the six rows of
            // kMountTable, "vcs" gives 4 and an undeclared "note" keeps 6.
            std::size_t index = members.size();
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].name == **name) { index = i; break; }
            // Presence is tracked apart from the value, so a repeat is refused even after a null.
            if (index < members.size() && seen[index])
                return std::unexpected(located_data_error(r, "duplicate field `" + **name + "`"));
            // Read only after the duplicate check, so a repeated name is reported while the reader
            // is still at the name and not at its value.
            if (auto c = r.colon(); !c) return std::unexpected(std::move(c.error()));
            if (index == members.size()) {
                // The value must still be consumed, or the next next_name would start in the
                // middle of it. Undeclared names are not marked in seen, so they may repeat.
                if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
                continue;
            }
            seen[index] = true;
            auto v = read_member(r, members[index].kind);
            if (!v) return std::unexpected(std::move(v.error()));
            slots[index] = std::move(*v);
        }
        r.leave();
        if (auto c = r.close_object(); !c) return std::unexpected(std::move(c.error()));
        // Runs once the object is closed, because members may come in any order. The first gap in
        // table order is the one named: an empty object read as a mount gives "missing field
        // `schema`".
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!slots[i] && members[i].presence == Presence::Required)
                return std::unexpected(located_data_error(r, "missing field `" + std::string(members[i].name) + "`"));
        }
        return slots;
    }
    if (next == '[') {
        if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
        r.bump();
        bool first = true;
        std::size_t count = 0;
        // Elements carry no names, so position alone picks the row. The loop stops after the last
        // row without asking for another element and leaves whatever follows to close_array.
        for (; count < members.size(); ++count) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto v = read_member(r, members[count].kind);
            if (!v) return std::unexpected(std::move(v.error()));
            slots[count] = std::move(*v);
        }
        if (count < members.size()) {
            for (std::size_t i = count; i < members.size(); ++i) {
                // Example: a lease array of 3 elements passes over state and fencingEpoch, which
                // are Defaulted, then stops at mode with "invalid length 3, expected struct
                // WorkspaceLease with 11 elements". As each of the three tables ends in a row that
                // is not Defaulted, a short array is refused for all of them.
                if (members[i].presence != Presence::Defaulted) {
                    r.leave();
                    // The array is closed before the length is reported, so a malformed ending
                    // takes precedence over the length error.
                    if (auto c = r.close_array(); !c) return std::unexpected(std::move(c.error()));
                    return std::unexpected(located_data_error(
                        r, "invalid length " + std::to_string(count) + ", expected " + expected + " with " +
                               std::to_string(members.size()) + " elements"));
                }
            }
        }
        r.leave();
        if (auto c = r.close_array(); !c) return std::unexpected(std::move(c.error()));
        return slots;
    }
    return std::unexpected(r.invalid_type(expected));
}

// Row order is part of the array form and is repeated as literal indexes in read_mount. Inserting
// or moving a row changes both, so change them together.
constexpr std::array<Member, 6> kMountTable = {{
    {"schema", Kind::Text, Presence::Required},
    {"mountId", Kind::Text, Presence::Required},
    {"canonicalRoot", Kind::Text, Presence::Required},
    {"source", Kind::AnyValue, Presence::Required},
    {"vcs", Kind::AnyValue, Presence::Required},
    {"createdAt", Kind::Text, Presence::Required},
}};

// Rows 3 and 4 are the Defaulted ones, and read_lease must test their slots before use; 7, 8 and
// 10 are Optional and may be empty as well.
constexpr std::array<Member, 11> kLeaseTable = {{
    {"schema", Kind::Text, Presence::Required},
    {"leaseId", Kind::Text, Presence::Required},
    {"mountId", Kind::Text, Presence::Required},
    {"state", Kind::Text, Presence::Defaulted},
    {"fencingEpoch", Kind::U64, Presence::Defaulted},
    {"mode", Kind::Text, Presence::Required},
    {"holder", Kind::AnyValue, Presence::Required},
    {"isolatedPath", Kind::OptText, Presence::Optional},
    {"baseRevision", Kind::OptText, Presence::Optional},
    {"expiresAt", Kind::Text, Presence::Required},
    {"checkpoint", Kind::OptValue, Presence::Optional},
}};

// Rows 4 to 6 may be empty and go through opt_text_of in read_snapshot; the others are Required
// text.
constexpr std::array<Member, 8> kSnapshotTable = {{
    {"schema", Kind::Text, Presence::Required},
    {"snapshotId", Kind::Text, Presence::Required},
    {"mountId", Kind::Text, Presence::Required},
    {"revision", Kind::Text, Presence::Required},
    {"parentSnapshotId", Kind::OptText, Presence::Optional},
    {"leaseId", Kind::OptText, Presence::Optional},
    {"graphCheckpointId", Kind::OptText, Presence::Optional},
    {"createdAt", Kind::Text, Presence::Required},
}};

// Dereferences the slot without a test, so it may be used only on a Required text row, which
// read_record has already checked, or behind the caller's own test. The text is given up with
// std::move, so read each slot once.
std::string text_of(Slots& s, std::size_t i) { return std::move(s[i]->as_string()); }
std::optional<std::string> opt_text_of(Slots& s, std::size_t i) {
    if (!s[i]) return std::nullopt;
    return std::move(s[i]->as_string());
}

ParseResult<WorkspaceMount> read_mount(Reader& r) {
    auto s = read_record(r, kMountTable, "WorkspaceMount");
    if (!s) return std::unexpected(std::move(s.error()));
    return WorkspaceMount{text_of(*s, 0), text_of(*s, 1), text_of(*s, 2), std::move(*(*s)[3]), std::move(*(*s)[4]),
                          text_of(*s, 5)};
}

// Starts from a default-built WorkspaceLease and overwrites it, where the other two records are
// built in one expression. That is how state and fencing_epoch keep the record's own defaults when
// their slots are empty.
ParseResult<WorkspaceLease> read_lease(Reader& r) {
    auto s = read_record(r, kLeaseTable, "WorkspaceLease");
    if (!s) return std::unexpected(std::move(s.error()));
    Slots& v = *s;
    WorkspaceLease l;
    l.schema = text_of(v, 0);
    l.lease_id = text_of(v, 1);
    l.mount_id = text_of(v, 2);
    // Without this test an absent state would dereference an empty optional inside text_of.
    if (v[3]) l.state = text_of(v, 3);
    if (v[4]) l.fencing_epoch = v[4]->as_u64();
    l.mode = text_of(v, 5);
    l.holder = std::move(*v[6]);
    l.isolated_path = opt_text_of(v, 7);
    l.base_revision = opt_text_of(v, 8);
    l.expires_at = text_of(v, 9);
    if (v[10]) l.checkpoint = std::move(*v[10]);
    return l;
}

ParseResult<WorkspaceSnapshot> read_snapshot(Reader& r) {
    auto s = read_record(r, kSnapshotTable, "WorkspaceSnapshot");
    if (!s) return std::unexpected(std::move(s.error()));
    Slots& v = *s;
    return WorkspaceSnapshot{text_of(v, 0),     text_of(v, 1),     text_of(v, 2),     text_of(v, 3),
                             opt_text_of(v, 4), opt_text_of(v, 5), opt_text_of(v, 6), text_of(v, 7)};
}

// Collects into a local list and hands it over only when each element was read; the first bad
// record fails the whole list, so callers never see part of one. Records keep the order of the
// text.
template <class Record>
ParseResult<std::vector<Record>> read_list(Reader& r, ParseResult<Record> (*read_one)(Reader&)) {
    std::vector<Record> list;
    auto done = r.each_element([&](Reader& rr) -> ParseResult<void> {
        auto rec = read_one(rr);
        if (!rec) return std::unexpected(std::move(rec.error()));
        list.push_back(std::move(*rec));
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return list;
}

}  // namespace

// Accepts the same two forms as a record, but all three lists may be missing: an empty object
// decodes to a state with its lists as default-built. The state is returned only after body and
// finish have both succeeded, so a failure never exposes what was read up to then.
fdn::Result<MountState> decode_mount_state(std::string_view text) {
    Reader r(text, json::Input::Bytes);
    MountState state;
    // The order is shared by read_nth's index, the seen flags and the element positions of the
    // array form.
    constexpr std::array<std::string_view, 3> names = {"mounts", "leases", "snapshots"};
    // Assigns a list to the state only after the whole list was read.
    auto read_nth = [&](std::size_t i) -> ParseResult<void> {
        if (i == 0) {
            auto l = read_list(r, &read_mount);
            if (!l) return std::unexpected(std::move(l.error()));
            state.mounts = std::move(*l);
        } else if (i == 1) {
            auto l = read_list(r, &read_lease);
            if (!l) return std::unexpected(std::move(l.error()));
            state.leases = std::move(*l);
        } else {
            auto l = read_list(r, &read_snapshot);
            if (!l) return std::unexpected(std::move(l.error()));
            state.snapshots = std::move(*l);
        }
        return {};
    };

    // Called on the spot, so that each early return inside ends at the one place below that turns
    // a parse error into the function's own error.
    auto body = [&]() -> ParseResult<void> {
        const int next = r.peek();
        if (next < 0) return std::unexpected(r.error_at_peek("EOF while parsing a value", json::ErrorClass::Eof));
        if (next == '{') {
            if (auto e = r.enter(); !e) return e;
            r.bump();
            bool first = true;
            std::array<bool, 3> seen{};
            for (;;) {
                auto name = r.next_name(first);
                if (!name) return std::unexpected(std::move(name.error()));
                if (!*name) break;
                std::size_t index = names.size();
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (names[i] == **name) index = i;
                // read_nth replaces the list it reads, so a second "leases" would silently discard
                // the records of the first.
                if (index < names.size() && seen[index])
                    return std::unexpected(located_data_error(r, "duplicate field `" + **name + "`"));
                if (auto c = r.colon(); !c) return c;
                if (index == names.size()) {
                    if (auto s = r.skip_value(); !s) return s;
                    continue;
                }
                seen[index] = true;
                if (auto v = read_nth(index); !v) return v;
            }
            r.leave();
            return r.close_object();
        }
        if (next == '[') {
            if (auto e = r.enter(); !e) return e;
            r.bump();
            bool first = true;
            for (std::size_t i = 0; i < names.size(); ++i) {
                auto more = r.next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                // Ending early is no error here, unlike in a record: two elements set mounts and
                // leases and leave snapshots as it was.
                if (!*more) break;
                if (auto v = read_nth(i); !v) return v;
            }
            r.leave();
            return r.close_array();
        }
        return std::unexpected(r.invalid_type("struct MountState"));
    }();
    // The state file's messages carry the position only, not the member path.
    if (!body) {
        body.error().path.clear();
        return fdn::fail(body.error().text());
    }
    // Closing the outermost value does not end the decode: the reader must also accept what
    // remains of the text.
    if (auto end = r.finish(); !end) return fdn::fail(end.error().text());
    return state;
}

}  // namespace rediru
