#include "ssh/sftp_client.h"

#include <fmt/printf.h>
#include <libssh/libssh.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/socket.h"

namespace qmx {

using sftp::PacketReader;
using sftp::PacketWriter;

namespace {

using Clock = std::chrono::steady_clock;

// A reply bigger than this is not something an SFTP server sends; refusing it bounds memory.
constexpr std::size_t kMaxReplyLength = 4 * 1024 * 1024;
// What an ordinary read asks libssh for.
constexpr std::size_t kReadChunk = 256 * 1024;
// libssh keeps the server's send window at about 1.2 MB, short of a full pipeline of replies
// (128 x 32 KiB). It grows the window to the size of a read when a read asks for more, so a
// read of kWindowRead bytes opens it that wide. A server sends only replies to what was
// asked (anything else is dropped as it comes), so a wide window holds no more in memory
// than the pipeline does. What matters is that it never closes while replies are due: a
// server held by the window sends nothing that would carry its acknowledgement of our
// requests, and with no-delay off the next request waits for that, up to 40 ms. Each
// widening sends a window adjustment, so it is made only once half the window has been
// used: a few per hundred megabytes.
constexpr std::size_t kWindowRead = 32 * 1024 * 1024;
constexpr std::size_t kWindowRefill = kWindowRead / 2;
// The adjustment goes out on its own, and a request sent after it waits for the server to
// acknowledge it. The server acknowledges at once only while it has replies of its own to
// send (otherwise it holds its acknowledgement for up to 40 ms), so the window is refilled
// only while this many requests are still waiting for replies.
constexpr std::size_t kRefillWhenWaiting = 16;
// How long writes held back by a key exchange wait before they are tried again.
constexpr int kHeldWriteRetryMs = 10;
// At most this much of the outgoing queue is handed to libssh in one call.
constexpr std::size_t kWriteSlice = 1024 * 1024;

// Bytes received and not yet parsed, with room at the end that libssh reads into directly.
class InputBuffer {
 public:
  const char* data() const { return bytes_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // At least `n` writable bytes at the end; the unparsed bytes may move. They are moved to
  // the front first, so the pages in use stay those near the front: a room as wide as the
  // receive window is mostly never written, and never made resident.
  char* Room(std::size_t n) {
    std::size_t used = size();
    if (begin_ > 0) {
      if (used > 0) std::memmove(bytes_.get(), data(), used);
      begin_ = 0;
      end_ = used;
    }
    if (capacity_ - end_ < n) {
      // With room for a part-read reply besides, so that the next such call fits too.
      std::size_t capacity = used + n + kMaxReplyLength;
      std::unique_ptr<char[]> bigger(new char[capacity]);
      if (used > 0) std::memcpy(bigger.get(), bytes_.get(), used);
      bytes_ = std::move(bigger);
      capacity_ = capacity;
    }
    return bytes_.get() + end_;
  }
  void Grow(std::size_t n) { end_ += n; }
  void Append(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
    Grow(bytes.size());
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t capacity_ = 0;
};

struct ReplyView {
  std::uint8_t type = 0;
  std::string_view body;  // after the request id
};

struct Reply {
  std::uint8_t type = 0;
  std::string body;
};

// Runs on the I/O thread with the reply or the failure that ended the request.
using Completion = std::function<void(const Result<ReplyView>&)>;

std::string sessionError(ssh_session session, std::string_view fallback) {
  const char* text = ssh_get_error(session);
  if (text == nullptr || *text == '\0') return std::string(fallback);
  return text;
}

Error badMessage(std::string_view what) {
  return Error(fmt::sprintf("%s: %s", sftp::kBadMessageText, what));
}

Status statusOf(const Reply& reply) {
  if (reply.type != sftp::kStatus) return std::unexpected(badMessage("unexpected reply"));
  auto status = sftp::ParseStatus(reply.body);
  if (!status) return std::unexpected(status.error());
  if (status->code == sftp::kOk) return Ok();
  return Fail(sftp::StatusText(status->code, status->message));
}

// A reply of type `want`, or the error that a STATUS reply (or anything else) stands for.
Result<Reply> expect(Result<Reply> reply, std::uint8_t want) {
  if (!reply) return reply;
  if (reply->type == want) return reply;
  if (reply->type == sftp::kStatus) {
    auto status = statusOf(*reply);
    if (!status) return std::unexpected(status.error());
    return std::unexpected(badMessage("unexpected success reply"));
  }
  return std::unexpected(badMessage(fmt::sprintf("unexpected reply type %d", reply->type)));
}

}  // namespace

class SFTPClient::Impl {
 public:
  Impl(ssh_session session, ssh_channel channel, SFTPOptions options)
      : session_(session), channel_(channel), options_(options) {}

