/*
 * Wraps OpenSSL for the rest of the program: SHA-256 and BLAKE2b-512 hashing, hex and base64 text,
 * random bytes and UUIDs, AES-256-GCM sealing, and Ed25519 keys and signatures. OpenSSL functions
 * are reached through a Libcrypto object; functions returning a Result pass on a failure to obtain
 * it, while those with plain return values take libcrypto_or_abort(). Key input funnels through a
 * few private readers that reject anything but Ed25519, and both verify functions end in
 * verify_with. OpenSSL's error queue is shared state between calls, so many paths empty it to keep
 * an old entry out of a later message.
 */
#include "foundation/crypto.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

#include "libcrypto.hpp"

namespace fdn {

namespace {

// The newest OpenSSL error as text (and the queue emptied), for failures the library reports.
std::string openssl_error(std::string_view fallback) {
    const Libcrypto& lc = libcrypto_or_abort();
    unsigned long code = lc.ERR_get_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        lc.ERR_error_string_n(code, buf, sizeof buf);
        // The reason string is null for codes OpenSSL has no text for; the formatted code in buf
        // is used then.
        const char* reason = lc.ERR_reason_error_string(code);
        text = reason ? reason : buf;
    }
    // Entries left behind would otherwise be reported as the cause of some later, unrelated
    // failure.
    lc.ERR_clear_error();
    return text.empty() ? std::string(fallback) : text;
}

// unique_ptr skips the deleter for a null pointer, so a failed allocation or parse needs no
// special care in these wrappers.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { libcrypto_or_abort().EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { libcrypto_or_abort().EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { libcrypto_or_abort().BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns 0 to 15 for a digit of either case and -1 for anything else, which hex_decode relies on
// to spot bad input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Strict RFC 4648 decoding of the standard alphabet: length a multiple of 4, "=" only as the last one
// or two characters, no whitespace, no bits set beyond the last byte.
Result<std::string> base64_decode_strict(std::string_view text) {
    const Libcrypto& lc = *TRY(libcrypto());
    if (text.size() % 4 != 0) return fail("base64 text length is not a multiple of 4");
    // The two checks are independent, so "ab=c" also counts one pad; the loop below then meets the
    // "=" at index 2 and refuses it. "====" counts two and fails at index 0.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        if (!is_base64_char(text[i])) return fail("base64 text holds an invalid character");
    }
    if (text.empty()) return std::string();
    // A character before the padding may only carry bits that end up in the output.
    if (pad > 0) {
        // The characters were checked above, so whatever is not a letter, digit or "+" can only be
        // "/".
        auto sextet = [](char c) -> int {
            if (c >= 'A' && c <= 'Z') return c - 'A';
            if (c >= 'a' && c <= 'z') return c - 'a' + 26;
            if (c >= '0' && c <= '9') return c - '0' + 52;
            return c == '+' ? 62 : 63;
        };
        int last = sextet(text[text.size() - pad - 1]);
        // With one "=" the last character gives 4 of its 6 bits to the output, with two only 2.
        // "QQ==" passes, since Q is 16 and 16 & 0x0f is 0; "QR==" fails, since 17 & 0x0f is 1.
        // Without this, several texts would decode to the same bytes.
        int mask = pad == 1 ? 0x03 : 0x0f;
        if ((last & mask) != 0) return fail("base64 text has non-zero trailing bits");
    }
    // Sized for whole groups because EVP_DecodeBlock writes three bytes per four characters,
    // padding included: "QQ==" yields 3 bytes, of which 3 - 2 = 1 is kept.
    std::string out(text.size() / 4 * 3, '\0');
    int n = lc.EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return fail("base64 text is malformed");
    // EVP_DecodeBlock counts the padding positions as zero bytes.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Parses a PEM public key and accepts Ed25519 alone. The memory BIO reads the caller's bytes in
// place, so pem must stay valid until parsing is done; the returned key does not depend on it.
Result<Pkey> read_public_pem(std::string_view pem) {
    const Libcrypto& lc = *TRY(libcrypto());
    Bio bio(lc.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("cannot allocate a memory buffer");
    Pkey key(lc.PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return fail("cannot read public key PEM: " + openssl_error("not a PEM public key"));
    // A PEM public key can hold RSA, X25519 and other types. The callers count on 32-byte raw keys
    // and 64-byte signatures, so those types stop here.
    if (lc.EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        lc.ERR_clear_error();
        return fail("public key is not an Ed25519 key");
    }
    return key;
}

Result<Pkey> read_private_pem(std::string_view pem) {
    const Libcrypto& lc = *TRY(libcrypto());
    Bio bio(lc.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("cannot allocate a memory buffer");
    Pkey key(lc.PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return fail("cannot read private key PEM: " + openssl_error("not a PEM private key"));
    // Same restriction as for public keys: ed25519_sign expects a signature of exactly 64 bytes.
    if (lc.EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        lc.ERR_clear_error();
        return fail("private key is not an Ed25519 key");
    }
    return key;
}

// Serialises one half of the key into a growing memory BIO and returns a copy. The private half is
// written without a cipher, so the returned text is the usable key itself.
Result<std::string> write_pem(EVP_PKEY* key, bool private_part) {
    const Libcrypto& lc = *TRY(libcrypto());
    Bio bio(lc.BIO_new(lc.BIO_s_mem()));
    if (!bio) return fail("cannot allocate a memory buffer");
    int ok = private_part ? lc.PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                          : lc.PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1) return fail("cannot write key PEM: " + openssl_error("PEM writer failed"));
    char* data = nullptr;
    // BIO_CTRL_INFO returns the length and points data into the BIO's own buffer. That buffer goes
    // away with bio, hence the copy made before returning.
    long len = lc.BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, reinterpret_cast<char*>(&data));
    return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> raw_public(EVP_PKEY* key) {
    const Libcrypto& lc = *TRY(libcrypto());
    std::string raw(32, '\0');
    // len goes in as the buffer's capacity and comes back as the number of bytes written, so it is
    // checked again after the call.
    std::size_t len = raw.size();
    if (lc.EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != 32)
        return fail("cannot read raw Ed25519 public key: " + openssl_error("unexpected key size"));
    return raw;
}

// Keeps "does not match" apart from "could not check": a bad signature is a false value, while an
// allocation or setup failure is an error. Callers must look at both.
Result<bool> verify_with(EVP_PKEY* key, std::string_view message, std::string_view signature) {
    const Libcrypto& lc = *TRY(libcrypto());
    // An Ed25519 signature is 64 bytes, so any other length counts as a mismatch and not as an
    // error.
    if (signature.size() != 64) return false;
    MdCtx ctx(lc.EVP_MD_CTX_new());
    if (!ctx) return fail("cannot allocate a digest context");
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a digest
    // here and supports only the one-shot call that takes the whole message.
    if (lc.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
        return fail("cannot start Ed25519 verification: " + openssl_error("init failed"));
    int rc = lc.EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // A mismatch can leave entries in the queue although it is an ordinary answer here.
    lc.ERR_clear_error();
    return rc == 1;
}

}  // namespace

// Allocates the context and starts the first message, so update() may be called right away. A
// constructor has no Result to return, so failure ends the process.
Sha256::Sha256() : ctx_(libcrypto_or_abort().EVP_MD_CTX_new()) {
    const Libcrypto& lc = libcrypto_or_abort();
    if (!ctx_ || lc.EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), lc.EVP_sha256(), nullptr) != 1) {
        // Only an allocation failure or a broken OpenSSL installation gets here.
        std::fputs("fatal: cannot initialise SHA-256\n", stderr);
        std::abort();
    }
}

Sha256::~Sha256() { libcrypto_or_abort().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    const Libcrypto& lc = libcrypto_or_abort();
    lc.EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Returns the digest of everything passed to update() since construction or the previous finish().
// After update("a"), finish(), update("b"), the next finish() gives the digest of "b" alone.
std::array<std::uint8_t, 32> Sha256::finish() {
    const Libcrypto& lc = libcrypto_or_abort();
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    lc.EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    // Ready for another message.
    lc.EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), lc.EVP_sha256(), nullptr);
    return out;
}

// Works as Sha256 does, with a 64-byte digest: the constructor starts the first message and
// failure ends the process.
Blake2b512::Blake2b512() : ctx_(libcrypto_or_abort().EVP_MD_CTX_new()) {
    const Libcrypto& lc = libcrypto_or_abort();
    if (!ctx_ || lc.EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), lc.EVP_blake2b512(), nullptr) != 1) {
        std::fputs("fatal: cannot initialise BLAKE2b-512\n", stderr);
        std::abort();
    }
}

