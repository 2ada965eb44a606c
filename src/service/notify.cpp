/*
 * Builds systemd notifications: an optional state line followed by STATUS= and the text converted
 * from Windows-1251 to UTF-8, passed to sd_notify with NOTIFY_SOCKET kept.
 */
#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "base/cp1251.h"

namespace qvn {
namespace {

void Send(const char* state, std::string_view status) {
  std::string message = state;
  message += "STATUS=" + Cp1251ToUtf8(status);
  sd_notify(0, message.c_str());
}

}  // namespace

void NotifyStatus(std::string_view status) { Send("", status); }
void NotifyReady(std::string_view status) { Send("READY=1\n", status); }
void NotifyStopping(std::string_view status) { Send("STOPPING=1\n", status); }

}  // namespace qvn
