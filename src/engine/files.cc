/*
 * Moves files into place and maintains transfer folders on a POSIX system. MoveFile tries a
 * rename, made durable by syncing the destination's folder. It falls back to copyThenDelete when
 * the roots differ or the rename reports a cross-device error, and the copy reaches its final name
 * through the same durable rename. ConvertLineEnds streams a download through a caller's writer,
 * and LineEndFor picks the ending from a folder setting. DeleteOldBackupFiles prunes backup
 * folders that it copies out of the configuration under its lock.
 */
#include "engine/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/printf.h>

#include "core/logger.h"
#include "platform/os_error.h"
#include "core/paths.h"
#include "platform/atomic_file.h"
#include "platform/path_rules.h"

namespace qmx {

namespace {

// Case-insensitive byte comparison through std::tolower; bytes are passed as unsigned char so
// values above 127 are valid arguments. Strings of unequal length are never equal.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// `rename_error` receives the rename's errno (0 when it succeeded).
Status renameDurably(const std::string& source, const std::string& destination,
                     int* rename_error = nullptr) {
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    int err = errno;
    if (rename_error) *rename_error = err;
    return Fail(fmt::sprintf("rename %s %s: %s", source, destination, std::strerror(err)));
  }
  if (rename_error) *rename_error = 0;
  // Syncing the parent folder makes the new directory entry persistent, not only the file's data;
  // a sync failure is returned even though the rename has already happened.
  return platform::SyncFolder(path_rules::Dir(destination));
}

Status copyThenDelete(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(platform::OsError("open", source, errno));
  // The copy gets a name of its own until it is complete, so the destination name never shows
  // a partial file.
  std::string temp = destination + ".part-XXXXXX";
  // mkostemp replaces the six X's in place with a unique suffix and creates the file exclusively,
  // so two moves to the same destination get separate temporaries.
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(platform::OsError("open", destination, err));
  }
  ::fchmod(out, 0644);
  auto fail = [&](std::string message) -> Status {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    return Fail(std::move(message));
  };
  // One-megabyte buffer. Each read is written out in a loop because write may accept fewer bytes
  // than asked, and EINTR retries either call.
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::OsError("read", source, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(platform::OsError("write", destination, errno));
      }
      done += w;
    }
  }
  // The data is flushed before the rename, so the destination name never points at unwritten
  // contents after a crash.
  if (::fsync(out) != 0) return fail(platform::OsError("sync", destination, errno));
  ::close(in);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(platform::OsError("close", destination, err));
  }
  if (auto st = renameDurably(temp, destination); !st) {
    ::unlink(temp.c_str());
    return st;
  }
  // The source is removed only after the rename has put the copy in place; if this unlink fails,
  // the error is returned and both files remain.
  if (::unlink(source.c_str()) != 0) return Fail(platform::OsError("remove", source, errno));
  return Ok();
}

}  // namespace

std::string ExtractRootDriver(std::string_view path) {
  // Examples: "C:\data" gives "C:"; "\\srv\share\f" gives "\\srv" because the search for the next
  // backslash starts at index 2; "/home/a" gives "/home"; "rel/x" gives "rel". A path with no
  // further separator is returned whole, and an empty path gives an empty root.
  if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
  if (path.size() >= 2 && path[0] == '\\') {
    auto pos = path.find('\\', 2);
    return std::string(pos == std::string_view::npos ? path : path.substr(0, pos));
  }
  auto pos = path.find('/', !path.empty() && path[0] == '/' ? 1 : 0);
  return std::string(pos == std::string_view::npos ? path : path.substr(0, pos));
}

Status MoveFile(const std::string& source, const std::string& destination) {
  const std::string root_src = ExtractRootDriver(source);
  const std::string root_dst = ExtractRootDriver(destination);
  // An absolute POSIX path always tries the rename first. Otherwise the roots must match
  // case-insensitively and must not start with two backslashes, so "C:" and "c:" rename while
  // paths on a network share always copy.
  const bool same_root = !source.empty() && source[0] == '/'
                             ? true
                             : equalFold(root_src, root_dst) && root_src.rfind("\\\\", 0) != 0;
  if (same_root) {
    int rename_error = 0;
    Status renamed = renameDurably(source, destination, &rename_error);
    // Two folders under "/" can still lie on different file systems.
    if (renamed || rename_error != EXDEV) return renamed;
  }
  return copyThenDelete(source, destination);
}

