#pragma once
// OpenSSL's libcrypto, opened with the first cryptographic operation rather than at program start: a
// service that sits idle, or a command word that never signs or hashes, does not map it. Code that
// needs OpenSSL calls through the table below; OpenSSL's headers still give the types. The table is
// foundation's own: the programs reach OpenSSL through crypto.hpp.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "foundation/error.hpp"

namespace fdn {

// Every libcrypto function the programs call. A name missing from the installed library is a load
// failure, reported once, not a crash at the call.
#define FDN_LIBCRYPTO_FUNCTIONS(X)                                                                          \
    X(ASN1_get_object) X(BIO_ctrl) X(BIO_free) X(BIO_new) X(BIO_new_mem_buf) X(BIO_s_mem) X(BN_CTX_free)       \
    X(BN_CTX_new) X(BN_cmp) X(BN_free) X(BN_is_zero) X(BN_lebin2bn) X(BN_mod_add) X(BN_mod_inverse)          \
    X(BN_mod_mul) X(BN_mod_sqr) X(BN_mod_sqrt) X(BN_mod_sub) X(BN_new) X(BN_set_bit) X(BN_set_word) X(BN_sub)  \
    X(BN_sub_word) X(BN_value_one) X(CRYPTO_free) X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error)   \
    X(ERR_peek_last_error) X(ERR_reason_error_string) X(EVP_CIPHER_CTX_ctrl) X(EVP_CIPHER_CTX_free)          \
    X(EVP_CIPHER_CTX_new) X(EVP_DecodeBlock) X(EVP_DecryptFinal_ex) X(EVP_DecryptInit_ex)                    \
    X(EVP_DecryptUpdate) X(EVP_Digest) X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestSign)          \
    X(EVP_DigestSignInit) X(EVP_DigestUpdate) X(EVP_DigestVerify) X(EVP_DigestVerifyInit) X(EVP_EncodeBlock) \
    X(EVP_EncryptFinal_ex) X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new)   \
    X(EVP_PKEY_Q_keygen) X(EVP_PKEY_free) X(EVP_PKEY_get_id) X(EVP_PKEY_get_raw_public_key)                   \
    X(EVP_PKEY_new_raw_public_key) X(EVP_aes_256_gcm) X(EVP_blake2b512) X(EVP_sha256) X(OBJ_obj2txt) X(OPENSSL_cleanse)         \
    X(PEM_read_bio_PUBKEY) X(PEM_read_bio_PrivateKey) X(PEM_write_bio_PUBKEY) X(PEM_write_bio_PrivateKey)     \
    X(RAND_bytes) X(X509_ALGOR_get0) X(X509_PUBKEY_free) X(X509_PUBKEY_get0_param) X(d2i_X509_PUBKEY)         \
    X(i2d_X509_PUBKEY)

struct Libcrypto {
#define FDN_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
    FDN_LIBCRYPTO_FUNCTIONS(FDN_LIBCRYPTO_MEMBER)
#undef FDN_LIBCRYPTO_MEMBER
};

// The bound library, opened by the first call in the process that finds it (later calls are cheap;
// LoadedTable). Fails with "cannot load OpenSSL's libcrypto: <loader's text>" when it cannot be opened
// or lacks a name, with status 503 when the process was short of descriptors; the next call tries
// again.
Result<const Libcrypto*> libcrypto();

// The same for code that cannot go on without it (a digest, random bytes): the failure is printed and
// the program aborts, as for any other broken OpenSSL installation. A program that may be short of
// descriptors then opens it beforehand with crypto_ready() (crypto.hpp).
const Libcrypto& libcrypto_or_abort();

}  // namespace fdn
