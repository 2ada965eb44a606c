/*
 * Splits a journal file into CRLF-ended messages, dropping each one's first 25 characters.
 */
#include "support/qvnmd.h"

#include <algorithm>

#include "support/test_files.h"

namespace qvn::test {

std::vector<std::string> JournalMessages(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::string> messages;
  size_t start = 0;
  // Text after the last CRLF is not returned. A line shorter than 25 characters becomes an empty
  // message.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    messages.push_back(text.substr(start, end - start).substr(std::min<size_t>(25, end - start)));
  return messages;
}

}  // namespace qvn::test
