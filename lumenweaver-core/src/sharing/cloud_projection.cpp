/*
 * Asks the worker's Cloud up to three questions and merges the answers, together with the local
 * worker counts, into the sharing status document. cloud_get reduces each HTTP exchange to a
 * CloudReply, and add_cloud_projection turns its kind into a status word for that source, so one
 * failing source does not stop the others. The Cloud's status reply is stored in the document
 * first and its seat counts are then read back from there, which makes the order of these steps
 * matter. Counts that could not be read stay empty optionals until they are written as null, and
 * earnings that fail validation are replaced by a placeholder of the same shape.
 */
#include "sharing/cloud_projection.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "foundation/http_client.hpp"
#include "foundation/url.hpp"
#include "sharing/setup_report.hpp"
#include "sharing/sharing_helpers.hpp"
#include "shell_log/time_text.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

// Cloud replies are small documents; a longer one is refused rather than held.
constexpr std::string_view kEarningsVersion = "rovoze.local-share-earnings.v1";

// The kind decides which other member counts: value is filled only for json, description only for
// unreadable and failed.
struct CloudReply {
    enum class Kind { json, unreadable, failed } kind = Kind::failed;
    json::Value value;
    std::string description;
};

// One GET with the device token as Bearer credential. Only a 2xx answer is the Cloud's document: an
// error status fails the request, and so does a redirect, which is not followed (it would take the
// token elsewhere).
CloudReply cloud_get(const std::string& url, const std::string& token, std::chrono::milliseconds limit) {
    // The limit bounds both the connection and the whole exchange. add_cloud_projection calls this
    // up to three times in a row, so with the default 4000 ms a silent Cloud can hold it for about
    // 12 seconds.
    fdn::HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}};
    request.connect_timeout = limit;
    request.total_timeout = limit;
    request.max_response_bytes = kCloudReplyLimit;
    request.follow_redirects = false;
    auto reply = fdn::http_request(request);
    // The transport error text ends up in cloudError or earningsError of the status document, so
    // the token is taken out of it here.
    if (!reply) return {CloudReply::Kind::failed, {}, redact_secret(reply.error().text, token)};
    // Redirects are tested before the general status check so that they get their own wording;
    // after both checks only 200 to 299 is left.
    if (reply->status >= 300 && reply->status < 400)
        return {CloudReply::Kind::failed, {}, "HTTP " + std::to_string(reply->status) + " (redirect not followed)"};
    if (reply->status >= 400 || reply->status < 200)
        return {CloudReply::Kind::failed, {}, "HTTP " + std::to_string(reply->status)};
    // A 2xx body that does not parse is unreadable rather than failed, which lets the caller tell
    // a Cloud that answers badly from one that does not answer.
    auto value = json::parse_in_text_order(reply->body);
    if (!value) return {CloudReply::Kind::unreadable, {}, value.error().text()};
    return {CloudReply::Kind::json, std::move(*value), {}};
}

// "&periodStart=…&periodEnd=…": local midnight today and tomorrow with the offsets in force then; the
// empty text when either midnight does not occur (a clock change at midnight) or cannot be formed.
std::string earnings_period(fdn::TimePoint now) {
    using namespace std::chrono;
    const fdn::CivilTime today = fdn::local_civil(now);
    const year_month_day day{year{today.year}, month{static_cast<unsigned>(today.month)},
                             std::chrono::day{static_cast<unsigned>(today.day)}};
    // Going through sys_days makes the extra day roll over month and year: 31 December 2024
    // becomes 1 January 2025, and 28 February 2024 becomes 29 February.
    const year_month_day next{sys_days{day} + days{1}};
    if (!day.ok() || !next.ok()) return {};
    const fdn::CivilTime start{today.year, today.month, today.day};
    const fdn::CivilTime end{static_cast<int>(next.year()), static_cast<int>(static_cast<unsigned>(next.month())),
                             static_cast<int>(static_cast<unsigned>(next.day()))};
    // Each midnight is resolved with its own offset. On a day when the clock goes forward the two
    // offsets differ, for example +01:00 and +02:00, and the period is 23 hours long.
    const auto s = local_datetime_with_offset(start);
    const auto e = local_datetime_with_offset(end);
    if (!s || !e) return {};
    // The timestamps must be encoded because a bare "+" in an offset such as +02:00 can be read as
    // a space in a query string.
    return "&periodStart=" + percent_encode_query(offset_rfc3339(s->instant, s->offset_seconds)) +
           "&periodEnd=" + percent_encode_query(offset_rfc3339(e->instant, e->offset_seconds));
}

