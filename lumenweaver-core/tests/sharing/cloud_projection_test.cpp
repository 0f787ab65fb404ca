// The Cloud's seats and earnings as they join the connected sharing status, asked of a fake worker
// Cloud that checks the Bearer token: the seat arithmetic, unknown values as null, every source's
// status and error, the earnings authority check, and the period of the local day.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "sharing/cloud_projection.hpp"
#include "support/env_guard.hpp"
#include "support/fake_worker_cloud.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;
using test::FakeWorkerCloud;

// The parse result is dereferenced unchecked, so the text passed in has to be valid JSON.
json::Value parsed(const std::string& text) { return *json::parse_value_in_text_order(text); }

// Gives the member as compact JSON text, so a string keeps its quotes and a null reads "null",
// while a member that is not there reads "(absent)". The tests rely on that difference: an unknown
// value is written as null, but an error that did not happen leaves no member.
std::string member(const json::Value& doc, std::string_view name) {
    const json::Value* v = doc.find(name);
    return v ? json::to_compact(*v) : "(absent)";
}

// Each test scripts the replies of cloud_, builds a session that points at it and runs project()
// on a small local status. It then checks both the document that comes back and the requests the
// fake recorded.
class CloudProjection : public ::testing::Test {
protected:
    // The worker session: the Cloud at the fake (with trailing slashes), a tenant that needs encoding.
    json::Value session(const std::string& extra = "") const {
        // The extra text goes in last and has to start with a comma. It may repeat "cloud" or
        // "tenantId", and the cases that do so count on the later member winning. A non-empty
        // extra also drops the default device id, so a case that needs one has to bring its own.
        return parsed(R"({"session":"tok-live","cloud":")" + cloud_.origin() + R"(//","tenantId":"t a/ä",)" +
                      R"("_trayResolvedHome":"/h/wh")" + (extra.empty() ? R"(,"deviceId":"dev_a")" : extra) + "}");
    }
    // The document is taken by value because add_cloud_projection changes it in place; each call
    // works on its own copy and returns it.
    json::Value project(json::Value doc, const json::Value& s) const {
        add_cloud_projection(doc, s, seams_);
        return doc;
    }

    // The token has to equal the "session" value that session() writes, since the fake checks the
    // Bearer token.
    FakeWorkerCloud cloud_{"tok-live"};
    // The clock is fixed so that the earnings period does not depend on the day the tests run. The
    // local-day test replaces it for each of its cases.
    CloudProjectionSeams seams_{[] { return fdn::parse_rfc3339("2025-01-15T12:00:00Z")->instant; }};
};

constexpr const char* kLocal = R"({"shared":{"total":2,"onDuty":1,"offDuty":1,"paused":0}})";
// The numbers in this note come from kLocal: total 2 and onDuty 1. A case with another local
// document has to spell out its own note.
const std::string kLocalNote =
    "Local panel counts worker homes on this machine (total 2, on-duty 1). Cloud seats are CapacitySlots — different unit.";