  ~Impl() { Close(); }

  void StartIO() {
    io_ = std::jthread([this] { ioLoop(); });
  }

  struct Request {
    std::string packet;  // finished, with an id placeholder
    Completion done;     // runs exactly once, on the I/O thread or in Submit
  };

  // Queues requests and returns at once. Requests queued together wake the I/O thread once.
  // When the client has already failed, every `done` runs here with the failure.
  void Submit(std::vector<Request> requests) {
    std::unique_lock lock(mu_);
    if (failure_) {
      Error error = *failure_;
      lock.unlock();
      for (auto& r : requests) {
        if (r.done) r.done(std::unexpected(error));
      }
      return;
    }
    for (auto& r : requests) {
      std::uint32_t id = next_id_++;
      sftp::SetRequestId(r.packet, id);
      queued_.append(r.packet);
      queued_calls_.emplace_back(id, std::move(r.done));
    }
    lock.unlock();
    wake_.Signal();
  }

  void Submit(std::string packet, Completion done) {
    std::vector<Request> one;
    one.push_back(Request{std::move(packet), std::move(done)});
    Submit(std::move(one));
  }

  // Sends a request and waits for its reply.
  Result<Reply> Call(std::string packet) {
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      Result<Reply> result;
    };
    auto waiter = std::make_shared<Waiter>();
    Submit(std::move(packet), [waiter](const Result<ReplyView>& r) {
      std::lock_guard lock(waiter->mu);
      if (r) {
        waiter->result = Reply{r->type, std::string(r->body)};
      } else {
        waiter->result = std::unexpected(r.error());
      }
      waiter->done = true;
      waiter->cv.notify_all();
    });
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    return std::move(waiter->result);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      stopping_ = true;
    }
    wake_.Signal();
    if (io_.joinable()) io_.join();
    if (channel_ != nullptr) {
      ssh_set_blocking(session_, 1);
      if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
  }

  const SFTPOptions& Options() const { return options_; }

  // Bytes that arrived together with the VERSION reply.
  void SetInitialInput(std::string_view bytes) { in_.Append(bytes); }

 private:
  void ioLoop();
  void fail(Error error);
  bool writeQueued();
  // Why the last writeQueued left bytes unsent.
  enum class WriteHold { kNone, kWindow, kSession };
  bool readAvailable();
  bool dispatchReplies();

  // libssh also polls this descriptor while it handles packets inside other calls, so the
  // callback must not consume the wake-up: the loop drains it before it looks at the queue.
  static int onWake(socket_t, int, void*) { return 0; }

  ssh_session session_;
  ssh_channel channel_;
  SFTPOptions options_;
  platform::Wakeup wake_;
  std::jthread io_;

  std::mutex mu_;  // guards the members up to the I/O thread's own
  std::uint32_t next_id_ = 1;
  std::string queued_;
  std::vector<std::pair<std::uint32_t, Completion>> queued_calls_;
  std::optional<Error> failure_;
  bool stopping_ = false;
  bool closed_ = false;

  // The I/O thread's own.
  std::unordered_map<std::uint32_t, Completion> pending_;
  std::string out_;
  std::size_t out_pos_ = 0;
  InputBuffer in_;
  WriteHold write_hold_ = WriteHold::kNone;
  // The first read opens the large window.
  std::size_t received_since_refill_ = kWindowRefill;
  Clock::time_point last_heard_;
};

// Every waiting request ends with `error`, and so does every later one.
void SFTPClient::Impl::fail(Error error) {
  std::vector<std::pair<std::uint32_t, Completion>> calls;
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = error;
    error = *failure_;
    calls.swap(queued_calls_);
    queued_.clear();
  }
  for (auto& [id, done] : calls) pending_.emplace(id, std::move(done));
  auto pending = std::move(pending_);
  pending_.clear();
  out_.clear();
  out_pos_ = 0;
  for (auto& [id, done] : pending) {
    if (done) done(std::unexpected(error));
  }
}

bool SFTPClient::Impl::writeQueued() {
  write_hold_ = WriteHold::kNone;
  while (out_pos_ < out_.size()) {
    std::uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0) {
      write_hold_ = WriteHold::kWindow;
      break;
    }
    std::size_t n = std::min<std::size_t>({window, out_.size() - out_pos_, kWriteSlice});
    int rc = ssh_channel_write(channel_, out_.data() + out_pos_, static_cast<std::uint32_t>(n));
    if (rc == SSH_ERROR) {
      fail(Error("connection lost: " + sessionError(session_, "write failed")));
      return false;
    }
    if (rc <= 0) {  // a key exchange holds writes back for now
      write_hold_ = WriteHold::kSession;
      break;
    }
    out_pos_ += static_cast<std::size_t>(rc);
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  } else if (out_pos_ >= kWriteSlice) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
  return true;
}

