// The machine's name as the operating system reports it.
#pragma once

#include <string>

namespace qmx::platform {

// "" when the name cannot be read.
std::string HostName();

}  // namespace qmx::platform
