#include "tests/support/tls_peer.hpp"

#include "tests/support/local_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace vd::test {

namespace {

void add_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        throw std::runtime_error("tls_peer: bad extension " + value);
    }
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A self-signed certificate for `names` and its key, as PEM files.
void make_certificate(const std::vector<std::string>& names, const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) {
        throw std::runtime_error("tls_peer: no key");
    }
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, subject);
    std::string alt;
    for (const std::string& name : names) {
        alt += (alt.empty() ? "DNS:" : ",DNS:") + name;
    }
    add_extension(certificate, NID_subject_alt_name, alt);
    add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
    X509_sign(certificate, key, EVP_sha256());

    FILE* cert_file = std::fopen(cert_path.c_str(), "w");
    FILE* key_file = std::fopen(key_path.c_str(), "w");
    const bool written = cert_file != nullptr && key_file != nullptr && PEM_write_X509(cert_file, certificate) == 1 &&
                         PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (cert_file != nullptr) std::fclose(cert_file);
    if (key_file != nullptr) std::fclose(key_file);
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!written) {
        throw std::runtime_error("tls_peer: cannot write the certificate");
    }
}

}  // namespace

TlsPeer::TlsPeer(const std::vector<std::string>& names, Handler handler) : m_names(names) {
    const std::string cert = (m_folder.path() / "cert.pem").string();
    const std::string key = (m_folder.path() / "key.pem").string();
    make_certificate(names, cert, key);
    m_server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_local = std::make_unique<LocalServer>(*m_server);
}

TlsPeer::~TlsPeer() { m_local.reset(); }

int TlsPeer::port() const { return m_local->port(); }

std::string TlsPeer::ca_file() const { return (m_folder.path() / "cert.pem").string(); }

std::vector<std::string> TlsPeer::connect_to() const {
    std::vector<std::string> entries;
    for (const std::string& name : m_names) {
        entries.push_back(name + ":443:127.0.0.1:" + std::to_string(port()));
    }
    return entries;
}

}  // namespace vd::test