bool SFTPClient::Impl::readAvailable() {
  while (true) {
    int n;
    if (received_since_refill_ >= kWindowRefill && pending_.size() >= kRefillWhenWaiting) {
      // A zero time limit makes one pass over what has arrived, without waiting.
      n = ssh_channel_read_timeout(channel_, in_.Room(kWindowRead),
                                   static_cast<std::uint32_t>(kWindowRead), 0, 0);
      received_since_refill_ = 0;
    } else {
      n = ssh_channel_read_nonblocking(channel_, in_.Room(kReadChunk),
                                       static_cast<std::uint32_t>(kReadChunk), 0);
    }
    if (n > 0) {
      in_.Grow(static_cast<std::size_t>(n));
      received_since_refill_ += static_cast<std::size_t>(n);
      last_heard_ = Clock::now();
      // Whole replies are handed over at once: the buffer keeps at most a part-read one.
      if (!dispatchReplies()) return false;
      continue;
    }
    if (n == 0) {
      if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) {
        fail(Error("connection lost: the server closed the sftp channel"));
        return false;
      }
      return true;
    }
    if (n == SSH_EOF) {
      fail(Error("connection lost: the server closed the sftp channel"));
    } else {
      fail(Error("connection lost: " + sessionError(session_, "read failed")));
    }
    return false;
  }
}

bool SFTPClient::Impl::dispatchReplies() {
  while (in_.size() >= 4) {
    std::string_view pending(in_.data(), in_.size());
    std::uint32_t length = *PacketReader(pending.substr(0, 4)).U32();
    if (length < 5 || length > kMaxReplyLength) {
      fail(badMessage(fmt::sprintf("reply of %d bytes", length)));
      return false;
    }
    if (pending.size() - 4 < length) break;
    PacketReader r(pending.substr(4, length));
    std::uint8_t type = *r.U8();
    std::uint32_t id = *r.U32();
    auto it = pending_.find(id);
    if (it != pending_.end()) {  // a reply to nothing we asked is ignored
      Completion done = std::move(it->second);
      pending_.erase(it);
      if (done) done(ReplyView{type, r.Rest()});
    }
    in_.Consume(4 + length);
  }
  return true;
}

