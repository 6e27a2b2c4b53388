// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <openssl/types.h>

#include <memory>

// A key and a self-signed certificate for 127.0.0.1 (CN and subjectAltName IP). It is marked CA:TRUE so
// that it can serve as its own trust anchor wherever it is added to a trust store; anywhere else it is
// an untrusted issuer.
struct TestCertificate {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key;
    std::unique_ptr<X509, void (*)(X509*)> cert;
};

// Makes a fresh P-256 key and its certificate, valid from an hour ago for a day. Throws
// std::runtime_error naming the OpenSSL step that failed.
TestCertificate make_test_certificate();
