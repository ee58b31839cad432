/*
 * Starts the peers that integration tests talk to: a chrooted sshd serving only SFTP, a tinyproxy
 * HTTP proxy, an stunnel TLS front for such a proxy, and an in-process loopback TCP server. The
 * three external servers share one path through startOnFreePort, which picks a port, has a
 * launcher write a configuration file and start the child, then polls the child's log for a
 * readiness line and retries on port clashes. Each external server owns a temporary folder holding
 * its configuration and log; its destructor stops the child before removing that folder. SshServer
 * also maps remote paths into its chroot so tests can seed and inspect files, and reads sshd's log
 * to count sessions. LoopbackServer runs a poll loop on its own thread and is woken through an
 * eventfd to shut down.
 */
#include "integration/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "file_text.h"
#include "loopback.h"
#include "integration/run_qmx.h"

namespace qmx::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// sshd refuses a chroot folder with any parent that is not root's alone, which rules out
// anything under /tmp; this base and its parents are root's and 0755.
const fs::path kSshBase = "/var/lib/qmx-test-peers";
// Up to 5 ports are tried, and each start gets 20 seconds to log its readiness line.
constexpr int kStartAttempts = 5;
constexpr auto kStartLimit = std::chrono::seconds(20);

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::runtime_error sysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Closing before the check makes flush failures count. The permissions are set only after the file
// is written.
void writeAll(const fs::path& path, std::string_view text, fs::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, perms);
}

// mkdtemp creates the folder with mode 0700. It is widened to 0755 so that processes running as
// other users can enter it.
fs::path makeTempDir(const fs::path& base, const std::string& prefix) {
  fs::create_directories(base);
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw sysError("mkdtemp " + pattern);
  fs::permissions(pattern, fs::perms(0755));
  return pattern;
}

// Errors are ignored because this runs from destructors and catch blocks. An empty path, from a
// folder that was never made, is skipped.
void removeDir(const fs::path& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

// Counts lines that contain the needle, not hits: a line with two hits counts once.
size_t countLines(const std::string& text, std::string_view needle) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

// A test process killed outright leaves its server folder behind (its sshd dies with it).
// Folders whose owner is gone are removed; one without an owner file may be starting up.
void removeAbandonedFolders() {
  std::error_code ec;
  // The error_code form makes a missing base folder yield no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(kSshBase, ec)) {
    std::ifstream in(entry.path() / "owner");
    pid_t owner = 0;
    // A missing or unreadable owner file leaves owner at 0 and the folder is kept. kill with
    // signal 0 only probes the process. Only ESRCH counts as gone; EPERM means the process lives
    // under another user.
    if (in >> owner && owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
      fs::remove_all(entry.path(), ec);
  }
}

struct Account {
  uid_t uid;
  gid_t gid;
};

Account testAccount() {
  passwd* pw = getpwnam(kTestUser);
  if (!pw)
    throw std::runtime_error(std::string("the local account ") + kTestUser +
                             " is missing: run scripts/setup as root");
  return {pw->pw_uid, pw->pw_gid};
}

// The SFTP session runs as the test user, so folders and files the root fixture makes must belong
// to that user for uploads and removals to work.
void chownToTestUser(const fs::path& path) {
  Account account = testAccount();
  if (chown(path.c_str(), account.uid, account.gid) != 0) throw sysError("chown " + path.string());
}

// Starts a server program until its log shows `ready`, on fresh ports while the one it was
// given turns out to be taken. `launch` writes the configuration for the port and starts it.
std::unique_ptr<ChildProcess> startOnFreePort(
    const std::string& name, const fs::path& log, int& port,
    const std::function<std::unique_ptr<ChildProcess>(int)>& launch,
    const std::function<std::string(int)>& ready_line) {
  std::string last_log;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Each attempt takes a new port, because a port FreePort reported can be taken before the
    // server binds it.
    port = FreePort();
    // Clearing the log first means the readiness check and the final error text see only this
    // attempt.
    writeAll(log, "", fs::perms(0644));
    std::unique_ptr<ChildProcess> process = launch(port);
    const std::string ready = ready_line(port);
    bool up = WaitForFile(
        log, kStartLimit, [&] { return ReadFileText(log).find(ready) != std::string::npos; },
        process->PidFd());
    // The server must have logged ready and still be running.
    if (up && process->Running()) return process;
    process->Stop();
    last_log = ReadFileText(log);
    // Only a port clash is worth another try; any other failure stops at once.
    if (last_log.find("Address already in use") == std::string::npos &&
        last_log.find("Could not create listening sockets") == std::string::npos)
      break;
  }
  // The message carries the log of the last attempt made.
  throw std::runtime_error(name + " did not start; its log:\n" + last_log);
}

}  // namespace

