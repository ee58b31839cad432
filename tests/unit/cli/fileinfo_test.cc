/*
 * Checks the file report: GetFileInfo reads one file into a FileContentInfo whose String() renders
 * fixed-label lines, FileContentScanner builds the same counts from bytes fed in pieces, and
 * RunFileInfo prints a report per argument. The fixture gives each test its own temporary folder,
 * stamps each written file with one fixed UTC time and pins TZ to UTC, so whole reports compare as
 * golden text. A table of contents is checked by patching its expected counts into a copy of the
 * real result and comparing the two renderings; other tests check single fields, errors and the
 * command's captured output.
 */
#include "cli/fileinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qmx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Turns 64 hex digits into 32 bytes, two digits per byte, so "0aff" starts with 10 then 255; a
// shorter string makes substr or stoi throw.
std::array<unsigned char, 32> FromHex(std::string_view hex) {
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(i * 2, 2)), nullptr, 16));
  }
  return out;
}

class FileInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test name, so parallel runs and separate
    // tests do not share files; anything left from an earlier run is removed first.
    dir_ =
        fs::temp_directory_path() / ("qmx_fileinfo_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Reports show local time; pin the zone so the golden texts hold on any machine.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  void TearDown() override {
    // Puts back the caller's TZ, or removes it if there was none, and calls tzset again so later
    // local-time conversions follow it.
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    fs::remove_all(dir_);
  }

  // Writes the fixture and stamps it 2024-12-31 23:59:59 UTC.
  std::string Write(const std::string& name, const std::string& content) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    // tm_mon counts from 0, so 11 is December; timegm reads the fields as UTC, and
    // file_clock::from_sys converts that instant for last_write_time.
    std::tm when{};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 31;
    when.tm_hour = 23;
    when.tm_min = 59;
    when.tm_sec = 59;
    auto sys = std::chrono::system_clock::from_time_t(::timegm(&when));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
    return path.string();
  }

  std::string Dir() const { return dir_.string() + "/"; }

  static std::string Run(const std::vector<std::string>& args, int* status) {
    // RunFileInfo writes to a FILE*, so its output lands in a temporary file that is rewound and
    // read back in 4 KiB blocks.
    std::FILE* out = std::tmpfile();
    *status = RunFileInfo(args, out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    std::fclose(out);
    return text;
  }

  fs::path dir_;
  // Empty when TZ was unset before the test, so TearDown knows to unset it rather than set it.
  std::optional<std::string> saved_tz_;
};

// The report after its first line, which names the temporary folder.
constexpr const char* kCrlfReportAfterPath =
    "Name............................: crlf.txt\n"
    "Modification time...............: 2024-12-31 23:59:59\n"
    "Size in bytes...................: 24\n"
    "Byte order mark (BOM)...........: ANSI\n"
    "MIME content type...............: text/plain; charset=utf-8\n"
    "Record type.....................: VB\n"
    "Line break type.................: CRLF\n"
    "BOM header size.................: 0\n"
    "Total of readable characters ...: 20\n"
    "Total of binary characters......: 0\n"
    "Total of unaccented letter......: 13\n"
    "Total of accented letter........: 2\n"
    "Total of numbers................: 1\n"
    "Total of symbols................: 1\n"
    "Total of lines..................: 2\n"
    "Total of lines with only spaces.: 0\n"
    "Maximum line size...............: 12\n"
    "Minimum line size...............: 8\n"
    "Hash computed (SHA256)..........: "
    "2a7d86eaff3fb4788c1bb22a610d4a28548c83ed564326ceec6b387892c659b0\n";

TEST_F(FileInfoTest, ReportsCrlfFile) {
  // 24 bytes: "Line one" (8) and "Linha 2 " plus two accented bytes and "o;" (12), each followed
  // by CRLF; the sizes 8 and 12 leave out the CRLF and differ, hence VB, and 13 plain letters, 2
  // accented, the digit, the semicolon and 3 spaces make the 20 readable characters.
  std::string path = Write("crlf.txt", "Line one\r\nLinha 2 \xE7\xE3o;\r\n");
  auto info = GetFileInfo(path);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->String(),
            "Path............................: " + Dir() + "\n" + kCrlfReportAfterPath);
}

