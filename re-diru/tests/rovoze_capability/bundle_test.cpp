// The signed capability bundle: header decoding, the strict record reader and its refusal texts,
// canonical bytes and the Ed25519 signature over them.
#include <gtest/gtest.h>

#include "foundation/crypto.hpp"
#include "rovoze_capability/model/bundle.hpp"
#include "rovoze_capability/model/digests.hpp"

namespace rediru::capability {
namespace {

using fdn::json::Value;

// Adds the claim members that the tool host, the grant and the lease carry next to their own. The
// values repeat executionClaim in bundle(), except that the claim's name is `claimId` here and
// `id` there. The record comes in by value and is returned, so a builder can move its half-filled
// object in and return the result at once.
Value claim_members(Value v) {
    v.set("tenantId", "t1").set("projectId", "p1").set("taskId", "task1").set("workspaceId", "ws_1");
    v.set("resourceDigest", std::string(64, 'a')).set("claimId", "claim1").set("fencingEpoch", 5);
    v.set("issuedAt", "2026-12-13T10:00:00Z").set("expiresAt", "2026-12-13T10:04:00Z").set("state", "active");
    return v;
}

// Builds the tool host by setting its own members first and letting claim_members add the rest on
// the same level, so the reader meets one flat object and not a nested claim.
Value tool_host() {
    Value v = Value::object();
    v.set("schema", "rovoze.capability-tool-host.v1").set("id", "host1").set("kind", "re-diru");
    v.set("capabilities", fdn::json::Array{Value("rediru.workspace_diff")});
    return claim_members(std::move(v));
}

// The grant points at the other two carriers by name: `lease_1` is the id in workspace_lease() and
// `host1` the id in tool_host(). Change an id in both places to keep the sample consistent.
Value grant() {
    Value v = Value::object();
    v.set("schema", "rovoze.capability-grant.v1").set("id", "grant1").set("workspaceLeaseId", "lease_1");
    v.set("toolHostId", "host1").set("capabilities", fdn::json::Array{Value("rediru.workspace_diff")});
    return claim_members(std::move(v));
}

// The lease has no `leases` member, so the plain sample also shows that the list may be absent.
// Tests that need entries set it themselves; a null in its place is refused.
Value workspace_lease() {
    Value v = Value::object();
    v.set("schema", "rovoze.capability-workspace-lease.v1").set("id", "lease_1").set("authorityKind", "physical-lease");
    return claim_members(std::move(v));
}

// Builds a complete bundle anew on each call, so a test may change its copy without touching
// another test. The ids, the resource digest and the epoch agree across the resource, the claim
// and the three carriers; a test that wants a mismatch has to make it.
Value bundle() {
    Value challenge = Value::object();
    challenge.set("schema", "re-diru.capability-challenge.v1").set("challengeId", "lch_1").set("nonce", "n1");
    // These times write the offset as +00:00 while the claim times below use Z. The reader takes
    // both, since it keeps times as text.
    challenge.set("issuedAt", "2026-12-13T10:00:00+00:00").set("expiresAt", "2026-12-13T10:03:00+00:00");
    Value request = Value::object();
    request.set("method", "POST").set("path", "/api/rovoze/workspace/diff").set("requestDigest", std::string(64, 'b'));
    request.set("idempotencyKey", "idem-1");
    Value resource = Value::object();
    resource.set("tenantId", "t1").set("accountId", "acct1").set("projectId", "p1").set("taskId", "task1");
    // The reference ends in the workspace id and the action, so it has to follow `workspaceId`
    // here and `action` further down if either is changed.
    resource.set("workspaceId", "ws_1").set("resourceRef", "re-diru:ws_1:rediru.workspace_diff");
    resource.set("resourceDigest", std::string(64, 'a'));
    Value claim = Value::object();
    claim.set("id", "claim1").set("tenantId", "t1").set("projectId", "p1").set("taskId", "task1");
    claim.set("workspaceId", "ws_1").set("resourceDigest", std::string(64, 'a')).set("fencingEpoch", 5);
    claim.set("issuedAt", "2026-12-13T10:00:00Z").set("expiresAt", "2026-12-13T10:04:00Z");
    Value b = Value::object();
    b.set("schema", "rovoze.capability-authority.v1").set("issuer", "rovoze-control-plane").set("audience", "re-diru");
    b.set("keyId", "key-1").set("action", "rediru.workspace_diff").set("challenge", challenge);
    b.set("request", request).set("resource", resource).set("executionClaim", claim);
    b.set("workspaceLease", workspace_lease()).set("toolHost", tool_host()).set("capabilityGrant", grant());
    return b;
}

// Turns a record into its array form: the values alone, in the order the caller gives. Each name
// must exist in the record, because the result of find is dereferenced without a check.
Value as_array(const Value& record, std::initializer_list<const char*> order) {
    Value out = Value::array();
    for (const char* name : order) out.push(*record.find(name));
    return out;
}

// Applies `change` to the sample bundle and reads it.
std::string read_error(const std::function<void(Value&)>& change) {
    Value b = bundle();
    change(b);
    auto r = decode_authority_bundle(b);
    // The marker `<read>` matches none of the expected refusal texts, so a bundle that is accepted
    // where a refusal was expected shows up as a plain text mismatch.
    return r ? std::string("<read>") : r.error().text;
}

// Reads the sample once as objects and once as arrays and compares the two results as whole
// records. The object form is spot-checked first, so that the comparison does not rest on two
// results that are wrong in the same way.
TEST(AuthorityBundleReader, ReadsTheSampleInBothForms) {
    auto object = decode_authority_bundle(bundle());
    ASSERT_TRUE(object) << object.error().text;
    EXPECT_EQ(object->workspace_lease.authority_kind, AuthorityKind::PhysicalLease);
    EXPECT_EQ(object->execution_claim.fencing_epoch, 5u);
    // The claim of a carrier is gathered from its flat members: `claimId` on the tool host ends up
    // as claim_id inside the nested claim.
    EXPECT_EQ(object->tool_host.claim.claim_id, "claim1");
    // A `revokedAt` that is not there leaves the optional empty.
    EXPECT_FALSE(object->capability_grant.claim.revoked_at.has_value());

    Value b = bundle();
    // In an array the position alone tells which field a value belongs to, so this list must
    // follow the record's field order. Two text fields swapped here would still be read, but into
    // each other's place, and only the comparison at the end would notice.
    b.set("challenge", as_array(*b.find("challenge"), {"schema", "challengeId", "nonce", "issuedAt", "expiresAt"}));
    b.set("request", as_array(*b.find("request"), {"method", "path", "requestDigest", "idempotencyKey"}));
    b.set("resource", as_array(*b.find("resource"), {"tenantId", "accountId", "projectId", "taskId", "workspaceId",
                                                     "resourceRef", "resourceDigest"}));
    b.set("executionClaim",
          as_array(*b.find("executionClaim"), {"id", "tenantId", "projectId", "taskId", "workspaceId", "resourceDigest",
                                               "fencingEpoch", "issuedAt", "expiresAt"}));
    // The outer array is built last because it picks up the inner records already converted above.
    // The lease, the tool host and the grant stay objects, since the reader refuses a sequence for
    // these three.
    Value whole = as_array(b, {"schema", "issuer", "audience", "keyId", "action", "challenge", "request", "resource",
                               "executionClaim", "workspaceLease", "toolHost", "capabilityGrant"});
    auto array = decode_authority_bundle(whole);
    ASSERT_TRUE(array) << array.error().text;
    EXPECT_EQ(*array, *object);
}

// Each case makes its change on a fresh sample and expects one exact text. Several cases hold two
// faults at once; they fix which of them is reported, so a change in the reader's order of checks
// fails here even if it still refuses the bundle.
TEST(AuthorityBundleReader, RefusesWithTheReaderTexts) {
    // The names stand in the record's own order, not sorted, as the refusal lists them after an
    // unknown member.
    const std::string bundle_names =
        "`schema`, `issuer`, `audience`, `keyId`, `action`, `challenge`, `request`, `resource`, `executionClaim`, "
        "`workspaceLease`, `toolHost`, `capabilityGrant`";
    auto remove = [](const char* name) { return [name](Value& b) { b.as_object().erase(name); }; };
    // The value is captured by copy, so the change still holds it when it runs later, after the
    // table has been built.
    auto set = [](const char* name, Value v) { return [name, v](Value& b) { b.set(name, v); }; };
    // Runs a change on a nested record in place. The record must be present in the bundle, as the
    // result of find is dereferenced directly.
    auto in = [](const char* record, std::function<void(Value&)> change) {
        return [record, change](Value& b) { change(*b.find(record)); };
    };
    struct Case {
        const char* what;
        std::function<void(Value&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"missing keyId", remove("keyId"), "missing field `keyId`"},
        {"missing issuer and schema",
         [](Value& b) {
             // Two members are gone and the text names `schema`, although `issuer` was erased
             // first and also sorts first. The absent member that comes first in the record's
             // order is the one reported.
             b.as_object().erase("issuer");
             b.as_object().erase("schema");
         },
         "missing field `schema`"},
        {"extra member", set("note", "x"), "unknown field `note`, expected one of " + bundle_names},
        {"capitalised name", set("Schema", "x"), "unknown field `Schema`, expected one of " + bundle_names},
        {"foreign member wins over absence",
         [](Value& b) {
             // An unknown member is refused while the members are being gone through, whereas
             // absence is only known after the last one. So `zz` is reported and the missing grant
             // is not.
             b.as_object().erase("capabilityGrant");
             b.set("zz", 1);
         },
         "unknown field `zz`, expected one of " + bundle_names},
        {"action 5, foreign member after it",
         [](Value& b) {
             // Members are met in sorted order, whatever the order they were set in. `action`
             // sorts before `b`, so its wrong type is reached first and the unknown member is
             // never reported.
             b.set("action", 5);
             b.set("b", 1);
         },
         "invalid type: integer `5`, expected a string"},
        {"schema 5, foreign member before it",
         [](Value& b) {
             // The reverse of the case above: `a0` sorts before `action` and long before `schema`,
             // so the unknown name ends the reading before the number in `schema` is looked at.
             b.set("schema", 5);
             b.set("a0", 1);
         },
         "unknown field `a0`, expected one of " + bundle_names},
        {"null member", set("audience", nullptr), "invalid type: null, expected a string"},
        {"claim epoch as string", in("executionClaim", [](Value& c) { c.set("fencingEpoch", "5"); }),
         "invalid type: string \"5\", expected u64"},
        {"claim epoch 5.0", in("executionClaim", [](Value& c) { c.set("fencingEpoch", 5.0); }),
         "invalid type: floating point `5.0`, expected u64"},
        {"claim epoch -5", in("executionClaim", [](Value& c) { c.set("fencingEpoch", -5); }),
         "invalid value: integer `-5`, expected u64"},
        {"claim extra x", in("executionClaim", [](Value& c) { c.set("x", 1); }),
         "unknown field `x`, expected one of `id`, `tenantId`, `projectId`, `taskId`, `workspaceId`, "
         "`resourceDigest`, `fencingEpoch`, `issuedAt`, `expiresAt`"},
        {"challenge of 4", set("challenge", fdn::json::Array{Value("a"), Value("b"), Value("c"), Value("d")}),
         "invalid length 4, expected struct ChallengeReference with 5 elements"},
        {"request of 5", set("request", fdn::json::Array{Value("a"), Value("b"), Value("c"), Value("d"), Value("e")}),
         "invalid length 5, expected fewer elements in array"},
        {"resource null", set("resource", nullptr), "invalid type: null, expected struct ResourceBinding"},
        {"tool host null", set("toolHost", nullptr), "invalid type: null, expected struct ToolHost"},
        {"grant as array", set("capabilityGrant", Value::array()),
         "invalid type: sequence, expected struct CapabilityGrant"},
        {"lease as empty array", set("workspaceLease", Value::array()),
         "invalid type: sequence, expected struct WorkspaceLease"},
        {"tool host extra members",
         in("toolHost",
            [](Value& t) {
                // `zeta` is set first, yet `alpha` is reported, again by sorted order. For a
                // carrier the text stops after the name and gives no list of expected names,
                // unlike the text for the bundle or the execution claim.
                t.set("zeta", 1);
                t.set("alpha", 2);
            }),
         "unknown field `alpha`"},
        {"claim member misspelt",
         in("toolHost",
            [](Value& t) {
                // The misspelt name leaves two faults, an unknown `tenantID` and an absent
                // `tenantId`. On a carrier the absent one is reported.
                t.as_object().erase("tenantId");
                t.set("tenantID", "t1");
            }),
         "missing field `tenantId`"},
        {"grant without schema and capabilities",
         in("capabilityGrant",
            [](Value& g) {
                // Of two absent members the one earlier in the record is named, so `schema` comes
                // before `capabilities` although it sorts after it.
                g.as_object().erase("schema");
                g.as_object().erase("capabilities");
            }),
         "missing field `schema`"},
        {"grant capabilities 5 without schema",
         in("capabilityGrant",
            [](Value& g) {
                // A wrong type is found while the values are read, before the search for absent
                // members, so the number is reported and the missing `schema` is not.
                g.as_object().erase("schema");
                g.set("capabilities", 5);
            }),
         "invalid type: integer `5`, expected a sequence"},
        {"capability not a string", in("toolHost", [](Value& t) { t.set("capabilities", fdn::json::Array{Value(1)}); }),
         "invalid type: integer `1`, expected a string"},
        {"claim epoch -1 on a carrier", in("capabilityGrant", [](Value& g) { g.set("fencingEpoch", -1); }),
         "invalid value: integer `-1`, expected u64"},
        {"claim epoch 3.0 on a carrier", in("workspaceLease", [](Value& l) { l.set("fencingEpoch", 3.0); }),
         "invalid type: floating point `3.0`, expected u64"},
        {"revokedAt 5", in("toolHost", [](Value& t) { t.set("revokedAt", 5); }),
         "invalid type: integer `5`, expected a string"},
        {"lease without claimId", in("workspaceLease", [](Value& l) { l.as_object().erase("claimId"); }),
         "missing field `claimId`"},
        {"lease without tenantId, foreign member",
         in("workspaceLease",
            [](Value& l) {
                // On a carrier absence wins over an unknown member, the opposite of the bundle
                // itself, where `zz` won over the missing grant. The next case shows that `note`
                // is refused once nothing is missing.
                l.as_object().erase("tenantId");
                l.set("note", 1);
            }),
         "missing field `tenantId`"},
        {"lease foreign member", in("workspaceLease", [](Value& l) { l.set("note", 1); }), "unknown field `note`"},
        {"leases null", in("workspaceLease", [](Value& l) { l.set("leases", nullptr); }),
         "invalid type: null, expected a sequence"},
        {"kind Lease-Set", in("workspaceLease", [](Value& l) { l.set("authorityKind", "Lease-Set"); }),
         "unknown variant `Lease-Set`, expected one of `physical-lease`, `mount-bootstrap`, `lease-set`"},
        {"kind empty map", in("workspaceLease", [](Value& l) { l.set("authorityKind", Value::object()); }),
         "invalid value: map, expected map with a single key"},
        {"kind map value not null",
         in("workspaceLease",
            [](Value& l) {
                // The kind may also be written as a map whose single name is the variant. The
                // value under that name has to be null, so the 1 is refused even though
                // `lease-set` is a known kind.
                Value k = Value::object();
                k.set("lease-set", 1);
                l.set("authorityKind", k);
            }),
         "invalid type: integer `1`, expected unit"},
        {"kind number", in("workspaceLease", [](Value& l) { l.set("authorityKind", 2); }),
         "invalid type: integer `2`, expected string or map"},
        {"lease entry third member",
         in("workspaceLease",
            [](Value& l) {
                // Both known members are present, so the third one is the only fault. The entries
                // of `leases` do list the names they expect, unlike the lease that holds them.
                Value e = Value::object();
                e.set("leaseId", "lease_a").set("fencingEpoch", 1).set("holder", "x");
                l.set("leases", fdn::json::Array{e});
            }),
         "unknown field `holder`, expected `leaseId` or `fencingEpoch`"},
        {"lease entry of one",
         in("workspaceLease", [](Value& l) { l.set("leases", fdn::json::Array{fdn::json::Array{Value("lease_a")}}); }),
         "invalid length 1, expected struct PhysicalLeaseAuthority with 2 elements"},
        {"lease entry of three",
         in("workspaceLease",
            [](Value& l) {
                // Too many elements and too few give different texts: three elements ask for
                // fewer, while the case with one element names the record and its two elements.
                l.set("leases", fdn::json::Array{fdn::json::Array{Value("l"), Value(1), Value(2)}});
            }),
         "invalid length 3, expected fewer elements in array"},
        {"lease entry string", in("workspaceLease", [](Value& l) { l.set("leases", fdn::json::Array{Value("l")}); }),
         "invalid type: string \"l\", expected struct PhysicalLeaseAuthority"},
        {"lease entry without epoch",
         in("workspaceLease",
            [](Value& l) {
                Value e = Value::object();
                e.set("leaseId", "l");
                l.set("leases", fdn::json::Array{e});
            }),
         "missing field `fencingEpoch`"},
    };
    // Uses EXPECT and not ASSERT, so one wrong text does not hide the cases after it; `what` tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.change), c.error) << c.what;

    const std::initializer_list<const char*> order = {
        "schema",  "issuer",   "audience",       "keyId",          "action",   "challenge",
        "request", "resource", "executionClaim", "workspaceLease", "toolHost", "capabilityGrant"};
    // The same two length texts at the level of the bundle. Dropping the last of twelve gives 11
    // and names the record, while one element more gives 13 and asks for fewer.
    Value eleven = as_array(bundle(), order);
    eleven.as_array().pop_back();
    Value thirteen = as_array(bundle(), order);
    thirteen.push("x");
    EXPECT_EQ(decode_authority_bundle(thirteen).error().text, "invalid length 13, expected fewer elements in array");
    EXPECT_EQ(decode_authority_bundle(eleven).error().text,
              "invalid length 11, expected struct AuthorityBundle with 12 elements");
    // A number or a string is neither of the two forms, so the text names the whole record and not
    // a member of it.
    EXPECT_EQ(decode_authority_bundle(Value(7)).error().text,
              "invalid type: integer `7`, expected struct AuthorityBundle");
    EXPECT_EQ(decode_authority_bundle(Value("b")).error().text,
              "invalid type: string \"b\", expected struct AuthorityBundle");
}

// Marks the limit of the reader: it checks types and names, not meaning. Empty texts or a time
// that is no time pass here, so code that uses a decoded bundle must not take its contents as
// checked.
TEST(AuthorityBundleReader, AcceptsWhatOnlyTheGateRefuses) {
    struct Case {
        const char* what;
        std::function<void(Value&)> change;
    };
    // The largest epoch, 18446744073709551615, is 2^64 - 1, the top of the u64 range. It must come
    // through as an integer, as a floating point value is refused.
    const Case cases[] = {
        {"empty texts", [](Value& b) { b.set("schema", "").set("issuer", "").set("action", ""); }},
        {"largest epoch", [](Value& b) { b.find("executionClaim")->set("fencingEpoch", 18446744073709551615ull); }},
        {"claim time not RFC 3339", [](Value& b) { b.find("executionClaim")->set("issuedAt", "yesterday"); }},
        {"revokedAt null", [](Value& b) { b.find("toolHost")->set("revokedAt", nullptr); }},
        {"empty capabilities", [](Value& b) { b.find("toolHost")->set("capabilities", Value::array()); }},
        {"kind as a one-member map",
         [](Value& b) {
             // A map with the one name `lease-set` and null under it stands for the same kind as
             // the plain text.
             Value k = Value::object();
             k.set("lease-set", nullptr);
             b.find("workspaceLease")->set("authorityKind", k);
         }},
        {"lease entry as a pair",
         [](Value& b) {
             // The array form of a lease entry: the lease id first, then its epoch.
             b.find("workspaceLease")->set("leases", fdn::json::Array{fdn::json::Array{Value("lease_a"), Value(3)}});
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.change), "<read>") << c.what;

    // The table above only shows that these forms are read. Here several of them go into one
    // bundle, and the decoded values are checked too.
    Value b = bundle();
    b.find("workspaceLease")->set("leases", fdn::json::Array{fdn::json::Array{Value("lease_a"), Value(3)}});
    Value kind = Value::object();
    kind.set("lease-set", nullptr);
    b.find("workspaceLease")->set("authorityKind", kind);
    // An empty text is kept as a present but empty `revokedAt`. It is not folded into absence,
    // which matters to code that only asks whether the optional holds a value.
    b.find("capabilityGrant")->set("revokedAt", "");
    auto r = decode_authority_bundle(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->workspace_lease.authority_kind, AuthorityKind::LeaseSet);
    EXPECT_EQ(r->workspace_lease.leases, (std::vector<PhysicalLeaseAuthority>{{"lease_a", 3}}));
    EXPECT_EQ(r->capability_grant.claim.revoked_at, std::optional<std::string>(""));
}

// Encodes without padding, which is the form the header needs: the padded variant is one of the
// refused cases below.
std::string header_of(std::string_view json_text) { return fdn::base64url_encode(json_text); }

// Decoding has three stages, base64url, then JSON, then the shape, and the text tells which one
// refused. A shape error carries the reader's own text after a fixed prefix.
TEST(BundleHeader, DecodesOrRefusesWithTheGateTexts) {
    const std::string good = fdn::json::to_compact(bundle());
    struct Case {
        const char* what;
        std::string header;
        const char* error;
    };
    // The standard alphabet case uses `+` and `/`, for which base64url has `-` and `_`. The bad
    // length is 5 characters: four make three bytes, and the one left over holds only 6 bits, too
    // few for another byte.
    const Case cases[] = {
        {"padding", fdn::base64url_encode("{}", true), "capability bundle is not valid base64url"},
        {"standard alphabet", "ab+/", "capability bundle is not valid base64url"},
        {"bad length", "abcde", "capability bundle is not valid base64url"},
        {"not JSON", header_of("{\"schema\":"), "capability bundle is not valid JSON"},
        {"trailing text", header_of(good + " x"), "capability bundle is not valid JSON"},
        {"invalid UTF-8", header_of("\"\xff\""), "capability bundle is not valid JSON"},
        {"shape", header_of("{\"schema\":1}"),
         "capability bundle shape is invalid: invalid type: integer `1`, expected a string"},
        {"missing keyId", header_of(fdn::json::to_compact([] {
             // Erasing a member does not give the bundle back, so the row builds its document in a
             // lambda that is called on the spot.
             Value b = bundle();
             b.as_object().erase("keyId");
             return b;
         }())),
         "capability bundle shape is invalid: missing field `keyId`"},
    };
    for (const auto& c : cases) {
        auto r = decode_bundle_header(c.header);
        // Leaves the test if a header is accepted, since the checks below need an error to look
        // at.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text, c.error) << c.what;
        // Status and code are the same for each stage, so callers can only tell the stages apart
        // by the text.
        EXPECT_EQ(r.error().status, 401);
        EXPECT_EQ(r.error().code, "CAPABILITY_BUNDLE_INVALID");
    }
    auto ok = decode_bundle_header(header_of(good));
    ASSERT_TRUE(ok) << ok.error().text;
    // The sample was encoded from its compact form, so decoding it must give back exactly those
    // bytes.
    EXPECT_EQ(ok->canonical_bytes, good);
}

TEST(BundleHeader, CanonicalBytesIgnoreOrderWhitespaceAndEscapes) {
    const std::string canonical = fdn::json::to_compact(bundle());
    // The same document by hand: members out of order, blanks, escapes and a repeated member.
    std::string text = canonical;
    // Changes the first match only. The ASSERT leaves just this lambda and not the test, but it
    // does keep replace from being called with npos, which would throw.
    auto replace = [&](std::string_view from, std::string_view to) {
        auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    // Puts a second `keyId` in front of the first member. The real one follows later in the text
    // and must win, and the name is now out of sorted order as well.
    replace("{\"action\":", "{ \"keyId\" : \"stale\",\n\t\"action\" :");
    replace("\"/api/rovoze/workspace/diff\"", "\"\\/api\\/rovoze\\/workspace\\/d\\u0069ff\"");
    auto decoded = decode_bundle_header(header_of(text));
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->canonical_bytes, canonical);
    EXPECT_EQ(decoded->bundle.key_id, "key-1");  // the last of the repeated members counts
    // A bundle given as an array is signed as an array.
    Value as_array_bundle =
        as_array(bundle(), {"schema", "issuer", "audience", "keyId", "action", "challenge", "request", "resource",
                            "executionClaim", "workspaceLease", "toolHost", "capabilityGrant"});
    auto array_form = decode_bundle_header(header_of(fdn::json::to_indented(as_array_bundle)));
    ASSERT_TRUE(array_form) << array_form.error().text;
    // The object form begins with `{`, so the two forms of one bundle have different canonical
    // bytes although they decode to equal records. A signature made over one form does not hold
    // for the other.
    EXPECT_EQ(array_form->canonical_bytes.front(), '[');
}

// Follows a signature from the sender to the check: sign the compact text, send the document and
// the signature as two headers, decode both, then verify. The key pair is made anew for the run,
// so nothing here may depend on fixed signature bytes.
TEST(BundleSignature, VerifiesOverCanonicalBytesAndNotAfterAnyChange) {
    auto keys = fdn::ed25519_generate();
    ASSERT_TRUE(keys);
    const std::string canonical = fdn::json::to_compact(bundle());
    const std::string signature = fdn::ed25519_sign(keys->private_pem, canonical).value();
    // The sender's own document, indented: the signature covers its canonical form.
    auto decoded = decode_bundle_header(header_of(fdn::json::to_indented(bundle())));
    ASSERT_TRUE(decoded);
    auto sig = decode_signature_header(fdn::base64url_encode(signature));
    ASSERT_TRUE(sig);
    // The check returns a result that holds a bool. A signature that does not match is a
    // successful result holding false, as the two checks below show, so callers have to look at
    // the value and not only at whether there is one.
    EXPECT_TRUE(bundle_signature_valid(keys->public_pem, *decoded, *sig).value());

    // One byte changed in the signed value, or in the signature, fails verification.
    Value changed = bundle();
    // The action is still a string, so the reader accepts the changed bundle and the signature is
    // the only thing that can refuse it.
    changed.set("action", "rediru.workspace_dif!");
    auto tampered = decode_bundle_header(header_of(fdn::json::to_compact(changed)));
    ASSERT_TRUE(tampered);
    EXPECT_FALSE(bundle_signature_valid(keys->public_pem, *tampered, *sig).value());
    std::string bad = *sig;
    // Flipping one bit is certain to change the byte, and the length stays at 64, so the refusal
    // comes from the verification and not from a length check.
    bad[10] ^= 0x01;
    EXPECT_FALSE(bundle_signature_valid(keys->public_pem, *decoded, bad).value());

    struct Case {
        std::string header;
        const char* error;
    };
    // An Ed25519 signature has 64 bytes. The last row encodes 63 of them without a fault, so it
    // gets past the base64url stage and is refused for its length.
    const Case cases[] = {
        {fdn::base64url_encode(signature, true), "capability signature is not valid base64url"},
        {"*", "capability signature is not valid base64url"},
        {fdn::base64url_encode(signature.substr(0, 63)), "capability signature is not Ed25519"},
    };
    for (const auto& c : cases) {
        auto r = decode_signature_header(c.header);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        // Signature headers have a code of their own, apart from CAPABILITY_BUNDLE_INVALID, so a
        // caller can tell which of the two headers was refused.
        EXPECT_EQ(r.error().code, "CAPABILITY_SIGNATURE_INVALID");
    }
}

}  // namespace
}  // namespace rediru::capability
