// TCP connections and the few socket facilities the SSH layer needs: dialling with a time limit,
// bulk-transfer socket options, waiting on descriptors, a socket pair and a wake-up descriptor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qmx::platform {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// An open descriptor, closed when its owner goes. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Connects to `host`:`port`, trying every address the name resolves to, all within `limit`
// (resolution included). The descriptor is left in blocking mode. Errors read
// "dial tcp HOST:PORT: reason".
// `tried`, when given, receives the last address that a connection was attempted to ("ip:port";
// empty when the name did not resolve).
Result<UniqueFd> DialTCP(const std::string& host, int port, std::chrono::milliseconds limit,
                         std::string* tried = nullptr);

// The remote address of a connected socket as "ip:port" ("[::1]:22" for IPv6).
Result<std::string> PeerAddress(int fd);

// Large kernel buffers both ways and small writes coalesced (no-delay off): the settings for a
// connection that carries whole files.
Status SetBulkTransferOptions(int fd, int buffer_bytes);

Status SetNonBlocking(int fd, bool non_blocking);

// The buffer sizes and no-delay flag as the kernel reports them.
struct SocketBuffers {
  int receive = 0;
  int send = 0;
  bool no_delay = false;
};
Result<SocketBuffers> GetSocketOptions(int fd);

enum PollEvent : short { kReadable = 1, kWritable = 2 };

struct PollItem {
  int fd = -1;
  short want = 0;  // PollEvent bits
  short got = 0;   // PollEvent bits, set on return; a hang-up or error counts as ready
};

// Waits until one of the items is ready or `timeout` passes (negative: no limit). Returns how
// many items are ready, 0 on timeout.
Result<int> Poll(std::span<PollItem> items, std::chrono::milliseconds timeout);

// Waits until `fd` is ready for `want` or the deadline passes; false on timeout.
Result<bool> WaitFor(int fd, short want, Deadline deadline);

// The time left until `deadline`, never negative.
std::chrono::milliseconds Remaining(Deadline deadline);

// recv/send on a descriptor without blocking: the number of bytes moved, 0 when the call would
// block, and for Receive -1 at end of stream.
Result<std::int64_t> ReceiveSome(int fd, std::span<char> buffer);
Result<std::int64_t> PeekSome(int fd, std::span<char> buffer);
Result<std::int64_t> SendSome(int fd, std::span<const char> data);

// Sends all of `data` within the deadline, waiting for room as needed.
Status SendAll(int fd, std::string_view data, Deadline deadline);

// Ends the sending direction; the peer reads end of stream after the bytes already sent.
void ShutdownWrite(int fd);

// A connected pair of stream sockets (AF_UNIX), both non-blocking, close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> StreamSocketPair();

// A descriptor that another thread makes readable with Signal(), cleared by Drain().
class Wakeup {
 public:
  Wakeup();
  int Fd() const { return fd_.Get(); }
  bool Valid() const { return static_cast<bool>(fd_); }
  void Signal() const;
  void Drain() const;

 private:
  UniqueFd fd_;
};

// A write to a connection that the peer has closed fails with EPIPE instead of ending the
// process: TLS writes go through write(2), which cannot be given MSG_NOSIGNAL. Idempotent.
void IgnoreBrokenPipes();

// A second descriptor for the same open socket, close-on-exec.
Result<UniqueFd> Duplicate(int fd);

// What a socket descriptor refers to, so that a descriptor number can later be checked to
// still name that socket rather than whatever reused the number.
struct SocketIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};
std::optional<SocketIdentity> IdentifySocket(int fd);

// The text of an errno value.
std::string ErrnoText(int error);

}  // namespace qmx::platform
