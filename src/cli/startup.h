// Start-up: everything that runs before the process decides what it is.
#pragma once

#include <string>

#include "core/config.h"
#include "core/result.h"
#include "engine/runtime.h"

namespace qmx::cli {

// Completes a loaded configuration in memory: language, mailbox names, first execution and the
// default values of the working settings. Nothing is saved.
void CompleteConfig(Config& config);

// Runs start-up into `runtime`. A failure is returned with the text to print before ending
// with status 1.
Status StartUp(Runtime& runtime);

}  // namespace qmx::cli