constexpr const char* kEmptyReportAfterPath =
    "Name............................: empty.txt\n"
    "Modification time...............: 2024-12-31 23:59:59\n"
    "Size in bytes...................: 0\n"
    "Byte order mark (BOM)...........: ANSI\n"
    "MIME content type...............: \n"
    "Record type.....................: FB\n"
    "Line break type.................: \n"
    "BOM header size.................: 0\n"
    "Total of readable characters ...: 0\n"
    "Total of binary characters......: 0\n"
    "Total of unaccented letter......: 0\n"
    "Total of accented letter........: 0\n"
    "Total of numbers................: 0\n"
    "Total of symbols................: 0\n"
    "Total of lines..................: 0\n"
    "Total of lines with only spaces.: 0\n"
    "Maximum line size...............: 0\n"
    "Minimum line size...............: 0\n"
    "Hash computed (SHA256)..........: "
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n";

TEST_F(FileInfoTest, ReportsEmptyFile) {
  // An empty file reports FB with no content type, no line break type and every count at zero.
  std::string path = Write("empty.txt", "");
  auto info = GetFileInfo(path);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->String(),
            "Path............................: " + Dir() + "\n" + kEmptyReportAfterPath);
}

TEST(FileContentInfoString, UnreadableTimeShowsTheZeroTime) {
  // Built without reading any file, so its modification time is the default value.
  FileContentInfo info;
  std::string report = info.String();
  EXPECT_NE(report.find("\nModification time...............: 0001-01-01 00:00:00\n"),
            std::string::npos)
      << report;
}

struct ContentCase {
  std::string name;
  std::string content;
  // Expected values, in report order.
  std::string mark;
  std::string content_type;
  std::string record;
  std::string line_break;
  std::int64_t mark_size, readable, binary, unaccented, accented, numbers, symbols, lines,
      only_spaces, maximum, minimum;
  std::string sha256;
};

// Reuses the temporary folder and TZ handling of FileInfoTest for each table row.
class FileContentTest : public FileInfoTest, public testing::WithParamInterface<ContentCase> {};

TEST_P(FileContentTest, CountsAsDescribed) {
  const ContentCase& c = GetParam();
  std::string path = Write(c.name + ".dat", c.content);
  auto info = GetFileInfo(path);
  ASSERT_TRUE(info.has_value()) << info.error().message;

  // Starts from the real result so path, name and time match, then overwrites every counted field
  // with the row's values, so comparing the two String() renderings checks all of them at once.
  FileContentInfo expected = *info;
  // The size always comes from the content itself.
  expected.TotalOfBytes = static_cast<std::int64_t>(c.content.size());
  expected.ByteOrderMark = c.mark;
  expected.ContentType = c.content_type;
  expected.RecordFormat = c.record;
  expected.LineBreakType = c.line_break;
  expected.BOMHeaderTotalOfBytes = c.mark_size;
  expected.TotalReadableCharacters = c.readable;
  expected.TotalBinaryCharacters = c.binary;
  expected.TotalUnaccentedLetter = c.unaccented;
  expected.TotalAccentedLetter = c.accented;
  expected.TotalNumbers = c.numbers;
  expected.TotalSymbols = c.symbols;
  expected.TotalLines = c.lines;
  expected.TotalLinesWithOnlySpaces = c.only_spaces;
  expected.MaximumLineSize = c.maximum;
  expected.MinimumLineSize = c.minimum;
  expected.HashSHA256 = FromHex(c.sha256);
  EXPECT_EQ(info->String(), expected.String());
}

// The rows pin the line rules: a tab is binary yet counts in the line size; lines of equal size
// give FB and unequal ones VB, or U when the file also holds a binary byte; an empty line still
// counts toward the minimum; a CR right before LF stays out of the size, as does the lone CR in
// CrInsideLine, which makes the type CRLF, while with no LF after it, as in CrOnly and
// TrailingCrStaysCounted, each CR is binary and counted in the size.
constexpr const char* kText = "text/plain; charset=utf-8";

