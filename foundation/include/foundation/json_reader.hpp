#pragma once
// The streaming JSON reader behind parse() and the typed record readers (json_record.hpp).
//
// One reader reads one document: a read position, a nesting budget (128: at most 127 arrays and
// objects open at once) and the input kind. Every failure is a ParseError with the reader's exact
// message, class and location; member paths are put in front by the readers of named members and
// elements on the way out, so the innermost failure decides the path.
//
// Locations follow one rule set:
//  - syntax and end-of-input errors: just after the offending byte (at the end of input: the end);
//  - type and value errors: just after the refused token; for a refused array or object the bracket
//    is not consumed, so the location is the byte before it;
//  - record errors (unknown, duplicate, missing field, invalid length): located by the record reader
//    after its closing step (see locate()).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"

namespace fdn::json {

class Reader {
public:
    static constexpr int kDepthBudget = 128;

    explicit Reader(std::string_view text, Input input = Input::Bytes) : text_(text), input_(input) {}

    // Objects read by read_value() become ordered objects in the order of the text.
    void keep_member_order() { ordered_ = true; }

    std::string_view text() const { return text_; }
    Input input() const { return input_; }
    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

    // Skips JSON whitespace (space, tab, line feed, carriage return); returns the next byte without
    // consuming it, or -1 at end of input.
    int peek();
    void bump(std::size_t n = 1) { pos_ += n; }
    // Moves the read position back to a position this reader has passed (nesting is balanced
    // again once a failed reader has returned).
    void rewind(std::size_t pos) { pos_ = pos; }

    // ---- errors -----------------------------------------------------------------------------
    // Error located just after the byte at the read position (the end of input when there is none).
    ParseError error_at_peek(std::string_view message, ErrorClass cls = ErrorClass::Syntax) const;
    // Error located at the read position.
    ParseError error_here(std::string_view message, ErrorClass cls = ErrorClass::Syntax) const;
    // A data error without location yet ("missing field ...").
    static ParseError data_error(std::string message);
    // Gives an error without a location the read position.
    void locate(ParseError& e) const;
    // "invalid type: <found>, expected <expected>" for the token at the read position (after
    // whitespace): scalars are consumed first; an array or object is not. A token that is not a JSON
    // value gives the reader's syntax error instead.
    ParseError invalid_type(std::string_view expected);

    // ---- nesting budget ---------------------------------------------------------------------
    // Takes one unit for the bracket at the read position (not consumed); fails with
    // "recursion limit exceeded" located at the bracket when it was the last unit.
    ParseResult<void> enter();
    void leave() { ++depth_left_; }

    // ---- scalars ----------------------------------------------------------------------------
    // A string token: the read position is at the opening quote. Escapes are decoded; with byte
    // input the bytes must be UTF-8.
    ParseResult<std::string> string_token();
    // Skips a string token without decoding (no UTF-8 check, surrogates not paired).
    ParseResult<void> skip_string_token();
    // A number token starting at the read position ('-' or a digit): u64, negative i64 or double.
    ParseResult<Value> number_token();
    // After whitespace: the word null (then true) or not (false, nothing consumed). A word that
    // begins with n but is not null fails.
    ParseResult<bool> null_prefix();

    // ---- member readers (whitespace is skipped first; end of input: "EOF while parsing a value")
    ParseResult<std::string> read_text();                        // expected "a string"
    ParseResult<std::optional<std::string>> read_opt_text();     // null -> absent
    ParseResult<std::uint64_t> read_u64();                       // expected "u64"
    ParseResult<std::optional<std::uint64_t>> read_opt_u64();
    ParseResult<std::uint16_t> read_u16();                       // expected "u16"
    ParseResult<std::optional<std::uint16_t>> read_opt_u16();
    ParseResult<bool> read_bool();                               // expected "a boolean"
    ParseResult<std::optional<bool>> read_opt_bool();
    ParseResult<std::vector<std::string>> read_text_list();      // "a sequence", elements "a string"
    ParseResult<std::optional<std::vector<std::string>>> read_opt_text_list();
    ParseResult<Value> read_value();                             // free JSON value
    ParseResult<std::optional<Value>> read_opt_value();          // null -> absent
    ParseResult<std::optional<Value>> read_opt_number();         // expected "a JSON number"
    // Scans one value with the checks and texts of read_value and drops it; strings are not checked
    // for UTF-8 nor their surrogate escapes paired, a number out of range fails as it does there, and
    // no nesting budget is used (any depth). Failures carry no member path.
    ParseResult<void> skip_value();

