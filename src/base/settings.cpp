#include "base/settings.h"

#include "base/error.h"
#include "base/profile.h"

namespace qvn {

Settings gSettings;
std::string BaseDir;
std::string SettingsPath;

namespace {

constexpr int32_t kDefaultIdle = 10;
constexpr int32_t kDefaultMaxGateways = 32;
constexpr int32_t kMostGateways = 1000;  // each holds a thread and a socket
constexpr int32_t kDefaultStopGrace = 30;
constexpr int32_t kLongestStopGrace = 600;  // the service manager's stop timeout must cover it

// A negative pause would be read as an unsigned count of many years: it runs as the default.
int32_t NonNegativeIdle(int32_t value) { return value < 0 ? kDefaultIdle : value; }

// A value the reader would change (spaces at an end, or enclosed in quotes) is written in quotes,
// so that a password such as " pw " survives the rewrite at every start.
std::string Stored(const std::string& value) {
  if (value.empty()) return value;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  return blank(value.front()) || blank(value.back()) || quoted ? "\"" + value + "\"" : value;
}

}  // namespace

void ReadSettings() {
  const Profile ini(SettingsPath);
  Settings& s = gSettings;
  s.MDEnabled = ini.ReadInteger("Management", "MDEnabled", s.MDEnabled);
  s.OraHome = ini.ReadInteger("ORACLE", "OraHome", s.OraHome);
  s.TNS = ini.ReadString("ORACLE", "TNS", s.TNS);
  s.CurrentSchema = ini.ReadString("ORACLE", "CurrentSchema", s.CurrentSchema);
  s.User = ini.ReadString("ORACLE", "User", s.User);
  s.Password = ini.ReadString("ORACLE", "Password", s.Password);
  s.IdleDelay = ini.ReadInteger("Management", "IdleDelay", s.IdleDelay);
  s.IdleBetweenMailDelay = ini.ReadInteger("Management", "IdleBetweenMailDelay", s.IdleBetweenMailDelay);
  s.Debug = ini.ReadInteger("Management", "Debug", s.Debug);
  s.FileName = ini.ReadString("Journal", "FileName", s.FileName.empty() ? BaseDir + "QVNMD.jrn" : s.FileName);
  s.LangID = ini.ReadInteger("Journal", "LangID", 25);

  std::string auth = ini.ReadString("Mail", "AuthRequired", "NO");
  for (char& c : auth)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  s.AuthRequired = auth == "YES";

  s.AuthUser = ini.ReadString("Mail", "AuthUser", s.AuthUser);
  s.AuthPassword = ini.ReadString("Mail", "AuthPassword", s.AuthPassword);
  s.MailSender = ini.ReadString("Mail", "MailSender", s.MailSender);
  s.MailSubject = ini.ReadString("Mail", "MailSubject", s.MailSubject);
  s.SMTPHost = ini.ReadString("Mail", "SMTPHost", s.SMTPHost);
  s.SMTPPort = ini.ReadInteger("Mail", "SMTPPort", s.SMTPPort);
  s.Tls = ini.ReadInteger("Mail", "Tls", s.Tls);
  s.MaxGateways = ini.ReadInteger("Management", "MaxGateways", kDefaultMaxGateways);
  s.StopGrace = ini.ReadInteger("Management", "StopGrace", kDefaultStopGrace);
  s.TlsVerify = ini.ReadInteger("Mail", "TlsVerify", 1);
  s.TlsCAFile = ini.ReadString("Mail", "TlsCAFile", "");

  // A bare name lives beside the program; a name with a directory part is used as it stands.
  if (s.FileName.find('/') == std::string::npos) s.FileName = BaseDir + s.FileName;
  if (s.IdleDelay == 0) s.IdleDelay = 1;
  s.IdleDelay = NonNegativeIdle(s.IdleDelay);
  s.IdleBetweenMailDelay = NonNegativeIdle(s.IdleBetweenMailDelay);
  if (s.MaxGateways < 1) s.MaxGateways = kDefaultMaxGateways;
  if (s.MaxGateways > kMostGateways) s.MaxGateways = kMostGateways;
  if (s.StopGrace < 0) s.StopGrace = kDefaultStopGrace;
  if (s.StopGrace > kLongestStopGrace) s.StopGrace = kLongestStopGrace;
}

void WriteSettings() {
  Profile ini(SettingsPath);
  // Rewriting a file we could not read would drop the administrator's other keys.
  if (!ini.Readable()) throw Error("Unable to write to " + SettingsPath);
  const Settings& s = gSettings;
  ini.WriteInteger("ORACLE", "OraHome", s.OraHome);
  ini.WriteString("ORACLE", "TNS", Stored(s.TNS));
  ini.WriteString("ORACLE", "CurrentSchema", Stored(s.CurrentSchema));
  ini.WriteString("ORACLE", "User", Stored(s.User));
  ini.WriteString("ORACLE", "Password", Stored(s.Password));
  ini.WriteInteger("Management", "IdleDelay", s.IdleDelay);
  ini.WriteInteger("Management", "IdleBetweenMailDelay", s.IdleBetweenMailDelay);
  ini.WriteInteger("Management", "Debug", s.Debug);
  ini.WriteString("Journal", "FileName", Stored(s.FileName));
  ini.WriteString("Mail", "AuthRequired", s.AuthRequired ? "YES" : "NO");
  ini.WriteString("Mail", "AuthUser", Stored(s.AuthUser));
  ini.WriteString("Mail", "AuthPassword", Stored(s.AuthPassword));
  ini.WriteString("Mail", "MailSender", Stored(s.MailSender));
  ini.WriteString("Mail", "SMTPHost", Stored(s.SMTPHost));
  ini.WriteInteger("Mail", "SMTPPort", s.SMTPPort);
  ini.WriteInteger("Mail", "Tls", s.Tls);
  ini.WriteInteger("Management", "MDEnabled", s.MDEnabled);
  ini.Save(0600);
}

}  // namespace qvn
