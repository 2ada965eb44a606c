// TQVNThread: the one mailing worker. Created running; polls the database and mails pending logins
// until asked to end. Owned by the service host, which keeps it until the process ends.
#pragma once

#include <atomic>
#include <thread>

namespace qvn {

class TQVNThread {
 public:
  TQVNThread();  // starts the run at once; raises qvn::Error when the thread cannot be created
  ~TQVNThread();
  TQVNThread(const TQVNThread&) = delete;
  TQVNThread& operator=(const TQVNThread&) = delete;

  void Terminate() { terminated_ = true; }  // seen by the run at the top of its next pass
  bool Terminated() const { return terminated_; }
  void WaitFor();  // blocks until the run has ended

 private:
  void Execute();

  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace qvn
