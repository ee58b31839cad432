/*
 * Starts, watches and stops the helper processes behind the integration peers. ChildProcess
 * launches its program through setpriv with stdio sent to a log and signal state reset, keeps a
 * pidfd for waiting, and caches the exit status in status_ once reap has collected it. Running,
 * Wait and Stop all go through reap, so after the exit Stop does nothing. Stop takes a snapshot of
 * the process tree from /proc before signalling, then uses start times and pidfds so that it kills
 * only the processes it saw. WaitForFile and FreePort are separate helpers for waiting on a log
 * and picking a port.
 */
#include "integration/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qmx::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Builds, without throwing, an error that carries errno's text, so call it before anything else
// can change errno.
std::runtime_error sysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Milliseconds left until deadline, clamped at zero. A passed deadline reads as 0, which loops
// take as the signal to stop, instead of a negative poll timeout that would block forever.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The three fields of /proc/<pid>/stat that this file needs: the parent pid, the one-letter state
// ('Z' for a zombie) and the start time in clock ticks since boot.
struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start_time = 0;
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and parens.
std::optional<ProcStat> readStat(pid_t pid) {
  // Read with plain calls: the process may end while it is read, and a stream would throw.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  // The name is cut at the last ')', so for "42 (a) b) S 1 ..." parsing resumes at "S 1 ...", two
  // characters past it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  ProcStat stat;
  std::string skip;
  fields >> stat.state >> stat.ppid;
  for (int i = 0; i < 17 && fields; ++i) fields >> skip;  // pgrp .. itrealvalue
  // This is the 22nd field overall. A short or unreadable line leaves the stream failed, and the
  // function then returns nothing.
  fields >> stat.start_time;
  if (!fields) return std::nullopt;
  return stat;
}

struct Descendant {
  pid_t pid;
  unsigned long long start_time;
};

// Collects every process below root, children and grandchildren alike, from one scan of /proc. A
// map from parent pid to child is built first and then walked depth first from root. Processes
// that end during the scan are missing, and any forked after it are not included.
std::vector<Descendant> descendantsOf(pid_t root) {
  std::multimap<pid_t, Descendant> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes; the rest of /proc is skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (auto stat = readStat(pid)) children.emplace(stat->ppid, Descendant{pid, stat->start_time});
  }
  std::vector<Descendant> found;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second.pid);
    }
  }
  return found;
}

// Still the same process (a recycled pid has another start time) and not yet a zombie.
bool alive(const Descendant& d) {
  auto stat = readStat(d.pid);
  return stat && stat->start_time == d.start_time && stat->state != 'Z';
}

}  // namespace

