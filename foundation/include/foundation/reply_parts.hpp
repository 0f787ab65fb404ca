#pragma once
// What a failure reply carries beyond status, code and text, for the writers of failure replies.
// Domain-free: the writer that turns an Error into a reply adds the headers and the members.
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace fdn {

struct ReplyParts {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, json::Value>> members;
};

// The error's headers and members; empty ones when it has none.
const ReplyParts& reply_parts_of(const Error& error);

}  // namespace fdn