// Writes a passphrase-less RSA key pair in PEM form. The public line comes back without trailing
// CR or LF, so it can be appended as one line.
UserKey MakeRsaUserKey(const fs::path& dir, const std::string& name, int bits) {
  fs::path key = dir / name;
  RunResult run = RunProgram("/usr/bin/ssh-keygen",
                             {"ssh-keygen", "-q", "-t", "rsa", "-b", std::to_string(bits), "-m",
                              "PEM", "-N", "", "-C", "qmx-test", "-f", key.string()},
                             dir, {});
  if (run.status != 0) throw std::runtime_error("ssh-keygen failed: " + run.err);
  std::string pub = ReadFileText(key.string() + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  return {key, pub};
}

// ---- SshServer ----

SshServer::SshServer(SshServerOptions options) : options_(std::move(options)) {
  // sshd has to start as root to switch to the test user and to chroot.
  if (geteuid() != 0) throw std::runtime_error("SshServer needs root to run sshd");
  testAccount();  // fails early, naming the remedy
  // sshd's privilege separation needs it; only the system's own sshd service would make it.
  fs::create_directories("/run/sshd");
  fs::permissions("/run/sshd", fs::perms(0755));

  // Stale folders are cleared before this one is made.
  removeAbandonedFolders();
  dir_ = makeTempDir(kSshBase, "sshd");
  try {
    // The owner file goes in first, so that other test processes tidying up can tell whether this
    // folder's process still lives.
    writeAll(dir_ / "owner", std::to_string(getpid()), fs::perms(0644));
    root_ = dir_ / "root";
    fs::create_directory(root_);
    fs::permissions(root_, fs::perms(0755));
    log_ = dir_ / "sshd.log";
    // sshd reads the keys file as the test user.
    writeAll(dir_ / "authorized_keys", "", fs::perms(0644));
    // "ssh-rsa" maps to rsa and "ssh-ed25519" to ed25519. Any other type throws before sshd
    // starts.
    for (const auto& type : options_.host_key_types) {
      std::string algorithm = type == "ssh-rsa" ? "rsa" : type == "ssh-ed25519" ? "ed25519" : "";
      if (algorithm.empty()) throw std::invalid_argument("unknown host key type " + type);
      fs::path key = dir_ / ("host_" + algorithm);
      std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", algorithm};
      if (algorithm == "rsa") argv.insert(argv.end(), {"-b", "2048"});
      argv.insert(argv.end(), {"-N", "", "-C", "", "-f", key.string()});
      RunResult run = RunProgram("/usr/bin/ssh-keygen", argv, dir_, {});
      if (run.status != 0) throw std::runtime_error("ssh-keygen failed: " + run.err);
      std::istringstream pub(ReadFileText(key.string() + ".pub"));
      std::string pub_type, base64;
      // A .pub file reads "type base64 comment". The first two fields are kept, keyed by the type
      // as written in the file.
      pub >> pub_type >> base64;
      host_keys_[pub_type] = base64;
    }
    process_ = startOnFreePort(
        "sshd", log_, port_,
        [this](int port) {
          std::ostringstream config;
          config << "ListenAddress 127.0.0.1:" << port << "\n";
          for (const auto& type : options_.host_key_types)
            config << "HostKey "
                   << (dir_ / (type == "ssh-rsa" ? "host_rsa" : "host_ed25519")).string() << "\n";
          config << "PidFile none\n"
                 << "UsePAM no\n"
                 // The keys file lies in the fixture's folder, not in the user's home.
                 << "StrictModes no\n"
                 << "PasswordAuthentication " << (options_.password_authentication ? "yes" : "no")
                 << "\n"
                 << "PubkeyAuthentication " << (options_.pubkey_authentication ? "yes" : "no")
                 << "\n"
                 << "KbdInteractiveAuthentication no\n"
                 << "PermitRootLogin no\n"
                 << "AllowUsers " << kTestUser << "\n"
                 << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
                 << "ChrootDirectory " << root_.string() << "\n"
                 << "Subsystem sftp internal-sftp\n"
                 << "ForceCommand internal-sftp\n"
                 << "DisableForwarding yes\n"
                 // Parallel transfers open many sessions at once.
                 << "MaxStartups 200\n"
                 << "MaxSessions 100\n"
                 << "MaxAuthTries 20\n"
                 << "LoginGraceTime 60\n"
                 << "LogLevel VERBOSE\n";
          // The Ciphers line appears only when the options set one, otherwise sshd's defaults
          // apply. Extra lines come last.
          if (!options_.ciphers.empty()) config << "Ciphers " << options_.ciphers << "\n";
          for (const auto& line : options_.extra_config) config << line << "\n";
          writeAll(dir_ / "sshd_config", config.str(), fs::perms(0644));
          // sshd re-executes itself for each connection, so it needs its absolute path.
          return std::make_unique<ChildProcess>(
              std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                       (dir_ / "sshd_config").string()},
              log_);
        },
        [](int port) {
          // sshd's readiness line names the exact port it bound.
          return "Server listening on 127.0.0.1 port " + std::to_string(port) + ".";
        });
  } catch (...) {
    // A constructor that throws gets no destructor call, so the child and the folder are cleaned
    // up here before rethrowing.
    process_.reset();
    removeDir(dir_);
    throw;
  }
}

