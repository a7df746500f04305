/*
 * Makes a P-256 key and a certificate signed with it through OpenSSL, writes both as PEM files and
 * returns their paths with the certificate's fingerprint. Checked failures end in fail(), which
 * aborts, so a caller has no error result to handle.
 */
#include "support/tls_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zol::test {
namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "Cannot make a test certificate: %s\n", what);
    std::abort();
}

// `write` must return 1 on success, as the PEM_write functions do.
void write_pem(const std::string& path, const auto& write) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file || write(file.get()) != 1)
        fail(path.c_str());
}

}  // namespace

SelfSignedCertificate make_self_signed_certificate(const std::string& directory) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert)
        fail("key or certificate");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starts an hour ago, so a clock slightly behind still accepts it, and ends 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer equals the subject, as a self-signed certificate needs.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* names =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (names == nullptr || X509_add_ext(cert.get(), names, -1) != 1)
        fail("subject names");
    // X509_add_ext stored a copy, so this one is still owned here.
    X509_EXTENSION_free(names);
    // Signed last, because the signature covers all the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        fail("signature");

    SelfSignedCertificate out{directory + "/cert.pem", directory + "/key.pem", ""};
    write_pem(out.cert_path, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
    write_pem(out.key_path, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    unsigned char digest[32];
    unsigned int length = 0;
    // Hashes the DER form, not the PEM text in the file.
    if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1 || length != 32)
        fail("digest");
    static const char* kDigits = "0123456789abcdef";
    for (unsigned char byte : digest) {
        out.sha256_hex += kDigits[byte >> 4];
        out.sha256_hex += kDigits[byte & 15];
    }
    return out;
}

}  // namespace zol::test
