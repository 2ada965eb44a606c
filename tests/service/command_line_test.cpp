// The command line and the unit file text.
#include "service/command_line.h"

#include <gtest/gtest.h>

#include "service/unit_file.h"

namespace qvn {
namespace {

using A = CommandLine::Action;

TEST(CommandLine, Switches) {
  struct Case {
    std::vector<std::string> args;
    A action;
    bool silent;
    std::string base_dir;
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
  };
  for (const Case& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.action, c.action) << shown;
    EXPECT_EQ(cl.silent, c.silent) << shown;
    EXPECT_EQ(cl.base_dir, c.base_dir) << shown;
  }
}

TEST(CommandLine, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {"install"}, {"/installl"}, {"--bogus"}, {"--base-dir"}, {"--base-dir="}, {"--base-dir", ""}, {"-"}, {"/"},
  };
  for (const auto& args : cases) EXPECT_THROW(ParseCommandLine(args), UsageError) << ::testing::PrintToString(args);
}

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
  std::string help = UsageText();
  for (const char* word : {"--base-dir", "INSTALL", "UNINSTALL", "SILENT", "--help", "--version", "QVNMD_UNIT_DIR",
                           "SIGTERM", "--check", "--timeout", "--send-test", "--preview"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(UnitFile, TextRunsTheProgramAsANotifyService) {
  EXPECT_EQ(UnitText("/opt/qvn/qvnmd", ""),
            "[Unit]\nDescription=QVN Mail Daemon\n\n[Service]\nType=notify\nExecStart=/opt/qvn/qvnmd\n"
            "TimeoutStopSec=infinity\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_NE(UnitText("/opt/qvn/qvnmd", "/srv/qvn/").find("\nExecStart=/opt/qvn/qvnmd --base-dir /srv/qvn/\n"),
            std::string::npos);
  EXPECT_NE(UnitText("/opt/my qvn/qvnmd", "/srv/100%$\"x\\/")
                .find("\nExecStart=\"/opt/my qvn/qvnmd\" --base-dir \"/srv/100%%$$\\\"x\\\\/\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qvn
