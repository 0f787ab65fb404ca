/*
 * Builds up an error as it travels outwards: its text is wrapped, extended or joined, and headers
 * and members for the reply are attached. The text helpers take the error by value and change only
 * its text, so whatever else it carries survives. Attached parts sit behind a pointer that copies
 * of an error share, so each change first gives the error its own copy.
 */
#include "foundation/error.hpp"

#include <algorithm>

#include "foundation/json.hpp"
#include "foundation/reply_parts.hpp"
#include "foundation/text.hpp"

namespace fdn {

namespace {

bool same_header_name(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

ReplyParts& own_parts(Error& e) {
    auto copy = e.reply_parts ? std::make_shared<ReplyParts>(*e.reply_parts) : std::make_shared<ReplyParts>();
    ReplyParts& parts = *copy;
    e.reply_parts = std::move(copy);
    return parts;
}

template <class V, class Same>
void set_pair(std::vector<std::pair<std::string, V>>& pairs, std::string name, V value, Same same) {
    // A match keeps its place and its first spelling: setting "x-id" after "X-Id" replaces the
    // value under "X-Id".
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return same(p.first, name); });
    if (it != pairs.end()) it->second = std::move(value);
    else pairs.emplace_back(std::move(name), std::move(value));
}

}  // namespace

Error Error::context(std::string_view what, Error cause) {
    std::string t;
    // The 2 is for ": ", so "open" around "denied" gives "open: denied".
    t.reserve(what.size() + 2 + cause.text.size());
    t.append(what).append(": ").append(cause.text);
    cause.text = std::move(t);
    return cause;
}

Error Error::context(std::string_view what, const json::ParseError& cause) {
    return context(what, cause.to_error());
}

Error Error::enclosed(std::string_view before, Error cause, std::string_view after) {
    std::string t;
    t.reserve(before.size() + cause.text.size() + after.size());
    t.append(before).append(cause.text).append(after);
    cause.text = std::move(t);
    return cause;
}

Error Error::redacted(Error cause, std::string_view secret) {
    // Covers only the text present now, so redact after adding text that may hold the secret.
    cause.text = redact_secret(std::move(cause.text), secret);
    return cause;
}

Error Error::followed(Error cause, std::string_view after) {
    cause.text.append(after);
    return cause;
}

Error Error::stacked(Error first, const Error& second) {
    // Only the text of second is kept; everything else comes from first.
    first.text.append("; ").append(second.text);
    return first;
}

Error& Error::with_header(std::string name, std::string value) & {
    set_pair(own_parts(*this).headers, std::move(name), std::move(value), same_header_name);
    return *this;
}

Error&& Error::with_header(std::string name, std::string value) && {
    // *this is an lvalue here, so this calls the & overload, not itself.
    return std::move(with_header(std::move(name), std::move(value)));
}

Error& Error::with_member(std::string name, json::Value value) & {
    set_pair(own_parts(*this).members, std::move(name), std::move(value),
             [](std::string_view a, std::string_view b) { return a == b; });
    return *this;
}

Error&& Error::with_member(std::string name, json::Value value) && {
    return std::move(with_member(std::move(name), std::move(value)));
}

const ReplyParts& reply_parts_of(const Error& error) {
    // One shared empty instance lets callers read without a null check.
    static const ReplyParts none;
    return error.reply_parts ? *error.reply_parts : none;
}

}  // namespace fdn