Blake2b512::~Blake2b512() { libcrypto_or_abort().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Blake2b512::update(std::string_view bytes) {
    libcrypto_or_abort().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
    const Libcrypto& lc = libcrypto_or_abort();
    std::array<std::uint8_t, 64> out{};
    unsigned int len = 0;
    lc.EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    // Starts the next message on the same context, so one object can hash several in turn.
    lc.EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), lc.EVP_blake2b512(), nullptr);
    return out;
}

// One-shot form for bytes already in memory; it keeps no context between calls.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    const Libcrypto& lc = libcrypto_or_abort();
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (lc.EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, lc.EVP_sha256(), nullptr) != 1) {
        std::fputs("fatal: SHA-256 failed\n", stderr);
        std::abort();
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string hex_lower(std::string_view bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // char may be signed, and shifting a negative value would give a negative index into the
        // digit table. As unsigned, 0xAB splits into 10 and 11, giving "ab".
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kHexDigits[b >> 4];
        out[2 * i + 1] = kHexDigits[b & 0x0f];
    }
    return out;
}

// Accepts upper and lower case digits without separators or a prefix. "4f" becomes (4 << 4) | 15 =
// 0x4f, and empty text gives an empty string.
Result<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return fail("hex text has an odd number of digits");
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("hex text holds a non-hex character");
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    const Libcrypto& lc = libcrypto_or_abort();
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock adds a
    // terminating NUL, hence the + 1. One byte needs 4 * 1 + 1 = 5; the returned count leaves the
    // NUL out, so the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = lc.EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Padding is required here: "QQ" fails on its length, whereas base64url_decode would complete it.