SshServer::~SshServer() {
  Stop();
  removeDir(dir_);
}

void SshServer::Stop() {
  if (process_) process_->Stop();
}

// Opens in append mode, so several keys can be added.
void SshServer::AddAuthorizedKey(const std::string& public_line) {
  std::ofstream out(dir_ / "authorized_keys", std::ios::app);
  out << public_line << "\n";
  if (!out) throw std::runtime_error("cannot add an authorized key");
}

std::string SshServer::HostKeyBase64(const std::string& type) const {
  auto it = host_keys_.find(type);
  if (it == host_keys_.end()) throw std::invalid_argument("the server has no " + type + " key");
  return it->second;
}

std::string SshServer::HostKeyLine(const std::string& type) const {
  return "127.0.0.1:" + std::to_string(port_) + " " + type + " " + HostKeyBase64(type);
}

std::string SshServer::KnownHostsLine(const std::string& type) const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + HostKeyBase64(type);
}

// Dropping the root turns "/out/a.txt" into root_/out/a.txt. Any ".." part is refused so no path
// can leave the chroot.
fs::path SshServer::HostPath(std::string_view remote) const {
  fs::path relative = fs::path(remote).relative_path();
  for (const auto& part : relative)
    if (part == "..") throw std::invalid_argument("remote path leaves the server's root");
  return root_ / relative;
}

// Creates each missing level with mode 0755, owned by the test user. Levels that already exist are
// left as they are.
void SshServer::MakeDir(std::string_view remote) const {
  fs::path current = root_;
  for (const auto& part : fs::path(remote).relative_path()) {
    if (part == "..") throw std::invalid_argument("remote path leaves the server's root");
    current /= part;
    if (fs::create_directory(current)) {
      fs::permissions(current, fs::perms(0755));
      chownToTestUser(current);
    }
  }
}

