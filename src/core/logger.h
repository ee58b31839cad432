// The activity log: dated, levelled lines in a daily file of the logs folder and on standard
// output at once, with counters per level and a retention sweep; plus plain console output.
#pragma once

#include <fmt/printf.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/custom_date.h"
#include "core/result.h"

namespace qmx {

class Logger {
 public:
  // folder: where the daily files go ("" is the working directory); keep: retention in days,
  // 0 or less keeps everything.
  explicit Logger(std::string folder = "", int keep = 0, TimePoint started = Clock::now());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Makes this log start again with another folder and retention: counters back to zero,
  // no file open until the next line.
  void Reset(std::string folder, int keep, TimePoint started = Clock::now());

  void LogInfo(std::string_view message) { writeLevel(kInfo, message); }
  void LogWarning(std::string_view message) { writeLevel(kWarning, message); }
  void LogError(std::string_view message) { writeLevel(kError, message); }
  void LogError(const Error& error) { writeLevel(kError, error.message); }
  [[noreturn]] void LogFatal(std::string_view message);

  template <typename... Args>
  void LogInfof(std::string_view format, const Args&... args) {
    writeLevel(kInfo, fmt::sprintf(format, args...));
  }
  template <typename... Args>
  void LogWarningf(std::string_view format, const Args&... args) {
    writeLevel(kWarning, fmt::sprintf(format, args...));
  }
  template <typename... Args>
  void LogErrorf(std::string_view format, const Args&... args) {
    writeLevel(kError, fmt::sprintf(format, args...));
  }
  template <typename... Args>
  [[noreturn]] void LogFatalf(std::string_view format, const Args&... args) {
    LogFatal(fmt::sprintf(format, args...));
  }

  // Console only: no date, no level, never in the file.
  void Print(std::string_view message);
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(fmt::sprintf(format, args...));
  }
  [[noreturn]] void Fatal(std::string_view message);
  template <typename... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
    Fatal(fmt::sprintf(format, args...));
  }

  int TotalError() const;
  int TotalWarning() const;
  int TotalInfo() const;
  TimePoint Started() const;
  const std::string& Folder() const { return folder_; }

  // Deletes every entry of the log folder; the next line creates the day's file again.
  Status Clear();
  // Closes the open file; a later line opens the day's file again.
  void Close();

  // For tests: the clock that dates lines and drives the daily switch, and the console.
  void SetClock(std::function<TimePoint()> clock);
  void SetConsole(int fd);

 private:
  enum Level { kInfo, kWarning, kError };

  void writeLevel(Level level, std::string_view message);
  void writeLevelLocked(Level level, std::string_view message);
  void recycle();
  void sweep();
  void writeAll(int fd, std::string_view text);
  [[noreturn]] void exitProcess(int status);

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  TimePoint started_;
  int keep_ = 0;
  std::string folder_;
  int total_error_ = 0;
  int total_warning_ = 0;
  int total_info_ = 0;
  int console_ = 1;
  std::function<TimePoint()> clock_;
};

// The process-wide log. Until start-up resets it, it writes to the working directory and
// keeps every file.
Logger& Log();

}  // namespace qmx
