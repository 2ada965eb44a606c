/*
 * Formats into a fixed stack buffer with snprintf, appending the time at the returned offset only
 * when any time field is nonzero.
 */
#include "mailing/date_text.h"

#include <cstdio>

namespace qvn {

std::string DateText(const db::DateTime& v) {
  char text[96];
  int n = std::snprintf(text, sizeof text, "%02d.%02d.%04d", v.day, v.month, v.year);
  if (v.hour != 0 || v.minute != 0 || v.second != 0) {
    n += std::snprintf(text + n, sizeof text - n, " %02d:%02d:%02d", v.hour, v.minute, v.second);
  }
  return std::string(text, n);
}

}  // namespace qvn