void SFTPClient::Impl::ioLoop() {
  ssh_set_blocking(session_, 0);
  ssh_event event = ssh_event_new();
  bool evented = event != nullptr && ssh_event_add_session(event, session_) == SSH_OK;
  bool wake_added =
      evented && ssh_event_add_fd(event, wake_.Fd(), POLLIN, &Impl::onWake, this) == SSH_OK;
  if (!evented || !wake_added) fail(Error("unable to wait on the ssh session"));

  last_heard_ = Clock::now();
  bool failed = !evented || !wake_added;
  if (!failed) failed = !dispatchReplies();

  while (true) {
    bool stop;
    wake_.Drain();  // every request queued before this point is taken below
    {
      std::lock_guard lock(mu_);
      stop = stopping_;
      if (!queued_calls_.empty()) {
        if (pending_.empty()) last_heard_ = Clock::now();
        for (auto& [id, done] : queued_calls_) pending_.emplace(id, std::move(done));
        queued_calls_.clear();
        out_.append(queued_);
        queued_.clear();
      }
    }
    if (stop) {
      fail(Error("sftp client closed"));
      break;
    }
    if (!failed) {
      failed = !writeQueued() || !readAvailable() || !dispatchReplies();
    }
    if (!failed && !pending_.empty() && Clock::now() - last_heard_ >= options_.reply_limit) {
      fail(Error(fmt::sprintf(
          "connection lost: no reply from server within %d seconds",
          std::chrono::ceil<std::chrono::seconds>(options_.reply_limit).count())));
      failed = true;
    }
    {
      // libssh polls the wake-up descriptor too whenever it polls the session (it shares the
      // event's poll set), and may have drained a signal on the way. So the queue itself is
      // checked before sleeping; a request queued after this check signals again.
      std::lock_guard lock(mu_);
      if (stopping_ || (!failed && !queued_calls_.empty())) continue;
    }
    if (failed) {
      // Nothing more to do with the session: wait for Close.
      platform::WaitFor(wake_.Fd(), platform::kReadable, platform::Deadline::max());
      wake_.Drain();
      continue;
    }
    // Reading handles whatever packets have come, a window adjustment among them. Bytes that
    // waited for one go out now: the server sends nothing more until it has them, so nothing
    // would wake the poll below.
    if (write_hold_ == WriteHold::kWindow && ssh_channel_window_size(channel_) > 0) continue;
    int timeout_ms = -1;
    if (!pending_.empty()) {
      auto left = options_.reply_limit - (Clock::now() - last_heard_);
      timeout_ms = static_cast<int>(
          std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    // A key exchange that held writes back may end while reading, with nothing more to come
    // until the held bytes go: look again soon.
    if (write_hold_ == WriteHold::kSession) {
      timeout_ms = timeout_ms < 0 ? kHeldWriteRetryMs : std::min(timeout_ms, kHeldWriteRetryMs);
    }
    if (ssh_event_dopoll(event, timeout_ms) == SSH_ERROR) {
      fail(Error("connection lost: " + sessionError(session_, "connection failed")));
      failed = true;
    }
  }

  if (event != nullptr) {
    if (wake_added) ssh_event_remove_fd(event, wake_.Fd());
    if (evented) ssh_event_remove_session(event, session_);
    ssh_event_free(event);
  }
}

SFTPClient::SFTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SFTPClient::~SFTPClient() { Close(); }

void SFTPClient::Close() {
  if (impl_) impl_->Close();
}

const SFTPOptions& SFTPClient::Options() const { return impl_->Options(); }

Result<std::unique_ptr<SFTPClient>> SFTPClient::Start(ssh_session session,
                                                      const SFTPOptions& options) {
  auto deadline = Clock::now() + options.start_limit;
  auto remainingMs = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  ssh_set_blocking(session, 1);
  long limit_us = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(options.start_limit).count());
  long zero = 0;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &zero);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &limit_us);

  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) return Fail(sessionError(session, "unable to create a channel"));
  auto failWith = [&](std::string text) -> Result<std::unique_ptr<SFTPClient>> {
    ssh_channel_free(channel);
    return Fail(std::move(text));
  };
  if (ssh_channel_open_session(channel) != SSH_OK) {
    return failWith(sessionError(session, "unable to open a session channel"));
  }
  if (ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
    return failWith(sessionError(session, "the server refused the sftp subsystem"));
  }
  std::string init = PacketWriter(sftp::kInit, false).U32(sftp::kVersion).Finish();
  if (ssh_channel_write(channel, init.data(), static_cast<std::uint32_t>(init.size())) !=
      static_cast<int>(init.size())) {
    return failWith(sessionError(session, "unable to send the sftp version"));
  }

  std::string in;
  std::vector<char> buffer(4096);
  while (in.size() < 4 || in.size() < 4 + static_cast<std::size_t>(
                                              *PacketReader(std::string_view(in).substr(0, 4)).U32())) {
    if (Clock::now() >= deadline) {
      return failWith(fmt::sprintf(
          "no sftp version reply within %d seconds",
          std::chrono::ceil<std::chrono::seconds>(options.start_limit).count()));
    }
    int n = ssh_channel_read_timeout(channel, buffer.data(),
                                     static_cast<std::uint32_t>(buffer.size()), 0, remainingMs());
    if (n == SSH_ERROR) return failWith(sessionError(session, "connection lost"));
    if (n == 0 && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel))) {
      return failWith("the server closed the sftp channel");
    }
    if (n > 0) in.append(buffer.data(), static_cast<std::size_t>(n));
    if (in.size() >= 4 && *PacketReader(std::string_view(in).substr(0, 4)).U32() > 65536) {
      return failWith(std::string(sftp::kBadMessageText) + ": oversized version reply");
    }
  }
  PacketReader header(in);
  std::uint32_t length = *header.U32();
  PacketReader r(std::string_view(in).substr(4, length));
  auto type = r.U8();
  auto version = r.U32();
  if (!type || *type != sftp::kVersionReply || !version) {
    return failWith(std::string(sftp::kBadMessageText) + ": no sftp version reply");
  }
  if (*version != sftp::kVersion) {
    return failWith(fmt::sprintf("the server speaks sftp version %d, not %d", *version,
                                 sftp::kVersion));
  }

  auto impl = std::make_unique<Impl>(session, channel, options);
  impl->SetInitialInput(std::string_view(in).substr(4 + length));
  impl->StartIO();
  return std::unique_ptr<SFTPClient>(new SFTPClient(std::move(impl)));
}

