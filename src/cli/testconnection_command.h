/*
 * Declares the test-connection command handler, which takes the runtime and the command's
 * arguments.
 */
#pragma once

#include <span>
#include <string>

#include "engine/runtime.h"

namespace qmx::cli {

void processTestConnection(Runtime& runtime, std::span<const std::string> args);

}  // namespace qmx::cli
