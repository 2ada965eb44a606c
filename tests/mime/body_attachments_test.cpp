/*
 * Tests how TMessageComposer builds a body: plain lines pulled from OnGetData, and multipart
 * messages whose files are attached as base64. Each test uses windows-1251 with conversion on and
 * writes its attachments into a per-process temp directory. Body() collects lines as the data
 * phase would, calling PrepareMessage and then NextBodyLine until it returns false or throws.
 * FilteredContentType shows how the Content-Type header is rewritten once parts exist, and
 * Base64Lines builds the expected attachment text from 57-byte pieces.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mime/composer.h"
#include "mime/encoders.h"

namespace qvn::mime {
namespace {

namespace fs = std::filesystem;

class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; TearDown removes the directory.
    dir_ = fs::temp_directory_path() / ("qvn_mime_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    composer_.SetCharSet("windows-1251");
    composer_.ConvertToCharset = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Every body line the composer hands out, as the data phase would ask for them.
  std::vector<std::string> Body() {
    // PrepareMessage comes before the first NextBodyLine, and running it on each call lets one
    // test collect bodies for several attachments.
    composer_.PrepareMessage(std::time(nullptr));
    std::vector<std::string> lines;
    char buffer[2048];
    for (;;) {
      buffer[0] = '\0';
      bool more;
      try {
        // 2046 is the limit handed to OnGetData, two bytes under the 2048-byte buffer.
        more = composer_.NextBodyLine(buffer, 2046);
      } catch (const std::exception&) {
        // An exception from the source ends the body the same way "no more" does.
        more = false;
      }
      if (!more) break;
      lines.push_back(buffer);
    }
    return lines;
  }

  // The header entry for Content-Type after the per-line hook.
  std::string FilteredContentType() {
    char buffer[2048];
    std::strcpy(buffer, "Content-Type: text/plain; charset=\"windows-1251\"");
    // The hook edits the line in place within the buffer's size.
    composer_.FilterHeaderLine(buffer, sizeof buffer);
    return buffer;
  }

  fs::path dir_;
  TMessageComposer composer_;
};

TEST_F(BodyTest, LinesComeFromOnGetDataUntilItSaysNoMore) {
  std::vector<std::string> text = {"one", ".two", "\xCF\xF0\xE8"};
  std::vector<int> asked;
  // Line numbers start at 1, and the handler ends the body by setting more to false; lines pass
  // through unchanged, a leading dot and bytes above 0x7F included.
  composer_.OnGetData = [&](int lineNum, char* line, int maxLen, bool& more) {
    asked.push_back(lineNum);
    EXPECT_EQ(maxLen, 2046);
    if (lineNum > int(text.size())) {
      more = false;
      return;
    }
    std::strcpy(line, text[lineNum - 1].c_str());
  };
  EXPECT_EQ(Body(), text);
  // The fourth call is the one that reports no more.
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(FilteredContentType(), "Content-Type: text/plain; charset=\"windows-1251\"");
  // Without attachments there is no boundary and the header keeps its plain text type.
  EXPECT_TRUE(composer_.MultipartBoundary().empty());
}

TEST_F(BodyTest, NoHandlerGivesEmptyBodyAndAnErrorEndsIt) {
  // With no OnGetData the first call already gives no line.
  EXPECT_TRUE(Body().empty());
  composer_.OnGetData = [](int lineNum, char* line, int, bool&) {
    if (lineNum == 2) throw std::runtime_error("source failed");
    std::strcpy(line, "first");
  };
  EXPECT_EQ(Body(), std::vector<std::string>{"first"});
}

std::vector<std::string> Base64Lines(const std::string& data) {
  std::vector<std::string> lines;
  // 57 bytes encode to 76 characters; for 100 bytes the pieces are 57 and 43, and 43 bytes give 15
  // groups of 4, 60 characters.
  for (size_t i = 0; i < data.size(); i += 57) lines.push_back(EncodeBase64Text(data.substr(i, 57)));
  return lines;
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  // A fixed byte pattern, so the expected base64 is the same on every run.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + 3) & 0xFF);
  return s;
}

TEST_F(BodyTest, MultipartWithOneHundredByteTextFile) {
  std::string data = Bytes(100);
  // The .TXT extension gives a text/plain part; the whole base64 text is one body line with CR LF
  // inside it.
  composer_.EmailFiles = {WriteFile("report.TXT", data)};
  composer_.OnGetData = [](int lineNum, char* line, int, bool& more) {
    if (lineNum == 1)
      std::strcpy(line, "Hello");
    else
      more = false;
  };
  std::vector<std::string> body = Body();
  const std::string& b = composer_.MultipartBoundary();
  ASSERT_EQ(b.rfind("= Multipart Boundary ", 0), 0u);
  // The boundary is the 21-character prefix followed by 10 more characters.
  EXPECT_EQ(b.size(), 21u + 10u);
  std::vector<std::string> b64 = Base64Lines(data);
  ASSERT_EQ(b64.size(), 2u);
  EXPECT_EQ(b64[0].size(), 76u);
  EXPECT_EQ(b64[1].size(), 60u);
  std::vector<std::string> expected = {"This is a multipart MIME message.",
                                       "",
                                       "--" + b,
                                       "Content-Type: text/plain; charset=\"windows-1251\"",
                                       "Content-Transfer-Encoding: 7bit",
                                       "",
                                       "Hello",
                                       "",
                                       "--" + b,
                                       "Content-Type: text/plain;",
                                       "\tname=\"report.TXT\"",
                                       "Content-Transfer-Encoding: base64",
                                       "Content-Disposition: attachment;",
                                       "\tfilename=\"report.TXT\"",
                                       "",
                                       b64[0] + "\r\n" + b64[1],
                                       "",
                                       "--" + b + "--"};
  EXPECT_EQ(body, expected);
  // Once there are parts, the header becomes multipart/mixed with the boundary on a folded
  // continuation line.
  EXPECT_EQ(FilteredContentType(), "Content-Type: multipart/mixed;\r\n\tboundary=\"" + b + "\"");
}

TEST_F(BodyTest, Base64PiecesOf57And1482AndLongerFiles) {
  // 1482 is 26 pieces of 57, so a 1482-byte file fills one body line exactly; 1539 adds one
  // 57-byte piece, and 0 gives one empty piece.
  for (size_t size : {size_t(57), size_t(1482), size_t(1539), size_t(0)}) {
    std::string data = Bytes(size);
    composer_.EmailFiles = {WriteFile("f.bin", data)};
    std::vector<std::string> body = Body();
    const std::string& b = composer_.MultipartBoundary();
    // Searching from index 7 skips the empty lines before the attachment's part header; its
    // Content-Type is five lines above that header's end.
    auto headerEnd = std::find(body.begin() + 7, body.end(), "");  // empty line after the part header
    ASSERT_NE(headerEnd, body.end());
    EXPECT_EQ(*(headerEnd - 5), "Content-Type: application/octet-stream;");
    std::string wire;  // what goes out after the part header, lines joined by CR LF
    // Rebuilds the wire text, lines and the CR LF inside each piece alike, so pieces can be
    // compared with plain base64 lines.
    for (auto it = headerEnd + 1; it != body.end(); ++it) wire += *it + "\r\n";
    std::string expected;
    std::vector<std::string> b64 = Base64Lines(data);
    for (size_t i = 0; i < b64.size(); ++i) expected += b64[i] + "\r\n";
    if (size % 57 == 0 && size % 1482 != 0) expected += "\r\n";  // the piece's own trailing CR LF
    if (size == 0) expected += "\r\n";                           // one empty piece
    expected += "\r\n--" + b + "--\r\n";
    EXPECT_EQ(wire, expected) << size;
  }
}

TEST_F(BodyTest, CyrillicFileNameIsEncodedAndMissingFileEndsTheMessage) {
  std::string name = "\xEE\xF2\xF7\xE5\xF2.txt";  // "отчет.txt" in windows-1251
  composer_.EmailFiles = {WriteFile(name, "abc"), (dir_ / "missing.txt").string(), WriteFile("c.txt", "c")};
  std::vector<std::string> body = Body();
  // Q-encoding writes each byte above 0x7F and the dot as =XX.
  std::string encoded = "=?windows-1251?Q?=EE=F2=F7=E5=F2=2Etxt?=";
  EXPECT_NE(std::find(body.begin(), body.end(), "\tname=\"" + encoded + "\""), body.end());
  EXPECT_NE(std::find(body.begin(), body.end(), "\tfilename=\"" + encoded + "\""), body.end());
  // The message ends after the first part: no part for the missing file, none for the third, no closing.
  EXPECT_EQ(body.back(), "YWJj");
  for (const std::string& line : body) EXPECT_EQ(line.find("c.txt"), std::string::npos);
}

}  // namespace
}  // namespace qvn::mime
