/*
 * Handles the version command by printing the client version string and ignoring its arguments.
 */
#include "cli/version_command.h"

#include "core/logger.h"
#include "core/version.h"

namespace qmx::cli {

void processVersion(Runtime&, std::span<const std::string>) { Log().Print(ClientVersion()); }

}  // namespace qmx::cli
