// libFuzzer target of the self-update's readers of what the release server sends: the bytes as the
// release feed's latest.json and as a release's signature file (the feed's own signature, once read,
// too). A feed it takes offers a semantic version, which is never newer than itself, and version order
// never holds both ways; a signature file it takes holds an 8-byte key id and 64-byte signatures and
// reads back the same from its own lines. The signer's key is made for the run, so no signature the
// input brings can pass for it; signed again with that key, a signature's trusted comment passes
// exactly when it carries the version's tab-separated field.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/crypto.hpp"
#include "fuzz_support.hpp"
#include "updater/release_signature.hpp"
#include "updater/updater.hpp"

namespace {

struct Signer {
    std::string private_pem;
    std::string key_id = "fuzz-key";
    lwcore::UpdaterPublicKey key;

    Signer() {
        auto pair = fdn::ed25519_generate();
        LW_FUZZ_CHECK(pair.has_value());
        private_pem = pair->private_pem;
        const std::string file = "untrusted comment: minisign public key\n" +
                                 fdn::base64_encode("Ed" + key_id + pair->public_raw) + "\n";
        auto parsed = lwcore::parse_updater_public_key(fdn::base64_encode(file));
        LW_FUZZ_CHECK(parsed && parsed->key_id == key_id && parsed->key == pair->public_raw);
        key = std::move(*parsed);
    }
};

const Signer& signer() {
    static const Signer s;
    return s;
}

bool has_version_field(std::string_view comment, std::string_view version) {
    const std::string wanted = "version:" + std::string(version);
    for (;;) {
        const auto tab = comment.find('\t');
        if (comment.substr(0, tab) == wanted) return true;
        if (tab == std::string_view::npos) return false;
        comment.remove_prefix(tab + 1);
    }
}

void check_versions(std::string_view version) {
    static constexpr std::array<std::string_view, 5> kOthers = {"0.0.0", "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1.a",
                                                                "18446744073709551615.0.0"};
    const auto self = lwcore::is_newer_version(version, version);
    LW_FUZZ_CHECK(self.has_value() && !*self);
    for (const auto other : kOthers) {
        const auto up = lwcore::is_newer_version(version, other);
        const auto down = lwcore::is_newer_version(other, version);
        LW_FUZZ_CHECK(up.has_value() && down.has_value() && !(*up && *down));
    }
}

void check_signature(std::string_view file, std::string_view version) {
    auto signature = lwcore::parse_release_signature(file);
    if (!signature) {
        LW_FUZZ_CHECK(signature.error().text.starts_with("update signature is malformed: "));
        return;
    }
    LW_FUZZ_CHECK(signature->key_id.size() == 8 && signature->signature.size() == 64 &&
                  signature->global_signature.size() == 64);
    // Its own lines again (a comment that ends in a carriage return loses it to the line end).
    if (!signature->trusted_comment.ends_with('\r')) {
        const std::string again = "untrusted comment: again\n" +
                                  fdn::base64_encode((signature->prehashed ? "ED" : "Ed") + signature->key_id +
                                                     signature->signature) +
                                  "\ntrusted comment: " + signature->trusted_comment + "\n" +
                                  fdn::base64_encode(signature->global_signature) + "\n";
        auto reread = lwcore::parse_release_signature(again);
        LW_FUZZ_CHECK(reread && reread->prehashed == signature->prehashed && reread->key_id == signature->key_id &&
                      reread->signature == signature->signature &&
                      reread->trusted_comment == signature->trusted_comment &&
                      reread->global_signature == signature->global_signature);
    }

    const Signer& s = signer();
    auto checked = lwcore::check_release_signature(s.key, *signature, version);
    if (checked) LW_FUZZ_CHECK(signature->key_id == s.key_id);
    else LW_FUZZ_CHECK(!checked.error().text.empty());
    auto package = lwcore::verify_package_signature(s.key, *signature, file);
    LW_FUZZ_CHECK(!package && package.error().text == "update signature does not match the package");

    lwcore::ReleaseSignature resigned = *signature;
    resigned.key_id = s.key_id;
    auto global = fdn::ed25519_sign(s.private_pem, resigned.signature + resigned.trusted_comment);
    LW_FUZZ_CHECK(global.has_value());
    resigned.global_signature = std::move(*global);
    auto again = lwcore::check_release_signature(s.key, resigned, version);
    LW_FUZZ_CHECK(again.has_value() == has_version_field(resigned.trusted_comment, version));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto feed = lwcore::read_release_feed(text);
    if (feed) {
        check_versions(feed->version);
        check_signature(feed->signature, feed->version);
    } else {
        LW_FUZZ_CHECK(!feed.error().text.empty());
    }
    check_signature(text, "1.2.3");
    if (size <= 64) {
        auto date = lwcore::release_date_text(text);
        if (date) {
            // "... +HH:MM:SS" at the end.
            LW_FUZZ_CHECK(date->size() > 10 && (date->at(date->size() - 9) == '+' || date->at(date->size() - 9) == '-'));
        }
    }
    return 0;
}
