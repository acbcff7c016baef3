/*
 * Builds a two-level certificate chain in memory and returns it as PEM text. A self-signed CA is
 * completed first, because the server certificate takes its issuer name, key identifier and
 * signature from it. Both certificates start from the same helper, then gain their issuer and
 * extensions, and are signed last so that the signature covers everything. OpenSSL objects are
 * held in owning pointers, so an exception part-way through releases them. The CA's private key is
 * never exported and is freed on return, so no further certificate can be issued under that CA.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kolmir::stt_dev {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so these pointers need no stored
// function pointer.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
    // Takes the oldest entry off OpenSSL's error queue; zero means the queue was empty, and the
    // message then has no detail.
    const unsigned long code = ERR_get_error();
    char detail[256] = "";
    if (code)
        ERR_error_string_n(code, detail, sizeof detail);
    throw std::runtime_error("test certificate: " + what +
                             (code ? std::string(": ") + detail : ""));
}

// Accepts exactly 1 as success. X509_sign returns the signature's length instead, so its callers
// test for <= 0 themselves.
void check(int ok, const char* what) {
    if (ok != 1)
        fail(what);
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        fail("cannot make a key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells "hash" and "keyid" values which certificates to read, so the subject's
    // public key must be set before this runs.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension)
        fail("bad extension " + value);
    check(X509_add_ext(cert, extension.get(), -1), "cannot add an extension");
}

CertPtr new_certificate(EVP_PKEY* subject_key, const std::string& common_name, long valid_s) {
    CertPtr cert(X509_new());
    if (!cert)
        fail("out of memory");
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    check(X509_set_version(cert.get(), 2), "cannot set the version");
    unsigned char serial_bytes[16];
    check(RAND_bytes(serial_bytes, sizeof serial_bytes), "no random serial");
    // Clearing the top bit, for example 0x9C to 0x1C, also keeps the encoded serial within 16
    // bytes.
    serial_bytes[0] &= 0x7F;  // a positive serial
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // tolerate a clock a little behind
    // Both offsets count from now, so the whole validity span is valid_s plus one hour.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_s);
    check(X509_set_pubkey(cert.get(), subject_key), "cannot set the key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kolmir-stt-dev"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

std::string pem_of(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "cannot write a certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data still belongs to the BIO, so it is copied before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "cannot write a key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& san) {
    if (san.empty())
        throw std::runtime_error("test certificate: no subject alternative names");
    std::string san_text;
    for (const auto& entry : san) {
        // rfind with position 0 can match only at the start, making this a case-sensitive prefix
        // test.
        if (entry.rfind("IP:", 0) != 0 && entry.rfind("DNS:", 0) != 0)
            throw std::runtime_error("test certificate: \"" + entry +
                                     "\" is neither IP:<address> nor DNS:<name>");
        // Builds OpenSSL's comma-separated form: "DNS:a" and "DNS:b" become "DNS:a,DNS:b".
        san_text += (san_text.empty() ? "" : ",") + entry;
    }
    constexpr long DAY = 24 * 3600;

    const KeyPtr ca_key = new_key();
    const CertPtr ca = new_certificate(ca_key.get(), "kolmir-stt-dev test CA", 7 * DAY);
    // Issuer equals subject, which makes this the self-signed root.
    check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "cannot set issuer");
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0)
        fail("cannot sign the CA");

    const KeyPtr server_key = new_key();
    const CertPtr server = new_certificate(server_key.get(), "kolmir-stt-dev", 7 * DAY);
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())), "cannot set issuer");
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Copies the CA's subject key identifier, so that extension must already be on the CA;
    // "always" makes a missing one an error.
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    add_extension(server.get(), ca.get(), NID_subject_alt_name, san_text);
    if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) <= 0)
        fail("cannot sign the server certificate");

    TestPki pki;
    pki.ca_pem = pem_of(ca.get());
    // TLS expects the server's own certificate first, followed by its issuer.
    pki.cert_chain_pem = pem_of(server.get()) + pki.ca_pem;
    pki.key_pem = pem_of(server_key.get());
    return pki;
}

}  // namespace kolmir::stt_dev