TEST_F(CloudProjection, SeatsStatusesAndNotes) {
    // A second Cloud that accepts the same token. The redirect case points at it, so a client that
    // followed the redirect would leave a request here.
    test::FakeWorkerCloud elsewhere{"tok-live"};
    struct Case {
        const char* name;
        std::function<void(FakeWorkerCloud&)> script;
        std::string seats;  // cloudSeatsTotal, cloudSeatsFree, selfReservedSeats, lendableSeats, lentOutResources
        std::string statuses;  // cloudStatus selfReserveStatus earningsStatus
        // cloud_error is compared as JSON text, so an expected message carries its own quotes. The
        // reconciliation is written bare and gets its quotes in the loop.
        std::string cloud_error, reconciliation;
        std::vector<std::string> notes;
        // Stands last and has a default, so that only a case with another local status needs to
        // name it.
        const char* doc = kLocal;
    };
    // Lendable seats are free minus self-reserved unless the Cloud states them: 10 - 3 = 7, and 2
    // - 3 stops at 0. The check then adds back: 3 + 5 = 8 is not 10, and 3 + 0 = 3 is not 2, so
    // both are mismatches. With the largest 64-bit count free and lendable and 1 self-reserved,
    // the sum stays at that maximum instead of wrapping to 0, so it still matches. A count that is
    // negative, a string or written as 10.0 becomes null, and with unknown counts there is no
    // mismatch.
    const Case cases[] = {
        {"free 10 and self 3 give lendable 7", [](auto& c) { c.with_replies(R"({"seatsTotal":12,"seatsFree":10,"selfReservedSeats":3})"); },
         "12,10,3,7,null", "ok ok authoritative", "(absent)", "ok", {kLocalNote}},
        {"a lendable count that does not add up",
         [](auto& c) { c.with_replies(R"({"seatsFree":10,"selfReservedSeats":3,"lendableSeats":5})"); }, "null,10,3,5,null",
         "ok ok authoritative", "(absent)", "mismatch",
         {kLocalNote, "Cloud math mismatch: selfReserved(3) + lendable(5) ≠ seatsFree(10)."}},
        {"negative, fractional and floating-point counts are unknown",
         [](auto& c) { c.with_replies(R"({"seatsTotal":10.0,"seatsFree":-1,"selfReservedSeats":2.5,"lentOut":"3"})", R"({"total":-2})"); },
         "null,null,null,null,null", "ok ok authoritative", "(absent)", "ok", {kLocalNote}},
        {"more self-reserved than free: lendable 0 and a mismatch",
         [](auto& c) { c.with_replies(R"({"seatsFree":2,"selfReservedSeats":3})"); }, "null,2,3,0,null",
         "ok ok authoritative", "(absent)", "mismatch",
         {kLocalNote, "Cloud math mismatch: selfReserved(3) + lendable(0) ≠ seatsFree(2)."}},
        {"self-reserved from the self-reserve reply",
         [](auto& c) { c.with_replies(R"({"seatsFree":10})", R"({"total":4,"byProvider":[]})"); }, "null,10,4,6,null",
         "ok ok authoritative", "(absent)", "ok", {kLocalNote}},
        {"the sum stops at the largest count",
         [](auto& c) { c.with_replies(R"({"seatsFree":18446744073709551615,"selfReservedSeats":1,"lendableSeats":18446744073709551615})"); },
         "null,18446744073709551615,1,18446744073709551615,null", "ok ok authoritative", "(absent)", "ok", {kLocalNote}},
        {"lent out while nothing here is on duty",
         [](auto& c) {
             // The usual replies are set first and the status reply is then replaced, so the
             // self-reserved 3 comes from the fake's usual self-reserve reply. Of the two lent-out
             // counts, sharedOut.resources (2) is expected rather than totals.lentOut (9).
             // Lendable stays null because the free seats are unknown.
             c.with_replies("{}");
             c.answer(FakeWorkerCloud::kStatusPath, {200, R"({"totals":{"lentOut":9},"sharedOut":{"resources":2}})"});
         },
         "null,null,3,null,2", "ok ok authoritative", "(absent)", "ok",
         {"Local panel counts worker homes on this machine (total 3, on-duty 0). Cloud seats are CapacitySlots — different unit.",
          "Cloud shows lent-out resources but this machine reports zero on-duty workers — other devices or offline lent rows may explain it."},
         R"({"shared":{"total":3,"onDuty":0}})"},
        {"unreachable, then unreadable",
         [](auto& c) {
             // A reply with an error status is unreachable and a 200 that does not parse is
             // unreadable. The parse fails at column 2, where the "o" of "nope" cannot continue
             // "null". The status error leads the joined text, the self-reserve error follows with
             // its prefix, and the reconciliation note takes its wording from the status source.
             c.with_replies("{}");
             c.answer(FakeWorkerCloud::kStatusPath, {503, R"({"error":"down"})"});
             c.answer(FakeWorkerCloud::kSelfReservePath, {200, "nope", "text/plain"});
         },
         "null,null,null,null,null", "unreachable unreadable authoritative",
         "\"HTTP 503; self-reserve: expected ident at line 1 column 2\"", "cloud_unavailable",
         {kLocalNote, "Cloud projection unreachable: HTTP 503; self-reserve: expected ident at line 1 column 2"}},
        {"unreadable, then unreachable: the first error stays",
         [](auto& c) {
             // An empty body with status 200 counts as unreadable, not as an empty document. The
             // HTTP 500 of the self-reserve source shows only in selfReserveStatus; cloudError
             // keeps the first message alone.
             c.with_replies("{}");
             c.answer(FakeWorkerCloud::kStatusPath, {200, ""});
             c.answer(FakeWorkerCloud::kSelfReservePath, {500, ""});
         },
         "null,null,null,null,null", "unreadable unreachable authoritative",
         "\"EOF while parsing a value at line 1 column 0\"", "cloud_unavailable",
         {kLocalNote, "Cloud projection unreadable: EOF while parsing a value at line 1 column 0"}},
        {"a redirect is not followed",
         [&elsewhere](auto& c) {
             // with_replies also restores the self-reserve reply that the previous case replaced,
             // which is why selfReservedSeats is 3 again here.
             c.with_replies("{}");
             // Following this would carry the token to another origin. The 302 is reported as an
             // error of the status source alone, and the other two sources are still read.
             c.answer(FakeWorkerCloud::kStatusPath, {302, "", "", {{"Location", elsewhere.origin() + "/x"}}});
         },
         "null,null,3,null,null", "unreachable ok authoritative", "\"HTTP 302 (redirect not followed)\"",
         "cloud_unavailable", {kLocalNote, "Cloud projection unreachable: HTTP 302 (redirect not followed)"}},
    };
    for (const auto& c : cases) {
        // The fake is shared by all cases, so the recorded requests are dropped before each one;
        // otherwise the count of three below would add up over the loop.
        cloud_.clear_requests();
        c.script(cloud_);
        const json::Value doc = project(parsed(c.doc), session());
        const json::Value& seats = *doc.find("seats");
        std::string got_seats;
        // The lookups are dereferenced, so all five members have to be present even when their
        // values are unknown.
        for (const char* n : {"cloudSeatsTotal", "cloudSeatsFree", "selfReservedSeats", "lendableSeats", "lentOutResources"})
            got_seats += (got_seats.empty() ? "" : ",") + json::to_compact(*seats.find(n));
        EXPECT_EQ(got_seats, c.seats) << c.name;
        EXPECT_EQ(doc.find("cloudStatus")->as_string() + " " + doc.find("selfReserveStatus")->as_string() + " " +
                      doc.find("earningsStatus")->as_string(),
                  c.statuses)
            << c.name;
        EXPECT_EQ(member(doc, "cloudError"), c.cloud_error) << c.name;
        EXPECT_EQ(member(*doc.find("reconciliation"), "status"), "\"" + c.reconciliation + "\"") << c.name;
        std::vector<std::string> notes;
        // The notes are compared as a list, so their order counts as well as their text.
        for (const auto& n : doc.find("reconciliation")->find("notes")->as_array()) notes.push_back(n.as_string());
        EXPECT_EQ(notes, c.notes) << c.name;
        // One request for each of the three sources, also when the first one fails: an error
        // neither stops the later requests nor causes a retry.
        EXPECT_EQ(cloud_.requests().size(), 3u) << c.name;
    }
    // Checked after the loop, so it covers the redirect case together with all the others.
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The whole projection of a good Cloud: the members in order, the requests as the Cloud sees them.
TEST_F(CloudProjection, MembersInOrderAndRequestsAsSent) {
    cloud_.with_replies(R"({"seatsTotal":12,"seatsFree":10,"selfReservedSeats":3})");
    // The document already has a cloudStatus and an unrelated member z. The old status has to be
    // overwritten where it stands, z has to survive, and the new members follow after z.
    const json::Value doc = project(parsed(R"({"shared":{"total":1,"onDuty":1},"cloudStatus":"old","z":0})"), session());
    std::vector<std::string> names;
    for (const auto& [n, v] : doc.as_ordered_object()) names.push_back(n);
    // Neither cloudError nor earningsError is in the list, because a good Cloud leaves no error
    // member at all.
    EXPECT_EQ(names, (std::vector<std::string>{"shared", "cloudStatus", "z", "cloud", "seats", "selfReserve",
                                               "selfReserveStatus", "earnings", "earningsStatus", "reconciliation"}));
    // The local status names only total and onDuty. The missing local counts read 0, while a count
    // the Cloud did not give, here lentOutResources, reads null.
    EXPECT_EQ(member(doc, "seats"),
              R"({"unitLocal":"worker_home","unitCloud":"capacity_slot","localWorkersTotal":1,"localOnDuty":1,)"
              R"("localOffDuty":0,"localPaused":0,"cloudSeatsTotal":12,"cloudSeatsFree":10,"selfReservedSeats":3,)"
              R"("lendableSeats":7,"lentOutResources":null})");
    EXPECT_EQ(member(doc, "selfReserve"), R"({"total":3})");
    EXPECT_EQ(member(doc, "earnings"), FakeWorkerCloud::authoritative_earnings());
    const auto seen = cloud_.requests();
    // An assertion that ends the test, because the three entries are indexed below.
    ASSERT_EQ(seen.size(), 3u);
    // The space, the slash and both UTF-8 bytes of "ä" are percent-encoded. A bare slash or space
    // would leave the tenant's text open to another reading in the URL.
    const std::string tenant = "tenantId=t%20a%2F%C3%A4";
    // The session's origin ends in two slashes, so an exact path here shows that they are removed
    // before the path is joined on.
    EXPECT_EQ(seen[0].path, FakeWorkerCloud::kStatusPath);
    EXPECT_EQ(seen[0].query, tenant);
    EXPECT_EQ(seen[1].path, FakeWorkerCloud::kSelfReservePath);
    EXPECT_EQ(seen[1].query, tenant);
    // Only the path is checked here, since the earnings query also carries the period, which has a
    // test of its own.
    EXPECT_EQ(seen[2].path, FakeWorkerCloud::kEarningsPath);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "GET");
        // The complete list in order: a header added by the HTTP client would fail this too.
        EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Host", "Accept", "Authorization"}));
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-live");
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(CloudProjection, EarningsAuthorityCheck) {
    const std::string good = FakeWorkerCloud::authoritative_earnings();
    // Replaces the first occurrence of a fragment in the good reply. The fragment has to occur in
    // it: with no match, find gives npos and replace throws std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string reply;
        std::string status, error;
    };
    // Each invalid case changes one spot of the good reply: the status word, the type of an
    // amounts list, a number turned into a string, or the version. A reply that parses but fails
    // the check is invalid; one that ends too early is unreadable.
    const Case cases[] = {
        {good, "authoritative", "(absent)"},
        {with(R"("status":"authoritative")", R"("status":"pending")"), "invalid",
         "\"Cloud earnings payload failed authority schema validation\""},
        {with(R"("netIncome":{"amounts":[]})", R"("netIncome":{"amounts":0})"), "invalid",
         "\"Cloud earnings payload failed authority schema validation\""},
        {with(R"("seconds":120)", R"("seconds":"120")"), "invalid",
         "\"Cloud earnings payload failed authority schema validation\""},
        {with("local-share-earnings.v1", "local-share-earnings.v2"), "invalid",
         "\"Cloud earnings payload failed authority schema validation\""},
        {"{", "unreadable", "\"EOF while parsing an object at line 1 column 1\""},
    };
    for (const auto& c : cases) {
        // Resets the usual replies before the earnings reply is replaced, so that only the
        // earnings source differs between the cases.
        cloud_.with_replies("{}");
        cloud_.answer(FakeWorkerCloud::kEarningsPath, {200, c.reply});
        const json::Value doc = project(parsed(kLocal), session());
        EXPECT_EQ(member(doc, "earningsStatus"), "\"" + c.status + "\"") << c.reply;
        EXPECT_EQ(member(doc, "earningsError"), c.error) << c.reply;
        // An accepted reply is passed on unchanged. A rejected one is replaced as a whole by a
        // record with its own status and a null period, so no figure from it can be taken for an
        // authoritative one.
        if (c.status == "authoritative") {
            EXPECT_EQ(member(doc, "earnings"), good);
        } else {
            const json::Value& e = *doc.find("earnings");
            EXPECT_EQ(member(e, "status"), "\"" + c.status + "\"");
            EXPECT_EQ(member(e, "period"), "null");
        }
    }
    // The body is not JSON either, but the status code decides first: the result is unreachable
    // with "HTTP 500", not unreadable.
    cloud_.answer(FakeWorkerCloud::kEarningsPath, {500, "x"});
    const json::Value doc = project(parsed(kLocal), session());
    EXPECT_EQ(member(doc, "earningsStatus"), "\"unreachable\"");
    EXPECT_EQ(member(doc, "earningsError"), "\"HTTP 500\"");
    EXPECT_EQ(member(*doc.find("earnings"), "note"), "\"Cloud earnings are unreachable. Values remain unknown; they are not zero.\"");
}