namespace {

PacketWriter pathRequest(std::uint8_t type, const std::string& path) {
  PacketWriter w(type);
  w.String(path);
  return w;
}

}  // namespace

Result<SFTPFile> SFTPClient::Open(const std::string& path, std::uint32_t flags,
                                  const sftp::FileAttributes& attrs) {
  auto reply = expect(impl_->Call(pathRequest(sftp::kOpen, path).U32(flags).Attrs(attrs).Finish()),
                      sftp::kHandle);
  if (!reply) return std::unexpected(reply.error());
  auto handle = PacketReader(reply->body).String();
  if (!handle) return std::unexpected(badMessage("short handle reply"));
  return SFTPFile(this, std::string(*handle), path);
}

Result<SFTPFile> SFTPClient::OpenRead(const std::string& path) {
  return Open(path, sftp::kOpenRead);
}

Result<SFTPFile> SFTPClient::Create(const std::string& path) {
  return Open(path, sftp::kOpenRead | sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
}

Result<std::vector<sftp::DirEntry>> SFTPClient::ReadDir(const std::string& path) {
  auto opened = expect(impl_->Call(pathRequest(sftp::kOpendir, path).Finish()), sftp::kHandle);
  if (!opened) return std::unexpected(opened.error());
  auto handle_view = PacketReader(opened->body).String();
  if (!handle_view) return std::unexpected(badMessage("short handle reply"));
  std::string handle(*handle_view);

  std::vector<sftp::DirEntry> entries;
  Status status;
  while (true) {
    auto reply = impl_->Call(PacketWriter(sftp::kReaddir).String(handle).Finish());
    if (!reply) {
      status = std::unexpected(reply.error());
      break;
    }
    if (reply->type == sftp::kStatus) {
      auto st = sftp::ParseStatus(reply->body);
      if (!st) {
        status = std::unexpected(st.error());
      } else if (st->code != sftp::kEof) {
        status = Fail(sftp::StatusText(st->code, st->message));
      }
      break;
    }
    if (reply->type != sftp::kName) {
      status = std::unexpected(badMessage(fmt::sprintf("unexpected reply type %d", reply->type)));
      break;
    }
    auto names = sftp::ParseNames(reply->body);
    if (!names) {
      status = std::unexpected(names.error());
      break;
    }
    for (auto& entry : *names) {
      if (entry.name == "." || entry.name == "..") continue;
      entries.push_back(std::move(entry));
    }
  }
  auto closed = impl_->Call(PacketWriter(sftp::kClose).String(handle).Finish());
  if (!status) return std::unexpected(status.error());
  if (!closed) return std::unexpected(closed.error());
  if (auto st = statusOf(*closed); !st) return std::unexpected(st.error());
  return entries;
}

namespace {

Result<sftp::FileAttributes> attrsOf(Result<Reply> reply) {
  auto r = expect(std::move(reply), sftp::kAttrs);
  if (!r) return std::unexpected(r.error());
  auto attrs = PacketReader(r->body).Attrs();
  if (!attrs) return std::unexpected(badMessage("short attributes reply"));
  return *attrs;
}

}  // namespace

Result<sftp::FileAttributes> SFTPClient::Stat(const std::string& path) {
  return attrsOf(impl_->Call(pathRequest(sftp::kStat, path).Finish()));
}

Result<sftp::FileAttributes> SFTPClient::Lstat(const std::string& path) {
  return attrsOf(impl_->Call(pathRequest(sftp::kLstat, path).Finish()));
}

Status SFTPClient::Remove(const std::string& path) {
  auto reply = impl_->Call(pathRequest(sftp::kRemove, path).Finish());
  if (!reply) return std::unexpected(reply.error());
  return statusOf(*reply);
}

Status SFTPClient::Rename(const std::string& from, const std::string& to) {
  auto reply = impl_->Call(pathRequest(sftp::kRename, from).String(to).Finish());
  if (!reply) return std::unexpected(reply.error());
  return statusOf(*reply);
}

Status SFTPClient::Mkdir(const std::string& path) {
  auto reply = impl_->Call(pathRequest(sftp::kMkdir, path).Attrs({}).Finish());
  if (!reply) return std::unexpected(reply.error());
  return statusOf(*reply);
}

Status SFTPClient::Rmdir(const std::string& path) {
  auto reply = impl_->Call(pathRequest(sftp::kRmdir, path).Finish());
  if (!reply) return std::unexpected(reply.error());
  return statusOf(*reply);
}

Result<std::string> SFTPClient::RealPath(const std::string& path) {
  auto reply = expect(impl_->Call(pathRequest(sftp::kRealpath, path).Finish()), sftp::kName);
  if (!reply) return std::unexpected(reply.error());
  auto names = sftp::ParseNames(reply->body);
  if (!names) return std::unexpected(names.error());
  if (names->size() != 1) return std::unexpected(badMessage("realpath gave no single name"));
  return std::move((*names)[0].name);
}

// ---- Files ----

SFTPFile::~SFTPFile() {
  if (client_ != nullptr) {
    // Nobody waits for this reply; the handle must not stay open on the server.
    client_->impl_->Submit(PacketWriter(sftp::kClose).String(handle_).Finish(), nullptr);
  }
}

SFTPFile::SFTPFile(SFTPFile&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)),
      handle_(std::move(other.handle_)),
      path_(std::move(other.path_)),
      offset_(other.offset_),
      ahead_(std::move(other.ahead_)) {}

