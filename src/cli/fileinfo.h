// The `fileinfo` command: what kind of content a file holds (byte-order mark, MIME type, record
// format, line breaks, character classes, line sizes, size, time and SHA-256), in one pass.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qmx::cli {

struct FileContentInfo {
  std::string Name;  // after the last separator of the path as given
  std::string Path;  // up to and including the last separator; empty when there is none
  std::int64_t BOMHeaderTotalOfBytes = 0;
  std::string ContentType;    // empty for an empty file
  std::string ByteOrderMark;  // "ANSI" when no mark was found
  std::string RecordFormat;   // "FB", "VB" or "U"
  std::string LineBreakType;  // "LF", "CRLF", "LF + CRLF" or empty
  std::int64_t TotalBinaryCharacters = 0;
  std::int64_t TotalReadableCharacters = 0;
  std::int64_t MaximumLineSize = 0;
  std::int64_t MinimumLineSize = 0;
  std::int64_t TotalLines = 0;
  std::int64_t TotalLinesWithOnlySpaces = 0;
  std::int64_t TotalUnaccentedLetter = 0;
  std::int64_t TotalAccentedLetter = 0;
  std::int64_t TotalNumbers = 0;
  std::int64_t TotalSymbols = 0;
  std::int64_t TotalOfBytes = 0;
  // Empty stands for the zero time (shown as 0001-01-01 00:00:00): the time could not be read.
  std::optional<std::chrono::system_clock::time_point> ModificationTime;
  std::array<unsigned char, 32> HashSHA256{};

  // The twenty-line report, each line ending in a line feed. Times are shown in local time.
  std::string String() const;
};

// The counting and the digest over the bytes of one file, fed in the order they were read.
// The first chunk decides the byte-order mark and the content type, so it should be a full read
// (up to kFileInfoChunkSize bytes), as GetFileInfo does.
class FileContentScanner {
 public:
  FileContentScanner();
  ~FileContentScanner();
  FileContentScanner(const FileContentScanner&) = delete;
  FileContentScanner& operator=(const FileContentScanner&) = delete;

  void Feed(std::span<const unsigned char> chunk);
  // Fills everything but Name, Path and ModificationTime. Call once, after the last chunk.
  FileContentInfo Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::size_t kFileInfoChunkSize = 1 << 20;

// Analyses an open stream to its end. `path` only words the read error.
Result<FileContentInfo> ScanFileContent(std::FILE* file, std::string_view path);

// Opens the path as given ("$Path" is not resolved) and analyses it. Errors read
// "open {path}: {reason}" or "read {path}: {reason}".
Result<FileContentInfo> GetFileInfo(std::string_view path);

// Everything `fileinfo` does for its arguments (the words after the command): prints the
// progress lines, reports and error texts on `out`, and answers the exit status (0 or 1). It
// stops at the first file that fails.
int RunFileInfo(std::span<const std::string> args, std::FILE* out);

}  // namespace qmx::cli
