/*
 * Runs the --check tool. After PrepareTool loads the settings and language, it checks the raw
 * settings file, the language, the letter templates, the journal file, spool room, the unit
 * sandbox, the database and the SMTP server, adding OK, WARN, FAIL and detail lines to one
 * Checklist on stdout. Settings are judged twice: the file's raw text against each key's range,
 * and gSettings, the values the daemon would actually use. The exit status is 1 when any line
 * failed, otherwise 0.
 */
#include "service/preflight_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/profile.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/text.h"
#include "mailing/templates.h"
#include "service/checklist.h"
#include "service/database_probe.h"
#include "service/sandbox_check.h"
#include "service/smtp_probe.h"
#include "service/tool_setup.h"

namespace qvn {
namespace {

constexpr const char* kSettingsRemedy = "correct the value in QVNMD.ini.";

// An integer key and the values it may take.
struct IntegerKey {
  const char* section;
  const char* key;
  // Both bounds are inclusive. OraHome's full int32 range accepts any text that parses as a
  // number.
  int32_t low, high;
  const char* meaning;  // what the range stands for, in the FAIL line
  // This member pointer lets a message show the value the daemon settled on, read as
  // gSettings.*value.
  int32_t Settings::*value;
  bool warn = false;  // outside the range is a WARN: the daemon runs, though likely not as meant
};
// Only Tls is marked warn, so Tls=3 gives a WARN while SMTPPort=0 gives a FAIL.
constexpr IntegerKey kIntegerKeys[] = {
    {"Management", "MDEnabled", 0, 1, "0 or 1", &Settings::MDEnabled},
    {"Management", "IdleDelay", 0, INT32_MAX, "seconds, not negative", &Settings::IdleDelay},
    {"Management", "IdleBetweenMailDelay", 0, INT32_MAX, "seconds, not negative", &Settings::IdleBetweenMailDelay},
    {"Management", "Debug", 0, 1, "0 or 1", &Settings::Debug},
    {"Management", "MaxGateways", 1, 1000, "1 to 1000", &Settings::MaxGateways},
    {"Management", "StopGrace", 0, 600, "seconds from 0 to 600", &Settings::StopGrace},
    {"ORACLE", "OraHome", INT32_MIN, INT32_MAX, "a number", &Settings::OraHome},
    {"Journal", "LangID", 0, INT32_MAX, "a language number, not negative", &Settings::LangID},
    {"Mail", "SMTPPort", 1, 65535, "a TCP port from 1 to 65535", &Settings::SMTPPort},
    {"Mail", "Tls", 0, 2, "0 plain, 1 TLS from the first byte, 2 STARTTLS; others run plain", &Settings::Tls, true},
    {"Mail", "LettersPerSession", 1, 1000, "1 to 1000", &Settings::LettersPerSession},
};

// Settings the daemon runs with, though likely not as the operator meant them.
void WarnSettingsNotes(Checklist& list) {
  // Each note the settings reader kept for the check becomes its own WARN line.
  for (const std::string& note : gSettingsNotes.checked)
    list.Warn("settings", Terminal(note), "correct the line in QVNMD.ini.");
  const Settings& s = gSettings;
  const std::pair<const char*, const std::string*> texts[] = {
      {"[ORACLE] TNS", &s.TNS},         {"[ORACLE] CurrentSchema", &s.CurrentSchema},
      {"[ORACLE] User", &s.User},       {"[Journal] FileName", &s.FileName},
      {"[Mail] AuthUser", &s.AuthUser}, {"[Mail] MailSender", &s.MailSender},
      {"[Mail] SMTPHost", &s.SMTPHost}, {"[Mail] TlsCAFile", &s.TlsCAFile}};
  // A space before ';' or '#' is taken as a sign of a trailing comment, as in "SMTPHost =
  // mail.local ;relay".
  for (const auto& [name, value] : texts)
    if (value->find(" ;") != std::string::npos || value->find(" #") != std::string::npos)
      list.Warn(
          "settings",
          std::string(name) + " = " + Terminal(value == &s.TNS ? MaskedServer(*value) : *value) +  // no password
              " looks like a value with a comment after it; the settings file has none, so all of it is the value",
          "remove the comment from the line, or put it on a line of its own starting with \";\".");
  // This is the same condition InitMailDaemon journals at start: only Tls 1 and 2 encrypt, so any
  // other value with AuthRequired sends the password in clear.
  if (s.AuthRequired && s.Tls != 1 && s.Tls != 2)
    list.Warn("settings",
              "[Mail] AuthRequired = YES with Tls = " + std::to_string(s.Tls) +
                  ": the SMTP password would cross the network in clear text",
              "set Tls=1 (TLS from the first byte) or Tls=2 (STARTTLS) in [Mail] of QVNMD.ini.");
}

// Where a password came from, never what it is.
std::string PasswordShown(const std::string& from) {
  // An empty source means the password came from the settings file itself. Otherwise the
  // credential's name is shown, and the password never is.
  return from.empty() ? "**** (from the settings file)" : "**** (from the credential " + from + ")";
}

void CheckSettings(Checklist& list) {
  // The file is read again here, apart from gSettings, to see the text the operator wrote rather
  // than the values the reader settled on.
  const Profile ini(SettingsPath);
  if (!ini.Readable()) {
    list.Fail("settings", "cannot read " + SettingsPath, "give the user running qvnmd read access to the file.");
    return;
  }
  bool clean = true;
  for (const IntegerKey& k : kIntegerKeys) {
    std::string raw = ini.ReadString(k.section, k.key, "");
    // A missing or empty key is not judged: its default applies and appears among the details
    // below.
    if (raw.empty()) continue;
    std::optional<int32_t> value = ParseProfileInteger(raw);
    std::string name = std::string("[") + k.section + "] " + k.key + " = " + Terminal(raw);
    // This is the daemon's own value for the key, for example its fallback when the raw text is
    // not a number.
    std::string used = "; the daemon would run with " + std::to_string(gSettings.*k.value);
    if (!value) {
      list.Fail("settings", name + " is not a number (it must be " + k.meaning + ")" + used, kSettingsRemedy);
      clean = false;
    } else if ((*value < k.low || *value > k.high) && k.warn) {
      list.Warn("settings", name + " is outside its range (" + k.meaning + ")" + used, kSettingsRemedy);
    } else if (*value < k.low || *value > k.high) {
      list.Fail("settings", name + " is outside its range (" + k.meaning + ")" + used, kSettingsRemedy);
      clean = false;
    }
  }
  WarnSettingsNotes(list);
  // The comparison ignores case after LowerAscii, so "Yes" passes. An absent key reads as NO and
  // passes too.
  std::string auth = LowerAscii(ini.ReadString("Mail", "AuthRequired", "NO"));
  if (auth != "yes" && auth != "no") {
    list.Fail("settings", "[Mail] AuthRequired = " + Terminal(auth) + " is neither YES nor NO (it reads as NO)",
              kSettingsRemedy);
    clean = false;
  }
  const Settings& s = gSettings;
  if (s.TNS.empty()) {
    list.Fail("settings", "[ORACLE] TNS is empty", "set TNS to the database (sqlite:PATH or a PostgreSQL address).");
    clean = false;
  }
  if (s.MailSender.empty()) {
    list.Fail("settings", "[Mail] MailSender is empty", "set MailSender to the address the letters come from.");
    clean = false;
  }
  // The OK line appears only when no FAIL arose in this function; WARN lines do not count against
  // it.
  if (clean)
    list.Ok("settings", std::filesystem::exists(SettingsPath) ? SettingsPath + " read"
                                                              : SettingsPath + " missing: the defaults below apply");
  if (!std::filesystem::exists(SettingsPath))
    list.Detail(SettingsPath + " does not exist: these defaults apply, and the service writes them there at its start");
  // Every effective value is listed, even after failures, so the operator sees what the daemon
  // would run with. Passwords appear only through PasswordShown.
  auto show = [&](const char* section, const char* key, const std::string& value) {
    list.Detail(std::string("[") + section + "] " + key + " = " + Terminal(value));
  };
  auto number = [](int32_t n) { return std::to_string(n); };
  show("Management", "MDEnabled", number(s.MDEnabled));
  show("Management", "IdleDelay", number(s.IdleDelay));
  show("Management", "IdleBetweenMailDelay", number(s.IdleBetweenMailDelay));
  show("Management", "Debug", number(s.Debug));
  show("Management", "MaxGateways", number(s.MaxGateways));
  show("Management", "StopGrace", number(s.StopGrace));
  show("ORACLE", "OraHome", number(s.OraHome));
  show("ORACLE", "TNS", MaskedServer(s.TNS));
  show("ORACLE", "CurrentSchema", s.CurrentSchema);
  show("ORACLE", "User", s.User);
  show("ORACLE", "Password", PasswordShown(s.PasswordFrom));
  show("Journal", "FileName", s.FileName);
  show("Journal", "LangID", number(s.LangID));
  show("Mail", "AuthRequired", s.AuthRequired ? "YES" : "NO");
  show("Mail", "AuthUser", s.AuthUser);
  show("Mail", "AuthPassword", PasswordShown(s.AuthPasswordFrom));
  show("Mail", "MailSender", s.MailSender);
  show("Mail", "MailSubject", s.MailSubject);
  show("Mail", "SMTPHost", s.SMTPHost);
  show("Mail", "SMTPPort", number(s.SMTPPort));
  show("Mail", "Tls", number(s.Tls));
  show("Mail", "LettersPerSession", number(s.LettersPerSession));
}

void CheckLanguage(Checklist& list, const std::vector<std::string>& applied) {
  const int32_t id = gSettings.LangID;
  // 25 selects the built-in texts, so no language file is needed and `applied` is not looked at.
  if (id == 25) {
    list.Ok("language", "LangID 25: the built-in texts");
    return;
  }
  if (applied.empty()) {
    list.Fail("language", "no QVNMDLang_*.ini in " + BaseDir + " has rstrLANGID=" + std::to_string(id),
              "add the language file, or set LangID=25 for the built-in texts.");
    return;
  }
  try {
    // A trial Format with three empty arguments raises when rstrLetterSent cannot take an address,
    // a subject and an id.
    Format(gMsg.rstrLetterSent, {"", "", ""});
  } catch (const std::exception& e) {
    list.Fail("language", std::string("rstrLetterSent cannot take the address, subject and id: ") + e.what(),
              "correct rstrLetterSent in the language file.");
    return;
  }
  std::string files;
  for (const std::string& path : applied) files += (files.empty() ? "" : ", ") + path;
  list.Ok("language", "LangID " + std::to_string(id) + " from " + files);
}

void CheckTemplates(Checklist& list) {
  // With MDEnabled not 1, InitMailDaemon never loads templates, so their absence is not a failure
  // here.
  if (gSettings.MDEnabled != 1) {
    list.Ok("templates", "not used (MDEnabled=" + std::to_string(gSettings.MDEnabled) + ")");
    return;
  }
  try {
    LoadTemplates();
    auto lines = [](const TLetterBody::Text& text) {
      size_t n = 0;
      // This counts CR LF pairs, stepping 2 past each one. "a\r\nb" gives 1, because a final line
      // without CR LF is not counted and a bare LF never is.
      for (size_t at = 0; (at = text->find("\r\n", at)) != std::string::npos; at += 2) ++n;
      return std::to_string(n);
    };
    list.Ok("templates", "qvnmdmailheader.txt " + lines(HeaderText) + " lines, qvnmdmailfooter.txt " +
                             lines(FooterText) + " lines, qvnmdmailinvalidfooter.txt " + lines(InvalidFooterText) +
                             " lines");
  } catch (const std::exception& e) {
    list.Fail("templates", e.what(), "put the three letter templates into " + BaseDir + " and make them readable.");
  }
}

void CheckJournal(Checklist& list) {
  const std::string& path = gSettings.FileName;
  // Opened for appending and closed again: no byte is written and no lock is taken.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // Without O_CREAT, a missing file fails with ENOENT instead of being created.
  if (fd >= 0) {
    close(fd);
    list.Ok("journal", path + " can be appended to");
    return;
  }
  int error = errno;
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A missing file passes only when its folder grants write and search access. An empty parent, as
  // for a bare file name, means the working directory.
  if (error == ENOENT && access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0) {
    list.Ok("journal", path + " does not exist yet; the service creates it");
    return;
  }
  // Any other error, or ENOENT in a folder the user cannot write, fails with the text of open's
  // errno.
  list.Fail("journal", path + ": " + std::strerror(error),
            "set FileName in [Journal] of QVNMD.ini to a file the service's user may write.");
}

// A stop writes the outcomes it could not record into the base folder; without room they are lost.
// Said only when there may be too little.
void WarnSpoolRoom(Checklist& list) {
  // The longest spool line (check, "refused", id, code, a 256-octet address, CR LF) is under 300 bytes.
  constexpr uintmax_t kLineBytes = 300;
  // MaxGateways below 1 counts as 1. With MaxGateways=4 the need is 4 × 300 = 1200 bytes.
  const uintmax_t needed = kLineBytes * static_cast<uintmax_t>(std::max(gSettings.MaxGateways, 1));
  std::error_code ec;
  // The error_code overload reports failure in ec instead of throwing. An error also leads to the
  // warning, quoting its message.
  const std::filesystem::space_info space = std::filesystem::space(BaseDir, ec);
  if (!ec && space.available >= needed) return;
  list.Warn(
      "spool",
      BaseDir +
          (ec ? " has an unknown amount of free space (" + ec.message() + ")"
              : " has " + std::to_string(space.available) + " bytes free") +
          ", less than the " + std::to_string(needed) +
          " bytes a spool of MaxGateways=" + std::to_string(gSettings.MaxGateways) + " results may need",
      "make room on its file system: results a stop cannot write there are lost, and their clients mailed again.");
}

}  // namespace

int RunCheck(std::chrono::seconds limit) {
  Checklist list(stdout);
  std::vector<std::string> applied;
  try {
    // A PrepareTool failure ends the check at once, since the later steps have no settings to use.
    // After this point every step runs, even when earlier ones failed.
    applied = PrepareTool();
  } catch (const std::exception& e) {
    list.Fail("settings", e.what(), "give --base-dir the folder of QVNMD.ini.");
    return 1;
  }
  CheckSettings(list);
  CheckLanguage(list, applied);
  CheckTemplates(list);
  CheckJournal(list);
  WarnSpoolRoom(list);
  CheckUnitSandbox(list);
  // The probes' boolean results are not kept here. Each probe records its failures in list, which
  // Failed reports below.
  ProbeDatabase(list, limit);
  ProbeSmtpServer(list, limit);
  std::printf(list.Failed() ? "Some checks failed.\n" : "All checks passed.\n");
  return list.Failed() ? 1 : 0;
}

}  // namespace qvn
