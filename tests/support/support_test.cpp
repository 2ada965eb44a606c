// The shared helpers where a fault would hide in the tests that use them: a certificate issued by a
// test authority verifies against that authority only, and a child process reports its exit status,
// its death by signal, its output and the environment it was given.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "support/certificates.h"
#include "support/process.h"

namespace qvn::test {
namespace {

// X509_verify_cert's answer for `cert` with `authority` as the only trusted certificate.
int VerifyError(const Certificate& cert, const Certificate& authority) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, authority.Cert());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.Cert(), nullptr);
  const int error = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return error;
}

TEST(CertificateTest, AnIssuedCertificateVerifiesAgainstItsAuthorityOnly) {
  const Certificate authority = Certificate::SelfSigned("qvn test authority");
  const Certificate server = Certificate::IssuedBy(authority, "mail.test");
  EXPECT_EQ(VerifyError(server, authority), X509_V_OK);
  EXPECT_EQ(X509_check_host(server.Cert(), "mail.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(server.Cert(), "other.test", 0, 0, nullptr), 0);
  EXPECT_EQ(VerifyError(server, Certificate::SelfSigned("another authority")),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(ProcessTest, StatusSignalOutputAndEnvironment) {
  Process exits({"/bin/sh", "-c", "echo \"out $QVN_PROBE\"; echo err >&2; exit 3"}, {"QVN_PROBE=given"});
  EXPECT_EQ(exits.Wait(), 3);
  EXPECT_EQ(exits.Out(), "out given\n");
  EXPECT_EQ(exits.Err(), "err\n");

  Process sleeps({"/bin/sleep", "600"});
  EXPECT_EQ(sleeps.Wait(std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_TRUE(sleeps.Running());
  EXPECT_EQ(sleeps.Stop(SIGTERM), -SIGTERM);
  EXPECT_FALSE(sleeps.Running());

  EXPECT_THROW(Process({"/nonexistent/program"}), std::runtime_error);
}

}  // namespace
}  // namespace qvn::test
