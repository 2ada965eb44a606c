// The command line and the unit file text.
#include "service/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "service/unit_file.h"

namespace qvn {
namespace {

using A = CommandLine::Action;

// Each case lists the arguments and the action, silent flag, base folder and user they must parse
// to. In these cases switches match in any letter case, with "/", "-" or "--" in front, and a
// value may be the next word or follow "=". "/UNINSTALL /INSTALL" gives install, and "--help"
// after "/install" gives help.
TEST(CommandLine, Switches) {
  struct Case {
    std::vector<std::string> args;
    A action;
    bool silent;
    std::string base_dir;
    // Defaults to empty so that cases without --user can leave it out.
    std::string user = "";
  };
  const Case cases[] = {
      {{}, A::kRun, false, ""},
      {{"/INSTALL"}, A::kInstall, false, ""},
      {{"-install", "/Silent"}, A::kInstall, true, ""},
      {{"--Install", "--base-dir", "/srv/qvn"}, A::kInstall, false, "/srv/qvn"},
      {{"/uninstall", "-SILENT"}, A::kUninstall, true, ""},
      {{"/UNINSTALL", "/INSTALL"}, A::kInstall, false, ""},
      {{"--silent"}, A::kRun, true, ""},
      {{"--base-dir=/srv/qvn"}, A::kRun, false, "/srv/qvn"},
      {{"/install", "--help"}, A::kHelp, false, ""},
      {{"-h"}, A::kHelp, false, ""},
      {{"--version"}, A::kVersion, false, ""},
      {{"/install", "--user", "qvnmd"}, A::kInstall, false, "", "qvnmd"},
      {{"--user=mail", "-INSTALL"}, A::kInstall, false, "", "mail"},
  };
  for (const Case& c : cases) {
    // Every case here must parse without throwing; the printed argument list goes with each
    // failure so the failing case can be found.
    CommandLine cl = ParseCommandLine(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.action, c.action) << shown;
    EXPECT_EQ(cl.silent, c.silent) << shown;
    EXPECT_EQ(cl.base_dir, c.base_dir) << shown;
    EXPECT_EQ(cl.user, c.user) << shown;
  }
}

// Each list must throw UsageError. The cases are a word without a prefix, a misspelled switch, a
// lone prefix, --base-dir or --user with no value or an empty one, and --user without /install,
// whether alone or with /uninstall.
TEST(CommandLine, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {"install"},
      {"/installl"},
      {"--bogus"},
      {"--base-dir"},
      {"--base-dir="},
      {"--base-dir", ""},
      {"-"},
      {"/"},
      {"/install", "--user"},
      {"/install", "--user="},
      {"--user", "qvnmd"},
      {"/uninstall", "--user", "qvnmd"},
  };
  for (const auto& args : cases) EXPECT_THROW(ParseCommandLine(args), UsageError) << ::testing::PrintToString(args);
}

// Tool actions carry their own values. Unless changed, preview_count is 5 and step_seconds is 10.
// --timeout sets step_seconds, --send-test needs an address, and --preview takes an optional
// count.
TEST(CommandLine, ToolSwitches) {
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string address;
    int count;
    int seconds;
  };
  const Case cases[] = {
      {{"--check"}, A::kCheck, "", 5, 10},
      {{"--base-dir", "/srv", "--check", "--timeout", "3"}, A::kCheck, "", 5, 3},
      {{"--check", "--timeout=600"}, A::kCheck, "", 5, 600},
      {{"--send-test", "a@b.example"}, A::kSendTest, "a@b.example", 5, 10},
      {{"--send-test=a@b.example"}, A::kSendTest, "a@b.example", 5, 10},
      {{"--preview"}, A::kPreview, "", 5, 10},
      {{"--preview", "12"}, A::kPreview, "", 12, 10},
      {{"--preview=1"}, A::kPreview, "", 1, 10},
      // A word after --preview that is not a number is the next argument.
      {{"--preview", "--base-dir", "/srv"}, A::kPreview, "", 5, 10},
      {{"--check", "--help"}, A::kHelp, "", 5, 10},
  };
  for (const Case& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.action, c.action) << shown;
    EXPECT_EQ(cl.test_address, c.address) << shown;
    EXPECT_EQ(cl.preview_count, c.count) << shown;
    EXPECT_EQ(cl.step_seconds, c.seconds) << shown;
  }
  // The refused cases are a missing or empty address, counts 0, 1001 and "x", two tool actions or
  // a tool action with /install, and --timeout that has no value, is zero, or comes without
  // --check.
  const std::vector<std::string> errors[] = {
      {"--send-test"},          {"--send-test", "--check"},
      {"--send-test="},         {"--preview=0"},
      {"--preview", "1001"},    {"--preview=x"},
      {"--check", "--preview"}, {"--check", "/install"},
      {"--check", "--timeout"}, {"--check", "--timeout=0"},
      {"--timeout", "5"},       {"--preview", "--timeout=5"},
  };
  for (const auto& args : errors) EXPECT_THROW(ParseCommandLine(args), UsageError) << ::testing::PrintToString(args);
}

