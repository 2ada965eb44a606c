/*
 * Maps MIME charset names to Windows code page numbers and back, and converts text between code
 * pages through iconv. BuildTable lays out an 80-entry table once: the system entry, the
 * not-mapped entry, then the fixed list. CharsetToCodePage and CodePageToCharset both search that
 * table, and IconvName gives the iconv name for a code page. CodePageInstalled opens both
 * directions once per code page and caches the answer. ConvertCodePage decodes the source into
 * UTF-16LE and then encodes that into the target, turning each byte or character that cannot be
 * converted into "?".
 */
#include "mime/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/cp1251.h"
#include "base/text.h"

namespace qvn::mime {
namespace {

// One fixed table row: a code page and its space-separated lower-case names, the first of which is
// the canonical one.
struct FixedEntry {
  uint32_t codePage;
  const char* names;
};

// Entries 2..79, in table order.
constexpr FixedEntry kFixed[] = {
    {65001, "utf-8"},
    {1250, "windows-1250"},
    {1251, "windows-1251"},
    {1252, "windows-1252"},
    {1253, "windows-1253"},
    {1254, "windows-1254"},
    {1255, "windows-1255"},
    {1256, "windows-1256"},
    {1257, "windows-1257"},
    {1258, "windows-1258"},
    {28591, "iso-8859-1 iso_8859-1:1987 iso-ir-100 iso_8859-1 latin1 l1 ibm819 cp819 csisolatin1"},
    {28592, "iso-8859-2 iso_8859-2:1987 iso-ir-101 iso_8859-2 latin2 l2 csisolatin2"},
    {28593, "iso-8859-3 iso_8859-3:1988 iso-ir-109 iso_8859-3 latin3 l3 csisolatin3"},
    {28594, "iso-8859-4 iso_8859-4:1988 iso-ir-110 iso_8859-4 latin4 l4 csisolatin4"},
    {28595, "iso-8859-5 iso_8859-5:1988 iso-ir-144 iso_8859-5 cyrillic csisolatincyrillic"},
    {28596, "iso-8859-6 iso_8859-6:1987 iso-ir-127 iso_8859-6 ecma-114 asmo-708 arabic csisolatinarabic"},
    {28597, "iso-8859-7 iso_8859-7:1987 iso-ir-126 iso_8859-7 elot_928 ecma-118 greek greek8 csisolatingreek"},
    {28598, "iso-8859-8 iso_8859-8:1988 iso-ir-138 iso_8859-8 hebrew csisolatinhebrew"},
    {38598, "iso-8859-8-i csiso88598i"},
    {28599, "iso-8859-9 iso_8859-9:1989 iso-ir-148 iso_8859-9 latin5 l5 csisolatin5"},
    {28603, "iso-8859-13"},
    {28605, "iso-8859-15 iso_8859-15 latin-9"},
    {50220, "iso-2022-jp"},
    {50221, "csiso2022jp"},
    {50222, "iso-2022-jp-2 csiso2022jp2"},
    {50225, "iso-2022-kr csiso2022kr"},
    {50229, "iso-2022-cn"},
    {50227, "x-cp50227"},
    {51932, "euc-jp cseucpkdfmtjapanese extended_unix_code_packed_format_for_japanese"},
    {20936, "gb_2312-80 iso-ir-58 chinese csiso58gb231280"},
    {936, "gb2312 csgb2312 gbk cp936 ms936 windows-936"},
    {52936, "hz-gb-2312"},
    {54936, "gb18030"},
    {51936, "euc-cn"},
    {20866, "koi8-r cskoi8r"},
    {21866, "koi8-u"},
    {1200, "utf-16 utf-16le"},
    {1201, "utf-16be unicodefffe"},
    {65000, "utf-7 unicode-1-1-utf-7 csunicode11utf7"},
    {932, "shift_jis ms_kanji csshiftjis"},
    {950, "big5 csbig5 big-5 cp950"},
    {949, "ks_c_5601-1987 iso-ir-149 ks_c_5601-1989 ksc_5601 korean csksc56011987"},
    {51949, "euc-kr"},
    {874, "windows-874"},
    {37, "ibm037 cp037 ebcdic-cp-us ebcdic-cp-ca ebcdic-cp-wt ebcdic-cp-n csibm037"},
    {437, "ibm437 cp437 437 cspc8codepage437"},
    {500, "ibm500 cp500 ebcdic-cp-be ebcdic-cp-ch csibm500"},
    {850, "ibm850 cp850 cspc850multilingual"},
    {852, "ibm852 852 cp852 cspcp852"},
    {855, "ibm855 cp855 855 csibm855"},
    {857, "ibm857 cp857 857 csibm857"},
    {858, "ibm00858 ccsid00858 cp00858 pc-multilingual-850+euro"},
    {860, "ibm860 cp860 860 csibm860"},
    {861, "ibm861 cp861 861 cp-is csibm861"},
    {862, "ibm862 cp862 862 cspc862latinhebrew"},
    {863, "ibm863 cp863 863 csibm863"},
    {864, "ibm864 cp864 csibm864"},
    {865, "ibm865 cp865 865 csibm865"},
    {866, "ibm866 cp866 866 csibm866"},
    {869, "ibm869 cp869 869 cp-gr csibm869"},
    {870, "ibm870 cp870 ebcdic-cp-roece ebcdic-cp-yu csibm870"},
    {1026, "ibm1026 cp1026 csibm1026"},
    {1047, "ibm1047 ibm-1047"},
    {1140, "ibm01140 ccsid01140 cp01140 ebcdic-us-37+euro"},
    {1141, "ibm01141 ccsid01141 cp01141 ebcdic-de-273+euro"},
    {1142, "ibm01142 ccsid01142 cp01142 ebcdic-dk-277+euro ebcdic-no-277+euro"},
    {1143, "ibm01143 ccsid01143 cp01143 ebcdic-fi-278+euro ebcdic-se-278+euro"},
    {1144, "ibm01144 ccsid01144 cp01144 ebcdic-it-280+euro"},
    {1145, "ibm01145 ccsid01145 cp01145 ebcdic-es-284+euro"},
    {1146, "ibm01146 ccsid01146 cp01146 ebcdic-gb-285+euro"},
    {1147, "ibm01147 ccsid01147 cp01147 ebcdic-fr-297+euro"},
    {1148, "ibm01148 ccsid01148 cp01148 ebcdic-international-500+euro"},
    {1149, "ibm01149 ccsid01149 cp01149 ebcdic-is-871+euro"},
    {10000, "macintosh mac csmacintosh"},
    {12000, "utf-32 utf-32le"},
    {12001, "utf-32be"},
    {20127, "us-ascii ascii us ansi_x3.4-1968 iso-ir-6 ansi_x3.4-1986 iso_646.irv:1991 iso646-us ibm367 cp367 csascii"},
    {20261, "t.61-8bit t.61-7bit iso-ir-103 iso-ir-102 csiso103t618bit csiso102t617bit"},
};
// The fixed list must fill entries 2..79 exactly, so adding or removing a charset also means
// changing kCharsetCount.
static_assert(std::size(kFixed) == kCharsetCount - 2);

// Single-byte code pages; every other value counts as multi-byte.
constexpr uint32_t kSingleByte[] = {
    37,    437,   500,   708,   720,   737,   775,   850,   852,   855,   857,   858,   860,   861,   862,
    863,   864,   865,   866,   869,   874,   875,   1026,  1140,  1141,  1142,  1143,  1144,  1145,  1147,
    1149,  1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,  10000, 10004, 10005, 10006, 10007,
    10010, 10017, 10021, 10029, 10079, 10081, 10082, 20105, 20106, 20107, 20108, 20127, 20269, 20273, 20277,
    20278, 20280, 20284, 20285, 20290, 20297, 20420, 20423, 20424, 20833, 20838, 20866, 20871, 20880, 20905,
    20924, 21025, 21027, 21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28605, 38598,
};

int EntryOfCodePage(uint32_t codePage);

// Entry 1 has empty names, so no name lookup can ever match it. Entry 0 borrows the names of the
// fixed entry holding kSystemCodePage (1251 is at index 4, giving "windows-1251"), or the empty
// names of entry 1 if no entry holds it. Entry 0 is scanned first by CharsetToCodePage, so a
// system name resolves there with the same code page.
std::array<CharsetEntry, kCharsetCount> BuildTable() {
  std::array<CharsetEntry, kCharsetCount> table;
  table[1] = {1, kCodePageNotMapped, ""};
  for (int i = 2; i < kCharsetCount; ++i) table[i] = {uint8_t(i), kFixed[i - 2].codePage, kFixed[i - 2].names};
  int system = 1;
  for (int i = 2; i < kCharsetCount; ++i)
    if (table[i].codePage == kSystemCodePage) system = i;
  table[0] = {0, kSystemCodePage, table[system].names};
  return table;
}

// The function-local static is built on first call, and the language makes that initialisation
// happen once even when threads race, which lets every lookup share the table without a lock.
const std::array<CharsetEntry, kCharsetCount>& Table() {
  static const std::array<CharsetEntry, kCharsetCount> table = BuildTable();
  return table;
}

// Returns an index that is always in 0..79, so callers can index the table directly. An unknown
// code page gives 1, whose empty names make CodePageToCharset return "". The loop starts at 2, so
// 1251 finds index 4 rather than entry 0.
int EntryOfCodePage(uint32_t codePage) {
  if (codePage == 0) return 0;
  // Code page 708 has no row of its own, so it is sent to index 17, the iso-8859-6 row whose names
  // include asmo-708. CodePageToCharset(708) therefore gives "iso-8859-6".
  if (codePage == 708) return 17;
  for (int i = 2; i < kCharsetCount; ++i)
    if (Table()[i].codePage == codePage) return i;
  return 1;
}

// The iconv name of a Windows code page number.
std::string IconvName(uint32_t codePage) {
  switch (codePage) {
    case 65001:
      return "UTF-8";
    case 65000:
      return "UTF-7";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    case 12001:
      return "UTF-32BE";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 38598:
      return "ISO-8859-8";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 50220:
    case 50221:
      return "ISO-2022-JP";
    case 50222:
      return "ISO-2022-JP-2";
    case 50225:
      return "ISO-2022-KR";
    case 50229:
      return "ISO-2022-CN";
    case 51932:
      return "EUC-JP";
    case 20936:
      return "GB2312";
    case 52936:
      return "HZ";  // not in glibc: reported as not installed
    case 54936:
      return "GB18030";
    case 51936:
      return "EUC-CN";
    case 51949:
      return "EUC-KR";
    case 10000:
      return "MACINTOSH";
    case 20261:
      return "T.61-8BIT";
    case 708:
      return "ASMO-708";
    default:
      break;
  }
  // The ISO-8859 range derives its part number, so 28595 becomes "ISO-8859-5".
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  // Other code pages below 1000 are IBM pages, padded to three digits: 37 becomes "IBM037" and 437
  // becomes "IBM437". The excluded Windows pages 874, 932, 936, 949 and 950 fall through to "CP",
  // so 932 becomes "CP932".
  if (codePage < 1000 && codePage != 874 && codePage != 932 && codePage != 936 && codePage != 949 && codePage != 950)
    return "IBM" + std::string(codePage < 100 ? "0" : "") + std::to_string(codePage);
  // The EBCDIC range keeps its number, as in 1140 becoming "IBM1140". Anything left, such as 1250,
  // becomes "CP1250".
  if (codePage >= 1026 && codePage <= 1149 && codePage != 1200 && codePage != 1201)
    return "IBM" + std::to_string(codePage);
  return "CP" + std::to_string(codePage);
}

// Deleter for the handle type below. std::unique_ptr calls it only for a non-null pointer, so a
// failed open is never closed.
struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// iconv_open reports failure as iconv_t(-1), which is mapped to null so callers can test the
// handle with plain boolean checks.
IconvHandle OpenIconv(const std::string& to, const std::string& from) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  return IconvHandle(cd == iconv_t(-1) ? nullptr : cd);
}

}  // namespace

