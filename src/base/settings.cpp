#include "base/settings.h"

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/file_io.h"
#include "base/profile.h"
#include "base/settings_file.h"

namespace qvn {

Settings gSettings;
SettingsNotes gSettingsNotes;
std::string BaseDir;
std::string SettingsPath;

namespace {

constexpr int32_t kDefaultIdle = 10;
constexpr int32_t kDefaultMaxGateways = 32;
constexpr int32_t kMostGateways = 1000;  // each holds a thread and a socket
constexpr int32_t kDefaultStopGrace = 30;
constexpr int32_t kLongestStopGrace = 600;  // the service manager's stop timeout must cover it
constexpr int32_t kMostLettersPerSession = 1000;

// A negative pause would be read as an unsigned count of many years: it runs as the default.
int32_t NonNegativeIdle(int32_t value) { return value < 0 ? kDefaultIdle : value; }

// A password handed over by systemd ($CREDENTIALS_DIRECTORY/<name>) replaces the file's; `from`
// becomes the credential's path. A credential that cannot be read leaves the file's value in force.
void TakeCredential(const char* name, const char* key, std::string& value, std::string& from) {
  from.clear();
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (!dir || !*dir) return;
  const std::string path = std::string(dir) + "/" + name;
  std::string secret;
  if (ReadWholeFile(path, secret) != FileReadResult::Ok) {
    if (errno == ENOENT) return;
    gSettingsNotes.journaled.push_back("Warning. Settings. The credential " + path + " cannot be read; the " + key +
                                       " of the settings file is used");
    return;
  }
  // "echo secret > file" leaves a line end that is no part of the password.
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  value = secret;
  from = path;
}

}  // namespace

void ReadSettings() {
  const Profile ini(SettingsPath);
  SettingsReader r(ini);
  Settings& s = gSettings;
  s.MDEnabled = r.Number("Management", "MDEnabled", s.MDEnabled);
  s.OraHome = r.Number("ORACLE", "OraHome", s.OraHome);
  s.TNS = r.Text("ORACLE", "TNS", s.TNS);
  s.CurrentSchema = r.Text("ORACLE", "CurrentSchema", s.CurrentSchema);
  s.User = r.Text("ORACLE", "User", s.User);
  s.Password = r.Text("ORACLE", "Password", s.Password);
  s.IdleDelay = r.Number("Management", "IdleDelay", s.IdleDelay);
  s.IdleBetweenMailDelay = r.Number("Management", "IdleBetweenMailDelay", s.IdleBetweenMailDelay);
  s.Debug = r.Number("Management", "Debug", s.Debug);
  s.FileName = r.Text("Journal", "FileName", s.FileName.empty() ? BaseDir + "QVNMD.jrn" : s.FileName);
  s.LangID = r.Number("Journal", "LangID", 25);

  std::string auth = r.Text("Mail", "AuthRequired", "NO");
  for (char& c : auth)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  s.AuthRequired = auth == "YES";

  s.AuthUser = r.Text("Mail", "AuthUser", s.AuthUser);
  s.AuthPassword = r.Text("Mail", "AuthPassword", s.AuthPassword);
  s.MailSender = r.Text("Mail", "MailSender", s.MailSender);
  s.MailSubject = r.Text("Mail", "MailSubject", s.MailSubject);
  s.SMTPHost = r.Text("Mail", "SMTPHost", s.SMTPHost);
  s.SMTPPort = r.Number("Mail", "SMTPPort", s.SMTPPort);
  s.Tls = r.Number("Mail", "Tls", s.Tls);
  s.MaxGateways = r.Number("Management", "MaxGateways", kDefaultMaxGateways);
  s.StopGrace = r.Number("Management", "StopGrace", kDefaultStopGrace);
  s.TlsVerify = r.Number("Mail", "TlsVerify", 1);
  s.TlsCAFile = r.Text("Mail", "TlsCAFile", "");
  s.LettersPerSession = r.Number("Mail", "LettersPerSession", 1);
  gSettingsNotes = r.Notes();

  TakeCredential("db-password", "Password", s.Password, s.PasswordFrom);
  TakeCredential("smtp-password", "AuthPassword", s.AuthPassword, s.AuthPasswordFrom);

  // A bare name lives beside the program; a name with a directory part is used as it stands.
  if (s.FileName.find('/') == std::string::npos) s.FileName = BaseDir + s.FileName;
  if (s.IdleDelay == 0) s.IdleDelay = 1;
  s.IdleDelay = NonNegativeIdle(s.IdleDelay);
  s.IdleBetweenMailDelay = NonNegativeIdle(s.IdleBetweenMailDelay);
  if (s.MaxGateways < 1) s.MaxGateways = kDefaultMaxGateways;
  if (s.MaxGateways > kMostGateways) s.MaxGateways = kMostGateways;
  if (s.StopGrace < 0) s.StopGrace = kDefaultStopGrace;
  if (s.StopGrace > kLongestStopGrace) s.StopGrace = kLongestStopGrace;
  if (s.LettersPerSession < 1) s.LettersPerSession = 1;
  if (s.LettersPerSession > kMostLettersPerSession) s.LettersPerSession = kMostLettersPerSession;
}

void WriteSettings() {
  Profile ini(SettingsPath);
  // Rewriting a file we could not read would drop the administrator's other keys.
  if (!ini.Readable()) throw Error("Unable to write to " + SettingsPath);
  SettingsWriter w(ini);
  const Settings& s = gSettings;
  w.Number("ORACLE", "OraHome", s.OraHome);
  w.Text("ORACLE", "TNS", s.TNS);
  w.Text("ORACLE", "CurrentSchema", s.CurrentSchema);
  w.Text("ORACLE", "User", s.User);
  // A password from a credential stays out of the file, and the file's own stays as it is.
  if (s.PasswordFrom.empty()) w.Text("ORACLE", "Password", s.Password);
  w.Number("Management", "IdleDelay", s.IdleDelay);
  w.Number("Management", "IdleBetweenMailDelay", s.IdleBetweenMailDelay);
  w.Number("Management", "Debug", s.Debug);
  w.Text("Journal", "FileName", s.FileName);
  w.Text("Mail", "AuthRequired", s.AuthRequired ? "YES" : "NO");
  w.Text("Mail", "AuthUser", s.AuthUser);
  if (s.AuthPasswordFrom.empty()) w.Text("Mail", "AuthPassword", s.AuthPassword);
  w.Text("Mail", "MailSender", s.MailSender);
  w.Text("Mail", "SMTPHost", s.SMTPHost);
  w.Number("Mail", "SMTPPort", s.SMTPPort);
  w.Number("Mail", "Tls", s.Tls);
  w.Number("Management", "MDEnabled", s.MDEnabled);
  w.Save();
}

}  // namespace qvn
