/*
 * Builds the JSON status of the stored session, and a flat summary of that status for embedding
 * elsewhere. The record is read, the identity call is made with no lock held, and the record is
 * read again, so the reply is used only when both reads show the same sign-in. The outcome is a
 * signed-in document, a signed-out document whose authority text says why, or an error. A 401 or
 * 403 from the authority deletes the record, under the session-store lock and only while it is
 * still the one that was checked.
 */
#include "session_broker/session_status.hpp"

#include "session_broker/identity_client.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

inline constexpr std::string_view kStatusSchema = "lumenweaver.session-broker.status.v1";

// The documents built here are ordered objects, while other values may be plain ones, so both
// kinds have to pass.
bool is_object(const json::Value& v) { return v.is_object() || v.is_ordered_object(); }

json::Value signed_out_document(const BrokerSettings& settings, const SessionStore& store, std::string_view authority) {
    return json::Value::ordered_object()
        .set("schema", kStatusSchema)
        .set("signedIn", false)
        .set("account", json::Value())
        .set("tenant", json::Value())
        .set("profile", settings.profile_id)
        .set("authority", authority)
        .set("secureStorage", store.storage_name())
        .set("loginUrl", core_login_url(settings.identity_origin));
}

// The result points into `reply` and is valid only as long as that value lives. Null covers a
// reply of the wrong shape as well as a tenant that is not listed; the first entry with the id
// wins.
const json::Value* matched_membership(const json::Value& reply, const std::string& tenant) {
    if (!is_object(reply)) return nullptr;
    const json::Value* memberships = reply.find("memberships");
    if (!memberships || !memberships->is_array()) return nullptr;
    for (const auto& m : memberships->as_array()) {
        const json::Value* id = m.find("tenantId");
        if (is_object(m) && id && id->is_string() && id->as_string() == tenant) return &m;
    }
    return nullptr;
}

}  // namespace

std::string core_login_url(std::string_view identity_origin) {
    while (identity_origin.ends_with('/')) identity_origin.remove_suffix(1);
    return std::string(identity_origin) + "/?core_auth=1";
}

json::Value signed_in_status_document(std::string_view profile_id, const SessionStore& store,
                                      const StoredSession& session, const json::Value& identity_reply) {
    json::Value account;
    // The authority's account is copied as it stands; the stored fields step in only when the
    // reply is no object or lacks that member.
    if (const json::Value* a = is_object(identity_reply) ? identity_reply.find("account") : nullptr) {
        account = *a;
    } else {
        account = json::Value::ordered_object()
                      .set("id", session.account_id)
                      .set("email", json::string_or_null(session.account_email))
                      .set("displayName", json::string_or_null(session.account_display_name));
    }
    json::Value tenant;
    if (session.tenant_id) {
        // A tenant missing from the reply is still shown: for a stored "t1" and a reply listing
        // only "t2", id is "t1", name, type and role are null, and member is false.
        const json::Value* m = matched_membership(identity_reply, *session.tenant_id);
        auto copy = [m](std::string_view name) {
            const json::Value* v = m ? m->find(name) : nullptr;
            return v ? *v : json::Value();
        };
        tenant = json::Value::ordered_object()
                     .set("id", *session.tenant_id)
                     .set("name", copy("tenantName"))
                     .set("type", copy("tenantType"))
                     .set("role", copy("role"))
                     .set("member", m != nullptr);
    }
    return json::Value::ordered_object()
        .set("schema", kStatusSchema)
        .set("signedIn", true)
        .set("account", std::move(account))
        .set("tenant", std::move(tenant))
        .set("profile", profile_id)
        .set("authority", "verified")
        .set("secureStorage", store.storage_name())
        .set("expiresAt", json::string_or_null(session.expires_at))
        .set("rovozeOrigin", session.rovoze_origin);
}

fdn::Result<json::Value> broker_session_status(const BrokerSettings& settings, const SessionStore& store) {
    auto first = TRY(read_stored_session(store));
    if (!first) return signed_out_document(settings, store, "signed-out");
    auto identity = fetch_identity_me(*first);
    // A sign-out during the identity call wins over its reply: with the record gone, even a
    // successful answer is reported as signed out.
    auto again = TRY(read_stored_session(store));
    if (!again) return signed_out_document(settings, store, "signed-out");
    // The reply belongs to the first record, so it must not be shown for, or held against, another
    // sign-in stored in the meantime.
    if (!same_session(*again, *first)) return fdn::fail("Core session changed during identity verification");
    if (identity) return signed_in_status_document(settings.profile_id, store, *first, *identity);
    const auto refusal = identity_refusal_status(identity.error());
    if (refusal && (*refusal == 401 || *refusal == 403)) {
        // The two reads above took no lock, so the comparison is made once more under it;
        // otherwise a new sign-in stored just now could be deleted for the old one's refusal.
        const bool deleted = TRY(with_session_locked(store, [](const SessionStore& s) { return s.delete_file(); }, *first));
        if (!deleted) return fdn::fail("Core session changed during identity verification");
        return signed_out_document(settings, store, "revoked");
    }
    // Other statuses, such as 500, leave the record in place, as they do not say that the session
    // is refused.
    if (refusal) return fdn::fail("Rovoze Identity authority returned HTTP " + std::to_string(*refusal));
    return fdn::fail(fdn::Error::context("Rovoze Identity authority is unreachable", std::move(identity.error())));
}

// Has no failure path: an error, or a document without a boolean signedIn, gives the state
// "unknown", and an error's text goes into sessionError.
SharingSessionSummary session_status_json(const fdn::Result<json::Value>& status) {
    SharingSessionSummary s;
    s.state = "unknown";
    json::Value origin, login, error;
    if (!status) {
        error = status.error().text;
    } else if (is_object(*status)) {
        const json::Value* signed_in = status->find("signedIn");
        if (signed_in && signed_in->is_bool()) s.state = signed_in->as_bool() ? "signed_in" : "signed_out";
        auto text = [&](std::string_view name) {
            const json::Value* v = status->find(name);
            return v && v->is_string() ? json::Value(v->as_string()) : json::Value();
        };
        // Only the signed-in document carries rovozeOrigin and only the signed-out one loginUrl,
        // so for either of them the other field becomes null.
        origin = text("rovozeOrigin");
        login = text("loginUrl");
        // Signed out, account is null, so the email and the id stay empty strings and not null.
        if (const json::Value* account = status->find("account"); account && is_object(*account)) {
            const json::Value* email = account->find("email");
            const json::Value* id = account->find("id");
            if (email && email->is_string()) s.email = email->as_string();
            if (id && id->is_string()) s.account_id = id->as_string();
        }
    }
    s.summary_document = json::Value::ordered_object()
                             .set("state", s.state)
                             .set("email", s.email)
                             .set("accountId", s.account_id)
                             .set("source", "core-session-broker")
                             .set("rovozeOrigin", std::move(origin))
                             .set("loginUrl", std::move(login))
                             .set("sessionError", std::move(error));
    return s;
}

}  // namespace lwcore
