/*
 * Runs the transfers of a job on a pooled agent. Do pops transfers from the job's queue, opens one
 * session on the first real transfer while holding the mailbox's session slot, and runs an upload
 * or a download. Each transfer's record is ended and then its commands are run. If the session
 * cannot be opened, the agent stops, and the last agent to leave fails whatever is still queued
 * with the same error. JobAgents counts the agents on a job so that this last agent can be found,
 * and each agent pushes itself back into the pool when Do ends.
 */
#include "engine/transfer_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/printf.h>

#include "core/logger.h"
#include "platform/os_error.h"
#include "core/paths.h"
#include "engine/files.h"
#include "platform/path_rules.h"

namespace qmx {

namespace {

const std::string& mailboxName(const Transfer& t) {
  // Records without a mailbox log an empty name instead of dereferencing null.
  static const std::string none;
  return t.Mailbox ? t.Mailbox->Name : none;
}

template <typename... Args>
void logInfo(const Transfer& t, std::string_view format, const Args&... args) {
  Log().LogInfof("[%d-%d] [%s] " + std::string(format), t.ProcessID, t.TransferID, mailboxName(t),
                 args...);
}

// The failure of a transfer: logged behind the prefix and recorded on the record.
void failTransfer(Transfer& t, const std::string& message) {
  Log().LogErrorf("[%d-%d] [%s] %s", t.ProcessID, t.TransferID, mailboxName(t), message);
  // Status 1 marks failure; End ignores it if the record has already ended.
  t.End(message, 1);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void JobAgents::Joined() {
  std::lock_guard lock(mu_);
  ++working_;
}

bool JobAgents::Left() {
  std::lock_guard lock(mu_);
  // Returns true only for the agent whose departure brings the count to zero, that is, the last
  // one on the job; each Left must match an earlier Joined.
  return --working_ == 0;
}

std::string TransferAgent::temporaryPath() const {
  const auto now = Clock::now();
  const std::time_t secs = Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string folder;
  {
    std::lock_guard lock(env_.config->Mutex());
    folder = env_.config->TemporaryFolder;
  }
  // The name is 32 random characters followed by a local timestamp down to milliseconds;
  // TemporaryFolder is copied under the config mutex before it is used.
  return path_rules::Join(
      Path(folder), RandomString(32, env_.random) +
                        fmt::sprintf("%02d%02d%04d%02d%02d%02d.%03d", tm.tm_mday, tm.tm_mon + 1,
                                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, millis));
}

Status TransferAgent::upload(Transfer& t, RemoteSession& session) {
  // The local file is opened before the remote one is created, so a missing local file leaves the
  // server untouched.
  FdCloser local(::open(t.Local.c_str(), O_RDONLY | O_CLOEXEC));
  if (local.get() < 0) {
    return Fail(fmt::sprintf("Unable to open file {%s}. Error: %s", t.Local,
                             platform::OsError("open", t.Local, errno)));
  }
  auto remote = session.Create(t.Remote);
  if (!remote) {
    return Fail(fmt::sprintf("Unable to create remote file {%s}. Error: %s", t.Remote,
                             remote.error().message));
  }
  logInfo(t, "Starting sending of {%s} to {%s}...", t.Local, t.Remote);
  // The source adds the bytes it reads to Progress, retries read on EINTR, and returns 0 at end of
  // file, which ends the write.
  auto sent = (*remote)->WriteFrom([&](std::span<char> buf) -> Result<std::size_t> {
    while (true) {
      ssize_t n = ::read(local.get(), buf.data(), buf.size());
      if (n >= 0) {
        t.Progress.fetch_add(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return Fail(platform::OsError("read", t.Local, errno));
    }
  });
  if (!sent) {
    (*remote)->Close();
    return Fail(fmt::sprintf("Unable to send file {%s}. Error: %s", t.Local, sent.error().message));
  }
  ::close(local.release());
  // Backing up or deleting the local file happens only after the remote close succeeds.
  if (auto closed = (*remote)->Close(); !closed) {
    return Fail(fmt::sprintf("Fail to close remote file {%s}. Error: %s", t.Remote,
                             closed.error().message));
  }
  logInfo(t, "File {%s} sent successfully, bytes %d", t.Local, t.Progress.load());

  // A backup folder takes precedence over the mode: the file is moved, and the deletion of
  // upload-and-delete is not done.
  if (!t.Backup.empty()) {
    logInfo(t, "Moving file {%s} to backup folder {%s}...", t.Local, t.Backup);
    if (auto moved = MoveFile(t.Local, t.Backup); !moved) {
      return Fail(fmt::sprintf("Unable to move file {%s} to backup folder {%s}. Error: %s", t.Local,
                               t.Backup, moved.error().message));
    }
    std::string done = fmt::sprintf("File {%s} moved successfully to backup folder", t.Local);
    logInfo(t, "%s", done);
    t.End(done, 0);
    return Ok();
  }
  if (t.Mode == TransferMode::ModeUploadAndDelete) {
    // The whole file is on the server and closed there: the local copy is no longer needed.
    if (::unlink(t.Local.c_str()) != 0) {
      return Fail(fmt::sprintf("Unable to delete file {%s}. Error: %s", t.Local,
                               platform::OsError("remove", t.Local, errno)));
    }
    std::string done = fmt::sprintf("File {%s} deleted successfully", t.Local);
    logInfo(t, "%s", done);
    t.End(done, 0);
    return Ok();
  }
  t.End("", 0);
  return Ok();
}

Status TransferAgent::download(Transfer& t, RemoteSession& session, std::span<char> buffer) {
  // Data lands in a temporary file first, so t.Local appears only once the whole file has been
  // received, synced and closed.
  const std::string temp = temporaryPath();
  FdCloser file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return Fail(fmt::sprintf("Unable to create temporary file {%s}. Error: %s", temp,
                             platform::OsError("open", temp, errno)));
  }
  auto remote = session.OpenRead(t.Remote);
  if (!remote) {
    return Fail(fmt::sprintf("Unable to open remote file {%s}. Error: %s", t.Remote,
                             remote.error().message));
  }
  logInfo(t, "Starting reception of {%s} to {%s}...", t.Remote, t.Local);
  // An empty line ending means bytes are written as received; otherwise ConvertLineEnds rewrites
  // line ends before it passes pieces to write.
  const std::string_view line_end = LineEndFor(t.EndLine);
  // Loops over partial writes and EINTR until the file has taken every byte or a write fails.
  auto write = [&](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(platform::OsError("write", temp, errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  Status received = Ok();
  while (true) {
    RemoteFile::Chunk chunk = (*remote)->Read(buffer);
    // Bytes that arrive together with an error status are still counted and written before the
    // error is acted on.
    if (chunk.bytes > 0) {
      t.Progress.fetch_add(static_cast<std::int64_t>(chunk.bytes));
      std::string_view data(buffer.data(), chunk.bytes);
      Status written = line_end.empty() ? write(data) : ConvertLineEnds(data, line_end, write);
      if (!written) {
        received = written;
        break;
      }
    }
    if (!chunk.status) {
      received = chunk.status;
      break;
    }
    // eof is checked after status, so a last chunk that carries both data and the end is written
    // before the loop stops.
    if (chunk.eof) break;
  }
  // The data is on disk before the file is moved into place, and long before the server's copy
  // may be removed.
  if (received && ::fsync(file.get()) != 0) received = Fail(platform::OsError("sync", temp, errno));
  // On failure the remote file is closed, and FdCloser closes the temporary descriptor when the
  // function returns.
  if (!received) {
    (*remote)->Close();
    return Fail(fmt::sprintf("Unable to receive file {%s}. Error: %s", t.Remote,
                             received.error().message));
  }
  // The close result is checked before the move, so a file whose close failed never reaches
  // t.Local.
  if (::close(file.release()) != 0) {
    (*remote)->Close();
    return Fail(fmt::sprintf("Unable to receive file {%s}. Error: %s", t.Remote,
                             platform::OsError("close", temp, errno)));
  }
  if (auto closed = (*remote)->Close(); !closed) {
    return Fail(fmt::sprintf("Fail to close remote file {%s}. Error: %s", t.Remote,
                             closed.error().message));
  }
  logInfo(t, "File {%s} received successfully, bytes %d", t.Remote, t.Progress.load());
  if (auto moved = MoveFile(temp, t.Local); !moved) {
    return Fail(fmt::sprintf("Unable to move temporary file {%s} to {%s}. Error: %s", temp, t.Local,
                             moved.error().message));
  }
  if (t.Mode == TransferMode::ModeDownloadAndDelete) {
    logInfo(t, "Removing file {%s}...", t.Remote);
    if (auto removed = session.Remove(t.Remote); !removed) {
      return Fail(fmt::sprintf("Unable to remove file {%s}. Error: %s", t.Remote,
                               removed.error().message));
    }
    std::string done = fmt::sprintf("File {%s} removed successfully", t.Remote);
    logInfo(t, "%s", done);
    t.End(done, 0);
    return Ok();
  }
  t.End("", 0);
  return Ok();
}

void TransferAgent::Do(TransferQueue& queue, const SSHKey& signer,
                       const std::vector<AuthorizedKey>& keys, JobAgents& agents) {
  // The receive buffer is made at the first download of this run, uninitialised, so that
  // upload-only runs never hold it.
  std::unique_ptr<char[]> buffer;
  std::unique_ptr<RemoteSession> session;
  std::shared_ptr<Mailbox> slot_of;  // the mailbox whose session slot this agent holds
  std::string gave_up;               // the session failure that made this agent stop

  while (auto next = queue.Pop()) {
    std::shared_ptr<Transfer> transfer = *next;
    Transfer& t = *transfer;
    // Test transfers only log what would happen: they are never started or ended, they never open
    // a session, and their commands are not run.
    if (t.Test) {
      const bool up = IsUpload(t.Mode);
      std::string line = fmt::sprintf("Will be transfered with test mode off... %s of '%s' to '%s'",
                                      String(t.Mode), up ? t.Local : t.Remote,
                                      up ? t.Remote : t.Local);
      if (!t.Backup.empty()) line += fmt::sprintf(" doing backup in '%s'", t.Backup);
      logInfo(t, "%s", line);
      continue;
    }
    // The session is opened on the first non-test transfer. The mailbox's session slot is taken
    // before opening and is released only at the end of Do, even when opening fails.
    if (!session) {
      t.Mailbox->LockSession();
      slot_of = t.Mailbox;
      t.Start();
      auto opened = env_.open_session(t.ProcessID, *t.Mailbox, signer, keys);
      // When opening fails, this transfer fails with the session error and its commands run. The
      // agent then leaves the loop and keeps the error in gave_up.
      if (!opened) {
        gave_up = opened.error().message;
        failTransfer(t, gave_up);
        RunTransferCommands(transfer, *env_.async_tasks);
        break;
      }
      session = std::move(*opened);
    } else {
      t.Start();
    }
    // The buffer is allocated once and reused by every later download of this run.
    if (IsDownload(t.Mode) && !buffer) buffer.reset(new char[kReceiveBufferSize]);
    Status done = IsUpload(t.Mode) ? upload(t, *session)
                  : IsDownload(t.Mode)
                      ? download(t, *session, std::span<char>(buffer.get(), kReceiveBufferSize))
                      : Fail(fmt::sprintf("Unable to transfer file {%s}. Error: unknown mode %d",
                                          t.Local, static_cast<int>(t.Mode)));
    // Every failure ends the record through failTransfer; commands run after success and failure
    // alike.
    if (!done) failTransfer(t, done.error().message);
    RunTransferCommands(transfer, *env_.async_tasks);
  }

  // The session is closed and destroyed before the slot is released, so the next holder of the
  // mailbox's slot never overlaps this session.
  if (session) session->Close();
  session.reset();
  if (slot_of) slot_of->ReleaseSession();

  // Left is evaluated first on every exit, so the count stays right even for agents that did not
  // give up. Only the last agent, and only after a session failure, drains the rest of the queue.
  if (agents.Left() && !gave_up.empty()) {
    // Nobody else works on this job any more: what is still queued fails the same way.
    while (auto next = queue.Pop()) {
      Transfer& t = **next;
      if (t.Test) continue;
      t.Start();
      failTransfer(t, gave_up);
      RunTransferCommands(*next, *env_.async_tasks);
    }
  }
  // Pushing the agent back comes last, after every record it drained has ended; shared_from_this
  // requires the agent to be owned by a shared_ptr, as it is when StartEngine creates it with
  // make_shared.
  pool_.Push(shared_from_this());
}

}  // namespace qmx