// at() throws std::out_of_range for an index outside 0..79.
const CharsetEntry& CharsetTableEntry(int index) { return Table().at(index); }

bool CodePageInstalled(uint32_t codePage) {
  // The converters iconv has do not change while the process runs, and opening two of them to ask
  // cost more than composing a letter, which asks once per letter: each code page is asked once.
  struct Known {
    std::mutex lock;
    std::unordered_map<uint32_t, bool> installed;
  };
  static Known* known = new Known;  // never destroyed: a session may still ask at exit
  {
    std::lock_guard<std::mutex> guard(known->lock);
    // The lock is dropped before probing, so two threads asking about the same new code page may
    // both probe it; both store the same answer.
    if (auto it = known->installed.find(codePage); it != known->installed.end()) return it->second;
  }
  std::string name = IconvName(codePage);
  // Both directions must open. If decoding fails, && skips the second probe, and each temporary
  // handle closes at the end of this statement.
  const bool installed = OpenIconv("UTF-16LE", name) != nullptr && OpenIconv(name, "UTF-16LE") != nullptr;
  std::lock_guard<std::mutex> guard(known->lock);
  known->installed[codePage] = installed;
  return installed;
}

// The name is lowered and compared word by word against each entry's names in table order, and the
// first exact match decides. For example, "Latin1" matches entry 12 and gives 28591, or
// kCodePageNotInstalled when iconv lacks it, without trying later entries.
uint32_t CharsetToCodePage(std::string_view name) {
  if (name.empty()) return kCodePageNotMapped;
  const std::string lowered = LowerAscii(name);
  for (const CharsetEntry& entry : Table()) {
    std::string_view names = entry.names;
    while (!names.empty()) {
      size_t space = names.find(' ');
      std::string_view one = names.substr(0, space);
      if (one == lowered) return CodePageInstalled(entry.codePage) ? entry.codePage : kCodePageNotInstalled;
      // The last word of an entry has no space after it, so the scan stops here instead of
      // trimming past the end.
      if (space == std::string_view::npos) break;
      names.remove_prefix(space + 1);
    }
  }
  return kCodePageNotMapped;
}