Result<std::string> base64_decode(std::string_view text) { return base64_decode_strict(text); }

// Encodes with the standard alphabet and then swaps the two characters that differ. The bytes fb
// ff give "+/8=", which becomes "-_8=", or "-_8" when pad is false.
std::string base64url_encode(std::string_view bytes, bool pad) {
    std::string out = base64_encode(bytes);
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    if (!pad) {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

Result<std::string> base64url_decode(std::string_view text) {
    std::string std_form;
    std_form.reserve(text.size() + 2);
    for (char c : text) {
        // The standard alphabet's own symbols must be refused before the translation; afterwards
        // they could not be told from a translated "-" or "_".
        if (c == '+' || c == '/') return fail("base64url text holds an invalid character");
        std_form.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    // Padding is optional but not half-optional: text with any "=" goes to the strict decoder as
    // it stands and must be complete, while text without one is filled up, "QQ" becoming "QQ==".
    if (std_form.find('=') == std::string::npos) {
        // A single leftover character carries 6 bits, too few for a byte, so no encoder produces
        // this length.
        if (std_form.size() % 4 == 1) return fail("base64url text has an impossible length");
        while (std_form.size() % 4 != 0) std_form.push_back('=');
    }
    return TRY_CTX(base64_decode_strict(std_form), "base64url text is malformed");
}

// Lets a caller learn through a Result whether libcrypto can be obtained, before using the
// functions that go through libcrypto_or_abort().
Result<> crypto_ready() {
    TRY(libcrypto());
    return {};
}

std::string random_bytes(std::size_t n) {
    const Libcrypto& lc = libcrypto_or_abort();
    std::string out(n, '\0');
    if (n > 0 && lc.RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        // Handing out predictable bytes where secrets are made would be worse than stopping.
        std::fputs("fatal: the random source failed\n", stderr);
        std::abort();
    }
    return out;
}

// Takes 16 random bytes and fixes the six bits a version 4 UUID prescribes, leaving 122 random
// ones. The result is 32 lowercase hex digits without dashes.
std::string uuid_v4_simple() {
    std::string b = random_bytes(16);
    // The high half of byte 6 is the version: 0xab becomes 0x4b.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
    // The top two bits of byte 8 are the variant, binary 10: 0xff becomes 0xbf, so the digit
    // printed there is 8, 9, a or b.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
    return hex_lower(b);
}

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { libcrypto_or_abort().EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The overload decides the access: a const string or a view gives read-only bytes, a non-const
// string gives a writable buffer.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// Returns nonce, ciphertext and tag joined in that order, the layout aes256gcm_open splits again.
// The aad is authenticated but not stored, so the opener must supply the same bytes.
Result<std::string> aes256gcm_seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
    const Libcrypto& lc = *TRY(libcrypto());
    if (key.size() != kAesGcmKeyBytes) return fail("AES-256-GCM key is not 32 bytes");
    // The EVP update calls take their lengths as int, so larger inputs are refused before the
    // casts below.
    if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX))
        return fail("AES-256-GCM input is too large");
    // Each call draws a fresh nonce, because repeating one under the same key breaks GCM's secrecy
    // and its authentication.
    const std::string nonce = random_bytes(kAesGcmNonceBytes);
    std::string out(kAesGcmNonceBytes + plaintext.size() + kAesGcmTagBytes, '\0');
    std::memcpy(out.data(), nonce.data(), kAesGcmNonceBytes);
    CipherCtx ctx(lc.EVP_CIPHER_CTX_new());
    int n = 0;
    int done = 0;
    unsigned char* body = bytes_of(out) + kAesGcmNonceBytes;
    // The order is fixed by GCM: key and nonce, then aad (fed with a null output), then plaintext,
    // then the final step, after which the tag can be read. The nonce length is not set here, so
    // OpenSSL uses its 12-byte default, and kAesGcmNonceBytes has to agree with it.
    const bool ok = ctx && lc.EVP_EncryptInit_ex(ctx.get(), lc.EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
                    (aad.empty() || lc.EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1) &&
                    lc.EVP_EncryptUpdate(ctx.get(), body, &done, bytes_of(plaintext), static_cast<int>(plaintext.size())) == 1 &&
                    lc.EVP_EncryptFinal_ex(ctx.get(), body + done, &n) == 1 &&
                    lc.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                                        body + plaintext.size()) == 1;
    if (!ok) return fail("cannot encrypt with AES-256-GCM: " + openssl_error("encryption failed"));
    return out;
}

// Reverses aes256gcm_seal. A wrong key, a different aad or changed bytes all end in the same
// authentication error, with no hint as to which it was.
Result<std::string> aes256gcm_open(std::string_view key, std::string_view sealed, std::string_view aad) {
    const Libcrypto& lc = *TRY(libcrypto());
    if (key.size() != kAesGcmKeyBytes) return fail("AES-256-GCM key is not 32 bytes");
    // Equality is allowed: an empty plaintext seals to just a nonce and a tag. The check also
    // keeps the subtractions below from wrapping around.
    if (sealed.size() < kAesGcmNonceBytes + kAesGcmTagBytes) return fail("AES-256-GCM input is too short");
    if (sealed.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX))
        return fail("AES-256-GCM input is too large");
    const std::string_view nonce = sealed.substr(0, kAesGcmNonceBytes);
    const std::string_view body = sealed.substr(kAesGcmNonceBytes, sealed.size() - kAesGcmNonceBytes - kAesGcmTagBytes);
    // A copy, because the control call takes a pointer to non-const data.
    std::string tag(sealed.substr(sealed.size() - kAesGcmTagBytes));
    std::string out(body.size(), '\0');
    CipherCtx ctx(lc.EVP_CIPHER_CTX_new());
    int n = 0;
    int done = 0;
    // The decrypted bytes are in out after this, but nothing has vouched for them yet. The tag has
    // to be set before the final step, which does the comparison.
    const bool ready = ctx && lc.EVP_DecryptInit_ex(ctx.get(), lc.EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
                       (aad.empty() || lc.EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1) &&
                       lc.EVP_DecryptUpdate(ctx.get(), bytes_of(out), &done, bytes_of(body), static_cast<int>(body.size())) == 1 &&
                       lc.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), tag.data()) == 1;
    if (!ready) return fail("cannot decrypt with AES-256-GCM: " + openssl_error("decryption failed"));
    if (lc.EVP_DecryptFinal_ex(ctx.get(), bytes_of(out) + done, &n) != 1) {
        lc.ERR_clear_error();
        // Nothing of an unauthenticated plaintext leaves this function.
        lc.OPENSSL_cleanse(out.data(), out.size());
        return fail("AES-256-GCM authentication failed");
    }
    return out;
}

