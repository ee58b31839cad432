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

// Waits for SIGTERM or SIGINT, or until `stop_wanted` turns true, polling once a second.
// Returns true when a signal asked for the stop. Blocks both signals in the calling thread;
// call it before starting other threads so that they inherit the mask.
class StopSignals {
 public:
  StopSignals();   // blocks SIGTERM and SIGINT in this thread
  ~StopSignals();  // restores the previous mask
  bool Wait(const std::atomic<bool>& run_flag);

 private:
  sigset_t old_mask_{};
};

}  // namespace qmx::platform
