// The header block and the encoders: whatever the address and subject texts hold, the header block on
// the wire has one line per header plus its continuations and ends at the one empty line (no header can
// be added, no block ended early); Base64 and the encoded-words decode back to the text.
#include <cstring>

#include "base/error.h"
#include "fuzz_check.h"
#include "mime/composer.h"
#include "mime/data_phase.h"
#include "mime/encoders.h"

namespace {

int Base64Value(char c) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* at = c ? std::strchr(alphabet, c) : nullptr;
  return at ? int(at - alphabet) : -1;
}

std::string DecodeBase64(std::string_view text) {
  FUZZ_CHECK(text.size() % 4 == 0);
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = text[i + k] == '=' ? 0 : Base64Value(text[i + k]);
      FUZZ_CHECK(v[k] >= 0);
    }
    out += char((v[0] << 2) | (v[1] >> 4));
    if (text[i + 2] != '=') out += char(((v[1] & 15) << 4) | (v[2] >> 2));
    if (text[i + 3] != '=') out += char(((v[2] & 3) << 6) | v[3]);
  }
  return out;
}

std::string DecodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      FUZZ_CHECK(i + 2 < text.size());
      auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
      int high = hex(text[i + 1]), low = hex(text[i + 2]);
      FUZZ_CHECK(high >= 0 && low >= 0);
      out += char(high * 16 + low);
      i += 2;
    } else {
      FUZZ_CHECK(text[i] > 0x20 && text[i] < 0x7F && text[i] != '?');
      out += text[i];
    }
  }
  return out;
}

// Decodes "=?charset?X?...?=" and checks its shape.
std::string DecodeWord(const std::string& word, char type) {
  const std::string prefix = std::string("=?windows-1251?") + type + "?";
  FUZZ_CHECK(word.starts_with(prefix) && word.ends_with("?="));
  std::string_view payload = std::string_view(word).substr(prefix.size(), word.size() - prefix.size() - 2);
  return type == 'B' ? DecodeBase64(payload) : DecodeQ(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(DecodeBase64(qvn::mime::EncodeBase64Text(text)) == text);
  if (!text.empty()) {
    for (char type : {'B', 'Q'})
      FUZZ_CHECK(DecodeWord(qvn::mime::HdrEncodeInLine(text, qvn::mime::SpecialsRfc822(), type, "windows-1251"),
                            type) == text);
  }

  // The header block as the client puts it on the wire.
  qvn::mime::TMessageComposer composer;
  composer.SetCharSet("windows-1251");
  composer.ConvertToCharset = true;
  composer.HdrFrom = text;
  composer.HdrTo = text;
  composer.HdrReplyTo = text;
  composer.HdrSubject = text;
  composer.XMailer = text;
  composer.EmailFiles = {"/nonexistent/" + text.substr(0, 100)};
  composer.PrepareMessage(0);
  std::vector<std::string> headers;
  try {
    headers = composer.BuildHeaderBlock("host", 0);
  } catch (const qvn::Error&) {
    return 0;  // the request fails before anything is sent
  }
  std::string wire;
  for (const std::string& header : headers) {
    char line[2048];
    size_t n = std::min(header.size(), sizeof line - 1);
    std::memcpy(line, header.data(), n);
    line[n] = '\0';
    composer.FilterHeaderLine(line, sizeof line);
    line[sizeof line - 1] = '\0';
    qvn::mime::AppendDataLines(line, wire, true, [](std::string_view) {});
  }
  FUZZ_CHECK(qvn::fuzz::OnlyCrLf(wire));
  size_t starts = 0;
  std::vector<std::string> lines = qvn::fuzz::CrLfLines(wire);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) FUZZ_CHECK(i + 1 == lines.size());  // the one empty line ends the block
    if (lines[i].empty() || (lines[i][0] != ' ' && lines[i][0] != '\t')) ++starts;
  }
  FUZZ_CHECK(starts == headers.size());
  return 0;
}
