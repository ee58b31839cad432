/*
 * Wraps POSIX sockets in Result-returning calls. Poll is the base: WaitFor repeats it against a
 * deadline, and connectOne and SendAll wait through WaitFor. DialTCP resolves a name and tries
 * each address with connectOne, all under one deadline. The send and receive calls pass
 * MSG_DONTWAIT on each call, so they never block whatever mode the descriptor is in. UniqueFd owns
 * each descriptor these calls create, and closes it on every early return.
 */
#include "platform/socket.h"

#include <arpa/inet.h>

#include <csignal>

#include <fcntl.h>
#include <fmt/printf.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace qmx::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-check keeps Reset from closing the descriptor this object is about to keep.
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  // The previous descriptor is closed before the new one is taken, so an object never holds two.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not be in `buffer`.
  return strerror_r(error, buffer, sizeof(buffer));
}

std::chrono::milliseconds Remaining(Deadline deadline) {
  // Rounding up keeps a fraction of a millisecond from reading as zero. For example, 0.3 ms left
  // gives 1 ms, so zero means the deadline has truly passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

Status SetNonBlocking(int fd, bool non_blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Fail(ErrnoText(errno));
  flags = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) return Fail(ErrnoText(errno));
  return Ok();
}

Result<int> Poll(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Nothing wanted: poll would still report a hang-up, so leave the descriptor out.
    fds[i].fd = items[i].want != 0 ? items[i].fd : -1;
    fds[i].events = static_cast<short>(((items[i].want & kReadable) ? POLLIN : 0) |
                                       ((items[i].want & kWritable) ? POLLOUT : 0));
    items[i].got = 0;
  }
  // A negative timeout means no limit to poll. Larger values are capped at 2^30 ms so the count
  // fits the int that poll takes.
  int wait_ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(
                                               timeout.count(), std::int64_t{1} << 30));
  int n;
  do {
    // A retry after EINTR starts the full timeout again, so a run of interrupts can stretch the
    // wait.
    n = ::poll(fds.data(), fds.size(), wait_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoText(errno));
  for (size_t i = 0; i < items.size(); ++i) {
    short r = fds[i].revents;
    // A hang-up or error is reported as ready so that the next read or write sees it.
    bool failed = (r & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if ((items[i].want & kReadable) && ((r & POLLIN) || failed)) items[i].got |= kReadable;
    if ((items[i].want & kWritable) && ((r & POLLOUT) || failed)) items[i].got |= kWritable;
  }
  // The count comes from poll, so it includes descriptors reported only for a hang-up or an error.
  return n;
}

Result<bool> WaitFor(int fd, short want, Deadline deadline) {
  while (true) {
    PollItem item{fd, want, 0};
    // The time left is taken before each poll. A timeout with time still on the clock loops again,
    // so there is always one final zero-wait check before false.
    auto left = Remaining(deadline);
    auto n = Poll(std::span(&item, 1), left);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) return true;
    if (left.count() == 0) return false;
  }
}

namespace {

std::string joinHostPort(const std::string& host, int port) {
  return fmt::sprintf("%s:%d", host, port);
}

// One non-blocking connect attempt to one address, waited for until the deadline.
Result<UniqueFd> connectOne(const addrinfo& ai, Deadline deadline) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       ai.ai_protocol));
  if (!fd) return Fail(ErrnoText(errno));
  // The socket is created non-blocking, so connect usually reports EINPROGRESS. Once the socket
  // becomes writable, SO_ERROR holds the outcome of the connect.
  if (::connect(fd.Get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Fail("connect: " + ErrnoText(errno));
    auto ready = WaitFor(fd.Get(), kWritable, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail("i/o timeout");
    int error = 0;
    socklen_t len = sizeof(error);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) return Fail("connect: " + ErrnoText(error));
  }
  // The socket is switched back to blocking only after a successful connect, because DialTCP
  // promises a blocking descriptor.
  if (auto st = SetNonBlocking(fd.Get(), false); !st) return std::unexpected(st.error());
  return fd;
}

}  // namespace

namespace {
std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  // Any family other than AF_INET6 is read as IPv4. IPv6 is bracketed, so the port stays
  // separable, as in "[::1]:22".
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return fmt::sprintf("%s:%d", host, ntohs(in4->sin_port));
}
}  // namespace

Result<std::string> PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(ErrnoText(errno));
  return addressText(reinterpret_cast<const sockaddr*>(&ss));
}

