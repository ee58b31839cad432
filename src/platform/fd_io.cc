/*
 * Implements byte reading and writing over raw descriptors. Calls interrupted by a signal are
 * retried, and any other failure becomes a "read <name>: <reason>" or "write <name>: <reason>"
 * error.
 */
#include "platform/fd_io.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qmx::platform {

namespace {

std::string systemError(std::string_view op, const std::string& name, int err) {
  return fmt::sprintf("%s %s: %s", op, name, std::generic_category().message(err));
}

}  // namespace

Result<std::size_t> FdReader::Read(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // One read returns what is available; 0 means end of file and is passed on as it is.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(systemError("read", name_, errno));
  }
}

Result<std::size_t> FdWriter::Write(std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(systemError("write", name_, errno));
    }
    // A zero-byte write stops the loop, so the count can fall short of bytes.size().
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace qmx::platform