SFTPFile& SFTPFile::operator=(SFTPFile&& other) noexcept {
  if (this != &other) {
    this->~SFTPFile();
    client_ = std::exchange(other.client_, nullptr);
    handle_ = std::move(other.handle_);
    path_ = std::move(other.path_);
    offset_ = other.offset_;
    ahead_ = std::move(other.ahead_);
  }
  return *this;
}

Status SFTPFile::Close() {
  if (client_ == nullptr) return Ok();
  SFTPClient* client = std::exchange(client_, nullptr);
  auto reply = client->impl_->Call(PacketWriter(sftp::kClose).String(handle_).Finish());
  if (!reply) return std::unexpected(reply.error());
  return statusOf(*reply);
}

Result<sftp::FileAttributes> SFTPFile::Stat() {
  if (client_ == nullptr) return Fail("file already closed");
  return attrsOf(client_->impl_->Call(PacketWriter(sftp::kFstat).String(handle_).Finish()));
}

namespace {

// Replies of one pipelined transfer, handed from the I/O thread to the transferring thread.
// The transferring thread is woken only once enough replies have come, not for every one.
template <typename Piece>
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> pieces;
  std::size_t wanted = 1;

  void Put(Piece piece) {
    std::lock_guard lock(mu);
    pieces.push_back(std::move(piece));
    if (pieces.size() >= wanted) cv.notify_one();
  }
  // Waits until `at_least` pieces (at least one) have arrived and takes all that have. The
  // caller must have that many requests outstanding: every request ends with a piece.
  std::deque<Piece> TakeAll(std::size_t at_least) {
    std::unique_lock lock(mu);
    wanted = std::max<std::size_t>(1, at_least);
    cv.wait(lock, [&] { return pieces.size() >= wanted; });
    wanted = 1;
    std::deque<Piece> out;
    out.swap(pieces);
    return out;
  }
};

struct ReadPiece {
  std::uint64_t chunk = 0;  // which chunk of the file the request was for
  std::size_t pos = 0;      // where in the chunk it started
  std::size_t want = 0;     // how many bytes it asked for
  std::size_t got = 0;      // how many arrived (already in the chunk's buffer)
  bool eof = false;
  std::optional<Error> error;
};

struct WritePiece {
  std::optional<Error> error;
};

}  // namespace

// Reading keeps its requests in flight from one Read to the next: the file is read in chunks
// of max_packet bytes, each into a buffer of its own that the next Read copies from, so the
// pipeline never drains while the caller writes out what it got. Chunk buffers are reused.
struct SFTPFile::ReadAhead {
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t got = 0;  // bytes arrived, from the start of the chunk
  };

  std::shared_ptr<Inbox<ReadPiece>> inbox = std::make_shared<Inbox<ReadPiece>>();
  std::uint64_t start = 0;       // the file offset of chunk 0
  std::uint64_t cursor = 0;      // the file offset the next Read starts at
  std::uint64_t next_chunk = 0;  // the next chunk to ask for
  std::uint64_t eof_at = std::numeric_limits<std::uint64_t>::max();
  bool saw_eof = false;
  int inflight = 0;
  // Chunks to keep asked for: it grows with every full reply, so a small file costs a couple
  // of requests and a large one soon has them all in flight.
  int window = 2;
  std::map<std::uint64_t, Chunk> chunks;  // asked for and not yet handed over
  std::vector<std::unique_ptr<char[]>> spare;
  std::optional<Error> error;
};

namespace {

// Read-ahead memory per file stays under this, whatever the request size.
constexpr std::size_t kReadAheadBytes = 8 * 1024 * 1024;

}  // namespace

