// Certificates for the TLS peers of the tests and benchmarks, made with OpenSSL at run time (an EC
// P-256 key, valid for a day): self-signed, or issued by a self-signed one standing in for a
// certificate authority, for cases that verify the peer.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace qvn::test {

// What a server certificate carries beyond its host name, for the cases that verify the peer.
struct CertificateOptions {
  std::string altNames;  // more subject alternative names, e.g. "IP:127.0.0.1,DNS:mail.test"
  bool expired = false;  // valid from two days ago until an hour ago
};

// A key and its certificate for `host` (subject CN and DNS name). Movable; owned by its holder.
class Certificate {
 public:
  // Self-signed and allowed to issue others (a test certificate authority as well as a server's).
  static Certificate SelfSigned(const std::string& host = "localhost");
  // Issued by `issuer` (made by SelfSigned), not allowed to issue others.
  static Certificate IssuedBy(const Certificate& issuer, const std::string& host = "localhost",
                              const CertificateOptions& options = {});

  X509* Cert() const { return cert_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  // Writes the certificate and the unencrypted key as PEM files.
  void WritePem(const std::string& cert_file, const std::string& key_file) const;
  // Writes the certificate alone as a PEM file (a CA file for the client).
  void WriteCertPem(const std::string& cert_file) const;
  // A new server context presenting this certificate; the caller frees it with SSL_CTX_free.
  SSL_CTX* NewServerContext() const;

 private:
  Certificate(const std::string& host, const Certificate* issuer, const CertificateOptions& options);

  struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct FreeCert {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  std::unique_ptr<EVP_PKEY, FreeKey> key_;
  std::unique_ptr<X509, FreeCert> cert_;
};

}  // namespace qvn::test
