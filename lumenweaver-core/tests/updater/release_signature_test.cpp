/*
 * Checks the minisign verification of update packages from three sides: forgeries made with an
 * in-process signer, files written by the minisign tool itself, and the key compiled into the
 * build. The tests that judge a package go through judge, which parses the key and the signature
 * file, checks what the signature claims, and reads the package last. A refusal is matched by the
 * start of its error text where the reason matters, so a forgery stopped by the wrong check still
 * fails the test.
 */
#include "updater/release_signature.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_config/app_config.hpp"
#include "foundation/crypto.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

using test::ReleaseSigner;

// The whole judgement of one package held in memory, as the download makes it piece by piece.
fdn::Result<void> judge(std::string_view public_key, std::string_view signature_file, std::string_view version,
                        std::string_view package) {
    const UpdaterPublicKey key = TRY(parse_updater_public_key(public_key));
    const ReleaseSignature signature = TRY(parse_release_signature(signature_file));
    // Key id, trusted comment and version are settled before the package is looked at, so their
    // errors win over a mismatch of the bytes.
    TRY(check_release_signature(key, signature, version));
    // A legacy signature covers the raw package, a prehashed one the package's BLAKE2b-512 digest.
    // Passing the wrong one of the two would refuse a genuine package.
    if (!signature.prehashed) return verify_package_signature(key, signature, package);
    fdn::Blake2b512 digest;
    digest.update(package);
    const auto d = digest.finish();
    // The 64 digest bytes are passed raw, not as hex. The view points into d, which lives until
    // the call returns.
    return verify_package_signature(key, signature, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole line that starts with `prefix` by `line`.
std::string replace_line(std::string text, std::string_view prefix, std::string_view line) {
    // The search includes the newline before the prefix, so "trusted comment: " can't match inside
    // "untrusted comment: ". The prefix must be present: npos + 1 wraps to 0, which would select
    // the first line.
    const auto at = text.starts_with(prefix) ? 0 : text.find("\n" + std::string(prefix)) + 1;
    // The count stops short of the newline, so the line break stays and the following lines keep
    // their places.
    text.replace(at, text.find('\n', at) - at, line);
    return text;
}

TEST(ReleaseSignature, OwnSignerCasesAcceptTheGenuineAndRefuseEachForgery) {
    const ReleaseSigner signer, other;
    const std::string package = "release package bytes \x01\x02\x03";
    const std::string comment = "timestamp:1700000000\tfile:core.tar.zst\tversion:2.0.0";
    // The secret key still fits the public key and only the id differs, so this case is refused
    // only if the id itself is compared.
    ReleaseSigner same_key_other_id = signer;
    same_key_other_id.key_id = other.key_id;
    std::string flipped = package;
    flipped[4] ^= 0x01;
    const std::string good = signer.sign(package, comment);
    std::string bad_global = good;
    // This character lies in the base64 of the global signature, ahead of the padding. Swapping it
    // for another letter of the alphabet keeps the file parseable, so the refusal comes from
    // verification and not from the parser.
    bad_global[bad_global.size() - 5] = bad_global[bad_global.size() - 5] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string signature;
        std::string version;
        std::string package;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"prehashed", good, "2.0.0", package, nullptr},
        {"legacy", signer.sign(package, comment, false), "2.0.0", package, nullptr},
        {"edited untrusted comment", replace_line(good, "untrusted comment: ", "untrusted comment: anything"), "2.0.0",
         package, nullptr},
        {"flipped package byte", good, "2.0.0", flipped, "update signature does not match the package"},
        {"flipped package byte, legacy", signer.sign(package, comment, false), "2.0.0", flipped,
         "update signature does not match the package"},
        {"another key", other.sign(package, comment), "2.0.0", package, "update signature is from another key"},
        {"another key id", same_key_other_id.sign(package, comment), "2.0.0", package,
         "update signature is from another key"},
        {"edited trusted comment", replace_line(good, "trusted comment: ", "trusted comment: version:2.0.0"), "2.0.0",
         package, "update signature's trusted comment does not verify"},
        {"broken global signature", bad_global, "2.0.0", package, "update signature's trusted comment does not verify"},
        {"older release as newer", good, "2.0.1", package, "update signature is not for version 2.0.1"},
        {"version only as a prefix", signer.sign(package, "version:2.0.0-rc.1"), "2.0.0", package,
         "update signature is not for version 2.0.0"},
        {"no version field", signer.sign(package, "timestamp:1"), "2.0.0", package,
         "update signature is not for version 2.0.0"},
        {"truncated", good.substr(0, good.find("trusted comment")), "2.0.0", package, "update signature is malformed"},
    };
    for (const auto& c : cases) {
        auto judged = judge(signer.public_key_base64(), c.signature, c.version, c.package);
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() isn't
            // asked of an accepted result.
            EXPECT_TRUE(judged) << c.name << ": " << judged.error().text;
        } else {
            ASSERT_FALSE(judged) << c.name;
            EXPECT_TRUE(judged.error().text.starts_with(c.error)) << c.name << ": " << judged.error().text;
        }
    }
}

