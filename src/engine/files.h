// File routines of the transfer agents: moving a file into place, temporary names, line-end
// conversion and the retention of backup files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/result.h"

namespace qmx {

// The root of a path: a drive ("C:"), a server ("\\server") or the first element.
std::string ExtractRootDriver(std::string_view path);

// Moves a file, replacing the destination. Within one file system it is a rename; otherwise
// (another drive, a network share, another mounted file system) the file is copied to a
// temporary name beside the destination, flushed, renamed into place, and only then is the
// source deleted. Either way the destination is on disk before the call returns.
Status MoveFile(const std::string& source, const std::string& destination);

// `length` characters from the 62 letters and digits, drawn with `random`.
std::string RandomString(std::size_t length, const std::function<std::uint64_t()>& random);

// Converts line ends as a download is written: every carriage return is dropped and every line
// feed becomes `line_end`. Runs of bytes are passed on whole; no state is kept between calls.
Status ConvertLineEnds(std::string_view data, std::string_view line_end,
                       const std::function<Status(std::string_view)>& write);

// The line end a receive folder's setting asks for; empty means no conversion.
std::string_view LineEndFor(std::string_view end_line);

// Deletes entries of the mailbox's backup folders that are older than the folder's retention.
void DeleteOldBackupFiles(std::int64_t process, Config& config, const Mailbox& mailbox);

}  // namespace qmx