// mark, type, record, line break | mark size, readable, binary, unaccented, accented, numbers,
// symbols, lines, only spaces, maximum, minimum | SHA-256
const ContentCase kContentCases[] = {
    {"NoLineEnd", "abc", "ANSI", kText, "FB", "", 0, 3, 0, 3, 0, 0, 0, 1, 0, 3, 3,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Lf", "ab\nabc\n", "ANSI", kText, "VB", "LF", 0, 5, 0, 5, 0, 0, 0, 2, 0, 3, 2,
     "c6476d9fb6b38674720e0684c057ff78e2becb47a964645f25035e9fafcbbfc9"},
    {"TabEvensTheLines", "a\tb\nabc\n", "ANSI", kText, "FB", "LF", 0, 5, 1, 5, 0, 0, 0, 2, 0, 3, 3,
     "c5a4a5690a86b1db075a8e0dec077cd2552f0717b7bd26c7affaa759c4ea1e8a"},
    {"TabMakesUndefined", "ab\na\tbc\n", "ANSI", kText, "U", "LF", 0, 5, 1, 5, 0, 0, 0, 2, 0, 4, 2,
     "e2a512ebc913b39bf6befff9190f12f2443c5916bfa86b8d72310a44d9dd9333"},
    {"Mixed", "a\r\nb\n", "ANSI", kText, "FB", "LF + CRLF", 0, 2, 0, 2, 0, 0, 0, 2, 0, 1, 1,
     "953bba9ac9726eaea07e844abcf144a0afe998039257c7a88b6665819597f39d"},
    {"MixedLastLineOpen", "x\r\ny\nz", "ANSI", kText, "FB", "LF + CRLF", 0, 3, 0, 3, 0, 0, 0, 3, 0,
     1, 1, "1a9a7456303787e5db53225d9a0ba049b8b0414ddf39be921b6cce9de0bbf867"},
    {"CrInsideLine", "a\rb\n", "ANSI", kText, "FB", "CRLF", 0, 2, 0, 2, 0, 0, 0, 1, 0, 2, 2,
     "367d1c77eadc1495a7db4200f46a8b90ea1fa926282722d308c05a65098a4112"},
    {"CrOnly", "a\rb\rc", "ANSI", kText, "FB", "", 0, 3, 2, 3, 0, 0, 0, 1, 0, 5, 5,
     "d6979e20541ecf0014f4ed8464eeaac3413a1c0e03b34ac1b08afd89eb09abcd"},
    {"TrailingCrStaysCounted", "ab\r", "ANSI", kText, "FB", "", 0, 2, 1, 2, 0, 0, 0, 1, 0, 3, 3,
     "8575fe6058bdae536796911772b66e07f93000e10b88b0c24b3e52d4d1d8b195"},
    {"OnlySpaces", "   \n\nab\n", "ANSI", kText, "VB", "LF", 0, 5, 0, 2, 0, 0, 0, 3, 2, 3, 0,
     "83b7832b619703790213803cdebb8beb3227811e1d392dfaa50739b209e75f5e"},
    {"SpacesBeforeCrlf", "  \r\n", "ANSI", kText, "FB", "CRLF", 0, 2, 0, 0, 0, 0, 0, 1, 1, 2, 2,
     "92213166b606712b238db29140eaaac87be277b693b020226bd5bc78478838d5"},
    // 9F FF C3 accented; C6 D7 8A A9 { ~ } symbols; 7F control.
    {"ByteClasses", "\x9F\xC6\xD7\x8A\xFF\xC3\xA9 09 Az\x7F{~}\n", "ANSI", kText, "FB", "LF", 0, 16,
     1, 2, 3, 2, 7, 1, 0, 17, 17,
     "b4ad8e96eb4a3d13db808b5758a9d3d5c65264f5aa00d1b891c9832ce802db3b"},
    {"MarkMustBeShorterThanTheRead", "\xEF\xBB\xBF", "ANSI", kText, "FB", "", 0, 3, 0, 0, 1, 0, 2,
     1, 0, 3, 3, "f1945cd6c19e56b3c1c78943ef5ec18116907a4ca1efc40a57d48ab1db7adfc5"},
    {"Utf32LeBeforeUtf16Le", "\xFF\xFE\0\0a"s, "UTF-32-LE", "text/plain; charset=utf-16le", "FB",
     "", 4, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1,
     "c938488142ebf73da9d66bbf4abb3355dc2d37c03bc77b52a66f0925a4b5a4ff"},
    {"Utf32LeMarkAloneIsUtf16Le", "\xFF\xFE\0\0"s, "UTF-16-LE", "text/plain; charset=utf-16le",
     "FB", "", 2, 0, 2, 0, 0, 0, 0, 1, 0, 2, 2,
     "0b856f2a1ea6fe59346bec325dfe906bfa23babe05eb10ac9fe7f5b46196ae71"},
    {"Utf16Be", "\xFE\xFF\0a"s, "UTF-16-BE", "text/plain; charset=utf-16be", "FB", "", 2, 1, 1, 1,
     0, 0, 0, 1, 0, 2, 2, "ccb75ec76798ae7032b17958e85411bb5ef81cd38949bbcdfed50a576e59becb"},
    {"Scsu", "\x0E\xFE\xFF"s + "a", "SCSU", "application/octet-stream", "FB", "", 3, 1, 0, 1, 0, 0,
     0, 1, 0, 1, 1, "b1cff08eec15814324af17f621fe93b03d19fbeb89664e623d2f37d6d321f563"},
};

