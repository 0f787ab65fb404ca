#pragma once
// Failures as values. Every operation that can fail returns Result<T>; callers pass the error up
// with TRY and put what they were doing in front of the cause: "cannot move new pack into place: "
// + cause. Two failures that both matter are joined with "; ".
//
// A failure that a route answers with may need more than status, code and text: a response header
// (Retry-After) or members beside the error in the JSON body (a receipt, a run id). Those ride on
// the Error as its ReplyParts (foundation/reply_parts.hpp), held by pointer so that this header stays
// light and the many errors without any cost one null pointer.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fdn {

namespace json {
class Value;
struct ParseError;
}

struct ReplyParts;

struct Error {
    std::string text;
    // HTTP status and error code, for the places where a route answers with them (0 / empty elsewhere).
    int status = 0;
    std::string code;
    // Never changed once shared: adding to it copies first, so copies of an Error stay apart.
    std::shared_ptr<const ReplyParts> reply_parts;

    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}
    Error(std::string t, int st, std::string c = {}) : text(std::move(t)), status(st), code(std::move(c)) {}

    // "<what>: <cause>", keeping the cause's status and code.
    static Error context(std::string_view what, Error cause);
    // "<what>: <the parse failure's text>", as context of the failure to_error() makes (a parse
    // failure has no status or code).
    static Error context(std::string_view what, const json::ParseError& cause);
    // "<before><cause><after>", keeping the cause's status and code: for a cause that stands inside a
    // sentence, as "share-control failed on 127.0.0.1:7400 (<cause>)".
    static Error enclosed(std::string_view before, Error cause, std::string_view after = {});
    // The cause with each `secret` in its text replaced by "[REDACTED]" (redact_secret), keeping its
    // status and code: a peer's failure text may echo the token we sent it, and the result goes to
    // logs and pages. Put context in front afterwards: context(what, redacted(cause, token)).
    static Error redacted(Error cause, std::string_view secret);
    // "<cause><after>", keeping the cause's status and code: for what belongs behind the cause, as
    // "cannot write catalog: disk full (dir moves rolled back)".
    static Error followed(Error cause, std::string_view after);
    // "<first>; <second>", keeping the first one's status and code.
    static Error stacked(Error first, const Error& second);

    const std::string& message() const { return text; }

    // The status (and code) a route answers this failure with, replacing the cause's own.
    Error& with_status(int st) & {
        status = st;
        return *this;
    }
    Error&& with_status(int st) && { return std::move(with_status(st)); }
    Error& with_status(int st, std::string c) & {
        status = st;
        code = std::move(c);
        return *this;
    }
    Error&& with_status(int st, std::string c) && { return std::move(with_status(st, std::move(c))); }
    // A response header for the reply that answers with this error (set again: replaced).
    Error& with_header(std::string name, std::string value) &;
    Error&& with_header(std::string name, std::string value) &&;
    // A member of the reply's JSON body beside the error's own (set again: replaced). The writer
    // decides which names are its own; a member may not take one of them.
    Error& with_member(std::string name, json::Value value) &;
    Error&& with_member(std::string name, json::Value value) &&;
};

// A failure that nobody looks at is lost, so a Result may not be dropped unread (cast to void where
// dropping is the point).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
    Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(std::string text, int status, std::string code = {}) {
    return std::unexpected(Error(std::move(text), status, std::move(code)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace fdn

// Unwraps a Result or returns its error from the enclosing function (GNU statement expression).
#define TRY(expr)                                                   \
    ({                                                              \
        auto&& _lw_try_result = (expr);                             \
        if (!_lw_try_result) [[unlikely]]                           \
            return ::std::unexpected(std::move(_lw_try_result).error()); \
        std::move(_lw_try_result).value();                          \
    })

// TRY with context put in front of the cause.
#define TRY_CTX(expr, what)                                                              \
    ({                                                                                   \
        auto&& _lw_try_result = (expr);                                                  \
        if (!_lw_try_result) [[unlikely]]                                                \
            return ::std::unexpected(::fdn::Error::context((what), std::move(_lw_try_result).error())); \
        std::move(_lw_try_result).value();                                               \
    })
