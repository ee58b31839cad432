// The text of a failed operating-system call, "<op> <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

namespace qmx::platform {

std::string OsError(std::string_view op, std::string_view path, int err);

}  // namespace qmx::platform
