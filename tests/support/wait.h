// Waiting for something another thread or process does: poll a condition with a generous limit
// instead of sleeping a fixed time (sanitizer builds run several times slower).
#pragma once

#include <chrono>
#include <functional>

namespace qvn::test {

// Polls `condition` every 10 ms until it holds (true) or `limit` has passed (false).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace qvn::test
