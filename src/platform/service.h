// Running as the system service. On this platform the service manager is systemd: the unit
// (Type=notify, see scripts/QmxAgent.service) sets QMX_SERVICE_NAME to the service name and
// systemd gives the process its notify socket. Readiness and stopping are reported through
// that socket, and SIGTERM (or SIGINT) is the stop request.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qmx::platform {

// True when the service manager started this process as the named service. A process started
// from a terminal never is: it lacks the unit's variable or the notify socket.
Result<bool> IsServiceStart(std::string_view service_name);

enum class ServiceState { kStartPending, kRunning, kStopPending };

// Reports a state to the service manager (READY=1, STOPPING=1 and a status text).
void ReportServiceState(ServiceState state, std::string_view status = {});

// While it lives, SIGTERM and SIGINT ask for an orderly stop instead of ending the process.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits until a stop was asked for (true) or `run_flag` turned false (false), checking the
  // flag at least once a second.
  bool Wait(const std::atomic<bool>& run_flag);

 private:
  struct sigaction old_term_{};
  struct sigaction old_int_{};
};

}  // namespace qmx::platform
