// The sub-commands that edit config.json: config, mailbox, sendfolder and receivefolder.
#pragma once

#include <span>
#include <string>

#include "engine/runtime.h"

namespace qmx::cli {

void processConfig(Runtime& runtime, std::span<const std::string> args);
void processMailbox(Runtime& runtime, std::span<const std::string> args);
void processSendFolder(Runtime& runtime, std::span<const std::string> args);
void processReceiveFolder(Runtime& runtime, std::span<const std::string> args);

}  // namespace qmx::cli
