#include "platform/host_name.h"

#include <unistd.h>

#include <climits>

namespace qmx::platform {

std::string HostName() {
  // gethostname may fill at most size-1 bytes, so the zeroed last byte always ends the string,
  // even when the name is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace qmx::platform
