// Fuzz target of the stored session record: the record's text as the reader meets it, and the same
// bytes as the sealed session file. A record it takes writes back to text that reads as the same
// record; a refusal is one of its two texts; sealed and read through the store, the bytes give the
// reader's own answer; bytes that were never sealed are refused with a text.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/data_protector.hpp"
#include "session_broker/session_store.hpp"
#include "session_broker/stored_session.hpp"

namespace {

bool same_record(const lwcore::StoredSession& a, const lwcore::StoredSession& b) {
    return a.schema == b.schema && a.token == b.token && a.rovoze_origin == b.rovoze_origin &&
           a.account_id == b.account_id && a.account_email == b.account_email &&
           a.account_display_name == b.account_display_name && a.tenant_id == b.tenant_id &&
           a.expires_at == b.expires_at && a.audience == b.audience;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = lwcore::decode_stored_session(text);
    if (record) {
        const std::string written = lwcore::serialize_stored_session(*record);
        auto again = lwcore::decode_stored_session(written);
        LW_FUZZ_CHECK(again.has_value());
        LW_FUZZ_CHECK(same_record(*again, *record));
        LW_FUZZ_CHECK(lwcore::same_session(*again, *record));
        LW_FUZZ_CHECK(lwcore::serialize_stored_session(*again) == written);
    } else {
        LW_FUZZ_CHECK(record.error().text == "secure session record is malformed" ||
                      record.error().text == "secure session record has an invalid schema");
    }

    // The sealed file: the key lives for the whole run, the file for this input.
    auto& scratch = lwfuzz::Scratch::get();
    static const auto protector = lwcore::platform::key_file_data_protector(scratch.root() / "key");
    const auto run = scratch.fresh();
    const lwcore::DpapiSessionStore store(run / "session.dpapi", protector);
    {
        std::ofstream raw(store.path(), std::ios::binary);
        raw.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto unsealed = lwcore::read_stored_session(store);
    LW_FUZZ_CHECK(!unsealed && !unsealed.error().text.empty());

    auto saved = store.save_plaintext(text);
    LW_FUZZ_CHECK(saved.has_value());
    auto read = lwcore::read_stored_session(store);
    LW_FUZZ_CHECK(read.has_value() == record.has_value());
    if (record) LW_FUZZ_CHECK(read->has_value() && same_record(**read, *record));
    else LW_FUZZ_CHECK(read.error().text == record.error().text);
    return 0;
}
