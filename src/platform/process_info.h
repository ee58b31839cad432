// Facts about the running process that the operating system keeps.
#pragma once

#include <string>

#include "core/result.h"

namespace qmx::platform {

// Absolute path of the running executable, links resolved (what /proc/self/exe names).
Result<std::string> ExecutablePath();

}  // namespace qmx::platform
