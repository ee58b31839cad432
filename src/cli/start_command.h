// The start sub-command and the system service, which runs a daemon run until it is stopped.
#pragma once

#include <span>
#include <string>

#include "engine/runtime.h"

namespace qmx::cli {

void processStart(Runtime& runtime, std::span<const std::string> args);

// True when the service manager started the process as `name`; then the service has already
// run and stopped when this returns.
bool RunAsService(Runtime& runtime, const std::string& name);

inline constexpr const char* kServiceName = "QmxAgent";

}  // namespace qmx::cli