void SshServer::WriteFile(std::string_view remote, std::string_view content) const {
  fs::path path = HostPath(remote);
  fs::path parent = fs::path(remote).parent_path();
  // A file at the top level, such as "/x.txt", has the parent "/", which needs no folder.
  if (!parent.relative_path().empty()) MakeDir(parent.string());
  writeAll(path, content, fs::perms(0644));
  chownToTestUser(path);
}

std::string SshServer::ReadFile(std::string_view remote) const {
  fs::path path = HostPath(remote);
  // Throws when the path is missing or is not a regular file.
  if (!fs::is_regular_file(path)) throw std::runtime_error("no remote file " + std::string(remote));
  return ReadFileText(path);
}

std::string SshServer::Log() const { return ReadFileText(log_); }

int SshServer::CountLogLines(std::string_view needle) const {
  return static_cast<int>(countLines(Log(), needle));
}

SessionStats SshServer::Sessions() const {
  // A connection is known by its client port. After "Starting session", sshd writes nothing
  // more about that connection until it ends, so the next line naming the port ends it.
  SessionStats stats;
  std::set<int> open;
  std::istringstream lines(Log());
  constexpr std::string_view kPeer = "127.0.0.1 port ";
  for (std::string line; std::getline(lines, line);) {
    // Only lines naming a client address take part.
    size_t at = line.find(kPeer);
    if (at == std::string::npos) continue;
    // atoi reads the port digits and stops at the first character that is not a digit.
    int port = std::atoi(line.c_str() + at + kPeer.size());
    if (line.starts_with("Starting session:")) {
      // A second start line for a port that is already open is not counted again.
      if (open.insert(port).second) ++stats.started;
      stats.max_concurrent = std::max(stats.max_concurrent, static_cast<int>(open.size()));
    } else {
      // Any other line naming the port ends that connection.
      open.erase(port);
    }
  }
  // Connections still open when the log ends.
  stats.open = static_cast<int>(open.size());
  return stats;
}

bool SshServer::WaitUntil(const std::function<bool()>& done, milliseconds limit) const {
  return WaitForFile(log_, limit, done);
}

// ---- HttpProxy ----

HttpProxy::HttpProxy(HttpProxyOptions options) {
  // Credentials sit space-separated on the BasicAuth line, so whitespace inside them would break
  // that line.
  if (options.user.find_first_of(" \t\n") != std::string::npos ||
      options.password.find_first_of(" \t\n") != std::string::npos)
    throw std::invalid_argument("tinyproxy cannot take credentials with spaces");
  dir_ = makeTempDir(fs::temp_directory_path(), "qmx-tinyproxy");
  log_ = dir_ / "tinyproxy.log";
  try {
    process_ = startOnFreePort(
        "tinyproxy", log_, port_,
        [&](int port) {
          std::ostringstream config;
          // No LogFile: in the foreground tinyproxy logs to stderr, which is the log. No
          // ConnectPort line: CONNECT may then reach any port. No Allow line: anyone may connect.
          config << "Port " << port << "\n"
                 << "Listen 127.0.0.1\n"
                 << "Timeout 600\n"
                 << "LogLevel Info\n"
                 << "MaxClients 200\n"
                 << "DisableViaHeader Yes\n";
          // Basic authentication is required only when a user is given.
          if (!options.user.empty())
            config << "BasicAuth " << options.user << " " << options.password << "\n";
          // Mode 0600 because the file can hold the password.
          writeAll(dir_ / "tinyproxy.conf", config.str(), fs::perms(0600));
          return std::make_unique<ChildProcess>(
              std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c",
                                       (dir_ / "tinyproxy.conf").string()},
              log_);
        },
        // Logged once the listening socket is open.
        [](int) { return "Accepting connections"; });
  } catch (...) {
    process_.reset();
    removeDir(dir_);
    throw;
  }
}

HttpProxy::~HttpProxy() {
  Stop();
  removeDir(dir_);
}

void HttpProxy::Stop() {
  if (process_) process_->Stop();
}

std::string HttpProxy::Log() const { return ReadFileText(log_); }