std::string RandomString(std::size_t length, const std::function<std::uint64_t()>& random) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<char, 62> shuffled;
  std::copy(kAlphabet.begin(), kAlphabet.end(), shuffled.begin());
  // Each position is swapped with a randomly drawn one, then each output character is drawn from
  // the shuffled set; both steps call random, so 62 calls happen even for length 0.
  for (std::size_t i = 0; i < shuffled.size(); ++i) std::swap(shuffled[i], shuffled[random() % 62]);
  std::string out(length, ' ');
  for (auto& c : out) c = shuffled[random() % 62];
  return out;
}

std::string_view LineEndFor(std::string_view end_line) {
  // Settings compare case-insensitively: "Binary" or an empty setting means no conversion,
  // "WINDOWS" gives CR LF, and any other value gives LF.
  if (end_line.empty() || equalFold(end_line, "binary")) return {};
  if (equalFold(end_line, "windows")) return "\r\n";
  return "\n";
}

Status ConvertLineEnds(std::string_view data, std::string_view line_end,
                       const std::function<Status(std::string_view)>& write) {
  size_t run = 0;
  // Trace of "a\r\nb" with CR LF: "a" is written at the \r, nothing is pending at the \n so only
  // the line end is written, and "b" is written after the loop.
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c != '\r' && c != '\n') continue;
    if (i > run) {
      if (auto st = write(data.substr(run, i - run)); !st) return st;
    }
    if (c == '\n') {
      if (auto st = write(line_end); !st) return st;
    }
    run = i + 1;
  }
  if (run < data.size()) return write(data.substr(run));
  return Ok();
}

void DeleteOldBackupFiles(std::int64_t process, Config& config, const Mailbox& mailbox) {
  struct Folder {
    std::string backup;
    std::int32_t days;
  };
  std::vector<Folder> folders;
  {
    // The folder list is copied under the configuration lock so the directory work below runs
    // without holding it.
    std::lock_guard lock(config.Mutex());
    for (const auto& f : mailbox.SendFolders)
      if (!f.Backup.empty() && f.RemoveBackupAfter > 0) folders.push_back({f.Backup, f.RemoveBackupAfter});
  }
  const std::string& name = mailbox.Name;
  for (const auto& folder : folders) {
    const std::string dir = Path(folder.backup);
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      Log().LogErrorf("[%d] [%s] Unable to list backup files in {%s}. Error: %s", process, name, dir,
                      platform::OsError("open", dir, errno));
      continue;
    }
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") entries.emplace_back(n);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    // Example: a retention of 7 days removes entries whose modification time, in whole seconds, is
    // more than 168 hours before now; an entry exactly at the limit is kept.
    const auto limit = Clock::now() - std::chrono::hours(24) * folder.days;
    for (const auto& entry : entries) {
      const std::string path = path_rules::Join(dir, entry);
      struct stat st;
      // lstat reads a link's own time, and remove deletes the link rather than its target; remove
      // succeeds on a folder only when it is empty.
      if (::lstat(path.c_str(), &st) != 0) {
        Log().LogWarningf("[%d] [%s] Unable get information about file {%s}. Error: %s", process,
                          name, path, platform::OsError("lstat", path, errno));
        continue;
      }
      if (Clock::from_time_t(st.st_mtim.tv_sec) >= limit) continue;
      if (::remove(path.c_str()) != 0) {
        Log().LogErrorf("[%d] [%s] Unable to delete backup file {%s}. Error: %s", process, name, path,
                        platform::OsError("remove", path, errno));
      } else {
        Log().LogInfof("[%d] [%s] Backup file {%s} removed successfully", process, name, path);
      }
    }
  }
}

}  // namespace qmx
