#pragma once
// Failures as values. Every operation that can fail returns Result<T>; callers pass the error up
// with TRY and put what they were doing in front of the cause: "cannot move new pack into place: "
// + cause. Two failures that both matter are joined with "; ".
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace fdn {

struct Error {
    std::string text;
    // HTTP status and error code, for the places where a route answers with them (0 / empty elsewhere).
    int status = 0;
    std::string code;

    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}
    Error(std::string t, int st, std::string c = {}) : text(std::move(t)), status(st), code(std::move(c)) {}

    // "<what>: <cause>", keeping the cause's status and code.
    static Error context(std::string_view what, Error cause);
    // "<first>; <second>", keeping the first one's status and code.
    static Error stacked(Error first, const Error& second);

    const std::string& message() const { return text; }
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
