// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("Test certificate: ") + what + " failed");
}

}  // namespace

TestCertificate make_test_certificate() {
    TestCertificate made{{EVP_EC_gen("P-256"), &EVP_PKEY_free}, {X509_new(), &X509_free}};
    EVP_PKEY* key = made.key.get();
    X509* cert = made.cert.get();
    check(key != nullptr, "key generation");
    check(cert != nullptr, "X509_new");
    check(X509_set_version(cert, 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1, "serial number");
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr, "notAfter");
    check(X509_set_pubkey(cert, key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1,
          "subject name");
    check(X509_set_issuer_name(cert, name) == 1, "issuer name");
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
        check(extension != nullptr, "X509V3_EXT_conf_nid");
        const int added = X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
        check(added == 1, "X509_add_ext");
    }
    check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
    return made;
}
