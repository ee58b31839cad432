/*
 * Reports facts about files for the fileinfo command. RunFileInfo calls GetFileInfo for each path,
 * which opens the file, reads it in chunks through ScanFileContent and adds the path, name and
 * modification time. Each chunk goes to FileContentScanner::Feed, which detects a byte order mark
 * and content type on the first chunk and hashes every byte with SHA-256. It passes the bytes
 * after the mark to State::scan, which keeps a byte histogram and line statistics across chunks.
 * Finish closes the last line, turns the histogram into character classes and picks the line break
 * and record types.
 */
#include "cli/fileinfo.h"

#include <fmt/printf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/mime_sniff.h"
#include "platform/path_rules.h"

namespace qmx::cli {
namespace {

struct ByteOrderMarkEntry {
  std::string_view name;
  std::string_view bytes;
};

using namespace std::string_view_literals;

// Longest first: a UTF-32-LE mark starts with the UTF-16-LE one. SCSU is detected by its own
// signature (0E FE FF).
constexpr ByteOrderMarkEntry kByteOrderMarks[] = {
    {"UTF-32-BE", "\x00\x00\xFE\xFF"sv},  {"UTF-32-LE", "\xFF\xFE\x00\x00"sv},
    {"UTF-EBCDIC", "\xDD\x73\x66\x73"sv}, {"UTF-8", "\xEF\xBB\xBF"sv},
    {"UTF-7", "\x2B\x2F\x76"sv},          {"UTF-1", "\xF7\x64\x4C"sv},
    {"BOCU-1", "\xFB\xEE\x28"sv},         {"SCSU", "\x0E\xFE\xFF"sv},
    {"UTF-16-BE", "\xFE\xFF"sv},          {"UTF-16-LE", "\xFF\xFE"sv},
};

// The counting works on slices small enough to stay in the cache between the digest and the scan.
constexpr std::size_t kSliceSize = 64 * 1024;

enum class ByteClass : std::uint8_t { kControl, kSpace, kDigit, kUnaccented, kAccented, kSymbol };

// CR and TAB fall under control, so they count as binary unless the CR ends a CRLF line (see
// Finish). Bytes from 0x80 up that are not listed as accented count as symbols.
constexpr ByteClass classOf(unsigned b) {
  if (b <= 0x1F || b == 0x7F) return ByteClass::kControl;
  if (b == 0x20) return ByteClass::kSpace;
  if (b >= '0' && b <= '9') return ByteClass::kDigit;
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return ByteClass::kUnaccented;
  // The accented Latin letters of Windows-1252, without Æ Ð Ø æ ð ø and Š Ž š ž.
  if (b == 0x9F || (b >= 0xC0 && b <= 0xC5) || (b >= 0xC7 && b <= 0xCF) ||
      (b >= 0xD1 && b <= 0xD6) || (b >= 0xD9 && b <= 0xDD) || (b >= 0xE0 && b <= 0xE5) ||
      (b >= 0xE7 && b <= 0xEF) || (b >= 0xF1 && b <= 0xF6) || (b >= 0xF9 && b <= 0xFD) ||
      b == 0xFF) {
    return ByteClass::kAccented;
  }
  return ByteClass::kSymbol;
}

// The system's reason in lower case ("no such file or directory"), since it follows the
// operation and the path inside one sentence: "open x.txt: no such file or directory".
std::string reasonText(int error_number) {
  std::string text = std::error_code(error_number, std::generic_category()).message();
  // Only a leading capital followed by a non-capital is lowered, so "No such file" becomes "no
  // such file", while a message whose second letter is also a capital keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The folder part keeps its trailing separator and the name may be empty, so the two joined
// give back the path exactly as typed.
std::pair<std::string, std::string> splitPath(std::string_view path) {
#if defined(_WIN32)
  // Either slash separates here, and the cut never goes into the part VolumeNameWindows returns,
  // so that part stays in the folder half.
  std::size_t volume = path_rules::VolumeNameWindows(path).size();
  std::size_t cut = path.size();
  while (cut > volume && path[cut - 1] != '\\' && path[cut - 1] != '/') --cut;
#else
  // "a/b.txt" gives ("a/", "b.txt"), "b.txt" gives ("", "b.txt") and "a/" gives ("a/", "").
  std::size_t last = path.rfind(path_rules::kSeparator);
  std::size_t cut = last == std::string_view::npos ? 0 : last + 1;
#endif
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

std::optional<std::chrono::system_clock::time_point> modificationTime(std::string_view path) {
  std::error_code ec;
  auto file_time = std::filesystem::last_write_time(std::filesystem::path(path), ec);
  // When the filesystem call fails, no time is returned; formatTime prints that as the zero date.
  if (ec) return std::nullopt;
  // Converted from file_clock to system_clock and cast to its duration so that to_time_t can take
  // it.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(file_time));
}

std::string formatTime(const std::optional<std::chrono::system_clock::time_point>& when) {
  if (!when) return "0001-01-01 00:00:00";
  std::time_t seconds = std::chrono::system_clock::to_time_t(*when);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  // Printed in the local time zone; tm_year counts from 1900 and tm_mon from 0, hence the
  // additions below.
  localtime_r(&seconds, &local);
#endif
  return fmt::sprintf("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

struct FileContentScanner::State {
  // SHA-256 context, created in the scanner's constructor and freed in its destructor.
  EVP_MD_CTX* digest = nullptr;
  bool first_chunk_seen = false;
  // Empty when no mark matched; mark_length then stays 0 and nothing is skipped.
  std::string_view mark_name;
  std::int64_t mark_length = 0;
  std::string content_type;
  std::int64_t total_bytes = 0;

  // Four tables so that runs of one byte value do not wait on the same counter; summed at the end.
  std::uint64_t histogram[4][256] = {};

  // These line fields carry over between Feed calls, so a line split across chunks or slices is
  // measured as one.
  std::int64_t line_length = 0;
  std::int64_t line_spaces = 0;
  bool cr_marker = false;
  std::int64_t crlf_ends = 0;
  bool seen_lf = false;
  bool seen_crlf = false;
  std::int64_t max_line = 0;
  std::int64_t min_line = -1;  // no line yet
  std::int64_t lines = 0;
  std::int64_t lines_only_spaces = 0;

  std::uint64_t countOf(unsigned char b) const {
    // A byte's total count is the sum of its four per-table counts.
    return histogram[0][b] + histogram[1][b] + histogram[2][b] + histogram[3][b];
  }

  void count(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++histogram[0][p[i]];
      ++histogram[1][p[i + 1]];
      ++histogram[2][p[i + 2]];
      ++histogram[3][p[i + 3]];
    }
    // A tail of fewer than four bytes goes to the first table; only the sums are read, so it does
    // not matter which table holds a count.
    for (; i < n; ++i) ++histogram[0][p[i]];
  }

  void closeLine() {
    max_line = std::max(max_line, line_length);
    if (min_line == -1 || line_length < min_line) min_line = line_length;
    // An empty line counts as made only of spaces, since its length 0 equals its space count 0.
    if (line_length == line_spaces) ++lines_only_spaces;
    ++lines;
  }

  // Lines are cut at each LF; the bytes between are only counted, since a line's spaces and CRs
  // can be read off the histogram before and after it.
  void scan(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      const auto* lf = static_cast<const unsigned char*>(std::memchr(p, '\n', n));
      std::size_t segment = lf ? static_cast<std::size_t>(lf - p) : n;
      if (segment > 0) {
        // The counts of spaces and CRs taken before and after counting the segment give how many
        // it held, without a second pass over its bytes.
        std::uint64_t spaces_before = countOf(' ');
        std::uint64_t crs_before = countOf('\r');
        count(p, segment);
        line_length += static_cast<std::int64_t>(segment);
        line_spaces += static_cast<std::int64_t>(countOf(' ') - spaces_before);
        if (countOf('\r') != crs_before) cr_marker = true;
      }
      if (!lf) return;
      // A CR anywhere in the line makes it a CRLF line; that one CR stops counting.
      if (cr_marker) {
        // For "ab\r\n" the segment is 3 bytes with a CR, so the line closes with length 2 and one
        // CRLF end.
        ++crlf_ends;
        --line_length;
        seen_crlf = true;
      } else {
        seen_lf = true;
      }
      closeLine();
      line_length = 0;
      line_spaces = 0;
      cr_marker = false;
      p += segment + 1;
      n -= segment + 1;
    }
  }

  void firstChunk(std::span<const unsigned char> chunk) {
    for (const ByteOrderMarkEntry& mark : kByteOrderMarks) {
      // A mark needs at least one byte after it in the first chunk; the first matching entry in
      // table order wins.
      if (mark.bytes.size() < chunk.size() &&
          std::equal(mark.bytes.begin(), mark.bytes.end(), chunk.begin(),
                     [](char m, unsigned char c) { return static_cast<unsigned char>(m) == c; })) {
        mark_name = mark.name;
        mark_length = static_cast<std::int64_t>(mark.bytes.size());
        break;
      }
    }
    // The content type is taken from the whole first chunk, mark included.
    content_type = DetectContentType(chunk);
  }
};

FileContentScanner::FileContentScanner() : state_(std::make_unique<State>()) {
  state_->digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->digest, EVP_sha256(), nullptr);
}

FileContentScanner::~FileContentScanner() { EVP_MD_CTX_free(state_->digest); }

void FileContentScanner::Feed(std::span<const unsigned char> chunk) {
  // An empty chunk changes nothing and does not count as the first chunk.
  if (chunk.empty()) return;
  State& s = *state_;
  std::size_t skip = 0;
  if (!s.first_chunk_seen) {
    s.first_chunk_seen = true;
    s.firstChunk(chunk);
    // The mark's bytes still go into the size and the digest, but never reach the histogram or the
    // line counts.
    skip = static_cast<std::size_t>(s.mark_length);
  }
  s.total_bytes += static_cast<std::int64_t>(chunk.size());
  // Each slice is hashed and then scanned; from skips the mark. With a 3-byte mark and a full
  // first slice, from is 3, so bytes 3 to 65535 are scanned.
  for (std::size_t offset = 0; offset < chunk.size(); offset += kSliceSize) {
    std::size_t length = std::min(kSliceSize, chunk.size() - offset);
    EVP_DigestUpdate(s.digest, chunk.data() + offset, length);
    std::size_t from = std::max(offset, skip);
    if (from < offset + length) s.scan(chunk.data() + from, offset + length - from);
  }
}

FileContentInfo FileContentScanner::Finish() {
  State& s = *state_;
  FileContentInfo info;
  // A last line without a line feed still counts; a trailing LF leaves line_length 0, so no extra
  // empty line is added.
  if (s.line_length > 0) s.closeLine();
  // With no line at all, as for an empty file, the minimum becomes 0 and equals the maximum.
  if (s.min_line == -1) s.min_line = s.line_length;

  std::uint64_t by_class[6] = {};
  for (unsigned b = 0; b < 256; ++b) {
    if (b == '\n') continue;  // line ends count in no total
    by_class[static_cast<int>(classOf(b))] += s.countOf(static_cast<unsigned char>(b));
  }
  auto total = [&](ByteClass c) {
    return static_cast<std::int64_t>(by_class[static_cast<int>(c)]);
  };

  info.BOMHeaderTotalOfBytes = s.mark_length;
  info.ContentType = s.content_type;
  info.ByteOrderMark = s.mark_name.empty() ? "ANSI" : std::string(s.mark_name);
  // One CR per CRLF line end is taken back out; other control bytes, TABs and other CRs stay
  // binary.
  info.TotalBinaryCharacters = total(ByteClass::kControl) - s.crlf_ends;
  info.TotalNumbers = total(ByteClass::kDigit);
  info.TotalUnaccentedLetter = total(ByteClass::kUnaccented);
  info.TotalAccentedLetter = total(ByteClass::kAccented);
  info.TotalSymbols = total(ByteClass::kSymbol);
  // Readable means spaces plus the four printable classes; control bytes and line feeds are left
  // out.
  info.TotalReadableCharacters = total(ByteClass::kSpace) + info.TotalNumbers +
                                 info.TotalUnaccentedLetter + info.TotalAccentedLetter +
                                 info.TotalSymbols;
  info.MaximumLineSize = s.max_line;
  info.MinimumLineSize = s.min_line;
  info.TotalLines = s.lines;
  info.TotalLinesWithOnlySpaces = s.lines_only_spaces;
  info.TotalOfBytes = s.total_bytes;
  // With neither kind of line end seen, LineBreakType is not assigned.
  if (s.seen_lf && s.seen_crlf) {
    info.LineBreakType = "LF + CRLF";
  } else if (s.seen_crlf) {
    info.LineBreakType = "CRLF";
  } else if (s.seen_lf) {
    info.LineBreakType = "LF";
  }
  // Equal minimum and maximum lengths give FB even when binary bytes occur, and an empty file gets
  // FB with both at 0. Otherwise binary bytes give U, and none give VB.
  if (info.MinimumLineSize == info.MaximumLineSize) {
    info.RecordFormat = "FB";
  } else if (info.TotalBinaryCharacters > 0) {
    info.RecordFormat = "U";
  } else {
    info.RecordFormat = "VB";
  }
  unsigned int digest_length = 0;
  // The digest context is finalised here, filling HashSHA256.
  EVP_DigestFinal_ex(s.digest, info.HashSHA256.data(), &digest_length);
  return info;
}

std::string FileContentInfo::String() const {
  std::string hash;
  hash.reserve(HashSHA256.size() * 2);
  // Each digest byte becomes two lower-case hex digits.
  for (unsigned char b : HashSHA256) hash += fmt::sprintf("%02x", b);
  std::string out;
  out += fmt::sprintf("Path............................: %s\n", Path);
  out += fmt::sprintf("Name............................: %s\n", Name);
  out += fmt::sprintf("Modification time...............: %s\n", formatTime(ModificationTime));
  out += fmt::sprintf("Size in bytes...................: %d\n", TotalOfBytes);
  out += fmt::sprintf("Byte order mark (BOM)...........: %s\n", ByteOrderMark);
  out += fmt::sprintf("MIME content type...............: %s\n", ContentType);
  out += fmt::sprintf("Record type.....................: %s\n", RecordFormat);
  out += fmt::sprintf("Line break type.................: %s\n", LineBreakType);
  out += fmt::sprintf("BOM header size.................: %d\n", BOMHeaderTotalOfBytes);
  out += fmt::sprintf("Total of readable characters ...: %d\n", TotalReadableCharacters);
  out += fmt::sprintf("Total of binary characters......: %d\n", TotalBinaryCharacters);
  out += fmt::sprintf("Total of unaccented letter......: %d\n", TotalUnaccentedLetter);
  out += fmt::sprintf("Total of accented letter........: %d\n", TotalAccentedLetter);
  out += fmt::sprintf("Total of numbers................: %d\n", TotalNumbers);
  out += fmt::sprintf("Total of symbols................: %d\n", TotalSymbols);
  out += fmt::sprintf("Total of lines..................: %d\n", TotalLines);
  out += fmt::sprintf("Total of lines with only spaces.: %d\n", TotalLinesWithOnlySpaces);
  out += fmt::sprintf("Maximum line size...............: %d\n", MaximumLineSize);
  out += fmt::sprintf("Minimum line size...............: %d\n", MinimumLineSize);
  out += fmt::sprintf("Hash computed (SHA256)..........: %s\n", hash);
  return out;
}

Result<FileContentInfo> ScanFileContent(std::FILE* file, std::string_view path) {
  // Reads go straight into our own buffer; stdio's would only add a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::vector<unsigned char> buffer(kFileInfoChunkSize);
  FileContentScanner scanner;
  while (true) {
    // errno is cleared before each read so that a failure reports this read's error, falling back
    // to EIO when none was set.
    errno = 0;
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n > 0) scanner.Feed(std::span(buffer.data(), n));
    // A read error is checked first and fails the scan; a short read ends the loop only at end of
    // file, and with neither flag set the loop reads again.
    if (n < buffer.size()) {
      if (std::ferror(file)) {
        return Fail(fmt::sprintf("read %s: %s", path, reasonText(errno != 0 ? errno : EIO)));
      }
      if (std::feof(file)) break;
    }
  }
  return scanner.Finish();
}

Result<FileContentInfo> GetFileInfo(std::string_view path) {
  std::string path_text(path);
  errno = 0;
  std::FILE* file = std::fopen(path_text.c_str(), "rb");
  if (file == nullptr) {
    // A failed open that set no errno is reported with ENOENT's text.
    return Fail(fmt::sprintf("open %s: %s", path, reasonText(errno != 0 ? errno : ENOENT)));
  }
  // fclose runs on every return below, including a failed scan.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  // The time is read by path before scanning; a failure here only leaves it empty.
  auto modified = modificationTime(path);
  Result<FileContentInfo> info = ScanFileContent(file, path);
  if (!info) return info;
  // Path and name are filled in only after a successful scan.
  std::tie(info->Path, info->Name) = splitPath(path);
  info->ModificationTime = modified;
  return info;
}

int RunFileInfo(std::span<const std::string> args, std::FILE* out) {
  if (args.empty()) {
    std::fputs("Input file not provided\n", out);
    return 1;
  }
  for (const std::string& path : args) {
    fmt::fprintf(out, "Checking information about {%s}...\n", path);
    Result<FileContentInfo> info = GetFileInfo(path);
    if (!info) {
      // The first failing file ends the run with status 1, and later files are not checked.
      fmt::fprintf(out, "%s\n", info.error().message);
      return 1;
    }
    // String already ends with a line feed, so this adds a blank line between files.
    fmt::fprintf(out, "%s\n", info->String());
  }
  return 0;
}

}  // namespace qmx::cli
