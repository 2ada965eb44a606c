// Tells systemd (a Type=notify unit) how the service is doing. Without systemd it does nothing.
#pragma once

#include <string_view>

namespace qvn {

// Texts are Windows-1251, as everywhere in the daemon; systemd receives them as UTF-8.
void NotifyStatus(std::string_view status);
void NotifyReady(std::string_view status);     // the start succeeded
void NotifyStopping(std::string_view status);  // a stop has begun

}  // namespace qvn
