/*
 * Parses a batch file into transfers grouped by mailbox. LineReader pulls the file through a
 * buffer one line at a time; LoadBatch drops line endings, blank lines and comments, splits each
 * line with Tokens, checks the mailbox, operation and names, and builds a Transfer whose direction
 * decides which word is local and which is remote. The descriptor is closed on every return, and
 * the first invalid line discards everything parsed so far.
 */
#include "engine/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/printf.h>

#include "core/paths.h"
#include "engine/commands.h"
#include "platform/path_rules.h"

namespace qmx {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Reads whole lines; stops (without an error) at a line longer than the limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  Result<bool> Next(std::string& line) {
    while (true) {
      // The search starts at scanned_, because bytes before it were already checked for a line
      // feed on an earlier pass.
      auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // A false here ends the loop in LoadBatch just like end of file, so the lines before the
        // long one are still returned.
        if (nl + 1 > kBatchLineLimit) return false;
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() >= kBatchLineLimit) return false;
      if (eof_) {
        // A file ending in a line feed leaves nothing here, so no empty last line appears; a final
        // line without a line feed is returned whole.
        if (buffer_.empty()) return false;
        line = std::move(buffer_);
        buffer_.clear();
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(std::strerror(errno));
      }
      // A zero-byte read sets eof_; the next pass hands out whatever partial line remains.
      if (n == 0) eof_ = true;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

Result<BatchTransfers> LoadBatch(const std::string& path, Config& config, bool test) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(fmt::sprintf("unable to load batch file {%s}. Error: open %s: %s", path, path,
                             std::strerror(errno)));
  }
  LineReader reader(fd);
  BatchTransfers result;
  std::string line;
  int number = 0;
  while (true) {
    auto more = reader.Next(line);
    if (!more) {
      ::close(fd);
      return Fail(fmt::sprintf("unable to load batch file {%s}. Error: %s", path, more.error().message));
    }
    if (!*more) break;
    ++number;
    // Drops a CRLF line's carriage return so that such files give the same words.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (blank(line)) continue;
    // blank returned false, so a byte outside this smaller set exists and find_first_not_of cannot
    // return npos here.
    if (line[line.find_first_not_of(" \t\v\f")] == '#') continue;

    auto fail = [&](std::string message) {
      ::close(fd);
      return Fail(std::move(message));
    };
    auto words = Tokens(line);
    if (words.size() < 4) {
      return fail(fmt::sprintf("line %d: invalid parameters, expected 4 found %d", number, words.size()));
    }
    auto mailbox = config.Mailbox(words[0]);
    if (!mailbox) return fail(fmt::sprintf("line %d: mailbox {%s} not found", number, words[0]));
    const std::string operation = lower(words[1]);
    // The operation is lowered first, so "PUT" and "GetDelete" match as well.
    const bool put = operation == "put" || operation == "putdelete";
    const bool get = operation == "get" || operation == "getdelete";
    if (!put && !get) return fail(fmt::sprintf("line %d: invalid operation {%s}", number, words[1]));
    if (words[2].empty()) {
      return fail(fmt::sprintf(put ? "line %d: source file name not provided"
                                   : "line %d: remote file name not provided",
                               number));
    }
    if (words[3].empty()) {
      return fail(fmt::sprintf(put ? "line %d: remote file name not provided"
                                   : "line %d: source file name not provided",
                               number));
    }
    auto t = std::make_shared<Transfer>();
    t->Mailbox = *mailbox;
    t->Test = test;
    if (put) {
      t->Local = Path(words[2]);
      t->Remote = words[3];
      // The optional fifth word is a backup folder; the backup path is that folder, after $Path
      // expansion, joined with the base name of the local file.
      const bool with_backup = words.size() > 4 && !words[4].empty();
      if (with_backup) t->Backup = path_rules::Join(Path(words[4]), path_rules::Base(t->Local));
      // A plain put still records Backup when given, but its mode stays ModeUpload; only putdelete
      // chooses between the two other modes.
      if (operation == "put") {
        t->Mode = TransferMode::ModeUpload;
      } else {
        t->Mode = with_backup ? TransferMode::ModeUploadWithBackup : TransferMode::ModeUploadAndDelete;
      }
    } else {
      // For get the word order is reversed: remote name first, local path second, and only the
      // local path has $Path expanded.
      t->Remote = words[2];
      t->Local = Path(words[3]);
      t->Mode = operation == "get" ? TransferMode::ModeDownload : TransferMode::ModeDownloadAndDelete;
    }
    // The map orders its keys by the mailbox pointer, so groups come out in address order while
    // each group keeps file order.
    result[*mailbox].push_back(std::move(t));
  }
  ::close(fd);
  return result;
}

}  // namespace qmx