    // ---- containers -------------------------------------------------------------------------
    // Array element loop, after '[' was consumed: true when an element starts at the read position,
    // false when ']' is next (not consumed). `first` is updated.
    ParseResult<bool> next_element(bool& first);
    // Array closing step: ']' consumed; ", ]" gives "trailing comma"; anything else "trailing
    // characters"; end of input "EOF while parsing a list".
    ParseResult<void> close_array();
    // Object member loop, after '{' was consumed: the decoded name of the next member, or absent
    // when '}' is next (not consumed).
    ParseResult<std::optional<std::string>> next_name(bool& first);
    // The separator step of next_name: true when a member name's opening quote is next (not
    // consumed), false when '}' is next.
    ParseResult<bool> member_start(bool& first);
    // The colon after a member name.
    ParseResult<void> colon();
    // Object closing step: '}' consumed; ',' gives "trailing comma"; another byte "trailing
    // characters"; end of input "EOF while parsing an object".
    ParseResult<void> close_object();
    // After the document's value only whitespace may follow ("trailing characters").
    ParseResult<void> finish();

    // Element loop for lists of anything: calls read_one(reader) for each element with the index
    // segment put in front of its failures.
    template <class F>
    ParseResult<void> each_element(F&& read_one);
    // Member loop for maps of anything: calls read_one(reader, name) for each member, positioned
    // after its colon, with the name segment put in front of its failures. The expected text of a
    // value that is no object is "a map".
    template <class F>
    ParseResult<void> each_member(F&& read_one);

private:
    ParseResult<Value> read_value_inner();
    ParseResult<void> ident(std::string_view rest);
    ParseResult<void> read_string_into(std::string& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = kDepthBudget;
    Input input_;
    bool ordered_ = false;
};

// Puts a segment in front of an error's path (the path is built from the inside out).
void prepend_segment(ParseError& e, PathSegment seg);
inline void prepend_name(ParseError& e, std::string_view name) {
    prepend_segment(e, PathSegment{PathSegment::Kind::Name, std::string(name), 0});
}
inline void prepend_index(ParseError& e, std::size_t index) {
    prepend_segment(e, PathSegment{PathSegment::Kind::Index, {}, index});
}
// The path text: names joined with ".", indices as "[i]", unnamed segments as "?".
std::string path_text(const std::vector<PathSegment>& path);

template <class F>
ParseResult<void> Reader::each_element(F&& read_one) {
    if (peek() < 0) return std::unexpected(error_at_peek("EOF while parsing a value", ErrorClass::Eof));
    if (peek() != '[') return std::unexpected(invalid_type("a sequence"));
    if (auto r = enter(); !r) return r;
    bump();
    bool first = true;
    std::size_t index = 0;
    ParseResult<void> result;
    for (;;) {
        auto more = next_element(first);
        if (!more) { result = std::unexpected(std::move(more.error())); break; }
        if (!*more) break;
        auto r = read_one(*this);
        if (!r) {
            prepend_index(r.error(), index);
            result = std::unexpected(std::move(r.error()));
            break;
        }
        ++index;
    }
    leave();
    auto closed = close_array();
    if (!result) return result;
    return closed;
}

template <class F>
ParseResult<void> Reader::each_member(F&& read_one) {
    int c = peek();
    if (c < 0) return std::unexpected(error_at_peek("EOF while parsing a value", ErrorClass::Eof));
    if (c != '{') return std::unexpected(invalid_type("a map"));
    if (auto r = enter(); !r) return r;
    bump();
    bool first = true;
    ParseResult<void> result;
    for (;;) {
        auto name = next_name(first);
        if (!name) { result = std::unexpected(std::move(name.error())); break; }
        if (!*name) break;
        if (auto r = colon(); !r) { result = r; break; }
        std::string key = **name;
        auto r = read_one(*this, std::move(**name));
        if (!r) {
            prepend_name(r.error(), key);
            result = std::unexpected(std::move(r.error()));
            break;
        }
    }
    leave();
    auto closed = close_object();
    if (!result) return result;
    return closed;
}

}  // namespace fdn::json