// Binding port 0 (the zeroed sockaddr) lets the kernel pick an unused loopback port, which
// getsockname then reports. The socket is closed before returning, so the port is free but not
// reserved.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is built before close, so close cannot overwrite the errno from bind or
    // getsockname.
    auto error = sysError("bind");
    close(fd);
    throw error;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForFile(const fs::path& file, milliseconds limit, const std::function<bool()>& done,
                 int pidfd) {
  const auto deadline = Clock::now() + limit;
  // The watch exists before the first check, so a change right after that check still wakes us.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // A failed inotify setup, for example on a file that does not exist yet, leaves watch at -1.
  // poll ignores negative descriptors, and the loop falls back to looking every 10 ms.
  if (watch >= 0 && inotify_add_watch(watch, file.c_str(), IN_MODIFY | IN_ATTRIB) < 0) {
    close(watch);
    watch = -1;
  }
  bool exited = false;
  bool result = false;
  while (!(result = done()) && !exited) {
    int left = remainingMs(deadline);
    if (left == 0) break;
    pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without inotify, look again every few milliseconds.
    int timeout = watch < 0 ? std::min(left, 10) : left;
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char buf[4096];
      // Drains every queued event, so the next poll sleeps until a new change instead of returning
      // at once.
      while (read(watch, buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) exited = true;  // one last look at what it wrote before it ended
  }
  // Once the process has ended nothing more will be written, so done() gets a final look and its
  // answer is returned even when it is still false.
  if (exited) result = done();
  if (watch >= 0) close(watch);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& log_file,
                           const std::vector<std::string>& extra_env) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    throw std::invalid_argument("ChildProcess needs an absolute program path");
  // O_APPEND keeps output from earlier runs, and the child's stdout and stderr both write at the
  // end of one file.
  int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw sysError("open " + log_file.string());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  // In the child only 0, 1 and 2 stay open. closefrom drops every descriptor from 3 up, including
  // the log descriptor once it has been duplicated.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The test runner's own signal handling must not leak into the server.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  sigemptyset(&empty);
  // Resets the listed signals to their default action, because an ignored disposition would
  // survive exec, and clears the blocked mask, so SIGTERM from Stop reaches the server.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // setpriv sets the parent-death signal and then executes the program in the same process.
  std::vector<std::string> full = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  for (auto& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env_storage;
  // The child gets this process's environment followed by extra_env.
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> cenv;
  for (auto& e : env_storage) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // cargv[0] is setpriv's absolute path, and posix_spawn does not search PATH.
  int rc = posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(log_fd);
  if (rc != 0) {
    // posix_spawn reports failure through its return value rather than errno, so the value is
    // copied into errno for sysError.
    errno = rc;
    throw sysError("posix_spawn " + argv[0]);
  }
  // This is -1 when the kernel has no pidfd_open. Wait then falls back to polls every 10 ms.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  Stop();
  if (pidfd_ >= 0) close(pidfd_);
}

bool ChildProcess::reap(int options) {
  // Once collected, the status is kept. A pid can be waited for only once, so later calls answer
  // from status_.
  if (status_) return true;
  int wstatus = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &wstatus, options);
  } while (r < 0 && errno == EINTR);
  // A result of 0 (still running under WNOHANG) or an error leaves status_ unset.
  if (r != pid_) return false;
  // A process killed by a signal maps to 128 plus the signal number: SIGKILL (9) gives 137 and
  // SIGTERM (15) gives 143.
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return true;
}

bool ChildProcess::Running() { return !reap(WNOHANG); }

std::optional<int> ChildProcess::Wait(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!reap(WNOHANG)) {
    int left = remainingMs(deadline);
    if (left == 0) return std::nullopt;
    pollfd fd = {pidfd_, POLLIN, 0};
    // Without a pidfd, look again every few milliseconds.
    if (pidfd_ < 0)
      poll(nullptr, 0, std::min(left, 10));
    else
      poll(&fd, 1, left);
  }
  return status_;
}

void ChildProcess::Stop(milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  // Found before the parent goes: an orphan's parent is no longer ours to follow.
  std::vector<Descendant> descendants = descendantsOf(pid_);
  // Every process gets SIGTERM first, but only the parent's exit is waited for with grace here.
  kill(pid_, SIGTERM);
  for (const auto& d : descendants) kill(d.pid, SIGTERM);
  // A parent still running after grace is killed outright and then reaped, waiting up to 10
  // seconds.
  if (!Wait(grace)) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // One grace period covers all descendants together. Once it has passed, poll returns at once and
  // every remaining survivor is killed without waiting.
  const auto deadline = Clock::now() + grace;
  for (const auto& d : descendants) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, d.pid, 0));
    if (fd < 0) continue;  // already gone
    // Checked after opening the pidfd, so the descriptor is known to name our process.
    if (alive(d)) {
      pollfd pfd = {fd, POLLIN, 0};
      // A timeout means the process has not exited. The signal goes through the pidfd, so it
      // reaches this process even if its pid is reused later.
      if (poll(&pfd, 1, remainingMs(deadline)) == 0)
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
    close(fd);
  }
}

}  // namespace qmx::testing
