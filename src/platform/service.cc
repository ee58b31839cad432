/*
 * Connects the process to systemd. Environment variables tell whether it was started as the
 * service, and sd_notify messages report its state. StopSignals turns SIGTERM and SIGINT into
 * bytes on a process-wide pipe, and Wait polls that pipe. The first StopSignals creates the pipe,
 * which stays open so later instances reuse it; the handlers are installed only while an instance
 * lives, so construct one before calling Wait.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qmx::platform {

Result<bool> IsServiceStart(std::string_view service_name) {
  const char* name = std::getenv("QMX_SERVICE_NAME");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return name != nullptr && service_name == name && notify != nullptr && *notify != '\0';
}

void ReportServiceState(ServiceState state, std::string_view status) {
  std::string message;
  switch (state) {
    case ServiceState::kStartPending: message = "STATUS=starting"; break;
    case ServiceState::kRunning: message = "READY=1\nSTATUS=running"; break;
    case ServiceState::kStopPending: message = "STOPPING=1\nSTATUS=stopping"; break;
  }
  // A status that is given is sent as a second STATUS line in the same message, after the default
  // one.
  if (!status.empty()) message += "\nSTATUS=" + std::string(status);
  sd_notify(0, message.c_str());
}

namespace {
// The handler may only write to a pipe; the waiting thread reads it.
int stop_pipe[2] = {-1, -1};

// write is safe to call from a signal handler; its result is ignored because the handler has no
// way to report a failure.
void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe[1], &byte, 1);
}
}  // namespace

StopSignals::StopSignals() {
  // The pipe is non-blocking so that a full pipe never stalls the handler, and so that the
  // draining loop in Wait ends once the pipe is empty.
  if (stop_pipe[0] < 0) ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls interrupted by the signal elsewhere in the process resume instead
  // of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &old_term_);
  ::sigaction(SIGINT, &action, &old_int_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGINT, &old_int_, nullptr);
}

bool StopSignals::Wait(const std::atomic<bool>& run_flag) {
  while (run_flag.load()) {
    pollfd fd{stop_pipe[0], POLLIN, 0};
    if (::poll(&fd, 1, 1000) > 0) {
      char buf[64];
      // Reading every pending byte merges several signals into one request, so old bytes do not
      // end the next Wait at once.
      while (::read(stop_pipe[0], buf, sizeof buf) > 0) {
      }
      return true;
    }
  }
  return false;
}

}  // namespace qmx::platform
