#pragma once
// Promises shared by the targets that read records: a request body that reads is written back and
// read again to the same record, in the object and the value form; one that does not read is refused
// with the status and text the route answers with.
#include <string>
#include <string_view>

#include "foundation/http_json_body.hpp"
#include "foundation/json_record.hpp"
#include "fuzz_checks.hpp"

namespace fuzz {

// The compact text of a record read from `text`: it reads back to the same text, directly and
// through its value form.
template <class T, std::size_t N>
std::string written_reads_back(const fdn::json::Record<T, N>& rec, const T& record) {
    std::string compact = fdn::json::record_to_compact(rec, record);
    auto again = fdn::json::read_record(compact, rec);
    require(again.has_value(), "a written record reads back");
    require(fdn::json::record_to_compact(rec, *again) == compact, "a written record reads back the same");
    auto from_value = fdn::json::record_from_value(fdn::json::record_to_value(rec, record), rec);
    require(from_value.has_value(), "a record's value form reads back");
    require(fdn::json::record_to_compact(rec, *from_value) == compact, "a record's value form reads back the same");
    auto indented = fdn::json::read_record(fdn::json::record_to_indented(rec, record), rec,
                                           fdn::json::stored_document(fdn::json::Input::Text));
    require(indented.has_value() && fdn::json::record_to_compact(rec, *indented) == compact,
            "a record's indented form reads back the same");
    return compact;
}

// A request body read as the body step reads it.
template <class T, std::size_t N>
void body_record(const fdn::json::Record<T, N>& rec, std::string_view body) {
    auto read = fdn::http::read_body_record(body, rec);
    if (!read) {
        require(!read.error().message.empty(), "a body refusal has a message");
        const fdn::Error refusal = fdn::http::json_body_error(read.error());
        require_reason(refusal, "a request body");
        require(refusal.status == 400 || refusal.status == 422, "a body refusal is 400 or 422");
        return;
    }
    written_reads_back(rec, *read);
}

}  // namespace fuzz
