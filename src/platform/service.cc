#include "platform/service.h"

#include <systemd/sd-daemon.h>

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
  if (!status.empty()) message += "\nSTATUS=" + std::string(status);
  sd_notify(0, message.c_str());
}

StopSignals::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
}

StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

bool StopSignals::Wait(const std::atomic<bool>& run_flag) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  while (run_flag.load()) {
    timespec tick{1, 0};
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) return true;
  }
  return false;
}

}  // namespace qmx::platform
