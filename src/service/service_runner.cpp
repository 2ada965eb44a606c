#include "service/service_runner.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "service/daemon.h"
#include "service/main_thread.h"
#include "service/notify.h"
#include "service/settings.h"

namespace qvn {
namespace {

// Set by the signal handler, which may run on any thread; lock-free, so safe there.
std::atomic<bool> gStopSignal{false};

void OnStopSignal(int) {
  gStopSignal = true;
  WakeMainThread();
}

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
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Service failed on %s: %s\n", step, e.what());
    return 1;
  }
}

}  // namespace

int RunService() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A peer that closes its socket must not end the daemon: the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  ServiceControl control;
  std::atomic<bool> ended{false};
  int status = 1;
  std::thread service([&] {
    status = ServiceThread(control);
    ended = true;
    WakeMainThread();
  });
  bool stop_requested = false;
  ServeMainThreadCalls([&] {
    if (gStopSignal && !stop_requested) {
      stop_requested = true;
      control.RequestStop();
    }
    return ended.load();
  });
  service.join();
  return status;
}

}  // namespace qvn
