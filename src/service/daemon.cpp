#include "service/daemon.h"

#include <exception>
#include <filesystem>

#include "base/error.h"
#include "base/journal.h"
#include "base/settings.h"
#include "base/strings.h"
#include "db/database.h"
#include "db/pool.h"
#include "mailing/qvn_thread.h"
#include "mailing/templates.h"

namespace qvn {

std::string BaseDirOption;

namespace {
// The one worker; never freed, it lives until the process ends. Touched by the service thread only.
TQVNThread* gWorker = nullptr;
}  // namespace

std::string ProgramDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Cannot find the program file: " + ec.message());
  std::string dir = exe.parent_path().string();
  return dir.ends_with('/') ? dir : dir + "/";
}

void ReadBaseFolderSettings() {
  BaseDir = BaseDirOption.empty() ? ProgramDir() : BaseDirOption;
  SettingsPath = BaseDir + "QVNMD.ini";
  ReadSettings();
}

void AimPoolAtSettings(size_t maxSessions) {
  db::SetPoolSettings({.Server = gSettings.TNS,
                       .User = gSettings.User,
                       .Password = gSettings.Password,
                       .CurrentSchema = gSettings.CurrentSchema,
                       .MaxSessions = maxSessions});
}

namespace {

// A database over ODBC whose SQL the daemon does not speak can never be mailed from: the start is
// refused rather than polling it forever. One that cannot be reached now is left to the worker.
void RefuseUnsupportedDatabase() {
  if (!gSettings.TNS.starts_with("odbc:")) return;
  db::Session session;
  session.SetServer(gSettings.TNS);
  session.SetUsername(gSettings.User);
  session.SetPassword(gSettings.Password);
  try {
    session.Connect();
  } catch (const db::UnsupportedDatabase&) {
    throw;
  } catch (const std::exception&) {
  }
}

}  // namespace

bool InitMailDaemon(std::string& failure) {
  try {
    ReadBaseFolderSettings();
    // The worker's session and the recorder's beside a session per gateway at most.
    AimPoolAtSettings(static_cast<size_t>(gSettings.MaxGateways) + 2);
    WriteSettings();
    OpenJournal();
    LoadLanguage(gSettings.LangID);
    WriteJournal("Starting QVN Mail Daemon service...");
    for (const std::string& note : gSettingsNotes.journaled) WriteJournal(note);
    if (gSettings.AuthRequired && gSettings.Tls != 1 && gSettings.Tls != 2)
      WriteJournal("Warning: SMTP password is sent without TLS");
    if (gSettings.MDEnabled == 1) {
      RefuseUnsupportedDatabase();
      LoadTemplates();
      InitQVNThread();
    } else {
      WriteJournal("Mail Daemon service disabled [MDEnabled = 0]...");
    }
    return true;
  } catch (const std::exception& e) {
    failure = std::string("Error. Init QVN Mail Daemon. ") + e.what();
    WriteJournal(failure);
    return false;
  }
}

bool InitQVNThread() {
  try {
    gWorker = new TQVNThread();
    WriteJournal("Mail Daemon thread started...");
    return true;
  } catch (const std::exception& e) {
    WriteJournal(std::string("InitQVNThread. Init error. Msg: ") + e.what());
    return false;
  }
}

void StopQVNThread() {
  if (!gWorker) return;
  // A database that stays locked must not hold the stop past StopGrace + 10 s: its waits are cut
  // short, and what cannot be written goes to the spool file.
  db::ShortenLockWaits(true);
  gWorker->Terminate();
  gWorker->WaitFor();
  db::ShortenLockWaits(false);
  WriteJournal("Mail Daemon thread stopped...");
}

bool ServiceStart(std::string& failure) {
  if (!InitMailDaemon(failure)) return false;
  WriteJournal("QVN Mail Daemon started...");
  return true;
}

void ServiceStop() {
  StopQVNThread();
  WriteJournal("QVN Mail Daemon stopped...");
}

}  // namespace qvn
