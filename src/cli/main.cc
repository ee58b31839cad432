/*
 * Process entry point: the arguments go to qmx::cli::Main, whose result becomes the exit status.
 */
#include "cli/dispatch.h"

int main(int argc, char** argv) { return qmx::cli::Main(argc, argv); }
