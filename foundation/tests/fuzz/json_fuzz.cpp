// libFuzzer target for the JSON reader: whole documents in both input kinds, records in both forms,
// strict and lenient, and the round trip of everything the writers produce, canonical bytes included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/json_record.hpp"

using namespace fdn::json;

namespace {

// Nested inside Item. Its descriptor is Strict while the Item descriptors are Lenient and
// Tolerant, so one read crosses between modes.
struct Ceiling {
    std::vector<std::string> tools, network;
};
inline constexpr auto kCeiling = record<Ceiling>("Ceiling", Strict, member<&Ceiling::tools>("tools"),
                                                 member<&Ceiling::network>("network"));

// One struct serves both kItem and kItemTolerant, so a field added here has to be listed in each
// of them to be covered by both.
struct Item {
    std::string id;
    std::optional<std::uint64_t> epoch;
    std::optional<std::uint16_t> status;
    bool live = false;
    std::optional<Value> duration;
    std::optional<Ceiling> ceiling;
};
inline constexpr auto kItem = record<Item>(
    "Item", Lenient, member<&Item::id>("id"), member<&Item::epoch>("epoch"), member<&Item::status>("status").defaulted(),
    member<&Item::live>("live").defaulted(), member<&Item::duration>("duration").json_number().defaulted(),
    member<&Item::ceiling>("ceiling", kCeiling).defaulted().omit_when_absent());

// Apart from the mode, this differs from kItem in that status is not defaulted.
inline constexpr auto kItemTolerant = record<Item>(
    "Item", Tolerant, member<&Item::id>("id"), member<&Item::epoch>("epoch"), member<&Item::status>("status"),
    member<&Item::live>("live").defaulted(), member<&Item::duration>("duration").json_number().defaulted(),
    member<&Item::ceiling>("ceiling", kCeiling).defaulted().omit_when_absent());

struct Doc {
    std::string schema;
    std::optional<std::string> note;
    Value graph;
    std::vector<Item> items;
    std::map<std::string, Item> byId;
    std::map<std::string, std::uint64_t> epochs;
};
// Items sit in both an array and a map through kItem, so lenient records are read inside a strict
// one.
inline constexpr auto kDocStrict = record<Doc>(
    "Doc", Strict, member<&Doc::schema>("schema"), member<&Doc::note>("note"), member<&Doc::graph>("graph").defaulted(),
    member<&Doc::items>("items", kItem).defaulted(), member<&Doc::byId>("byId", kItem).defaulted(),
    member<&Doc::epochs>("epochs").defaulted());

// Aborting makes libFuzzer record the input as a finding, and unlike assert it still works when
// NDEBUG is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

void check_error(const ParseError& e, std::string_view text) {
    check(!e.message.empty());
    check(e.line >= 1);
    // Lines start at 1, but column 0 passes: a 5-byte input allows columns 0 to 5, and an empty
    // input only 0.
    check(e.column <= text.size());
    (void)e.text();
}

void value_round_trip(const Value& v) {
    auto compact = to_compact(v);
    // The compact form is read back as Bytes and the indented one as Text, so one call covers both
    // input kinds.
    auto again = parse(compact, Input::Bytes);
    check(again.has_value());
    check(*again == v);
    check(to_compact(*again) == compact);
    auto pretty = parse(to_indented(v), Input::Text);
    check(pretty.has_value());
    check(*pretty == v);
    // Canonical bytes read back as the canonical value and are a fixed point.
    auto canonical = canonical_bytes(v);
    auto reread = parse(canonical, Input::Bytes);
    check(reread.has_value());
    // Compared with canonicalize(v) rather than v, since the canonical form may differ from the
    // value it came from.
    check(*reread == canonicalize(v));
    check(canonical_bytes(*reread) == canonical);
}

// opts governs only the first read of the fuzzed text. Records are compared through their compact
// text, as the structs here define no equality.
template <class T, std::size_t N>
void record_round_trip(const Record<T, N>& rec, std::string_view text, ReadOptions opts) {
    auto r = read_record(text, rec, opts);
    // Refusing arbitrary input is a normal outcome, so only the error's shape is checked.
    if (!r) {
        check_error(r.error(), text);
        return;
    }
    auto compact = record_to_compact(rec, *r);
    // Read with default options whatever opts was, so the writer's output must not depend on the
    // options that let the original text in.
    auto again = read_record(compact, rec);
    check(again.has_value());
    check(record_to_compact(rec, *again) == compact);
    auto pretty = read_record(record_to_indented(rec, *r), rec, ReadOptions{Input::Text, false, true});
    check(pretty.has_value());
    check(record_to_compact(rec, *pretty) == compact);
    auto from_value = record_from_value(record_to_value(rec, *r), rec);
    check(from_value.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (Input input : {Input::Bytes, Input::Text}) {
        auto v = parse(text, input);
        if (v) {
            // Once is enough, because value_round_trip does its own Text read.
            if (input == Input::Bytes) value_round_trip(*v);
            // A parsed value need not fit the record. A mismatch is fine, and building its error
            // text is exercised too.
            auto r = record_from_value(*v, kDocStrict);
            if (!r) (void)r.error().text();
        } else {
            check_error(v.error(), text);
        }
    }
    record_round_trip(kDocStrict, text, ReadOptions{});
    record_round_trip(kItem, text, ReadOptions{Input::Bytes, true, false});
    record_round_trip(kItemTolerant, text, ReadOptions{Input::Bytes, false, true});
    Reader skipper(text);
    if (auto s = skipper.skip_value(); !s) check_error(s.error(), text);
    // Skipping scans as reading does: the same end, or the same failure at the same place, except for
    // the checks that skipping leaves out (nesting budget, surrogate pairs; text input has no UTF-8 check).
    Reader reader(text, Input::Text), skip_reader(text, Input::Text);
    // Each call moves its own reader, so two readers over the same text are needed to compare
    // where they stop.
    auto read = reader.read_value();
    auto skipped = skip_reader.skip_value();
    if (read) {
        check(skipped.has_value() && skip_reader.position() == reader.position());
    } else if (read.error().message != "recursion limit exceeded" &&
               read.error().message != "lone leading surrogate in hex escape" &&
               read.error().message != "unexpected end of hex escape") {
        // For the three messages excluded above, nothing is required of the skip. They are matched
        // by exact wording, so rewording one in the reader would bring its inputs under this
        // check.
        check(!skipped && skipped.error().message == read.error().message && skipped.error().line == read.error().line &&
              skipped.error().column == read.error().column);
    }
    return 0;
}
