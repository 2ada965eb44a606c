#include "mailing/qvn_thread.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/journal.h"
#include "base/settings.h"
#include "base/text.h"
#include "db/pool.h"
#include "mailing/mail_login.h"

namespace qvn {
namespace {

constexpr std::chrono::milliseconds kStep{100};

// param_val of the first row the query returns, or nothing on any failure.
std::optional<std::string> ReadConfig(db::Session* session, const char* sql) {
  try {
    std::unique_ptr<db::Query> query = db::GetOraQuery(session);
    if (!query) return std::nullopt;
    query->SetSQL(sql);
    query->Open();
    if (query->Eof() || query->IsNull("param_val")) return std::nullopt;
    return query->AsString("param_val");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// TYPE_BLOCK_DESCRIBE as an integer; -1 (no block-date line) when it cannot be had.
int32_t ReadBlockDescribeMode(db::Session* session) {
  std::optional<std::string> text =
      ReadConfig(session, "SELECT param_val FROM   v_qvn_configs WHERE  param_name = 'TYPE_BLOCK_DESCRIBE'");
  if (!text) return -1;
  std::string value(Trim(*text));
  int32_t mode = -1;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mode);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return -1;
  return mode;
}

// ADV_PASS_SECUR: a new password with every letter when the value is "1".
bool ReadAdvPassSecur(db::Session* session) {
  std::optional<std::string> text =
      ReadConfig(session, "SELECT param_val FROM v_qvn_configs WHERE  param_name = 'ADV_PASS_SECUR'");
  return text && *text == "1";
}

}  // namespace

TQVNThread::TQVNThread() : TQVNThread(SystemWorkerClock()) {}

TQVNThread::TQVNThread(std::shared_ptr<WorkerClock> clock) : clock_(std::move(clock)) {
  try {
    thread_ = std::thread([this] { Execute(); });
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

TQVNThread::~TQVNThread() {
  Terminate();
  WaitFor();
}

void TQVNThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

bool TQVNThread::Waiting(std::chrono::milliseconds reference, uint32_t delay) const {
  return ElapsedSeconds(clock_->Now(), reference) < delay;
}

void TQVNThread::Execute() {
  try {
    Run();
  } catch (...) {
    WriteJournal("Fatal error");
  }
}

void TQVNThread::Run() {
  WriteJournal("Execute");
  // The settings as they are now; a running worker does not see later changes.
  const uint32_t idleDelay = static_cast<uint32_t>(gSettings.IdleDelay);
  const uint32_t betweenMailDelay = static_cast<uint32_t>(gSettings.IdleBetweenMailDelay);
  const int32_t debug = gSettings.Debug;
  CreatePendingLogins(logins_);
  WriteJournal("clients load");

  int32_t blockDescribeMode = -1;
  bool advPassSecur = false;
  {
    db::SessionLease session;
    if (!session) {
      WriteJournal("Oracle Session object not available");
      return;
    }
    blockDescribeMode = ReadBlockDescribeMode(session.get());
    advPassSecur = ReadAdvPassSecur(session.get());
  }

  auto seconds = [](uint32_t n) { return std::chrono::milliseconds(int64_t{n} * 1000); };
  std::chrono::milliseconds reference = clock_->Now() + seconds(idleDelay);
  while (!Terminated()) {
    try {
      if (Waiting(reference, idleDelay)) {
        clock_->Sleep(kStep);
        continue;
      }
      if (debug == 1) WriteJournal("start");
      LoadPendingLogins(logins_);
      if (logins_.RecordCount() == 0) {
        reference = clock_->Now();
        continue;
      }
      WriteJournal("found new login: " + std::to_string(logins_.RecordCount()));
      logins_.First();
      reference = clock_->Now() + seconds(betweenMailDelay);
      // A stop request waits for the end of the batch.
      while (!logins_.Eof()) {
        if (Waiting(reference, betweenMailDelay)) {
          clock_->Sleep(kStep);
          continue;
        }
        MailLogin(logins_, blockDescribeMode, advPassSecur);
        reference = clock_->Now();
        logins_.Next();
      }
    } catch (const std::exception& e) {
      WriteJournal(std::string("Error. QVN Thread: ") + e.what());
      reference = clock_->Now();
    }
  }
}

}  // namespace qvn