SFTPFile::ReadResult SFTPFile::Read(std::span<char> buffer) {
  ReadResult out;
  if (client_ == nullptr) {
    out.status = Fail("file already closed");
    return out;
  }
  if (!ahead_ || ahead_->cursor != offset_) {
    // First read, or the caller moved: requests still in flight are left to the old state,
    // which their replies keep alive until they have come.
    ahead_ = std::make_shared<ReadAhead>();
    ahead_->start = ahead_->cursor = offset_;
  }
  std::shared_ptr<ReadAhead> keep = ahead_;
  ReadAhead& a = *ahead_;
  auto& impl = *client_->impl_;
  const std::size_t size = impl.Options().max_packet;
  const int max_inflight = std::min<int>(impl.Options().max_requests_per_file,
                                         std::max<std::size_t>(1, kReadAheadBytes / size));
  std::vector<SFTPClient::Impl::Request> batch;
  auto chunkOffset = [&](std::uint64_t k) { return a.start + k * size; };

  auto issue = [&](std::uint64_t k, std::size_t pos) {
    std::size_t want = size - pos;
    char* dest = a.chunks[k].bytes.get() + pos;
    std::string packet = PacketWriter(sftp::kRead)
                             .String(handle_)
                             .U64(chunkOffset(k) + pos)
                             .U32(static_cast<std::uint32_t>(want))
                             .Finish();
    batch.push_back({std::move(packet), [keep, k, pos, want, dest](const Result<ReplyView>& r) {
                       ReadPiece piece;
                       piece.chunk = k;
                       piece.pos = pos;
                       piece.want = want;
                       if (!r) {
                         piece.error = r.error();
                       } else if (r->type == sftp::kData) {
                         PacketReader reader(r->body);
                         auto data = reader.String();
                         if (!data) {
                           piece.error = badMessage("short data reply");
                         } else {
                           piece.got = std::min(data->size(), want);
                           std::memcpy(dest, data->data(), piece.got);
                         }
                       } else if (r->type == sftp::kStatus) {
                         auto st = sftp::ParseStatus(r->body);
                         if (!st) {
                           piece.error = st.error();
                         } else if (st->code == sftp::kEof) {
                           piece.eof = true;
                         } else {
                           piece.error = Error(sftp::StatusText(st->code, st->message));
                         }
                       } else {
                         piece.error =
                             badMessage(fmt::sprintf("unexpected reply type %d", r->type));
                       }
                       keep->inbox->Put(std::move(piece));
                     }});
    ++a.inflight;
  };

  std::size_t filled = 0;
  while (true) {
    // Hand over the bytes that follow on from the cursor.
    while (filled < buffer.size()) {
      std::uint64_t k = (a.cursor - a.start) / size;
      std::size_t at = static_cast<std::size_t>((a.cursor - a.start) % size);
      auto it = a.chunks.find(k);
      if (it == a.chunks.end() || it->second.got <= at) break;
      std::size_t n = std::min(buffer.size() - filled, it->second.got - at);
      std::memcpy(buffer.data() + filled, it->second.bytes.get() + at, n);
      filled += n;
      a.cursor += n;
      if (at + n == size) {
        a.spare.push_back(std::move(it->second.bytes));
        a.chunks.erase(it);
      }
    }
    if (filled == buffer.size() || a.cursor >= a.eof_at || a.error) break;

    int window = std::min(a.window, max_inflight);
    while (!a.error && a.inflight < window && chunkOffset(a.next_chunk) < a.eof_at) {
      auto& chunk = a.chunks[a.next_chunk];
      if (a.spare.empty()) {
        chunk.bytes.reset(new char[size]);
      } else {
        chunk.bytes = std::move(a.spare.back());
        a.spare.pop_back();
      }
      issue(a.next_chunk++, 0);
    }
    if (!batch.empty()) {
      impl.Submit(std::move(batch));
      batch.clear();
    }
    if (a.inflight == 0) {
      a.error = badMessage("the server skipped part of the file");
      break;
    }
    // Replies are taken a few at a time, so new requests follow soon and the pipeline
    // stays nearly full.
    auto wait_for = std::min<std::size_t>(a.inflight, std::max(1, window / 8));
    for (ReadPiece& piece : a.inbox->TakeAll(wait_for)) {
      --a.inflight;
      if (piece.error) {
        if (!a.error) a.error = piece.error;
        continue;
      }
      std::uint64_t reached = chunkOffset(piece.chunk) + piece.pos + piece.got;
      if (piece.eof || piece.got == 0) {
        // The file ends here; nothing past it is asked any more.
        a.saw_eof = true;
        a.eof_at = std::min(a.eof_at, reached);
        continue;
      }
      a.chunks[piece.chunk].got = piece.pos + piece.got;
      if (piece.got == piece.want) {
        if (piece.pos == 0) a.window = std::min(a.window + 1, max_inflight);
      } else if (reached < a.eof_at) {
        // A short reply: the rest of the chunk is asked again.
        issue(piece.chunk, piece.pos + piece.got);
      }
    }
    // Requests for the rest of short replies go out now: they are counted as in flight.
    if (!batch.empty()) {
      impl.Submit(std::move(batch));
      batch.clear();
    }
  }
  offset_ = a.cursor;
  out.bytes = filled;
  out.eof = a.saw_eof && a.cursor >= a.eof_at;
  if (a.error && filled < buffer.size() && !out.eof) out.status = std::unexpected(*a.error);
  return out;
}

