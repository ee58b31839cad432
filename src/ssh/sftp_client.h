// An SFTP version 3 client over a libssh channel that keeps many requests in flight.
//
// libssh's own SFTP functions wait for every reply before sending the next request, which caps
// a transfer at one packet per round trip. Here one I/O thread per client owns the SSH session
// and its channel: callers queue requests and wait for their replies, and the thread writes
// request bytes only as far as the channel window allows while reading every reply that has
// arrived, so a full pipeline in either direction never deadlocks. The client may be used by
// several threads at once; a file is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ssh/sftp_packet.h"

struct ssh_session_struct;  // libssh's session; ssh_session is a pointer to it

namespace qmx {

// Largest data length of one READ or WRITE request.
inline constexpr std::size_t kSFTPMaxPacket = 32768;
// READ or WRITE requests that one file keeps in flight.
inline constexpr int kSFTPMaxRequestsPerFile = 128;
// Opening the channel and agreeing on the SFTP version.
inline constexpr std::chrono::seconds kSFTPStartTimeLimit{60};
// How long requests may wait while the server sends nothing at all; then the client fails
// every request, so a server that stops answering cannot hold a transfer for ever.
inline constexpr std::chrono::seconds kSFTPReplyTimeLimit{120};

struct SFTPOptions {
  std::size_t max_packet = kSFTPMaxPacket;
  int max_requests_per_file = kSFTPMaxRequestsPerFile;
  std::chrono::milliseconds start_limit = kSFTPStartTimeLimit;
  std::chrono::milliseconds reply_limit = kSFTPReplyTimeLimit;
};

// Fills the buffer with the next bytes of a source; 0 means the source has ended.
using ByteSource = std::function<Result<std::size_t>(std::span<char> buffer)>;
// Takes the next bytes for a sink.
using ByteSink = std::function<Status(std::string_view bytes)>;

class SFTPClient;

// An open remote file. Reads and writes go through a pipeline of requests of at most
// max_packet bytes, up to max_requests_per_file at once, at the file's own offset.
class SFTPFile {
 public:
  SFTPFile() = default;
  ~SFTPFile();
  SFTPFile(SFTPFile&& other) noexcept;
  SFTPFile& operator=(SFTPFile&& other) noexcept;
  SFTPFile(const SFTPFile&) = delete;
  SFTPFile& operator=(const SFTPFile&) = delete;

  const std::string& Path() const { return path_; }
  std::uint64_t Offset() const { return offset_; }
  void Seek(std::uint64_t offset) { offset_ = offset; }

  struct ReadResult {
    std::size_t bytes = 0;  // bytes at the start of the buffer that hold file data
    bool eof = false;       // the file ended within (or at the start of) this read
    Status status;          // a failure; `bytes` are still valid then
  };
  // Fills as much of `buffer` as the file holds from the current offset, and advances it.
  // Short replies are asked again for their rest, so only the end of the file gives fewer
  // bytes than asked. Requests for the bytes that follow stay in flight for the next Read
  // (after a Seek they are dropped).
  ReadResult Read(std::span<char> buffer);

  // Writes all of `data` at the current offset and advances it.
  Status Write(std::string_view data);
  // Writes everything `reader` gives, from the current offset; returns the byte count.
  Result<std::uint64_t> ReadFrom(const ByteSource& reader);
  // Hands the file from the current offset to its end to `writer`, in order.
  Result<std::uint64_t> WriteTo(const ByteSink& writer);

  Result<sftp::FileAttributes> Stat();
  // Closes the remote handle; a second call does nothing.
  Status Close();
  bool IsOpen() const { return client_ != nullptr; }

 private:
  friend class SFTPClient;
  SFTPFile(SFTPClient* client, std::string handle, std::string path)
      : client_(client), handle_(std::move(handle)), path_(std::move(path)) {}

  SFTPClient* client_ = nullptr;
  std::string handle_;
  std::string path_;
  std::uint64_t offset_ = 0;
  struct ReadAhead;
  std::shared_ptr<ReadAhead> ahead_;
};

class SFTPClient {
 public:
  // Opens the "sftp" subsystem on an authenticated session and agrees on version 3. The client
  // then uses the session alone (from its own thread) until Close; the caller keeps ownership
  // and frees the session only after Close.
  static Result<std::unique_ptr<SFTPClient>> Start(ssh_session_struct* session,
                                                   const SFTPOptions& options = {});
  ~SFTPClient();
  SFTPClient(const SFTPClient&) = delete;
  SFTPClient& operator=(const SFTPClient&) = delete;

  // Fails every waiting request, stops the I/O thread and closes the channel. Files still open
  // are no longer usable. Safe to call again.
  void Close();

  Result<SFTPFile> Open(const std::string& path, std::uint32_t flags,
                        const sftp::FileAttributes& attrs = {});
  // For reading.
  Result<SFTPFile> OpenRead(const std::string& path);
  // For writing, created when missing and emptied when present.
  Result<SFTPFile> Create(const std::string& path);

  // The entries of a folder in the server's order, without "." and "..".
  Result<std::vector<sftp::DirEntry>> ReadDir(const std::string& path);
  Result<sftp::FileAttributes> Stat(const std::string& path);
  Result<sftp::FileAttributes> Lstat(const std::string& path);
  Status Remove(const std::string& path);
  Status Rename(const std::string& from, const std::string& to);
  Status Mkdir(const std::string& path);
  Status Rmdir(const std::string& path);
  Result<std::string> RealPath(const std::string& path);

  const SFTPOptions& Options() const;

 private:
  friend class SFTPFile;
  class Impl;
  explicit SFTPClient(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qmx
