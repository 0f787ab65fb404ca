#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "foundation/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

std::string unhex(std::string_view h) { return fdn::hex_decode(h).value(); }

TEST(Crypto, Sha256KnownAnswersAndIncremental) {
    EXPECT_EQ(fdn::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fdn::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    fdn::Sha256 h;
    h.update("ab");
    h.update("");
    h.update("c");
    EXPECT_EQ(fdn::hex_lower(h.finish()), fdn::sha256_hex("abc"));
    // finish() leaves the object ready for the next message.
    h.update("abc");
    EXPECT_EQ(fdn::hex_lower(h.finish()), fdn::sha256_hex("abc"));
}

TEST(Crypto, Blake2b512KnownAnswerInPieces) {
    fdn::Blake2b512 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(fdn::hex_lower(h.finish()),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
              "18d38aa8dbf1925ab92386edd4009923");
    h.update("abc");
    EXPECT_EQ(fdn::hex_lower(h.finish()).substr(0, 8), "ba80a53f");
}

TEST(Crypto, HexRoundTripAndRefusals) {
    EXPECT_EQ(fdn::hex_lower(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
    EXPECT_EQ(*fdn::hex_decode("007F80fF"), std::string("\x00\x7f\x80\xff", 4));
    EXPECT_EQ(fdn::hex_decode("abc").error().text, "hex text has an odd number of digits");
    EXPECT_EQ(fdn::hex_decode("zz").error().text, "hex text holds a non-hex character");
}

TEST(Crypto, Base64Rfc4648Vectors) {
    struct Case {
        std::string_view plain, b64, b64url;
    };
    const Case cases[] = {
        {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.b64));
        EXPECT_EQ(fdn::base64_encode(c.plain), c.b64);
        EXPECT_EQ(*fdn::base64_decode(c.b64), c.plain);
        EXPECT_EQ(fdn::base64url_encode(c.plain), c.b64url);
        EXPECT_EQ(*fdn::base64url_decode(c.b64url), c.plain);
        std::string padded = fdn::base64url_encode(c.plain, true);
        EXPECT_EQ(padded.size(), c.b64.size());
        EXPECT_EQ(*fdn::base64url_decode(padded), c.plain);
    }
}

TEST(Crypto, Base64RefusesMalformedText) {
    const std::string_view bad_std[] = {"Zg=", "Zg", "Z===", "Zm9v\n", "Zh==", "Zm 9v", "=Zm9", "Zm9-"};
    for (auto t : bad_std) EXPECT_FALSE(fdn::base64_decode(t)) << t;
    const std::string_view bad_url[] = {"+/+/", "Z", "Zh", "Zm9v!", "Zg=", "a b"};
    for (auto t : bad_url) EXPECT_FALSE(fdn::base64url_decode(t)) << t;
}

TEST(Crypto, RandomBytesAndUuids) {
    EXPECT_EQ(fdn::random_bytes(0), "");
    EXPECT_EQ(fdn::random_bytes(33).size(), 33u);
    EXPECT_NE(fdn::random_bytes(16), fdn::random_bytes(16));
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string u = fdn::uuid_v4();
        ASSERT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(std::regex_match(fdn::uuid_v4_simple(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
}

// RFC 8032, section 7.1, test 2.
const std::string kRfcPublic = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kRfcMessage = "72";
const std::string kRfcSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(Crypto, Ed25519VerifiesRfc8032Vector) {
    auto key = unhex(kRfcPublic);
    auto msg = unhex(kRfcMessage);
    auto sig = unhex(kRfcSignature);
    EXPECT_TRUE(*fdn::ed25519_verify_raw(key, msg, sig));
    EXPECT_FALSE(*fdn::ed25519_verify_raw(key, msg + "x", sig));
    EXPECT_FALSE(*fdn::ed25519_verify_raw(key, msg, sig.substr(0, 63)));

    // The same signature with the group order added to its scalar half must be refused: only
    // the canonical scalar is accepted.
    static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::string malleable = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned v = static_cast<unsigned char>(malleable[32 + i]) + kOrder[i] + carry;
        malleable[32 + i] = static_cast<char>(v & 0xff);
        carry = v >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(*fdn::ed25519_verify_raw(key, msg, malleable));

    EXPECT_FALSE(fdn::ed25519_verify_raw(key.substr(1), msg, sig));
}

TEST(Crypto, Ed25519FreshKeysSignAndVerifyThroughPem) {
    auto pair = fdn::ed25519_generate().value();
    EXPECT_NE(pair.public_pem.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
    EXPECT_NE(pair.private_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(*fdn::ed25519_public_key_from_pem(pair.public_pem), pair.public_raw);

    const std::string message = "{\"a\":1}";
    auto sig = fdn::ed25519_sign(pair.private_pem, message).value();
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(*fdn::ed25519_verify(pair.public_pem, message, sig));
    EXPECT_TRUE(*fdn::ed25519_verify_raw(pair.public_raw, message, sig));
    EXPECT_FALSE(*fdn::ed25519_verify(pair.public_pem, message + " ", sig));

    auto other = fdn::ed25519_generate().value();
    EXPECT_NE(other.public_raw, pair.public_raw);
    EXPECT_FALSE(*fdn::ed25519_verify(other.public_pem, message, sig));

    // A private key or garbage where the public key belongs is an error, not a failed check.
    EXPECT_FALSE(fdn::ed25519_verify(pair.private_pem, message, sig));
    EXPECT_FALSE(fdn::ed25519_verify("not a key", message, sig));
    EXPECT_FALSE(fdn::ed25519_sign(pair.public_pem, message));
}

TEST(Crypto, Ed25519PointCheck) {
    auto little_endian = [](unsigned y, bool x_odd) {
        std::string b(32, '\0');
        b[0] = static_cast<char>(y);
        if (x_odd) b[31] = static_cast<char>(0x80);
        return b;
    };
    EXPECT_TRUE(fdn::ed25519_public_key_is_point(unhex(kRfcPublic)));
    EXPECT_TRUE(fdn::ed25519_public_key_is_point(fdn::ed25519_generate()->public_raw));
    // y = 3, 4, 5, 6, 9 lie on the curve; y = 2, 7, 8 do not.
    for (unsigned y : {3u, 4u, 5u, 6u, 9u}) EXPECT_TRUE(fdn::ed25519_public_key_is_point(little_endian(y, false))) << y;
    for (unsigned y : {2u, 7u, 8u}) EXPECT_FALSE(fdn::ed25519_public_key_is_point(little_endian(y, false))) << y;
    // y = 1 gives x = 0, which has no odd form.
    EXPECT_TRUE(fdn::ed25519_public_key_is_point(little_endian(1, false)));
    EXPECT_FALSE(fdn::ed25519_public_key_is_point(little_endian(1, true)));
    // y at or above the field prime 2^255 - 19.
    std::string big(32, '\xff');
    big[31] = 0x7f;
    EXPECT_FALSE(fdn::ed25519_public_key_is_point(big));
    big[0] = static_cast<char>(0xed);  // exactly p
    EXPECT_FALSE(fdn::ed25519_public_key_is_point(big));
    EXPECT_FALSE(fdn::ed25519_public_key_is_point(std::string(31, '\0')));
}

TEST(Crypto, Ed25519RefusesOtherAlgorithms) {
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(ec, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, ec), 1);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string p256(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(ec);

    auto r = fdn::ed25519_public_key_from_pem(p256);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "public key is not an Ed25519 key");
}

// The strict reading of a DER SubjectPublicKeyInfo: one element, its one encoding, Ed25519 only.
TEST(Crypto, Ed25519StrictDer) {
    const std::string raw = fdn::ed25519_generate()->public_raw;
    const std::string spki = unhex("302a300506032b6570032100") + raw;
    EXPECT_TRUE(fdn::der_one_element(spki));
    EXPECT_EQ(fdn::ed25519_public_key_from_der(spki).value(), raw);

    struct Case {
        const char* what;
        std::string der;
        std::string element_error;  // of der_one_element; "" when it passes
        std::string key_error;      // of ed25519_public_key_from_der, asked when the element passes
    } cases[] = {
        {"a byte after the element", spki + '\0', "ASN.1 error: trailing data at DER byte 44", ""},
        {"a long-form length", unhex("30812a") + spki.substr(2), "",
         "ASN.1 error: not the DER encoding of a SubjectPublicKeyInfo"},
        {"an indefinite length", unhex("3080") + spki.substr(2) + std::string(2, '\0'),
         "ASN.1 error: indefinite length is not DER", ""},
        {"another algorithm", unhex("302a300506032b6571032100") + raw, "", "unknown/unsupported algorithm OID: 1.3.101.113"},
        {"parameters", unhex("302c300706032b65700500032100") + raw, "", "SPKI cryptographic key data malformed"},
        // The RFC key ends in an even byte: the unused bit is clear, so the encoding itself is canonical.
        {"unused bits in the key", unhex("302a300506032b6570032101") + unhex(kRfcPublic), "",
         "SPKI cryptographic key data malformed"},
        {"no point of the curve", unhex("302a300506032b6570032100") + unhex("02") + std::string(31, '\0'), "",
         "SPKI cryptographic key data malformed"},
    };
    for (const auto& c : cases) {
        auto element = fdn::der_one_element(c.der);
        EXPECT_EQ(element ? "" : element.error().text, c.element_error) << c.what;
        if (!element) continue;
        auto key = fdn::ed25519_public_key_from_der(c.der);
        EXPECT_EQ(key ? "" : key.error().text, c.key_error) << c.what;
    }
}

}  // namespace

namespace {

TEST(Crypto, AesGcmOpensTheKnownAnswerAndRefusesEveryChange) {
    // The 256-bit case with associated data of the GCM specification's test vectors.
    const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const std::string plain = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const std::string sealed = unhex(
        "cafebabefacedbaddecaf888"
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    ASSERT_EQ(fdn::aes256gcm_open(key, sealed, aad).value(), plain);

    // Any flipped byte (nonce, ciphertext, tag), other associated data or another key fails.
    for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
        std::string bad = sealed;
        bad[i] = static_cast<char>(bad[i] ^ 1);
        EXPECT_EQ(fdn::aes256gcm_open(key, bad, aad).error().text, "AES-256-GCM authentication failed") << i;
    }
    EXPECT_FALSE(fdn::aes256gcm_open(key, sealed, aad.substr(1)));
    EXPECT_FALSE(fdn::aes256gcm_open(std::string(32, 'k'), sealed, aad));
    EXPECT_FALSE(fdn::aes256gcm_open(key, sealed.substr(0, 27), aad));
    EXPECT_FALSE(fdn::aes256gcm_open(key.substr(1), sealed, aad));

    // Sealing draws a fresh nonce each time and round-trips, empty plaintext included.
    const auto a = fdn::aes256gcm_seal(key, plain, aad).value();
    const auto b = fdn::aes256gcm_seal(key, plain, aad).value();
    EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
    EXPECT_EQ(a.size(), 12 + plain.size() + 16);
    EXPECT_EQ(fdn::aes256gcm_open(key, a, aad).value(), plain);
    EXPECT_EQ(fdn::aes256gcm_open(key, fdn::aes256gcm_seal(key, "", "").value(), "").value(), "");
}

}  // namespace
