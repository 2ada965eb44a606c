#include "service/service_runner.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "base/journal.h"
#include "base/settings.h"
#include "mailing/mailing_status.h"
#include "mailing/outcome_spool.h"
#include "service/daemon.h"
#include "service/main_thread.h"
#include "service/notify.h"
#include "service/status_line.h"
#include "service/systemd_journal.h"

namespace qvn {
namespace {

// Control requests from the main thread to the service thread. Guarded by lock_.
class ServiceControl {
 public:
  void RequestStop() {
    std::lock_guard<std::mutex> lk(lock_);
    stop_ = true;
    changed_.notify_all();
  }
  // The service's run: blocks until a stop is requested (one that came during the start counts).
  void WaitForStop() {
    std::unique_lock<std::mutex> lk(lock_);
    changed_.wait(lk, [this] { return stop_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
};

// The service thread: start, run until stopped, stop. Returns the exit status; raises nothing.
int ServiceThread(ServiceControl& control) {
  const char* step = "start";
  try {
    NotifyStatus("Starting QVN Mail Daemon service...");
    std::string failure;
    if (!ServiceStart(failure)) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      NotifyStatus(failure);
      return 1;
    }
    NotifyReady(gSettings.MDEnabled == 1 ? "QVN Mail Daemon started..."
                                         : "QVN Mail Daemon started... Mail Daemon service disabled");
    step = "execute";
    control.WaitForStop();
    step = "stop";
    NotifyStopping("Stopping QVN Mail Daemon service...");
    ServiceStop();
    // Outcomes the stop could not keep are on standard error and in the journal; the exit status
    // must not report a clean stop.
    return OutcomesLost() ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Service failed on %s: %s\n", step, e.what());
    return 1;
  }
}

// Reads every pending signal: SIGHUP reopens the journal at once; true when SIGTERM or SIGINT came.
bool StopSignalled(int signal_fd) {
  bool stop = false;
  signalfd_siginfo info;
  while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGHUP)
      ReopenJournal();
    else
      stop = true;
  }
  return stop;
}

}  // namespace

int RunService() {
  // The control signals are taken by the main thread alone, as data from a signalfd: blocked here,
  // before any thread exists, they stay blocked in every thread started later. SIGHUP (a reload,
  // or logrotate's postrotate) must never end the daemon.
  sigset_t control_signals;
  sigemptyset(&control_signals);
  sigaddset(&control_signals, SIGTERM);
  sigaddset(&control_signals, SIGINT);
  sigaddset(&control_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &control_signals, nullptr);
  int signal_fd = signalfd(-1, &control_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "Service failed on start: cannot receive signals: %s\n", std::strerror(errno));
    return 1;
  }
  // A peer that closes its socket must not end the daemon: the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // Under systemd every journal line is in its journal too, with a priority and fields.
  if (StartedBySystemd()) ForwardJournalToSystemd();
  // A journal that cannot be written shows in the service's status line.
  SetJournalTroubleHook([](std::string_view text) { PublishJournalTrouble(text); });
  // The mailing's polls and outcomes keep the status line current.
  SetMailingStatusHook([](const MailingStatus& status) { PublishMailingStatus(status); });

  BecomeMainThread();
  ServiceControl control;
  std::atomic<bool> ended{false};
  int status = 1;
  std::thread service([&] {
    status = ServiceThread(control);
    ended = true;
    WakeMainThread();
  });
  bool stop_requested = false;
  ServeMainThreadCalls(
      [&] {
        if (StopSignalled(signal_fd) && !stop_requested) {
          stop_requested = true;
          control.RequestStop();
        }
        return ended.load();
      },
      signal_fd);
  service.join();
  return status;
}

}  // namespace qvn
