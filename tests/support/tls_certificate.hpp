#pragma once
// A self-signed certificate for tests of TLS connections: a fresh P-256 key
// and a certificate for "localhost" and 127.0.0.1, written as PEM files.

#include <string>

namespace zol::test {

struct SelfSignedCertificate {
    std::string cert_path;
    std::string key_path;
    std::string sha256_hex;  // SHA-256 of the certificate (DER), 64 lowercase digits
};

// Writes the files into `directory` (which must exist); aborts the test
// program with a message when OpenSSL cannot make them.
SelfSignedCertificate make_self_signed_certificate(const std::string& directory);

}  // namespace zol::test