// Each generated test takes its row's name. The mark rows show that a file holding only the mark
// is read as content, that the four-byte UTF-32-LE mark counts only when bytes follow it and
// otherwise yields the two-byte UTF-16-LE mark with two binary bytes left, and that the SCSU mark
// gives application/octet-stream.
INSTANTIATE_TEST_SUITE_P(Fixtures, FileContentTest, testing::ValuesIn(kContentCases),
                         [](const testing::TestParamInfo<ContentCase>& info) {
                           return info.param.name;
                         });

TEST_F(FileInfoTest, MarkIsTakenOutOnceInFilesLargerThanOneRead) {
  // The mark again right after the first one, and the rest spilling into a second read.
  std::string content = "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(1 << 20, 'x') + "\n";
  auto info = GetFileInfo(Write("big.txt", content));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // Six mark bytes, 2^20 letters and an LF make 1048583 bytes; only the first 3 are the mark, so
  // 1048579 readable characters form the single line, the repeated mark counting as one accented
  // byte and two symbols.
  EXPECT_EQ(info->TotalOfBytes, 1048583);
  EXPECT_EQ(info->ByteOrderMark, "UTF-8");
  EXPECT_EQ(info->BOMHeaderTotalOfBytes, 3);
  EXPECT_EQ(info->ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(info->TotalAccentedLetter, 1);
  EXPECT_EQ(info->TotalSymbols, 2);
  EXPECT_EQ(info->TotalUnaccentedLetter, 1 << 20);
  EXPECT_EQ(info->TotalReadableCharacters, 1048579);
  EXPECT_EQ(info->TotalLines, 1);
  EXPECT_EQ(info->MaximumLineSize, 1048579);
  EXPECT_EQ(info->MinimumLineSize, 1048579);
  EXPECT_EQ(info->LineBreakType, "LF");
  EXPECT_EQ(info->HashSHA256,
            FromHex("183c835e067f6c3c573e789ed3c497d46fbc49a0b66a90ddb8b03d88b378c394"));
}

TEST_F(FileInfoTest, ContentTypeLooksOnlyAtTheFirst512Bytes) {
  // The binary byte sits at offset 512, just past the part that decides the content type, yet it
  // is still counted.
  std::string content = std::string(512, 'a') + "\x01\n";
  auto info = GetFileInfo(Write("late-binary.txt", content));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(info->TotalBinaryCharacters, 1);
}

// Lines, spaces and the CR marker carry over from one read to the next.
TEST(FileContentScanner, LineStateCrossesChunks) {
  // Hands each piece to the scanner as one read would.
  auto feed = [](FileContentScanner& scanner, std::string_view bytes) {
    scanner.Feed(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  };
  FileContentScanner scanner;
  feed(scanner, "ab");
  // This CR ends one piece and its LF begins the next, yet they count as one CRLF; the lines come
  // out as 2, 4, 2 and 2 bytes, the third made only of spaces split over two pieces, for 10
  // readable characters in 15 bytes.
  feed(scanner, "\r");
  feed(scanner, "\n \xEF\xBB\xBF");  // a mark after the first read is plain content
  feed(scanner, "\n ");
  feed(scanner, " \nxy\n");
  FileContentInfo info = scanner.Finish();
  EXPECT_EQ(info.ByteOrderMark, "ANSI");
  EXPECT_EQ(info.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(info.LineBreakType, "LF + CRLF");
  EXPECT_EQ(info.TotalLines, 4);
  EXPECT_EQ(info.TotalLinesWithOnlySpaces, 1);
  EXPECT_EQ(info.MaximumLineSize, 4);
  EXPECT_EQ(info.MinimumLineSize, 2);
  EXPECT_EQ(info.TotalBinaryCharacters, 0);
  EXPECT_EQ(info.TotalAccentedLetter, 1);
  EXPECT_EQ(info.TotalSymbols, 2);
  EXPECT_EQ(info.TotalReadableCharacters, 10);
  EXPECT_EQ(info.RecordFormat, "VB");
  EXPECT_EQ(info.TotalOfBytes, 15);
}

TEST_F(FileInfoTest, PathAndNameKeepThePathAsTyped) {
  fs::create_directories(dir_ / "sub");
  Write("a.txt", "x");
  // Path keeps the folder part as typed, sub/../ included, with no normalising.
  auto info = GetFileInfo(Dir() + "sub/../a.txt");
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->Path, Dir() + "sub/../");
  EXPECT_EQ(info->Name, "a.txt");

  fs::path previous = fs::current_path();
  // The working directory is put back before any assertion, so a failure cannot leave it changed
  // for later tests.
  fs::current_path(dir_);
  auto relative = GetFileInfo("a.txt");
  fs::current_path(previous);
  ASSERT_TRUE(relative.has_value()) << relative.error().message;
  EXPECT_EQ(relative->Path, "");
  EXPECT_EQ(relative->Name, "a.txt");
}

TEST_F(FileInfoTest, MissingFileFailsToOpen) {
  auto info = GetFileInfo(Dir() + "missing.txt");
  ASSERT_FALSE(info.has_value());
  // Errors read as the failing operation, the path and the system message in lower case.
  EXPECT_EQ(info.error().message, "open " + Dir() + "missing.txt: no such file or directory");
}

TEST_F(FileInfoTest, FolderFailsToRead) {
  auto info = GetFileInfo(dir_.string());
  ASSERT_FALSE(info.has_value());
  // A folder opens but cannot be read, so the error names read rather than open.
  EXPECT_EQ(info.error().message, "read " + dir_.string() + ": is a directory");
}

TEST_F(FileInfoTest, CommandWithoutArgumentsFails) {
  int status = 0;
  EXPECT_EQ(Run({}, &status), "Input file not provided\n");
  EXPECT_EQ(status, 1);
}

TEST_F(FileInfoTest, CommandReportsEachFileWithAnEmptyLineAfter) {
  std::string first = Write("one.txt", "abc");
  std::string second = Write("two.txt", "");
  int status = -1;
  std::string out = Run({first, second}, &status);
  EXPECT_EQ(status, 0);
  // Each file is announced in braces, its report follows, and an empty line closes it.
  EXPECT_EQ(out, "Checking information about {" + first + "}...\n" + GetFileInfo(first)->String() +
                     "\n" + "Checking information about {" + second + "}...\n" +
                     GetFileInfo(second)->String() + "\n");
}

TEST_F(FileInfoTest, CommandStopsAtTheFirstFailure) {
  std::string good = Write("good.txt", "abc");
  std::string missing = Dir() + "missing.txt";
  int status = 0;
  std::string out = Run({good, missing, good}, &status);
  EXPECT_EQ(status, 1);
  // The failing file's header is printed, then its error, and the third argument is never reached.
  EXPECT_EQ(out, "Checking information about {" + good + "}...\n" + GetFileInfo(good)->String() +
                     "\n" + "Checking information about {" + missing + "}...\n" + "open " +
                     missing + ": no such file or directory\n");
}

}  // namespace
}  // namespace qmx::cli