// Puts dashes into the 32 digits to form the usual 8-4-4-4-12 groups, 36 characters in all.
std::string uuid_v4() {
    std::string h = uuid_v4_simple();
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
           h.substr(20);
}

// Makes one key and returns it in three forms: private PEM, public PEM and the 32 raw public
// bytes. If one form cannot be written, the caller gets the error and no partial pair.
Result<Ed25519KeyPair> ed25519_generate() {
    const Libcrypto& lc = *TRY(libcrypto());
    Pkey key(lc.EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return fail("cannot generate an Ed25519 key: " + openssl_error("key generation failed"));
    Ed25519KeyPair pair;
    pair.private_pem = TRY(write_pem(key.get(), true));
    pair.public_pem = TRY(write_pem(key.get(), false));
    pair.public_raw = TRY(raw_public(key.get()));
    return pair;
}

// Parses the PEM on every call and keeps no key afterwards. Ed25519 signatures are deterministic,
// so the same key and message give the same 64 bytes.
Result<std::string> ed25519_sign(std::string_view private_pem, std::string_view message) {
    const Libcrypto& lc = *TRY(libcrypto());
    Pkey key = TRY(read_private_pem(private_pem));
    MdCtx ctx(lc.EVP_MD_CTX_new());
    if (!ctx) return fail("cannot allocate a digest context");
    if (lc.EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail("cannot start Ed25519 signing: " + openssl_error("init failed"));
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    if (lc.EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        len != 64)
        return fail("cannot sign with Ed25519: " + openssl_error("signing failed"));
    return sig;
}

Result<std::string> ed25519_public_key_from_pem(std::string_view public_pem) {
    Pkey key = TRY(read_public_pem(public_pem));
    return raw_public(key.get());
}

// Tells whether 32 bytes decode to a point on the curve, by solving the curve equation for x^2 and
// testing that it is a square. An allocation or arithmetic failure also answers false, so false
// does not prove that the key is bad.
bool ed25519_public_key_is_point(std::string_view public_raw) {
    const Libcrypto& lc = libcrypto_or_abort();
    if (public_raw.size() != 32) return false;
    struct BnCtxFree {
        void operator()(BN_CTX* c) const { libcrypto_or_abort().BN_CTX_free(c); }
    };
    struct BnFree {
        void operator()(BIGNUM* b) const { libcrypto_or_abort().BN_free(b); }
    };
    using Bn = std::unique_ptr<BIGNUM, BnFree>;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(lc.BN_CTX_new());
    Bn p(lc.BN_new()), d(lc.BN_new()), y(lc.BN_new()), y2(lc.BN_new()), u(lc.BN_new()), v(lc.BN_new()), x2(lc.BN_new()), x(lc.BN_new()),
        t(lc.BN_new());
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !x || !t) return false;

    unsigned char le[32];
    std::memcpy(le, public_raw.data(), 32);
    // The encoding is y in little-endian order with the parity of x in the top bit of the last
    // byte. The bit is taken out so that only the 255 bits of y remain.
    const bool x_odd = (le[31] & 0x80) != 0;
    le[31] &= 0x7f;

    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    BIGNUM* c = t.get();
    // t, under the name c, holds first 121666 and then 121665. The product is 121665 / 121666 mod
    // p, which is not zero, so subtracting it from p gives its negative within range.
    bool ok = lc.BN_set_bit(p.get(), 255) && lc.BN_sub_word(p.get(), 19) && lc.BN_lebin2bn(le, 32, y.get()) &&
              lc.BN_set_word(c, 121666) && lc.BN_mod_inverse(d.get(), c, p.get(), ctx.get()) &&
              lc.BN_set_word(c, 121665) && lc.BN_mod_mul(d.get(), d.get(), c, p.get(), ctx.get()) &&
              lc.BN_sub(d.get(), p.get(), d.get());
    // 255 bits reach p + 18, so values from p upwards would be second spellings of small y: p + 1
    // would mean 1. Only the reduced form is accepted.
    if (!ok || lc.BN_cmp(y.get(), p.get()) >= 0) return false;
    // x^2 = (y^2 - 1) / (d y^2 + 1)
    ok = lc.BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) && lc.BN_mod_sub(u.get(), y2.get(), lc.BN_value_one(), p.get(), ctx.get()) &&
         lc.BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
         lc.BN_mod_add(v.get(), v.get(), lc.BN_value_one(), p.get(), ctx.get()) &&
         lc.BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) && lc.BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
    // The inverse always exists: -1 is a square mod p and d is not, so d y^2 + 1 cannot be 0. A
    // failure here therefore comes from the library, such as a lack of memory.
    if (!ok) {
        lc.ERR_clear_error();
        return false;
    }
    // y = 1 gives x^2 = 0. Zero has no odd counterpart, so the encoding is valid only with the
    // parity bit clear. For any other square, x and p - x differ in parity and either bit is fine.
    if (lc.BN_is_zero(x2.get())) return !x_odd;
    // BN_mod_sqrt returns null when there is no root and queues an error for it, which is cleared
    // because it is an expected answer.
    bool square = lc.BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get()) != nullptr;
    lc.ERR_clear_error();
    return square;
}

