#pragma once
// A request refused before its handler runs: a status and a plain-text body (content type
// "text/plain; charset=utf-8"), not one of the service's JSON error forms.
#include <string>

namespace rediru {

struct PlainRejection {
    int status = 400;
    std::string text;

    friend bool operator==(const PlainRejection&, const PlainRejection&) = default;
};

inline constexpr const char* kPlainTextType = "text/plain; charset=utf-8";

}  // namespace rediru
