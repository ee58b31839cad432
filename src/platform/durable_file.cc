#include "platform/durable_file.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/path_rules.h"

namespace qmx::platform {

namespace {

Status failWith(const char* op, const std::string& path, int err) {
  return Fail(fmt::sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// The rename is only durable once the folder entry itself reaches the disk.
void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status WriteFileDurably(const std::string& path, std::string_view data, unsigned int mode) {
  std::string folder = path_rules::Dir(path);
  std::string temp = path_rules::Join(folder, "." + path_rules::Base(path) + ".tmp-XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failWith("open", path, errno);

  auto abandon = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failWith(op, path, err);
  };
  // mkostemp creates 0600; the final bits are set before any byte is written, so a secret
  // never sits in a file that others can read.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failWith("close", path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failWith("rename", path, err);
  }
  syncFolder(folder);
  return Ok();
}

}  // namespace qmx::platform