TEST(CommandLine, HelpNamesEverySwitch) {
  // Each word is only searched for as a substring, so "INSTALL" would also be found inside
  // "UNINSTALL".
  std::string help = UsageText();
  for (const char* word : {"--base-dir", "INSTALL", "--user", "UNINSTALL", "SILENT", "--help", "--version",
                           "QVNMD_UNIT_DIR", "SIGTERM", "--check", "--timeout", "--send-test", "--preview"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

// The packaged unit is this code's unit for the package's paths and user, byte for byte.
TEST(UnitFile, PackagedUnitIsTheInstalledOne) {
  // The paths and user are set as the package installs them; base_dir keeps its trailing slash as
  // the installer passes it.
  UnitSpec spec;
  spec.program = "/usr/sbin/qvnmd";
  spec.base_dir = spec.writable = "/var/lib/qvnmd/";
  spec.optional = {"/var/log/qvnmd"};
  spec.user = spec.group = "qvnmd";
  // Read in binary so the comparison is byte for byte; a missing file reads as empty and fails the
  // comparison.
  std::ifstream in(std::string(QVN_SOURCE_DIR) + "/debian/qvnmd.service", std::ios::binary);
  std::string packaged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(UnitText(spec), packaged);
}

// With only program and writable set, no User line is written, ProtectHome and PrivateTmp stay
// "yes", and ReadWritePaths drops the trailing slash of "/opt/qvn/".
TEST(UnitFile, Text) {
  UnitSpec spec;
  spec.program = "/opt/qvn/qvnmd";
  spec.writable = "/opt/qvn/";
  std::string root = UnitText(spec);
  for (const char* line :
       {"\nExecStart=/opt/qvn/qvnmd\n", "\nTimeoutStopSec=45\n", "\nReadWritePaths=/opt/qvn\n", "\nProtectHome=yes\n",
        "\nPrivateTmp=yes\n", "\nRestartPreventExitStatus=1\n", "\nAfter=network-online.target postgresql.service\n",
        "\nCapabilityBoundingSet=\n", "\nUMask=0077\n"})
    EXPECT_NE(root.find(line), std::string::npos) << line << root;
  EXPECT_EQ(root.find("User="), std::string::npos) << root;
  // Its own page, and the service's historical name once enabled.
  EXPECT_TRUE(root.starts_with("[Unit]\nDescription=QVN Mail Daemon\nDocumentation=man:qvnmd(8)\n")) << root;
  EXPECT_TRUE(root.ends_with("\n[Install]\nWantedBy=multi-user.target\nAlias=QVNMDService.service\n")) << root;

  // Folders under a home or /tmp stay reachable: a hidden or private folder would refuse the start.
  spec.program = "/opt/my qvn/qvnmd";
  // In ExecStart the value is quoted, "%" doubles to "%%", "$" becomes "$$", and the quote and
  // backslash are backslash-escaped. In ReadWritePaths "$" stays single and the trailing slash
  // goes. An optional folder gets "-" in front and is quoted, dash included, when it holds a
  // space.
  spec.base_dir = spec.writable = "/srv/100%$\"x\\/";
  spec.optional = {"/home/op/log", "/tmp/db $x"};
  spec.user = "op";
  spec.group = "staff";
  // The stop timeout is 15 seconds over the grace: 600 gives 615, as StopGrace=100 gives 115 in
  // the install test.
  spec.stop_grace = 600;
  std::string odd = UnitText(spec);
  for (const char* line : {"\nExecStart=\"/opt/my qvn/qvnmd\" --base-dir \"/srv/100%%$$\\\"x\\\\/\"\n",
                           "\nReadWritePaths=\"/srv/100%%$\\\"x\\\\\" -/home/op/log \"-/tmp/db $x\"\n",
                           "\nUser=op\nGroup=staff\n", "\nTimeoutStopSec=615\n", "\nProtectHome=read-only\n"})
    EXPECT_NE(odd.find(line), std::string::npos) << line << odd;
  // The optional folder under /tmp removes PrivateTmp altogether, while the one under /home turns
  // ProtectHome to read-only.
  EXPECT_EQ(odd.find("PrivateTmp"), std::string::npos) << odd;
}

}  // namespace
}  // namespace qvn
