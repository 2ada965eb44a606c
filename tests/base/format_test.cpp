// The safe formatter: the placeholders the daemon's texts use, and clean errors for bad formats.
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace qvn {
namespace {

TEST(Format, Placeholders) {
  EXPECT_EQ(Format("Sent to \"%s\". ID=%s", {"a@b", "42"}), "Sent to \"a@b\". ID=42");
  EXPECT_EQ(Format("WebId = %d Emitent = (%d, %d)", {7, -1, 0}), "WebId = 7 Emitent = (-1, 0)");
  EXPECT_EQ(Format("100%% %s", {"done"}), "100% done");
  EXPECT_EQ(Format("[%5s][%-5s][%1s]", {"ab", "cd", "xyz"}), "[   ab][cd   ][xyz]");
  EXPECT_EQ(Format("[%3d]", {5}), "[  5]");
  // "%1:s" gives b and "%0:s" gives a. The bare "%s" then takes the index after 0, which is b
  // again.
  EXPECT_EQ(Format("%1:s %0:s %s", {"a", "b", "c"}), "b a b") << "an unnumbered placeholder follows the last one used";
  // Index 2 is used twice, and the line breaks pass through unchanged.
  EXPECT_EQ(Format(" %0:s: %1:s %2:s %3:s %4:s %2:s %5:s ", {"Name", "Firm", "\r\n", "Login", "u1", "Pass"}),
            " Name: Firm \r\n Login u1 \r\n Pass ");
  EXPECT_EQ(Format("no placeholders", {}), "no placeholders");
  // An embedded NUL byte is kept, so arguments are not cut at a C-string end.
  EXPECT_EQ(Format("%s", {std::string("\0x", 2)}), std::string("\0x", 2));
}

TEST(Format, BadFormatsRaiseInsteadOfReadingPastTheArguments) {
  const std::pair<const char*, const char*> cases[] = {
      {"%s %s %s %s", "No argument for format '%s %s %s %s'"},
      {"%3:s", "No argument for format '%3:s'"},
      {"%d", "Format '%d' invalid or incompatible with argument"},
      {"%x", "Format '%x' invalid or incompatible with argument"},
      {"100%", "Format '100%' invalid or incompatible with argument"},
      {"%:s", "Format '%:s' invalid or incompatible with argument"},
      {"%5", "Format '%5' invalid or incompatible with argument"},
      {"%99999999999999999999s", "Format '%99999999999999999999s' invalid or incompatible with argument"},
      {"%99999999999999999999:s", "Format '%99999999999999999999:s' invalid or incompatible with argument"},
      {"%n", "Format '%n' invalid or incompatible with argument"},
  };
  for (const auto& [format, message] : cases) {
    try {
      // Three string arguments are given each time. A fourth "%s" or index 3 has no argument, "%d"
      // does not fit a string, and huge widths or indexes are reported as invalid.
      Format(format, {"a", "b", "c"});
      // Reached only when Format returned instead of raising Error.
      ADD_FAILURE() << format << " did not raise";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), message) << format;
    }
  }
  // A number given to "%s" is incompatible as well.
  EXPECT_THROW(Format("%s", {5}), Error);
}

}  // namespace
}  // namespace qvn
