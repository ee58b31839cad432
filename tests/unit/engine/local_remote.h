// A server side that is a local folder, for tests of the engine's own rules (queues, failures,
// line ends). Sessions against a real SFTP server are covered by the integration tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "engine/remote.h"

namespace qmx::testing {

// A RemoteFile over a plain file descriptor that it owns and closes on destruction.
class LocalRemoteFile : public RemoteFile {
 public:
  explicit LocalRemoteFile(int fd) : fd_(fd) {}
  ~LocalRemoteFile() override { Close(); }
  // Pulls chunks from source into a 32 KiB buffer until it yields 0 bytes. Each chunk must be
  // written whole, or the call fails. A source error is passed on unchanged. Otherwise the total
  // byte count is returned.
  Result<std::uint64_t> WriteFrom(const LocalSource& source) override {
    std::vector<char> buf(32768);
    std::uint64_t total = 0;
    while (true) {
      auto n = source(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return total;
      if (::write(fd_, buf.data(), *n) != static_cast<ssize_t>(*n)) return Fail("Failure");
      total += *n;
    }
  }
  Chunk Read(std::span<char> buffer) override {
    Chunk c;
    // Small reads, so that line ends are split between reads.
    ssize_t n = ::read(fd_, buffer.data(), std::min<size_t>(buffer.size(), 7));
    if (n < 0) {
      c.status = Fail("Failure");
      return c;
    }
    c.bytes = static_cast<size_t>(n);
    c.eof = n == 0;
    return c;
  }
  Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Ok();
  }

 private:
  int fd_;
};

// Serves remote paths from a folder under root_. Sessions are counted in a shared counter that
// goes up in the constructor and down once in Close; open_ stops the destructor's Close from
// counting twice.
class LocalRemoteSession : public RemoteSession {
 public:
  LocalRemoteSession(std::filesystem::path root, std::atomic<int>* open_count)
      : root_(std::move(root)), open_count_(open_count) {
    ++*open_count_;
  }
  ~LocalRemoteSession() override { Close(); }
  // Remote paths are absolute. The leading "/" is dropped before joining, so "/in/a.txt" maps to
  // root_/in/a.txt.
  std::string at(const std::string& path) const { return (root_ / path.substr(1)).string(); }
  Result<std::vector<ListEntry>> ReadDir(const std::string& folder) override {
    std::vector<ListEntry> out;
    std::error_code ec;
    // The error_code overload does not throw. A missing folder sets ec and yields no entries,
    // which is reported as "No such file". Modification times are not filled in.
    for (const auto& e : std::filesystem::directory_iterator(at(folder), ec)) {
      ListEntry le;
      le.name = e.path().filename();
      le.is_dir = e.is_directory();
      le.size = le.is_dir ? 0 : static_cast<std::int64_t>(e.file_size());
      out.push_back(le);
    }
    if (ec) return Fail("No such file");
    return out;
  }
  Result<std::unique_ptr<RemoteFile>> Create(const std::string& path) override {
    int fd = ::open(at(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return Fail("No such file");
    return std::make_unique<LocalRemoteFile>(fd);
  }
  Result<std::unique_ptr<RemoteFile>> OpenRead(const std::string& path) override {
    int fd = ::open(at(path).c_str(), O_RDONLY);
    if (fd < 0) return Fail("No such file");
    return std::make_unique<LocalRemoteFile>(fd);
  }
  Status Remove(const std::string& path) override {
    if (::unlink(at(path).c_str()) != 0) return Fail("No such file");
    return Ok();
  }
  void Close() override {
    if (open_) --*open_count_;
    open_ = false;
  }

 private:
  std::filesystem::path root_;
  std::atomic<int>* open_count_;
  bool open_ = true;
};

}  // namespace qmx::testing
