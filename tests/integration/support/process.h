// Background processes for integration tests: started with posix_spawn, always stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qmx::testing {

// A loopback TCP port that nothing listened on a moment ago. Another process may take it before
// the caller binds it, so whoever starts a server on it retries with a fresh port on collision.
int FreePort();

// Waits until `done()` holds, checking it again whenever `file` grows or changes and when the
// process behind `pidfd` (when not -1) exits. Returns done()'s last answer at the deadline.
bool WaitForFile(const std::filesystem::path& file, std::chrono::milliseconds limit,
                 const std::function<bool()>& done, int pidfd = -1);

// A program running in the background with stdout and stderr appended to a log file and stdin
// from /dev/null. The destructor stops it: SIGTERM, then SIGKILL after a bounded wait; processes
// it forked (an sshd's per-connection children) are stopped with it. The kernel kills the child
// when the thread that started it ends, so a crashed test leaves nothing behind; start
// processes from the thread that owns the object (the test body).
class ChildProcess {
 public:
  // argv[0] is an absolute path.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // A descriptor that polls readable once the process has exited (-1 when the kernel has none).
  int PidFd() const { return pidfd_; }
  bool Running();
  // The exit status (128 + signal when killed) once the process has ended, waiting at most
  // `limit`; nothing if it is still running then.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Ends the process and everything it forked; idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  bool reap(int options);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

}  // namespace qmx::testing