Result<UniqueFd> DialTCP(const std::string& host, int port, std::chrono::milliseconds limit,
                         std::string* tried) {
  if (tried) tried->clear();
  // The deadline starts before the lookup, so time spent resolving the name is taken from the time
  // left for connecting.
  Deadline deadline = SteadyClock::now() + limit;
  std::string target = joinHostPort(host, port);
  // The range check follows joinHostPort so the error names the target. For example, port 70000
  // gives "dial tcp host:70000: invalid port".
  if (port < 0 || port > 65535) return Fail(fmt::sprintf("dial tcp %s: invalid port", target));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG returns only address families that the host has configured; AI_NUMERICSERV is
  // valid because the service is the port in digits.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno rather than in the lookup's own code.
    std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Fail(fmt::sprintf("dial tcp: lookup %s: %s", host, reason));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  // This text is reported only when the lookup returns an empty list.
  std::string last_error = "no address";
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Every address shares the one deadline, so a slow first address leaves less time for later
    // ones. The loop stops once no time is left.
    if (Remaining(deadline).count() == 0) {
      last_error = "i/o timeout";
      break;
    }
    if (tried) *tried = addressText(ai->ai_addr);
    auto fd = connectOne(*ai, deadline);
    if (fd) return fd;
    // Only the last failure is reported, wrapped as "dial tcp HOST:PORT: reason".
    last_error = fd.error().message;
  }
  return Fail(fmt::sprintf("dial tcp %s: %s", target, last_error));
}

// The same size is asked for both directions, and TCP_NODELAY set to 0 keeps small writes
// coalesced. GetSocketOptions shows the sizes the kernel actually applied.
Status SetBulkTransferOptions(int fd, int buffer_bytes) {
  int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off)) != 0) {
    // The first failing setsockopt stops the chain, so the settings before it stay applied.
    return Fail(ErrnoText(errno));
  }
  return Ok();
}

Result<SocketBuffers> GetSocketOptions(int fd) {
  SocketBuffers out;
  int no_delay = 0;
  socklen_t len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &out.receive, &len) != 0) {
    return Fail(ErrnoText(errno));
  }
  // getsockopt overwrites len with the size it wrote, so len is reset before each call.
  len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &out.send, &len) != 0) {
    return Fail(ErrnoText(errno));
  }
  len = sizeof(int);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len) != 0) {
    return Fail(ErrnoText(errno));
  }
  out.no_delay = no_delay != 0;
  return out;
}

namespace {

Result<std::int64_t> receive(int fd, std::span<char> buffer, int flags) {
  while (true) {
    // MSG_DONTWAIT makes this call non-blocking on a blocking descriptor too; a would-block result
    // becomes 0.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), flags | MSG_DONTWAIT);
    if (n > 0) return n;
    // recv returns 0 both at end of stream and for an empty buffer. End of stream is reported as
    // -1 so that it differs from "would block", except when the buffer is empty.
    if (n == 0) return buffer.empty() ? 0 : -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(ErrnoText(errno));
  }
}

}  // namespace

Result<std::int64_t> ReceiveSome(int fd, std::span<char> buffer) { return receive(fd, buffer, 0); }

Result<std::int64_t> PeekSome(int fd, std::span<char> buffer) {
  return receive(fd, buffer, MSG_PEEK);
}

Result<std::int64_t> SendSome(int fd, std::span<const char> data) {
  while (true) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(ErrnoText(errno));
  }
}

Status SendAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    auto n = SendSome(fd, std::span(data.data(), data.size()));
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      data.remove_prefix(static_cast<size_t>(*n));
      continue;
    }
    // The loop runs only while data remains, so a count of 0 here means the socket would block; it
    // waits for room, not spinning.
    auto ready = WaitFor(fd, kWritable, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail("i/o timeout");
  }
  return Ok();
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

Result<std::pair<UniqueFd, UniqueFd>> StreamSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(ErrnoText(errno));
  }
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The eventfd counter adds each write, so several Signals before a Drain make one wake-up.
void Wakeup::Signal() const {
  std::uint64_t one = 1;
  // A full counter already means "readable", so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof(one));
}

void Wakeup::Drain() const {
  std::uint64_t value;
  // A read of a non-semaphore eventfd returns the counter and resets it to zero. When nothing was
  // signalled, the read fails at once because the descriptor is non-blocking.
  [[maybe_unused]] ssize_t n = ::read(fd_.Get(), &value, sizeof(value));
}

void IgnoreBrokenPipes() {
  // The function-local static runs its initializer exactly once, even with concurrent callers, so
  // the handler is set only once.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

Result<UniqueFd> Duplicate(int fd) {
  // F_DUPFD_CLOEXEC sets close-on-exec in the same call as the copy, and 0 lets the system pick
  // the lowest free number.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(ErrnoText(errno));
  return UniqueFd(copy);
}

std::optional<SocketIdentity> IdentifySocket(int fd) {
  struct stat st {};
  // A negative number, a failed fstat or a descriptor that is not a socket gives no identity.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return SocketIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace qmx::platform