// Without a Cloud origin or a tenant nothing is asked; an origin that would carry the token in clear
// is not asked either; a session without a well-formed device id puts the missing record first.
TEST_F(CloudProjection, WhenTheCloudIsNotAsked) {
    // The fake would answer if it were asked, so the empty request lists below show that the
    // projection held back by itself.
    cloud_.with_replies("{}");
    struct Case {
        std::string session_extra;
        std::string statuses, cloud_error, earnings_error, reconciliation;
        std::vector<std::string> notes;
    };
    // An origin of slashes alone is empty once they are removed and counts as not signed in, like
    // an empty tenant. An origin that is refused reads unreachable instead, and its message
    // appears in both cloudError and earningsError. "dev_" has nothing after its prefix, so it
    // counts as no device record: that status replaces local_only, and its note comes before the
    // local one.
    const Case cases[] = {
        {R"(,"deviceId":"dev_a","tenantId":"")", "not_signed_in not_signed_in not_signed_in", "(absent)", "(absent)",
         "local_only", {kLocalNote, "No Cloud session on this machine — only local worker duty is shown."}},
        {R"(,"deviceId":"dev_a","cloud":"///")", "not_signed_in not_signed_in not_signed_in", "(absent)", "(absent)",
         "local_only", {kLocalNote, "No Cloud session on this machine — only local worker duty is shown."}},
        {R"(,"deviceId":"dev_a","cloud":"http://cloud.example.test")", "unreachable unreachable unreachable",
         "\"worker Cloud origin must be HTTPS or loopback HTTP\"", "\"worker Cloud origin must be HTTPS or loopback HTTP\"",
         "cloud_unavailable", {kLocalNote, "Cloud projection unreachable: worker Cloud origin must be HTTPS or loopback HTTP"}},
        {R"(,"deviceId":"dev_a","cloud":"not a url")", "unreachable unreachable unreachable",
         "\"worker Cloud origin must be HTTPS or loopback HTTP\"", "\"worker Cloud origin must be HTTPS or loopback HTTP\"",
         "cloud_unavailable", {kLocalNote, "Cloud projection unreachable: worker Cloud origin must be HTTPS or loopback HTTP"}},
        {R"(,"deviceId":"dev_","tenantId":"")", "not_signed_in not_signed_in not_signed_in", "(absent)", "(absent)",
         "device_record_missing",
         {"Worker home /h/wh has a session but no device record; this device is NOT enrolled in the workspace inventory.",
          kLocalNote, "No Cloud session on this machine — only local worker duty is shown."}},
    };
    for (const auto& c : cases) {
        cloud_.clear_requests();
        const json::Value doc = project(parsed(kLocal), session(c.session_extra));
        EXPECT_EQ(doc.find("cloudStatus")->as_string() + " " + doc.find("selfReserveStatus")->as_string() + " " +
                      doc.find("earningsStatus")->as_string(),
                  c.statuses)
            << c.session_extra;
        EXPECT_EQ(member(doc, "cloudError"), c.cloud_error) << c.session_extra;
        EXPECT_EQ(member(doc, "earningsError"), c.earnings_error) << c.session_extra;
        // A source that was not asked still gives selfReserve as null, while the "cloud" member is
        // left out.
        EXPECT_EQ(member(doc, "selfReserve"), "null");
        EXPECT_EQ(member(doc, "cloud"), "(absent)");
        EXPECT_EQ(member(*doc.find("reconciliation"), "status"), "\"" + c.reconciliation + "\"") << c.session_extra;
        std::vector<std::string> notes;
        for (const auto& n : doc.find("reconciliation")->find("notes")->as_array()) notes.push_back(n.as_string());
        EXPECT_EQ(notes, c.notes) << c.session_extra;
        EXPECT_TRUE(cloud_.requests().empty()) << c.session_extra;
    }
    // This session has no device id, which does not matter here: only the earnings record is
    // compared. Every amount in it is marked unknown, with null or an empty list, so that it
    // cannot be read as zero income.
    const json::Value doc = project(parsed(kLocal), session(R"(,"tenantId":"")"));
    EXPECT_EQ(member(doc, "earnings"),
              R"({"version":"rovoze.local-share-earnings.v1","status":"not_signed_in","testMode":false,"period":null,)"
              R"("today":{"completedTasks":{"status":"unknown","value":null,"unit":"task"},)"
              R"("billedDuration":{"status":"unknown","seconds":null,"minutes":null},)"
              R"("grossIncome":{"status":"unknown","amounts":[]},"netIncome":{"status":"unknown","amounts":[]}},)"
              R"("totals":{"pendingSettlement":{"status":"unknown","amounts":[]},"settled":{"status":"unknown","amounts":[]},)"
              R"("cumulativeIncome":{"status":"unknown","amounts":[]}},)"
              R"("note":"Sign in to read the authoritative Rovoze earnings ledger.","observedAt":null})");
    // Only a Cloud that is reached over TLS, or on this machine, gets the token.
    for (const char* origin : {"https://cloud.example.test", "http://127.0.0.1:9", "http://127.1", "http://localhost:1",
                               "http://[::1]:1", "HTTPS://Cloud.Example.Test/base"})
        EXPECT_TRUE(cloud_origin_carries_token_safely(origin)) << origin;
    for (const char* origin : {"http://cloud.example.test", "http://127.0.0.1.example.test", "http://10.0.0.1",
                               "ftp://127.0.0.1", "file:///tmp", "127.0.0.1:80", ""})
        EXPECT_FALSE(cloud_origin_carries_token_safely(origin)) << origin;
}

