#include "mailing/qvn_thread.h"

#include <chrono>
#include <system_error>

#include "service/error.h"
#include "service/journal.h"

namespace qvn {

TQVNThread::TQVNThread() {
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

void TQVNThread::Execute() {
  WriteJournal("Execute");
  while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace qvn
