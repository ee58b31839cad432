#include "platform/os_error.h"

#include <cstring>

namespace qmx::platform {

// Joins op, path and the strerror text of err, as in "open /x: <reason>".
std::string OsError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return text;
}

}  // namespace qmx::platform