// The earnings period is the local day of the injected clock, with the offsets in force at its
// midnights; a midnight that the clock skips leaves the period out.
TEST_F(CloudProjection, EarningsPeriodOfTheLocalDay) {
    cloud_.with_replies("{}");
    struct Case {
        const char* zone;
        const char* now;
        std::string query_tail;
    };
    // The day follows the zone, not UTC: 04:59:59Z on the 16th is 23:59:59 on the 15th in New
    // York, and 20:00Z on 31 December is 01:30 on 1 January in Kolkata. In Santiago the midnight
    // that starts 8 September 2024 does not exist, so neither that day nor the one before has a
    // period, but the offset of the moment is still sent. The plus sign of an offset goes out as
    // %2B, because a bare one in a query is often read as a space.
    const Case cases[] = {
        {"America/New_York", "2025-01-15T12:00:00Z",
         "&timezoneOffsetMinutes=-300&periodStart=2025-01-15T00%3A00%3A00-05%3A00&periodEnd=2025-01-16T00%3A00%3A00-05%3A00"},
        {"America/New_York", "2025-01-16T04:59:59Z",
         "&timezoneOffsetMinutes=-300&periodStart=2025-01-15T00%3A00%3A00-05%3A00&periodEnd=2025-01-16T00%3A00%3A00-05%3A00"},
        // The day the clocks go forward at midnight, and the day before it (its end is that midnight).
        {"America/Santiago", "2024-09-08T15:00:00Z", "&timezoneOffsetMinutes=-180"},
        {"America/Santiago", "2024-09-07T15:00:00Z", "&timezoneOffsetMinutes=-240"},
        {"America/Santiago", "2024-09-09T15:00:00Z",
         "&timezoneOffsetMinutes=-180&periodStart=2024-09-09T00%3A00%3A00-03%3A00&periodEnd=2024-09-10T00%3A00%3A00-03%3A00"},
        {"UTC", "2025-06-30T23:59:59Z",
         "&timezoneOffsetMinutes=0&periodStart=2025-06-30T00%3A00%3A00%2B00%3A00&periodEnd=2025-07-01T00%3A00%3A00%2B00%3A00"},
        {"Asia/Kolkata", "2024-12-31T20:00:00Z",
         "&timezoneOffsetMinutes=330&periodStart=2025-01-01T00%3A00%3A00%2B05%3A30&periodEnd=2025-01-02T00%3A00%3A00%2B05%3A30"},
    };
    for (const auto& c : cases) {
        // Has to be in place before project() runs and stay until it returns, since the local day
        // is worked out from the zone in force.
        test::LocalZone zone(c.zone);
        // The instant is parsed once and captured by value, so the clock gives the same answer
        // however often it is read.
        seams_.clock = [now = fdn::parse_rfc3339(c.now)->instant] { return now; };
        cloud_.clear_requests();
        (void)project(parsed(kLocal), session());
        const auto seen = cloud_.requests();
        ASSERT_EQ(seen.size(), 3u);
        // The earnings request is the third one. The tenant comes first in its query and the
        // offset and period follow it.
        EXPECT_EQ(seen[2].query, "tenantId=t%20a%2F%C3%A4" + c.query_tail) << c.zone << " " << c.now;
    }
}

}  // namespace
}  // namespace lwcore
