// The process's entry: start-up, then the web manager, the service or one sub-command.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/runtime.h"

namespace qmx::cli {

// The usage text printed for an unknown command word.
std::string_view UsageText();

// The exit status once the work is done: 1 when the activity log counted an error line.
int FinishStatus();

int Main(int argc, char** argv);

}  // namespace qmx::cli