// Accepts a reply only when version, status and the seven paths below all fit; one missing path
// rejects the whole reply. The elements inside the amounts arrays are not looked at.
bool is_authoritative_earnings(const json::Value& reply) {
    if (json_str_field(reply, "version") != kEarningsVersion) return false;
    if (json_str_field(reply, "status") != "authoritative") return false;
    for (const char* number : {"/today/completedTasks/value", "/today/billedDuration/seconds"}) {
        // A null value counts as missing here, because it is not a number. A fraction passes,
        // unlike in count_of.
        const json::Value* v = json_at(reply, number);
        if (!v || !v->is_number()) return false;
    }
    for (const char* list : {"/today/grossIncome/amounts", "/today/netIncome/amounts", "/totals/pendingSettlement/amounts",
                             "/totals/settled/amounts", "/totals/cumulativeIncome/amounts"}) {
        const json::Value* v = json_at(reply, list);
        if (!v || !v->is_array()) return false;
    }
    return true;
}

// Has the same amounts member as a real reply, but empty and marked unknown, so a reader finds an
// array in either case.
json::Value unknown_amounts() {
    return json::Value::ordered_object().set("status", "unknown").set("amounts", json::Value::array());
}

json::Value earnings_placeholder(std::string_view status) {
    std::string_view note;
    if (status == "invalid")
        note = "Cloud earnings did not match the authority schema. Values remain unknown.";
    else if (status == "unreadable")
        note = "Cloud earnings responded, but the payload was unreadable. Values remain unknown.";
    else if (status == "not_signed_in")
        note = "Sign in to read the authoritative Rovoze earnings ledger.";
    else
        note = "Cloud earnings are unreachable. Values remain unknown; they are not zero.";
    return json::Value::ordered_object()
        .set("version", kEarningsVersion)
        .set("status", status)
        .set("testMode", false)
        .set("period", json::Value())
        .set("today", json::Value::ordered_object()
                          .set("completedTasks", json::Value::ordered_object()
                                                     .set("status", "unknown")
                                                     .set("value", json::Value())
                                                     .set("unit", "task"))
                          .set("billedDuration", json::Value::ordered_object()
                                                     .set("status", "unknown")
                                                     .set("seconds", json::Value())
                                                     .set("minutes", json::Value()))
                          .set("grossIncome", unknown_amounts())
                          .set("netIncome", unknown_amounts()))
        .set("totals", json::Value::ordered_object()
                           .set("pendingSettlement", unknown_amounts())
                           .set("settled", unknown_amounts())
                           .set("cumulativeIncome", unknown_amounts()))
        .set("note", note)
        .set("observedAt", json::Value());
}

// A count is only a non-negative integer in integer form: a negative number, a fraction, a
// floating-point form such as 10.0 or another type is unknown.
std::optional<std::uint64_t> count_of(const json::Value* v) {
    // Accepting a null pointer lets callers pass the result of a lookup directly, so an absent
    // member and a malformed one both end as unknown.
    if (v && v->is_u64()) return v->as_u64();
    return std::nullopt;
}

json::Value count_or_null(std::optional<std::uint64_t> n) { return n ? json::Value(*n) : json::Value(); }

// The optional is dereferenced unchecked, so n must hold a value. The mismatch note calls this
// only after testing all three counts.
std::string shown(std::optional<std::uint64_t> n) { return std::to_string(*n); }

}  // namespace

bool cloud_origin_carries_token_safely(std::string_view origin) {
    auto url = fdn::parse_url(origin);
    if (!url) return false;
    return url->scheme() == "https" || (url->scheme() == "http" && url->has_loopback_host());
}

