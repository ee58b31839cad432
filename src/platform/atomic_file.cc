/*
 * Writes a file through a uniquely named temporary file beside the target. The temporary file is
 * flushed and renamed over the target, and then the folder is flushed so that the rename itself
 * reaches the disk. SyncFolder can also be called on its own.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/path_rules.h"

namespace qmx::platform {

namespace {
std::string describe(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}
}  // namespace

Status SyncFolder(const std::string& folder) {
  // An empty folder name opens the current directory.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(describe("open", folder, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // EINVAL from fsync means the descriptor does not support syncing, and is not treated as a
  // failure.
  if (rc != 0 && err != EINVAL) return Fail(describe("sync", folder, err));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string folder = path_rules::Dir(path);
  std::string temp = path + ".tmp-XXXXXX";
  // mkostemp replaces the trailing XXXXXX with a unique suffix and creates the file exclusively,
  // so two writers never share a temporary file.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(describe("open", path, errno));
  auto failWith = [&](const char* op, int err) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(describe(op, path, err));
  };
  // The mode is set before any content is written to the file.
  if (::fchmod(fd, mode) != 0) return failWith("open", errno);
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // An interrupted write is retried. A short write moves data forward and repeats until every
      // byte is out.
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("write", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(describe("write", path, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(describe("rename", path, err));
  }
  // Runs only after a successful rename. A failure here reports an error even though `path`
  // already holds the new content.
  return SyncFolder(folder);
}

}  // namespace qmx::platform