namespace {

constexpr std::string_view kEd25519Oid = "1.3.101.112";

// The newest OpenSSL error's reason (the queue emptied), for a DER fault the decoder found.
Error der_error(const Libcrypto& lc, std::string_view fallback) {
    const unsigned long code = lc.ERR_peek_last_error();
    const char* reason = code != 0 ? lc.ERR_reason_error_string(code) : nullptr;
    std::string text = reason ? reason : std::string(fallback);
    lc.ERR_clear_error();
    return Error("ASN.1 error: " + text);
}

Error malformed_spki() { return Error("SPKI cryptographic key data malformed"); }

// The position counts from zero and names the first byte after the element.
Error trailing_der(std::size_t at) { return Error("ASN.1 error: trailing data at DER byte " + std::to_string(at)); }

struct SpkiFree {
    void operator()(X509_PUBKEY* k) const { libcrypto_or_abort().X509_PUBKEY_free(k); }
};

// Extracts the raw key from a DER SubjectPublicKeyInfo, accepting one exact encoding per key. The
// checks build on each other: one whole element, canonical bytes, the right algorithm, then the
// key's shape and its point. An accepted input is 44 bytes long, 12 of structure and 32 of key.
Result<std::string> strict_ed25519_spki(const Libcrypto& lc, std::string_view der) {
    const unsigned char* start = bytes_of(der);
    const unsigned char* p = start;
    std::unique_ptr<X509_PUBKEY, SpkiFree> spki(lc.d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!spki) return fail(der_error(lc, "invalid SubjectPublicKeyInfo"));
    if (p != start + der.size()) return fail(trailing_der(static_cast<std::size_t>(p - start)));
    // The decoder also takes BER forms (long lengths, say); only the one DER encoding of what it read
    // is accepted.
    unsigned char* again = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, which must be released below on
    // both outcomes. On failure the length is negative, so the size comparison fails first and the
    // null buffer is never read.
    const int again_len = lc.i2d_X509_PUBKEY(spki.get(), &again);
    const bool canonical = again_len == static_cast<int>(der.size()) && std::equal(start, start + der.size(), again);
    lc.CRYPTO_free(again, OPENSSL_FILE, OPENSSL_LINE);
    if (!canonical) return fail(Error("ASN.1 error: not the DER encoding of a SubjectPublicKeyInfo"));

    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* key = nullptr;
    int key_len = 0;
    X509_ALGOR* identifier = nullptr;
    // The pointers returned here belong to spki and stay valid only as long as it does, which is
    // why the key is copied into raw before returning.
    if (lc.X509_PUBKEY_get0_param(&algorithm, &key, &key_len, &identifier, spki.get()) != 1)
        return fail(der_error(lc, "invalid SubjectPublicKeyInfo"));
    char oid[128];
    const int oid_len = lc.OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
    // OBJ_obj2txt returns the length the full text needs, which can exceed the buffer, so the view
    // is capped at the 127 characters that fit. A failed conversion gives an empty view, which
    // matches no algorithm.
    const std::string_view oid_text(oid, oid_len > 0 ? std::min<std::size_t>(oid_len, sizeof oid - 1) : 0);
    if (oid_text != kEd25519Oid) return fail(Error("unknown/unsupported algorithm OID: " + std::string(oid_text)));

    int parameters = V_ASN1_UNDEF;
    lc.X509_ALGOR_get0(nullptr, &parameters, nullptr, identifier);
    // Ed25519 identifiers carry no parameters at all; even an explicit NULL, common with RSA keys,
    // is refused.
    if (parameters != V_ASN1_UNDEF || key_len != 32) return fail(malformed_spki());
    // The encoding is canonical, so the bit string is the last element: its unused-bits count is the
    // byte right before the key.
    if (der[der.size() - 33] != 0) return fail(malformed_spki());
    std::string raw(reinterpret_cast<const char*>(key), 32);
    if (!ed25519_public_key_is_point(raw)) return fail(malformed_spki());
    return raw;
}

}  // namespace

