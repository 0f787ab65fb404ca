#pragma once
// A JSON request body read straight into a record, or the plain-text rejection to answer instead:
// 415 (content type), 413 (size), 400 (stream, syntax, end of input) or 422 (the JSON does not fit
// the record). The record reader stops at the record's closing bracket; bytes after it are not
// looked at. Error texts carry the member path.
#include <expected>

#include "foundation/http_server.hpp"
#include "foundation/json_record.hpp"

namespace fdn::http {

template <class T, std::size_t N>
Task<std::expected<T, Response>> extract_json_body(Request& req, const json::Record<T, N>& record,
                                                   std::size_t limit = kDefaultBodyLimit) {
    return decode_json_body(
        req,
        [&record](std::string_view body) {
            return json::read_record(
                body, record,
                json::ReadOptions{.input = json::Input::Bytes, .member_paths = true, .whole_document = false});
        },
        limit);
}

}  // namespace fdn::http
