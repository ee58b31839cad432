// The process's entry: start-up, then the web manager, the service or one sub-command.
#pragma once

namespace qmx::cli {

int Main(int argc, char** argv);

}  // namespace qmx::cli