// The document should already hold the "shared" counts, since they are read from it and default to
// 0. Every outcome below, including a refused origin, ends in the same block of doc.set calls at
// the bottom.
void add_cloud_projection(json::Value& doc, const json::Value& session, const CloudProjectionSeams& seams) {
    const std::string token = json_str_field(session, "session");
    // The request paths begin with "/", so trailing slashes are dropped to avoid "//api". An
    // origin made only of slashes becomes empty and counts as not signed in.
    std::string origin = json_str_field(session, "cloud");
    while (origin.ends_with('/')) origin.pop_back();
    const std::string tenant = json_str_field(session, "tenantId");

    // These starting values survive when the session lacks an origin or a tenant, and then no
    // request is made.
    std::string cloud_status = "not_signed_in", self_reserve_status = "not_signed_in", earnings_status = "not_signed_in";
    std::optional<std::string> cloud_error, earnings_error;
    json::Value self_reserve;
    std::optional<json::Value> earnings;

    if (!origin.empty() && !tenant.empty()) {
        // This test must stay ahead of the first cloud_get, because each of those calls sends the
        // token.
        if (!cloud_origin_carries_token_safely(origin)) {
            cloud_status = self_reserve_status = earnings_status = "unreachable";
            cloud_error = earnings_error = std::string(kCloudOriginRefused);
        } else {
            const std::string query = "?tenantId=" + percent_encode_query(tenant);
            CloudReply status = cloud_get(origin + "/api/resource-pool/local-share-status" + query, token, seams.request_limit);
            switch (status.kind) {
                case CloudReply::Kind::json:
                    // Stored now because the seat totals and the lent-out count are looked up
                    // under "/cloud" in the document further down.
                    doc.set("cloud", std::move(status.value));
                    cloud_status = "ok";
                    break;
                case CloudReply::Kind::unreadable:
                    cloud_status = "unreadable";
                    cloud_error = status.description;
                    break;
                case CloudReply::Kind::failed:
                    cloud_status = "unreachable";
                    cloud_error = status.description;
                    break;
            }
            // Asked even when the status request failed, since its total can still supply the
            // self-reserved count.
            CloudReply reserve = cloud_get(origin + "/api/resource-pool/self-reserve" + query, token, seams.request_limit);
            switch (reserve.kind) {
                case CloudReply::Kind::json:
                    self_reserve = std::move(reserve.value);
                    self_reserve_status = "ok";
                    break;
                case CloudReply::Kind::unreadable:
                    self_reserve_status = "unreadable";
                    // Added to an earlier error instead of replacing it, giving for example "HTTP
                    // 500; self-reserve: " and the parse error. cloudError can therefore be set
                    // while cloudStatus is "ok".
                    cloud_error = cloud_error ? *cloud_error + "; self-reserve: " + reserve.description
                                              : "self-reserve: " + reserve.description;
                    break;
                case CloudReply::Kind::failed:
                    self_reserve_status = "unreachable";
                    // Kept only when the status request left no error; if both requests fail, the
                    // first text stands and selfReserveStatus alone shows the second failure.
                    if (!cloud_error) cloud_error = reserve.description;
                    break;
            }
            // The clock is read once so that the offset and the period describe the same instant,
            // even around midnight.
            const fdn::TimePoint now = seams.clock();
            // An offset of 19800 seconds is sent as 330 minutes. When earnings_period returns the
            // empty text, the request still goes out with this offset alone.
            const int offset_minutes = fdn::local_offset_at(now) / 60;
            CloudReply reply = cloud_get(origin + "/api/resource-pool/local-share-earnings" + query +
                                             "&timezoneOffsetMinutes=" + std::to_string(offset_minutes) +
                                             earnings_period(now),
                                         token, seams.request_limit);
            switch (reply.kind) {
                case CloudReply::Kind::json:
                    // Checked before the value is moved out. A reply that fails is dropped whole,
                    // and the placeholder takes its place in the document.
                    if (is_authoritative_earnings(reply.value)) {
                        earnings_status = "authoritative";
                        earnings = std::move(reply.value);
                    } else {
                        earnings_status = "invalid";
                        earnings_error = "Cloud earnings payload failed authority schema validation";
                    }
                    break;
                case CloudReply::Kind::unreadable:
                    earnings_status = "unreadable";
                    earnings_error = reply.description;
                    break;
                case CloudReply::Kind::failed:
                    earnings_status = "unreachable";
                    earnings_error = reply.description;
                    break;
            }
        }
    }

    // A missing or malformed local count becomes 0, whereas the Cloud counts below stay unknown.
    const std::uint64_t local_total = count_of(json_at(doc, "/shared/total")).value_or(0);
    const std::uint64_t local_on_duty = count_of(json_at(doc, "/shared/onDuty")).value_or(0);
    const std::uint64_t local_off_duty = count_of(json_at(doc, "/shared/offDuty")).value_or(0);
    const std::uint64_t local_paused = count_of(json_at(doc, "/shared/paused")).value_or(0);
    // Points into doc, so everything taken through it must be read before the doc.set calls
    // further down change the document.
    const json::Value* totals = json_at(doc, "/cloud/totals");
    auto total = [totals](std::string_view name) { return count_of(totals ? totals->find(name) : nullptr); };
    const auto seats_free = total("seatsFree");
    const auto seats_total = total("seatsTotal");
    auto self_reserved = total("selfReservedSeats");
    // The status reply's own figure wins; the self-reserve reply only fills the gap.
    if (!self_reserved) self_reserved = count_of(self_reserve.find("total"));
    auto lendable = total("lendableSeats");
    // Derived only when both parts are known, and clamped because unsigned subtraction would wrap.
    // With 5 free and 2 reserved this gives 3; with 2 free and 5 reserved it gives 0, which the
    // sum check below then reports as a mismatch.
    if (!lendable && seats_free && self_reserved)
        lendable = *seats_free > *self_reserved ? *seats_free - *self_reserved : 0;
    auto lent_out = count_of(json_at(doc, "/cloud/sharedOut/resources"));
    if (!lent_out) lent_out = total("lentOut");

    std::string reconciliation_status;
    std::vector<std::string> notes{"Local panel counts worker homes on this machine (total " + std::to_string(local_total) +
                                   ", on-duty " + std::to_string(local_on_duty) +
                                   "). Cloud seats are CapacitySlots — different unit."};
    if (cloud_status == "not_signed_in") {
        reconciliation_status = "local_only";
        notes.push_back("No Cloud session on this machine — only local worker duty is shown.");
    } else if (cloud_status == "ok") {
        reconciliation_status = "ok";
        // With any of the three counts unknown the sum is not judged, and the status stays "ok".
        if (seats_free && self_reserved && lendable) {
            // The room left above self_reserved is compared before adding, so the sum stops at the
            // largest value instead of wrapping to a small one that might equal seatsFree.
            const std::uint64_t sum = *lendable > std::numeric_limits<std::uint64_t>::max() - *self_reserved
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : *self_reserved + *lendable;
            // For example, 2 reserved and 2 lendable against 5 free gives 4, a mismatch.
            if (sum != *seats_free) {
                reconciliation_status = "mismatch";
                notes.push_back("Cloud math mismatch: selfReserved(" + shown(self_reserved) + ") + lendable(" +
                                shown(lendable) + ") ≠ seatsFree(" + shown(seats_free) + ").");
            }
        }
        // Only adds a note and leaves the status alone. An on-duty count that was missing from the
        // document is also 0 here.
        if (local_on_duty == 0 && lent_out && *lent_out != 0)
            notes.push_back("Cloud shows lent-out resources but this machine reports zero on-duty workers — other "
                            "devices or offline lent rows may explain it.");
    } else {
        // Reached for both "unreachable" and "unreadable"; the note names which one.
        reconciliation_status = "cloud_unavailable";
        notes.push_back("Cloud projection " + cloud_status + (cloud_error ? ": " + *cloud_error : std::string()));
    }
    // Comes last so that it overrides whatever status was chosen above, even a mismatch. The note
    // goes to the front, and the earlier ones stay behind it.
    if (!check_identity_summary(session)) {
        reconciliation_status = "device_record_missing";
        notes.insert(notes.begin(), device_record_missing_note(session));
    }

    doc.set("cloudStatus", cloud_status);
    if (cloud_error) doc.set("cloudError", *cloud_error);
    doc.set("seats", json::Value::ordered_object()
                         .set("unitLocal", "worker_home")
                         .set("unitCloud", "capacity_slot")
                         .set("localWorkersTotal", local_total)
                         .set("localOnDuty", local_on_duty)
                         .set("localOffDuty", local_off_duty)
                         .set("localPaused", local_paused)
                         .set("cloudSeatsTotal", count_or_null(seats_total))
                         .set("cloudSeatsFree", count_or_null(seats_free))
                         .set("selfReservedSeats", count_or_null(self_reserved))
                         .set("lendableSeats", count_or_null(lendable))
                         .set("lentOutResources", count_or_null(lent_out)));
    // Moved only now, after its total has served as the fallback for selfReservedSeats.
    doc.set("selfReserve", std::move(self_reserve));
    doc.set("selfReserveStatus", self_reserve_status);
    // The status word doubles as the choice of placeholder note, so both must come from the same
    // variable.
    doc.set("earnings", earnings ? std::move(*earnings) : earnings_placeholder(earnings_status));
    doc.set("earningsStatus", earnings_status);
    if (earnings_error) doc.set("earningsError", *earnings_error);
    json::Array note_values;
    for (auto& n : notes) note_values.emplace_back(std::move(n));
    doc.set("reconciliation", json::Value::ordered_object()
                                  .set("status", reconciliation_status)
                                  .set("notes", json::Value(std::move(note_values)))
                                  .set("observedAt", observed_now()));
}

}  // namespace lwcore
