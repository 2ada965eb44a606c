#include "service/smtp_probe.h"

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "net/socket_errors.h"
#include "net/tls_context.h"
#include "service/tool_setup.h"
#include "smtp/blocking_client.h"
#include "smtp/smtp_text.h"

namespace qvn {
namespace {

using Client = smtp::TBlockingSmtpClient;

constexpr const char* kServerRemedy =
    "check SMTPHost, SMTPPort and Tls in [Mail] of QVNMD.ini and that the mail server is running.";

std::string Seconds(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

// A reply's lines as one text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : " / ") + line;
  return text;
}

// Why a step did not come: the wait that ran out (`waitedFor`, "no reply" or "no TLS handshake"), the
// server's close, its refusal, or the session's own reason.
std::string Reason(const Client::Progress& p, const char* waitedFor, std::chrono::seconds limit) {
  if (!p.ended) return "the server answered " + p.message;  // EHLO refused: the session fell back to HELO
  if (p.code == 10060) return std::string(waitedFor) + " within " + Seconds(limit);
  if (p.code == 10004) return "the server closed the connection";
  if (!p.reply.empty() && p.message == p.reply.back()) return "the server answered " + Joined(p.reply);
  return p.message;
}

// The next step, which must be `step`; raises qvn::Error with the reason otherwise.
Client::Progress Expect(Client& client, const char* step, std::chrono::seconds limit,
                        const char* waitedFor = "no reply") {
  Client::Progress p = client.Next();
  if (!p.ended && p.step == step) return p;
  throw Error(Reason(p, waitedFor, limit));
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text.empty() ? "(empty)" : text;
}

std::string CertificateText(const Client& client) {
  X509* cert = client.PeerCertificate();
  if (!cert) throw Error("the server sent no certificate");
  std::string text =
      "subject " + NameText(X509_get_subject_name(cert)) + ", issuer " + NameText(X509_get_issuer_name(cert));
  int days = 0, seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)))
    text += days >= 0 ? ", expires in " + std::to_string(days) + " days"
                      : ", EXPIRED " + std::to_string(-days) + " days ago";
  X509_free(cert);
  return text;
}

// The session the letters get, but greeting with EHLO always, so that the extensions can be listed.
smtp::TSmtpSession::Settings SessionSettings(const Settings& s) {
  smtp::TSmtpSession::Settings settings;
  settings.greetingName = net::LocalHostName();
  settings.auth = smtp::AuthTypeOfSetting(s.AuthRequired);  // as the gateway logs in
  settings.tls = smtp::TlsTypeOfSetting(s.Tls);
  settings.username = s.AuthUser;
  settings.password = s.AuthPassword;
  settings.greetWithEhlo = true;
  return settings;
}

// The checklist's steps over one session: the TLS ones, the greeting and EHLO (with STARTTLS when
// required), the login and the QUIT, each a line of the list.
class Probe {
 public:
  Probe(Checklist& list, std::chrono::seconds limit, net::TTlsContext& context, const std::string& host)
      : list_(list), limit_(limit), client_(SessionSettings(gSettings), limit, &context, host), host_(host) {}

  Client& client() { return client_; }

  bool Secure(const char* remedy) {
    if (!list_.Run("smtp tls", remedy, [&] {
          Expect(client_, "TLS", limit_, "no TLS handshake");
          return client_.TlsVersion() + ", cipher " + client_.TlsCipher();
        }))
      return false;
    list_.Run("smtp certificate", "ask the server's administrator for its certificate.",
              [&] { return CertificateText(client_); });
    const Settings& s = gSettings;
    return list_.Run("smtp verify",
                     "set TlsCAFile to the certificate of the CA that issued the server's certificate, or have the "
                     "server present one for SMTPHost (see TLS in the README); TlsVerify=0 is a last resort.",
                     [&] {
                       if (s.TlsVerify == 0)
                         return std::string("not checked (TlsVerify=0): any server can take the password");
                       std::string failure = client_.VerifyFailure();
                       if (!failure.empty())
                         throw Error("SSL certificate verify failed: " + failure + " (host " + Terminal(host_) + ")");
                       return "the certificate is valid for " + Terminal(host_) + " (" +
                              (s.TlsCAFile.empty() ? std::string("the system's CA store") : Terminal(s.TlsCAFile)) +
                              ")";
                     });
  }