TEST(ReleaseSignature, PackagesSignedByMinisignVerify) {
    // A missing tool makes the shell return a non-zero status, which skips the test instead of
    // failing it.
    if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed (scripts/setup)";
    fdn::test::TempDir dir("lwcore-minisign");
    const std::string package(300'000, 'z');
    // The temporary stream is closed at the end of this statement, so the whole package is on disk
    // before minisign reads it.
    std::ofstream(dir / "core.tar.zst", std::ios::binary) << package;
    const std::string d = dir.path().string();
    // -W makes a key without a password; otherwise minisign would stop to ask for one.
    ASSERT_EQ(std::system(("cd '" + d + "' && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1").c_str()), 0);
    // The \t becomes a real tab inside the shell's quotes and separates the two fields of the
    // trusted comment.
    const std::string sign = "cd '" + d + "' && minisign -S -s k.key -m core.tar.zst -t 'timestamp:1\tversion:3.1.0' ";
    ASSERT_EQ(std::system((sign + "-x ed.sig >/dev/null 2>&1").c_str()), 0);
    // -l asks for the legacy form, so the two files take the two branches of judge.
    ASSERT_EQ(std::system((sign + "-l -x legacy.sig >/dev/null 2>&1").c_str()), 0);
    // The updater's key is the base64 of the whole key file, comment line included, not just of
    // its second line.
    const std::string key = fdn::base64_encode(read_file(dir / "k.pub"));
    for (const char* file : {"ed.sig", "legacy.sig"}) {
        const std::string signature = read_file(dir / file);
        EXPECT_TRUE(judge(key, signature, "3.1.0", package)) << file;
        EXPECT_FALSE(judge(key, signature, "3.1.0", package + "!")) << file;
        EXPECT_FALSE(judge(key, signature, "3.0.9", package)) << file;
        EXPECT_FALSE(judge(ReleaseSigner().public_key_base64(), signature, "3.1.0", package)) << file;
    }
}

TEST(ReleaseSignature, TheBuildsOwnKeyIsTheOneBuiltIn) {
    auto signer = ReleaseSigner::of_build();
    if (!signer) GTEST_SKIP() << "built with a release key: no secret half in the build folder";
    EXPECT_EQ(signer->public_key_base64(), updater_pubkey());
    EXPECT_TRUE(judge(updater_pubkey(), signer->sign("pkg", "version:9.9.9"), "9.9.9", "pkg"));
}

TEST(ReleaseSignature, KeysThatAreNoKeyFileAreRefused) {
    const ReleaseSigner signer;
    // The four texts fail at different depths: no base64, no second line, 10 key bytes where a
    // minisign key has 42, and a full-length key whose 32 bytes of 0xff are no canonical Ed25519
    // point.
    for (const std::string& text : {std::string("not base64!"), fdn::base64_encode("one line only\n"),
                                    fdn::base64_encode("untrusted comment: x\n" + fdn::base64_encode("Ed12345678") + "\n"),
                                    fdn::base64_encode("untrusted comment: x\n" +
                                                       fdn::base64_encode("Ed" + signer.key_id + std::string(32, '\xff')) +
                                                       "\n")}) {
        auto key = parse_updater_public_key(text);
        ASSERT_FALSE(key) << text;
        EXPECT_TRUE(key.error().text.starts_with("updater public key is invalid: ")) << key.error().text;
    }
}

}  // namespace
}  // namespace lwcore
