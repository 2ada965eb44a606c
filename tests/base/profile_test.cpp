// The settings-file reader and writer: how values are found and cleaned, the integer syntax, and
// how a write changes the file (in place, at the end of a section, atomically).
#include "base/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/error.h"
#include "support/test_files.h"

namespace qvn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct ReadCase {
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  std::string expected;
};

// Each row writes a whole file and reads one key with "default" as the fallback. Section and key
// names match without regard to letter case. Spaces around key and value are trimmed before one
// matching outer pair of double or single quotes is removed, so spaces inside quotes survive. The
// first key wins over a second one, and the first section over a second one. CR, LF and CR LF each
// end a line. A value is cut to 2047 characters, so 3000 'x' read as 2047.
TEST(ProfileRead, FindsAndCleansValues) {
  const ReadCase cases[] = {
      {"spaces around key and value", "[Mail]\r\n  SMTPHost  =  smtp.example  \r\n", "Mail", "SMTPHost",
       "smtp.example"},
      {"names ignore letter case", "[mAiL]\r\nsmtphost=x\r\n", "Mail", "SMTPHost", "x"},
      {"double quotes removed", "[S]\r\nK=\" quoted value \"\r\n", "S", "K", " quoted value "},
      {"single quotes removed", "[S]\r\nK='v'\r\n", "S", "K", "v"},
      {"one pair only", "[S]\r\nK=\"\"x\"\"\r\n", "S", "K", "\"x\""},
      {"inner quotes kept", "[S]\r\nK=\"a \"b\" c\"\r\n", "S", "K", "a \"b\" c"},
      {"unmatched quote kept", "[S]\r\nK=\"v\r\n", "S", "K", "\"v"},
      {"mixed quotes kept", "[S]\r\nK=\"v'\r\n", "S", "K", "\"v'"},
      {"empty value is not the default", "[S]\r\nK=\r\n", "S", "K", ""},
      {"value holding =", "[S]\r\nK=a=b\r\n", "S", "K", "a=b"},
      {"LF and CR line ends", "[S]\nA=1\rK=2\n[T]\rK=3", "S", "K", "2"},
      {"first of two keys", "[S]\r\nK=1\r\nK=2\r\n", "S", "K", "1"},
      {"first of two sections", "[S]\r\nK=1\r\n[S]\r\nK=2\r\n", "S", "K", "1"},
      {"missing key", "[S]\r\nA=1\r\n", "S", "K", "default"},
      {"key of another section", "[T]\r\nK=1\r\n[S]\r\n", "S", "K", "default"},
      {"key before any section", "K=1\r\n[S]\r\n", "S", "K", "default"},
      {"commented key", "[S]\r\n;K=1\r\n", "S", "K", "default"},
      {"missing section", "[T]\r\nK=1\r\n", "S", "K", "default"},
      {"section name with spaces", "  [ S ]  \r\nK=1\r\n", "S", "K", "1"},
      {"Windows-1251 bytes", "[Mail]\r\nMailSubject=\xCF\xF0\xE8\r\n", "Mail", "MailSubject", "\xCF\xF0\xE8"},
      {"3000 characters give 2047", "[S]\r\nK=" + std::string(3000, 'x') + "\r\n", "S", "K", std::string(2047, 'x')},
  };
  // One directory serves every row: each row overwrites t.ini and opens a new Profile after
  // writing, so it sees only that row's text.
  TempDir dir;
  for (const ReadCase& c : cases) {
    WriteFile(dir / "t.ini", c.file);
    Profile ini(dir / "t.ini");
    EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.expected) << c.name;
  }
}

// A file that does not exist still counts as readable and gives every default.
TEST(ProfileRead, MissingAndUnreadableFiles) {
  TempDir dir;
  Profile missing(dir / "none.ini");
  EXPECT_TRUE(missing.Readable());
  EXPECT_EQ(missing.ReadString("S", "K", "d"), "d");
  EXPECT_EQ(missing.ReadInteger("S", "K", 7), 7);

  // A directory under the file's name exists but cannot be read as a file, so Readable is false
  // while reads still fall back to the default.
  std::filesystem::create_directory(dir / "folder.ini");
  Profile folder(dir / "folder.ini");
  EXPECT_FALSE(folder.Readable());
  EXPECT_EQ(folder.ReadString("S", "K", "d"), "d");
}