  // The greeting, EHLO, and with Tls=2 STARTTLS, its handshake and EHLO again.
  bool Greet() {
    if (!list_.Run("smtp greeting", kServerRemedy, [&] {
          Client::Progress p = client_.Next();
          if (!p.ended && p.step == "greeting") return Joined(p.reply);
          if (p.ended && p.code != 10060 && p.code != 10004) throw Error("the server greeted with " + Joined(p.reply));
          throw Error(Reason(p, "no reply", limit_));
        }))
      return false;
    if (!Ehlo("smtp ehlo")) return false;
    if (gSettings.Tls != 2) return true;
    // STARTTLS required: no letter would go out in clear text, so neither does this check's login.
    return list_.Run("smtp starttls",
                     "use a server or port that offers STARTTLS (often 587 or 25), or Tls=1 for TLS from the first "
                     "byte (often 465).",
                     [&] { return Joined(Expect(client_, "STARTTLS", limit_).reply); }) &&
           Secure("check that the server's STARTTLS works with the TLS versions of this host's OpenSSL.") &&
           Ehlo("smtp ehlo after starttls");
  }

  // The login (when one is configured), then QUIT. True when the login passed or none was needed.
  bool LogInAndQuit() {
    const Settings& s = gSettings;
    bool passed = true;
    if (s.AuthRequired) {
      passed = list_.Run("smtp auth",
                         "check AuthUser and AuthPassword in [Mail] of QVNMD.ini, or set AuthRequired=NO if the "
                         "server needs no login.",
                         [&] {
                           Expect(client_, "AUTH", limit_);
                           return "AUTH LOGIN accepted for " + Terminal(s.AuthUser);
                         });
    } else {
      list_.Ok("smtp auth", "not used (AuthRequired=NO)");
    }
    if (passed) client_.Next();  // the end of the greeting and login (a refused login ended it already)
    list_.Run("smtp quit", kServerRemedy, [&] {
      client_.Quit();
      const Client::Progress p = client_.Next();
      if (!p.ended && p.step == "QUIT") return Joined(p.reply);
      if (!p.reply.empty() && smtp::ParseReplyCode(p.reply.back()).code != 221)
        throw Error("the server answered " + Joined(p.reply));
      throw Error(p.message.starts_with("10060") ? "no reply within " + Seconds(limit_)
                                                 : "the server closed the connection");
    });
    return passed;
  }

 private:
  bool Ehlo(const char* step) {
    return list_.Run(step, "check that the server accepts this host's name in EHLO.", [&] {
      const Client::Progress p = Expect(client_, "EHLO", limit_);
      std::string text;
      for (size_t i = 1; i < p.reply.size(); ++i)
        if (p.reply[i].size() > 4) text += (text.empty() ? "" : ", ") + p.reply[i].substr(4);
      return text.empty() ? std::string("accepted, no extensions") : text;
    });
  }

  Checklist& list_;
  std::chrono::seconds limit_;
  Client client_;
  std::string host_;
};

}  // namespace

bool ProbeSmtpServer(Checklist& list, std::chrono::seconds limit) {
  const Settings& s = gSettings;
  const std::string host = s.SMTPHost;
  const std::string port = std::to_string(s.SMTPPort);
  if (!smtp::PortRangeError(port).empty()) {
    // The settings step has named the value already.
    list.Detail("The mail server is not checked: SMTPPort is not a TCP port.");
    return false;
  }
  std::vector<Client::Address> addresses;
  if (!list.Run("smtp resolve", "set SMTPHost in [Mail] of QVNMD.ini to the mail server's name or address.", [&] {
        if (host.empty()) throw Error("SMTPHost is empty");
        addresses = Client::Lookup(host, port, limit);
        std::string text = Terminal(host) + " is";
        for (const Client::Address& a : addresses) text += " " + a.text;
        return text;
      }))
    return false;

  // The gateway's TLS values: what this check negotiates is what the letters get.
  net::TTlsContext context;
  context.SetVerifyPeer(s.TlsVerify != 0);
  context.SetCAFile(s.TlsCAFile);
  Probe probe(list, limit, context, host);
  if (!list.Run("smtp connect", kServerRemedy, [&] {
        probe.client().Connect(addresses);
        return "connected to " + probe.client().Peer();
      }))
    return false;
  probe.client().Open();
  if (s.Tls == 1) {
    if (!probe.Secure("check that the server speaks TLS from the first byte on SMTPPort (often 465), or set Tls=0."))
      return false;
  } else if (s.Tls != 2) {
    list.Ok("smtp tls", "not used (Tls=" + std::to_string(s.Tls) + ")");
  }
  return probe.Greet() && probe.LogInAndQuit();
}

}  // namespace qvn