// Takes the first word of the entry's names: 936 gives "gb2312", and a single-name entry is
// returned whole because find gives npos.
std::string CodePageToCharset(uint32_t codePage) {
  const std::string& names = Table()[EntryOfCodePage(codePage)].names;
  return names.substr(0, names.find(' '));
}

// binary_search needs kSingleByte in ascending order. Any code page not listed, including 65001
// and both sentinels, counts as multi-byte.
bool IsMultiByteCodePage(uint32_t codePage) {
  return !std::binary_search(std::begin(kSingleByte), std::end(kSingleByte), codePage);
}

std::string ConvertCodePage(std::string_view text, uint32_t fromCodePage, uint32_t toCodePage) {
  // Equal code pages return the text unchanged, without any check that it is valid.
  if (text.empty() || fromCodePage == toCodePage) return std::string(text);
  // The daemon's own code page and UTF-8: the one table every layer converts with.
  if (fromCodePage == kSystemCodePage && toCodePage == kUtf8CodePage) return Cp1251ToUtf8(text);
  if (fromCodePage == kUtf8CodePage && toCodePage == kSystemCodePage) return Utf8ToCp1251(text);
  // If either converter cannot be opened, the whole result is "".
  IconvHandle decode = OpenIconv("UTF-16LE", IconvName(fromCodePage));
  IconvHandle encode = OpenIconv(IconvName(toCodePage), "UTF-16LE");
  if (!decode || !encode) return std::string();

  // Decode into UTF-16: a stack buffer for up to 2048 units, the heap beyond that.
  char stackUnits[2048 * 2];
  std::vector<char> heapUnits;
  char* units = stackUnits;
  size_t capacity = sizeof stackUnits;
  // The heap buffer holds four bytes per source byte, which is two UTF-16 units.
  if (text.size() > 2048) {  // a source byte never yields more than two units
    heapUnits.resize(text.size() * 4);
    units = heapUnits.data();
    capacity = heapUnits.size();
  }
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* out = units;
  size_t outLeft = capacity;
  // Doubles the capacity into a fresh vector, copies the bytes already written, and re-points out
  // and outLeft at the same offset. This works whether units was the stack array or the heap.
  auto grow = [&] {  // rare: a short text that expands past the stack buffer
    size_t used = size_t(out - units);
    std::vector<char> bigger(capacity * 2);
    std::copy(units, units + used, bigger.begin());
    heapUnits.swap(bigger);
    units = heapUnits.data();
    capacity = heapUnits.size();
    out = units + used;
    outLeft = capacity - used;
  };
  while (inLeft > 0) {
    // iconv returns something other than -1 only after consuming all input, so the loop ends
    // there.
    if (iconv(decode.get(), &in, &inLeft, &out, &outLeft) != size_t(-1)) break;
    // E2BIG means the output ran out: after growing, iconv resumes at the input it stopped on.
    if (errno == E2BIG) {
      grow();
    } else {
      // EILSEQ, or EINVAL for a sequence cut short by the end: a byte with no character is "?".
      if (outLeft < 2) grow();
      *out++ = '?';
      *out++ = '\0';
      // Writes "?" as the UTF-16LE unit 3F 00 and skips just one source byte, so an invalid
      // multi-byte sequence is retried from its next byte and may yield several "?".
      outLeft -= 2;
      ++in;
      --inLeft;
    }
  }
  size_t unitBytes = size_t(out - units);
  // An input that decodes to no units gives "".
  if (unitBytes == 0) return std::string();

  // Encode into the target; characters it cannot hold become "?".
  std::string result;
  // Starts with twice the UTF-16 byte count plus 16 spare bytes for a closing shift sequence: 100
  // units (200 bytes) start at 416 bytes. On E2BIG the buffer doubles.
  result.resize(unitBytes * 2 + 16);
  in = units;
  inLeft = unitBytes;
  out = result.data();
  outLeft = result.size();
  while (inLeft > 0) {
    if (iconv(encode.get(), &in, &inLeft, &out, &outLeft) != size_t(-1)) break;
    // The written length is taken before any resize because resizing can move the buffer, and out
    // is rebuilt from it below.
    size_t used = size_t(out - result.data());
    if (errno == E2BIG) {
      result.resize(result.size() * 2);
    } else if (errno == EILSEQ) {
      // In UTF-16LE a unit's high byte is in[1], and a value from D8 to DB marks a high surrogate.
      // The whole pair of 4 bytes is then skipped, so one unencodable character outside the BMP
      // becomes a single "?".
      bool surrogate = inLeft >= 4 && (static_cast<unsigned char>(in[1]) & 0xFC) == 0xD8;
      size_t skip = surrogate ? 4 : 2;
      in += skip;
      inLeft -= skip;
      if (used + 1 > result.size()) result.resize(result.size() * 2);
      result[used++] = '?';
    } else {
      // Any other error, such as a cut-off unit, stops encoding and keeps what was written.
      break;
    }
    out = result.data() + used;
    outLeft = result.size() - used;
  }
  iconv(encode.get(), nullptr, nullptr, &out, &outLeft);  // flush a stateful target's shift sequence
  // Trims the spare room so only the bytes actually produced are returned.
  result.resize(size_t(out - result.data()));
  return result;
}

}  // namespace qvn::mime
