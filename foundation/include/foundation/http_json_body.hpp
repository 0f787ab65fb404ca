#pragma once
// A JSON request body read straight into a record, or why it cannot be, with the status to answer:
// 415 (content type), 413 (size), 400 (stream, syntax, end of input) or 422 (the JSON does not fit
// the record); body_rejection writes that failure as plain text. The record reader stops at the
// record's closing bracket; bytes after it are not looked at. Error texts carry the member path.
#include "foundation/http_server.hpp"
#include "foundation/json_record.hpp"

namespace fdn::http {

// How a request body is read as a record: bytes, member paths in error texts, and nothing after
// the record's closing bracket examined.
inline constexpr json::ReadOptions kBodyReadOptions{
    .input = json::Input::Bytes, .member_paths = true, .whole_document = false};

// One record from a body's bytes, as the body extraction reads it.
template <class T, std::size_t N>
json::ParseResult<T> read_body_record(std::string_view body, const json::Record<T, N>& record) {
    return json::read_record(body, record, kBodyReadOptions);
}

template <class T, std::size_t N>
Task<Result<T>> extract_json_body(Request& req, const json::Record<T, N>& record,
                                  std::size_t limit = kDefaultBodyLimit,
                                  JsonMediaTypeCheck is_json = is_json_media_type) {
    return decode_json_body(
        req, [&record](std::string_view body) { return read_body_record(body, record); }, limit, is_json);
}

}  // namespace fdn::http