int HttpProxy::CountLogLines(std::string_view needle) const {
  return static_cast<int>(countLines(Log(), needle));
}

// ---- TlsProxy ----

TlsProxy::TlsProxy(HttpProxyOptions options) : http_(std::move(options)) {
  // http_ is built in the initializer list, so the inner proxy is already listening when stunnel's
  // connect line takes its port.
  dir_ = makeTempDir(fs::temp_directory_path(), "qmx-stunnel");
  log_ = dir_ / "stunnel.log";
  try {
    certificates_ = MakeTestCertificates(dir_);
    process_ = startOnFreePort(
        "stunnel", log_, port_,
        [&](int port) {
          std::ostringstream config;
          // In the foreground stunnel logs to stderr, which is the log; "pid =" writes no file.
          config << "foreground = yes\n"
                 << "pid =\n"
                 << "debug = info\n"
                 << "[proxy]\n"
                 << "accept = 127.0.0.1:" << port << "\n"
                 << "connect = 127.0.0.1:" << http_.Port() << "\n"
                 << "cert = " << certificates_.cert_file.string() << "\n"
                 << "key = " << certificates_.key_file.string() << "\n";
          writeAll(dir_ / "stunnel.conf", config.str(), fs::perms(0644));
          return std::make_unique<ChildProcess>(
              std::vector<std::string>{"/usr/bin/stunnel4", (dir_ / "stunnel.conf").string()},
              log_);
        },
        [](int port) { return "bound to 127.0.0.1:" + std::to_string(port); });
  } catch (...) {
    process_.reset();
    removeDir(dir_);
    throw;
  }
}

TlsProxy::~TlsProxy() {
  Stop();
  removeDir(dir_);
}

// Stops stunnel first, then the HTTP proxy behind it.
void TlsProxy::Stop() {
  if (process_) process_->Stop();
  http_.Stop();
}

std::string TlsProxy::Log() const { return ReadFileText(log_); }

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer(Behaviour behaviour) : behaviour_(behaviour) {
  // A backlog of 128. The listening socket is non-blocking so serve's accept loop can drain every
  // pending connection. port_ receives the chosen port.
  listen_fd_ = ListenLoopback(128, port_, SOCK_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // No destructor will run, so the listening socket is closed here.
  if (wake_fd_ < 0) {
    auto error = sysError("eventfd");
    close(listen_fd_);
    throw error;
  }
  // The thread starts last, after both descriptors exist.
  thread_ = std::jthread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(wake_fd_);
  close(listen_fd_);
}

int LoopbackServer::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool LoopbackServer::WaitForAccepted(int count, milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns false if the limit passes with fewer than count connections accepted.
  return accepted_changed_.wait_for(lock, limit, [&] { return accepted_ >= count; });
}

void LoopbackServer::serve() {
  // Slot 0 is the wake fd and slot 1 the listener; accepted connections follow from slot 2 on.
  std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  char buf[4096];
  while (true) {
    // Waits without a timeout. EINTR retries; any other poll error ends the thread.
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the wake fd ends the loop.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd;
      // The listener is non-blocking, so this loop takes every pending connection until accept4
      // fails.
      while ((fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        // Our side ends at once; the socket stays until the client has closed too, so that
        // nothing it sent is left unread, which would turn the end into a reset.
        if (behaviour_ == Behaviour::kClosing) shutdown(fd, SHUT_WR);
        fds.push_back({fd, POLLIN, 0});
        std::lock_guard lock(mutex_);
        ++accepted_;
        // Wakes WaitForAccepted callers after each new connection.
        accepted_changed_.notify_all();
      }
    }
    for (size_t i = 2; i < fds.size();) {
      bool ended = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        // Incoming data is read and thrown away. End of file or a real error closes the socket;
        // EAGAIN and EINTR keep it.
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (ended) {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  // Client sockets still open at shutdown are closed; the wake and listening fds stay open for the
  // destructor to close.
  for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
}

}  // namespace qmx::testing