// Checks that the bytes are exactly one element by reading its outer header only; the content is
// not examined. 30 03 02 01 05 passes, since a 2-byte header plus length 3 makes 5. One more byte
// after it is reported as trailing data at byte 5.
Result<> der_one_element(std::string_view der) {
    const Libcrypto& lc = *TRY(libcrypto());
    const unsigned char* start = bytes_of(der);
    const unsigned char* p = start;
    long length = 0;
    int tag = 0;
    int cls = 0;
    const int info = lc.ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size()));
    // Bit 0x80 marks an error, including a length that runs past the input, so the end computed
    // below cannot lie beyond der.size().
    if (info & 0x80) return fail(der_error(lc, "invalid DER element"));
    lc.ERR_clear_error();
    if (info & 0x01) return fail(Error("ASN.1 error: indefinite length is not DER"));
    const auto element_end = static_cast<std::size_t>(p - start) + static_cast<std::size_t>(length);
    if (element_end != der.size()) return fail(trailing_der(element_end));
    return {};
}

Result<std::string> ed25519_public_key_from_der(std::string_view der) {
    const Libcrypto& lc = *TRY(libcrypto());
    auto raw = strict_ed25519_spki(lc, der);
    // Some refusals in strict_ed25519_spki return without touching the error queue, so it is
    // emptied here for every outcome.
    lc.ERR_clear_error();
    return raw;
}

Result<bool> ed25519_verify(std::string_view public_pem, std::string_view message, std::string_view signature) {
    Pkey key = TRY(read_public_pem(public_pem));
    return verify_with(key.get(), message, signature);
}

Result<bool> ed25519_verify_raw(std::string_view public_raw, std::string_view message,
                                std::string_view signature) {
    // A key of the wrong size is an error, unlike a signature of the wrong size, which verify_with
    // answers with false.
    if (public_raw.size() != 32) return fail("Ed25519 public key is not 32 bytes");
    const Libcrypto& lc = *TRY(libcrypto());
    Pkey key(lc.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(public_raw.data()), 32));
    if (!key) return fail("cannot load Ed25519 public key: " + openssl_error("invalid key"));
    return verify_with(key.get(), message, signature);
}

}  // namespace fdn
