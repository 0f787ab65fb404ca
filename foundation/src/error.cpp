#include "foundation/error.hpp"

namespace fdn {

Error Error::context(std::string_view what, Error cause) {
    std::string t;
    t.reserve(what.size() + 2 + cause.text.size());
    t.append(what).append(": ").append(cause.text);
    cause.text = std::move(t);
    return cause;
}

Error Error::stacked(Error first, const Error& second) {
    first.text.append("; ").append(second.text);
    return first;
}

}  // namespace fdn
