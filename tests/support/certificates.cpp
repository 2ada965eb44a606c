/*
 * Builds EC P-256 keys and version 3 certificates with OpenSSL for test peers, either self-signed
 * or signed by another Certificate, and writes them as PEM or loads them into a server context.
 * The private constructor does all the building, and the two factories only choose the issuer and
 * options. The CA flag, key usage and signing key all follow from whether an issuer was given.
 */
#include "support/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace qvn::test {
namespace {

// X509_add_ext keeps its own copy of the extension, so the one made here is freed once it is
// added.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) throw std::runtime_error("certificate extension " + value);
  X509_EXTENSION_free(ext);
}

// PEM_write_* calls return 1 on success, which is what `write` must report. The file is closed
// before throwing, so a failed write can leave a partial file behind.
void WriteFile(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  const bool ok = f != nullptr && write(f) == 1;
  if (f != nullptr) std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

Certificate Certificate::SelfSigned(const std::string& host) { return Certificate(host, nullptr, {}); }

Certificate Certificate::IssuedBy(const Certificate& issuer, const std::string& host,
                                  const CertificateOptions& options) {
  return Certificate(host, &issuer, options);
}

Certificate::Certificate(const std::string& host, const Certificate* issuer, const CertificateOptions& options)
    : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
  if (!key_ || !cert_) throw std::runtime_error("cannot make a key for " + host);
  // One counter is shared by every certificate made in the process, so no two certificates from
  // the same issuer carry the same serial.
  static std::atomic<long> serial{1};
  X509* cert = cert_.get();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Expired certificates run from two days ago to an hour ago. Others run from an hour ago to a
  // day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), options.expired ? -2 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.expired ? -3600 : 24 * 3600);
  X509_set_pubkey(cert, key_.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so its issuer name equals its own subject
  // CN.
  X509* issuer_cert = issuer != nullptr ? issuer->Cert() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
  // Only self-signed certificates may sign others (CA:TRUE with keyCertSign). Issued ones are end
  // certificates.
  AddExtension(cert, &ctx, NID_basic_constraints, issuer != nullptr ? "critical,CA:FALSE" : "critical,CA:TRUE");
  AddExtension(cert, &ctx, NID_key_usage,
               issuer != nullptr ? "critical,digitalSignature" : "critical,digitalSignature,keyCertSign");
  AddExtension(cert, &ctx, NID_subject_alt_name,
               "DNS:" + host + (options.altNames.empty() ? "" : "," + options.altNames));
  // Signing uses the issuer's private key when there is an issuer, otherwise this certificate's
  // own key.
  if (X509_sign(cert, issuer != nullptr ? issuer->Key() : key_.get(), EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign the certificate for " + host);
}

void Certificate::WritePem(const std::string& cert_file, const std::string& key_file) const {
  WriteFile(cert_file, [this](FILE* f) { return PEM_write_X509(f, Cert()); });
  WriteFile(key_file,
            [this](FILE* f) { return PEM_write_PrivateKey(f, Key(), nullptr, nullptr, 0, nullptr, nullptr); });
}

void Certificate::WriteCertPem(const std::string& cert_file) const {
  WriteFile(cert_file, [this](FILE* f) { return PEM_write_X509(f, Cert()); });
}

// Ownership of the returned context passes to the caller. Any failure throws instead of returning
// null.
SSL_CTX* Certificate::NewServerContext() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, Cert()) != 1 || SSL_CTX_use_PrivateKey(ctx, Key()) != 1)
    throw std::runtime_error("cannot make a TLS server context");
  return ctx;
}

}  // namespace qvn::test
