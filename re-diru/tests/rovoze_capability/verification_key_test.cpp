// The trusted key's PEM file: the strict envelope, the DER inside it and the curve check, over keys
// that OpenSSL makes here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

#include "foundation/crypto.hpp"
#include "rovoze_capability/state/verification_key.hpp"

namespace rediru::capability {
namespace {

// The PEM text of a public key that OpenSSL generates of the given kind.
std::string openssl_public_pem(EVP_PKEY* key) {
    // Takes over the caller's reference to `key` and frees it below, so a fresh key can be passed
    // inline and must not be used afterwards.
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text has to be copied into `pem` before
    // BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// The decoded result is dereferenced unchecked, so this is only for literals that are valid hex
// with an even number of digits.
std::string hex_bytes(const char* hex) { return *fdn::hex_decode(hex); }

// A PEM block of `label` around `der`, its base64 wrapped at 64 characters, lines ended by `eol`.
std::string pem_of(const std::string& der, const std::string& label = "PUBLIC KEY", const std::string& eol = "\n") {
    // The 44 DER bytes of an Ed25519 key encode to 60 characters and so fill one line; longer
    // input goes on to a new line after every 64.
    const std::string b64 = fdn::base64_encode(der);
    std::string out = "-----BEGIN " + label + "-----" + eol;
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + eol;
    return out + "-----END " + label + "-----" + eol;
}

// The SubjectPublicKeyInfo head of an Ed25519 key: SEQUENCE, AlgorithmIdentifier {1.3.101.112},
// BIT STRING of 33 bytes with no unused bits.
const std::string kEd25519Head = hex_bytes("302a300506032b6570032100");

// `from` must not be empty, or the search would match at every position and never end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again: "\n" to "\r\n" ends after one pass.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Each row alters the good PEM text, or builds a block of its own, and gives the exact error text
// expected, so a change of wording or of a reported offset or OID fails here too.
TEST(VerificationKey, PemAndDerRulesAsOneTable) {
    auto pair = fdn::ed25519_generate();
    ASSERT_TRUE(pair);
    const std::string good = pair->public_pem;
    const std::string raw = pair->public_raw;
    const std::string der = kEd25519Head + raw;
    // This also proves kEd25519Head and pem_of, which the DER rows below build on: with a wrong
    // head, those rows could fail for a reason other than the one they name.
    ASSERT_EQ(pem_of(der), good);  // OpenSSL writes the strict form
    const std::string body = fdn::base64_encode(der);
    // 44 bytes make 14 full groups and one padded group, 15 * 4 = 60 characters. That is under 64,
    // so the body sits on one line, and the rows that search for a line ending followed by `body`
    // find it.
    ASSERT_EQ(body.size(), 60u);

    // The RSA and P-256 blocks are well formed, so they get past the PEM checks and are refused by
    // their algorithm OID.
    const std::string rsa = openssl_public_pem(EVP_RSA_gen(2048));
    const std::string p256 = openssl_public_pem(EVP_EC_gen("P-256"));
    // y = 2 gives an x^2 that is no square; all-ones is y above the field prime.
    const std::string no_point = hex_bytes("0200000000000000000000000000000000000000000000000000000000000000");
    // Ed25519 stores y little-endian with the sign of x in the top bit, so 32 bytes of 0xff read
    // as y = 2^255 - 1, while the prime is 2^255 - 19.
    const std::string above_prime(32, '\xff');
    // Confirms the premise of the "no curve point" row before the table relies on it.
    ASSERT_FALSE(fdn::ed25519_public_key_is_point(no_point));

    const std::string pem = "ASN.1 error: PEM error: ";
    // Five rows share this text, so the input and not the message tells them apart. Their lengths
    // agree with their contents, which leaves one fault each: the 31-byte key has 0x20 = 1 + 31
    // for its BIT STRING and 0x29 = 41 for the whole, and the "unused bits" key ends in 0x02 so
    // that the one bit declared unused is zero.
    const std::string malformed = "SPKI cryptographic key data malformed";
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: decodes to the good key
    };
    // Three rows depend on byte counts. The NUL preamble passes its length, 6, because a plain
    // literal would end at the NUL. The trailing bytes start at offset 44, after 12 bytes of head
    // and 32 of key, which is the position in the expected error. The long-form row writes the
    // length 42 as 81 2a, although DER requires the one-byte form for lengths below 128.
    const Case cases[] = {
        {"as OpenSSL writes it", good, ""},
        {"CRLF endings", replace_all(good, "\n", "\r\n"), ""},
        {"lone CR endings", replace_all(good, "\n", "\r"), ""},
        {"explanatory text before", "Rovoze capability key\nissued: today\n" + good, ""},
        {"no line ending after END", good.substr(0, good.size() - 1), ""},
        {"body split over two lines",
         "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 30) + "\n" + body.substr(30) + "\n-----END PUBLIC KEY-----\n",
         pem + "PEM Base64 error: invalid Base64 length"},
        {"a second block", good + good, pem + "PEM Base64 error: invalid Base64 encoding"},
        {"two line endings after END", good + "\n", pem + "PEM error in pre-encapsulation boundary"},
        {"text after END", good + "trailer", pem + "PEM error in pre-encapsulation boundary"},
        {"byte-order mark", "\xEF\xBB\xBF" + good, pem + "PEM preamble contains invalid data (NUL byte)"},
        {"blank before BEGIN", " " + good, pem + "PEM preamble contains invalid data (NUL byte)"},
        {"empty file", "", pem + "PEM preamble contains invalid data (NUL byte)"},
        {"NUL in the preamble", std::string("note\0\n", 6) + good, pem + "PEM preamble contains invalid data (NUL byte)"},
        {"label with two blanks", replace_all(good, "PUBLIC KEY", "PUBLIC  KEY"), pem + "PEM type label invalid"},
        {"BEGIN line without its hyphens", replace_all(good, "KEY-----\n" + body, "KEY----\n" + body),
         pem + "PEM type label invalid"},
        {"END names another label", replace_all(good, "END PUBLIC KEY", "END PRIVATE KEY"),
         pem + "PEM error in post-encapsulation boundary"},
        {"END not at a line start", replace_all(good, "\n-----END", "-----END"),
         pem + "PEM error in post-encapsulation boundary"},
        {"header line", replace_all(good, "-----\n" + body, "-----\nProc-Type: 4,ENCRYPTED\n" + body),
         pem + "PEM headers disallowed by RFC7468"},
        {"body not base64", replace_all(good, body.substr(0, 4), "!!!!"), pem + "PEM Base64 error: invalid Base64 encoding"},
        {"another label", pem_of(der, "PRIVATE KEY"), pem + "unexpected PEM type label: expecting \"PUBLIC KEY\""},
        {"bytes after the element", pem_of(der + std::string("\x05\x00", 2)), "ASN.1 error: trailing data at DER byte 44"},
        {"RSA key", rsa, "unknown/unsupported algorithm OID: 1.2.840.113549.1.1.1"},
        {"P-256 key", p256, "unknown/unsupported algorithm OID: 1.2.840.10045.2.1"},
        {"no curve point", pem_of(kEd25519Head + no_point), malformed},
        {"y above the prime", pem_of(kEd25519Head + above_prime), malformed},
        {"parameters present", pem_of(hex_bytes("302c300706032b65700500032100") + raw), malformed},
        {"unused bits", pem_of(hex_bytes("302a300506032b6570032101") + std::string(31, '\0') + '\x02'), malformed},
        {"31-byte key", pem_of(hex_bytes("3029300506032b6570032000") + raw.substr(1)), malformed},
        {"long-form length", pem_of(hex_bytes("30812a300506032b6570032100") + raw),
         "ASN.1 error: not the DER encoding of a SubjectPublicKeyInfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = decode_ed25519_public_key_pem(c.text);
        if (c.error.empty()) {
            // A fatal assertion leaves the whole test, so the rows after a failing one do not run;
            // the trace names the row. It also guards the read of key->raw.
            ASSERT_TRUE(key) << key.error().text;
            EXPECT_EQ(key->raw, raw);
        } else {
            // The error is read only once the decode is known to have failed.
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().text, c.error);
        }
    }
}

}  // namespace
}  // namespace rediru::capability
