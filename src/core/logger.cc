/*
 * Implements the levelled log and the plain console output behind one mutex. Every levelled line
 * first passes through recycle, which opens the file named after the current local date, reopens
 * it when the date changes and sweeps old entries from the folder whenever a file is opened; the
 * line then goes to the file and, only when fully written there, to the console descriptor. The
 * fatal paths take the mutex and never release it before ending the process, so no other thread
 * writes after their final line.
 */
#include "core/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/os_error.h"
#include "platform/path_rules.h"

namespace qmx {

namespace {

// Indexed by Level, so its order must match kInfo, kWarning, kError.
constexpr const char* kLevelWords[] = {"Info", "Warning", "Error"};

// An empty folder means the working directory.
std::string cleanFolder(const std::string& folder) {
  return folder.empty() ? "." : path_rules::Clean(folder);
}

// Entry names sorted, without "." and ".."; a folder that cannot be opened gives an error carrying
// errno.
Result<std::vector<std::string>> listFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Fail(platform::OsError("open", folder, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Logger& Log() {
  static Logger* logger = new Logger();  // never destroyed: threads may log while exiting
  return *logger;
}

Logger::Logger(std::string folder, int keep, TimePoint started)
    : started_(started), keep_(keep), folder_(std::move(folder)), clock_([] { return Clock::now(); }) {}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::Reset(std::string folder, int keep, TimePoint started) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  folder_ = std::move(folder);
  keep_ = keep;
  started_ = started;
  total_error_ = total_warning_ = total_info_ = 0;
}

void Logger::SetClock(std::function<TimePoint()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void Logger::SetConsole(int fd) {
  std::lock_guard lock(mu_);
  console_ = fd;
}

void Logger::exitProcess(int status) {
  // Other tasks may still run: end at once, without running destructors under their feet.
  std::_Exit(status);
}

void Logger::writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // Interrupted writes are retried; any other error drops the rest of the text.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Logger::writeLevel(Level level, std::string_view message) {
  std::lock_guard lock(mu_);
  writeLevelLocked(level, message);
}

// The caller holds mu_. Counters rise before any write, so a line that fails to reach the file is
// still counted.
void Logger::writeLevelLocked(Level level, std::string_view message) {
  switch (level) {
    case kInfo: ++total_info_; break;
    case kWarning: ++total_warning_; break;
    case kError: ++total_error_; break;
  }
  // recycle may open a new file and sweep, and sweep logs through this same method.
  recycle();
  std::string line = FormatLocalTime(clock_());
  line += '\t';
  line += kLevelWords[level];
  line += '\t';
  line += message;
  line += '\n';
  // A line the file did not take is not shown either: the console mirrors the file.
  if (fd_ >= 0) {
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) return;
  }
  writeAll(console_, line);
}

void Logger::recycle() {
  TimePoint now = clock_();
  std::string path =
      path_rules::Join(cleanFolder(folder_), "log." + FormatLocalDateStamp(now) + ".txt");
  // Reopens only when no file is open or the date in the name changed, e.g. log.20241231.txt
  // becoming log.20250101.txt after midnight.
  if (fd_ >= 0 && path == path_) return;
  if (fd_ >= 0) ::close(fd_);
  // O_APPEND makes a later run on the same day add to that day's existing file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    path_.clear();
    std::string line = FormatLocalTime(now) + "\tError\t" +
                       fmt::sprintf("Unable to create log file {%s}. Error: %s", path,
                                    platform::OsError("open", path, errno)) +
                       "\n";
    writeAll(console_, line);
    // Without the day's file the process ends with status 1 after reporting on the console.
    exitProcess(1);
  }
  // path_ is set before sweep because sweep logs through writeLevelLocked, which calls recycle
  // again; with path_ already matching, that nested call returns at once.
  path_ = path;
  if (keep_ > 0) sweep();
}

void Logger::sweep() {
  const std::string folder = cleanFolder(folder_);
  auto names = listFolder(folder);
  if (!names) {
    writeLevelLocked(kError, fmt::sprintf("Unable to list files in {%s}. Error: %s", folder,
                                          names.error().message));
    return;
  }
  // keep days back from now: with keep 7, entries last modified more than 168 hours ago are
  // removed.
  const TimePoint limit = clock_() - std::chrono::hours(24) * keep_;
  for (const auto& name : *names) {
    std::string entry = path_rules::Join(folder, name);
    struct stat st;
    // lstat gives a symbolic link's own time, and remove then deletes the link, not its target.
    if (::lstat(entry.c_str(), &st) != 0) {
      writeLevelLocked(kWarning, fmt::sprintf("Unable to get information about file {%s}", name));
      continue;
    }
    TimePoint modified = Clock::from_time_t(st.st_mtim.tv_sec) +
                         std::chrono::duration_cast<Clock::duration>(
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A folder that still holds something stays; any other failure is ignored as well.
    if (modified < limit) ::remove(entry.c_str());
  }
}

void Logger::LogFatal(std::string_view message) {
  mu_.lock();  // held until the process ends: nothing is written after the fatal line
  recycle();
  std::string line = FormatLocalTime(clock_()) + "\tError\t" + std::string(message) + "\n";
  // Unlike writeLevelLocked, a failed file write here does not hold back the console line.
  if (fd_ >= 0) writeAll(fd_, line);
  writeAll(console_, line);
  exitProcess(1);
}

void Logger::Print(std::string_view message) {
  std::lock_guard lock(mu_);
  std::string line(message);
  line += '\n';
  writeAll(console_, line);
}

void Logger::Fatal(std::string_view message) {
  // Locked and never released, as in LogFatal, so this message is the last console output through
  // this logger.
  mu_.lock();
  std::string line(message);
  line += '\n';
  writeAll(console_, line);
  exitProcess(1);
}

int Logger::TotalError() const {
  std::lock_guard lock(mu_);
  return total_error_;
}
int Logger::TotalWarning() const {
  std::lock_guard lock(mu_);
  return total_warning_;
}
int Logger::TotalInfo() const {
  std::lock_guard lock(mu_);
  return total_info_;
}
TimePoint Logger::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

// The file is closed before deleting so the open day's file goes too; the first failed removal
// returns its error and leaves later entries in place, while a failed listing returns before the
// file is touched.
Status Logger::Clear() {
  std::lock_guard lock(mu_);
  const std::string folder = cleanFolder(folder_);
  auto names = listFolder(folder);
  if (!names) return std::unexpected(names.error());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  for (const auto& name : *names) {
    std::string entry = path_rules::Join(folder, name);
    if (::remove(entry.c_str()) != 0) return Fail(platform::OsError("remove", entry, errno));
  }
  return Ok();
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace qmx