Result<std::uint64_t> SFTPFile::ReadFrom(const ByteSource& reader) {
  if (client_ == nullptr) return Fail("file already closed");
  auto& impl = *client_->impl_;
  const std::size_t chunk = impl.Options().max_packet;
  const int max_inflight = impl.Options().max_requests_per_file;
  auto inbox = std::make_shared<Inbox<WritePiece>>();

  std::uint64_t total = 0;
  int inflight = 0;
  bool source_done = false;
  std::optional<Error> error;
  std::vector<SFTPClient::Impl::Request> batch;
  auto completion = [inbox](const Result<ReplyView>& r) {
    WritePiece piece;
    if (!r) {
      piece.error = r.error();
    } else {
      auto st = statusOf(Reply{r->type, std::string(r->body)});
      if (!st) piece.error = st.error();
    }
    inbox->Put(std::move(piece));
  };
  while (true) {
    while (!error && !source_done && inflight < max_inflight) {
      PacketWriter w(sftp::kWrite);
      w.String(handle_).U64(offset_);
      std::size_t length_at = w.Size();
      w.U32(0);
      char* data = w.Reserve(chunk);
      std::size_t filled = 0;
      // Fill whole requests: a reader may give fewer bytes than asked before its end.
      while (filled < chunk) {
        auto n = reader(std::span(data + filled, chunk - filled));
        if (!n) {
          error = n.error();
          break;
        }
        if (*n == 0) {
          source_done = true;
          break;
        }
        filled += *n;
      }
      if (error || filled == 0) break;
      w.Shrink(chunk - filled);
      w.PatchU32(length_at, static_cast<std::uint32_t>(filled));
      batch.push_back({w.Finish(), completion});
      offset_ += filled;
      total += filled;
      ++inflight;
      // Hand over what is ready before the source is read further, so the first requests
      // travel while the rest of the pipeline fills.
      if (batch.size() >= 16) {
        impl.Submit(std::move(batch));
        batch.clear();
      }
    }
    if (!batch.empty()) {
      impl.Submit(std::move(batch));
      batch.clear();
    }
    if (inflight == 0) break;
    for (WritePiece& piece : inbox->TakeAll(std::min(inflight, 16))) {
      --inflight;
      if (piece.error && !error) error = piece.error;
    }
  }
  if (error) return std::unexpected(*error);
  return total;
}

Status SFTPFile::Write(std::string_view data) {
  auto reader = [&data](std::span<char> buffer) -> Result<std::size_t> {
    std::size_t n = std::min(buffer.size(), data.size());
    std::memcpy(buffer.data(), data.data(), n);
    data.remove_prefix(n);
    return n;
  };
  auto written = ReadFrom(reader);
  if (!written) return std::unexpected(written.error());
  return Ok();
}

Result<std::uint64_t> SFTPFile::WriteTo(const ByteSink& writer) {
  if (client_ == nullptr) return Fail("file already closed");
  // A few pipelines' worth, so the pause between two reads is rare.
  // Not zeroed: a small file touches only the first pages of it.
  // The requests stay in flight between reads, so this need not hold a whole pipeline.
  const std::size_t size = 2 * 1024 * 1024;
  std::unique_ptr<char[]> memory(new char[size]);
  std::span<char> buffer(memory.get(), size);
  std::uint64_t total = 0;
  while (true) {
    ReadResult r = Read(buffer);
    if (r.bytes > 0) {
      if (auto st = writer(std::string_view(buffer.data(), r.bytes)); !st) {
        return std::unexpected(st.error());
      }
      total += r.bytes;
    }
    if (!r.status) return std::unexpected(r.status.error());
    if (r.eof) return total;
  }
}

}  // namespace qmx
