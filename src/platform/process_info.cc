/*
 * Finds the running executable's path by reading the /proc/self/exe link. Because readlink neither
 * terminates the text nor reports truncation, the buffer is grown until the result fits.
 */
#include "platform/process_info.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qmx::platform {

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(std::string("unable to find the executable: ") + std::strerror(errno));
    // A result that fills the buffer may be cut off, so the read is retried with twice the room.
    // For example, a 5000-byte path returns 4096 first, then fits in 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qmx::platform