// The table shows the syntax: an optional sign, then decimal digits, or hex after 0x, 0X or $.
// Reading stops at the first character that does not fit, so "25a" gives 25, "1.5" gives 1 and
// "0x1G" gives 1. Hex is taken as 32 bits, so "$FFFFFFFF" is -1, while decimal outside int32 gives
// nullopt. Input with no number at all ("abc", "$", "- 5", "") also gives nullopt.
TEST(ProfileInteger, Syntax) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"25", 25},
      {"0", 0},
      {"   -5", -5},
      {"+7", 7},
      {"0x1D", 29},
      {"0X10", 16},
      {"$1f", 31},
      {"$FFFFFFFF", -1},
      {"-$10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"0x100000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"25a", 25},
      {"2525 ; the local sink", 2525},
      {"\t-12x", -12},
      {"1.5", 1},
      {"1 2", 1},
      {"0x", 0},
      {"abc", std::nullopt},
      {"- 5", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"0x1G", 1},
  };
  // The text is shown in quotes so a failure makes leading spaces or an empty input visible.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseProfileInteger(text), expected) << '"' << text << '"';
  // ParseProfileNumber shows what the integer form hides. rest is the text after the number,
  // trimmed, and is empty when only spaces follow. overflow tells a number too large apart from no
  // number at all, which both become nullopt above.
  EXPECT_EQ(ParseProfileNumber("2525 ; the local sink ").rest, "; the local sink");
  EXPECT_EQ(ParseProfileNumber(" 25 ").rest, "");
  EXPECT_TRUE(ParseProfileNumber("99999999999999999999").overflow);
  EXPECT_FALSE(ParseProfileNumber("x").overflow);

  // ReadInteger cleans the value as ReadString does, so " 0x1D " and "\"12\"" parse. A value with
  // no number, an empty value and a missing key each give the default 25.
  TempDir dir;
  WriteFile(dir / "t.ini", "[S]\r\nHex= 0x1D \r\nBad=x25\r\nEmpty=\r\nQuoted=\"12\"\r\n");
  Profile ini(dir / "t.ini");
  EXPECT_EQ(ini.ReadInteger("S", "Hex", 25), 29);
  EXPECT_EQ(ini.ReadInteger("S", "Bad", 25), 25);
  EXPECT_EQ(ini.ReadInteger("S", "Empty", 25), 25);
  EXPECT_EQ(ini.ReadInteger("S", "Quoted", 25), 12);
  EXPECT_EQ(ini.ReadInteger("S", "Missing", 25), 25);
}

TEST(ProfileWrite, ChangesOnlyWhatIsWritten) {
  TempDir dir;
  WriteFile(dir / "t.ini",
            "; settings of the test\n"
            "[Management]\n"
            "  idledelay = 0\n"
            "# not a key line\n"
            "Other=keep me\n"
            "\n"
            "[Mail]\n"
            "SMTPHost=a\n");
  Profile ini(dir / "t.ini");
  // Section lookup ignores case. A replaced line keeps the file's spelling of the key but loses
  // the spaces around =.
  ini.WriteInteger("MANAGEMENT", "IdleDelay", 1);        // replaced in place, the file's key name kept
  // A new key goes after the section's last non-blank line, ahead of the blank line that separates
  // it from [Mail].
  ini.WriteString("Management", "Debug", "0");           // added after the section's last line
  ini.WriteString("Journal", "FileName", "/var/x.jrn");  // a new section at the end
  ini.WriteString("mail", "SMTPHost", "smtp.example");   // replaced
  // The expected text shows that Save rewrites every line end as CR LF, keeps ; and # lines, and
  // puts a blank line before an appended section.
  ini.Save(0600);
  EXPECT_EQ(ReadFile(dir / "t.ini"),
            "; settings of the test\r\n"
            "[Management]\r\n"
            "idledelay=1\r\n"
            "# not a key line\r\n"
            "Other=keep me\r\n"
            "Debug=0\r\n"
            "\r\n"
            "[Mail]\r\n"
            "SMTPHost=smtp.example\r\n"
            "\r\n"
            "[Journal]\r\n"
            "FileName=/var/x.jrn\r\n");
}

TEST(ProfileSave, NewFileIsPrivateAndRewriteIsANewFileWithTheOldMode) {
  TempDir dir;
  std::string path = dir / "QVNMD.ini";
  // A file that does not exist yet is created by Save with the mode passed in, 0600 here.
  Profile created(path);
  created.WriteString("ORACLE", "Password", "secret");
  created.Save(0600);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path), "[ORACLE]\r\nPassword=secret\r\n");

  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // The inode is kept so the check can tell a file replaced by rename from one rewritten in place.
  ino_t before = st.st_ino;
  Profile again(path);
  again.WriteString("ORACLE", "Password", "other");
  again.Save(0600);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // An existing file keeps its own mode: the 0640 set above outlives Save(0600).
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Replaced by rename, never rewritten in place: a crash leaves the old or the new file.
  EXPECT_NE(st.st_ino, before);
  EXPECT_EQ(ReadFile(path), "[ORACLE]\r\nPassword=other\r\n");
  // Counting the directory's entries catches a temporary file left over from the replacement.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

// A read-only file makes Save throw Error naming the path and leaves the old text in place. A
// missing parent directory throws as well.
TEST(ProfileSave, RefusedWritesRaiseAndLeaveTheFile) {
  TempDir dir;
  std::string path = dir / "QVNMD.ini";
  WriteFile(path, "[S]\r\nK=1\r\n");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  Profile readonly(path);
  readonly.WriteString("S", "K", "2");
  try {
    readonly.Save(0600);
    FAIL() << "a read-only file was rewritten";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), ("Unable to write to " + path).c_str());
  }
  EXPECT_EQ(ReadFile(path), "[S]\r\nK=1\r\n");

  Profile nowhere(dir / "missing-folder/QVNMD.ini");
  nowhere.WriteString("S", "K", "1");
  EXPECT_THROW(nowhere.Save(0600), Error);
}

// Saving through a symbolic link writes the target's text and leaves the link a link.
TEST(ProfileSave, ALinkStaysALink) {
  TempDir dir;
  WriteFile(dir / "real.ini", "[S]\r\nK=1\r\n");
  ASSERT_EQ(symlink((dir / "real.ini").c_str(), (dir / "QVNMD.ini").c_str()), 0);
  Profile ini(dir / "QVNMD.ini");
  ini.WriteString("S", "K", "2");
  ini.Save(0600);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "QVNMD.ini"));
  EXPECT_EQ(ReadFile(dir / "real.ini"), "[S]\r\nK=2\r\n");
}

}  // namespace
}  // namespace qvn
