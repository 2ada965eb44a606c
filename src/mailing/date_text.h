// The date text of a letter: dd.mm.yyyy, then a space and hh:mm:ss only when the time of day is
// not midnight. The year always has four digits (the "never blocked" date is recognised by 3030).
#pragma once

#include <string>

#include "db/database.h"

namespace qvn {

std::string DateText(const db::DateTime& value);

}  // namespace qvn
