#include "cli/start_command.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/printf.h>

#include "core/flags.h"
#include "core/logger.h"
#include "engine/transfer_run.h"
#include "platform/event_log.h"
#include "platform/service.h"
#include "web/server.h"

namespace qmx::cli {

namespace {

// The queues a stop closes; the done queue exists once the run has made it.
struct RunQueues {
  std::mutex mu;
  std::shared_ptr<JobQueue> done;
  void Close(Runtime& runtime) {
    runtime.job_queue->Close();
    std::lock_guard lock(mu);
    if (done) done->Close();
  }
};

// A daemon run until SIGTERM or SIGINT asks for the stop (or the run ends by itself).
void runDaemonUntilStopped(Runtime& runtime, RunOptions options,
                           const std::function<void()>& on_running = {}) {
  platform::StopSignals signals;
  RunQueues queues;
  // The web manager serves beside the daemon run.
  options.start_web = [&runtime] {
    std::string address;
    int port;
    {
      std::lock_guard lock(runtime.config->Mutex());
      address = runtime.config->HTTPConfigAddress;
      port = runtime.config->HTTPConfigPort;
    }
    web::StartHTTPConfig(runtime, address, port);
  };
  std::atomic<bool> running = true;
  options.on_done_queue = [&](std::shared_ptr<JobQueue> done) {
    std::lock_guard lock(queues.mu);
    queues.done = std::move(done);
  };
  std::jthread run([&] {
    if (on_running) on_running();
    StartRun(runtime, options);
    running = false;
  });
  signals.Wait(running);
  // The run task sees its queues closed and ends within a second; jobs that still run are cut
  // off when the process ends.
  queues.Close(runtime);
}

}  // namespace

void processStart(Runtime& runtime, std::span<const std::string> args) {
  FlagSet flags("start");
  auto* mailbox = flags.String("mailbox", "", "mailboxes names separated by ;");
  auto* daemon = flags.Bool("daemon", false, "run as a daemon");
  auto* batch = flags.String("batch", "", "path to file with transfer commands");
  auto* test = flags.Bool("test", false, "test connection and list folders");
  flags.Parse(args);
  if (flags.Given("batch") && batch->empty()) Log().Fatal("Batch file not provided");

  RunOptions options;
  options.mailboxes = *mailbox;
  options.batch = *batch;
  options.test = *test;
  options.daemon = *daemon && !*test && batch->empty();
  if (options.daemon) {
    runDaemonUntilStopped(runtime, options);
  } else {
    StartRun(runtime, options);
  }
}

bool RunAsService(Runtime& runtime, const std::string& name) {
  auto started = platform::IsServiceStart(name);
  if (!started) Log().Fatalf("failed to determine if we are running in service, %s", started.error().message);
  if (!*started) return false;
  auto log = platform::EventLog::Open(name);
  if (!log) Log().Fatalf("unable to open event log, %s", log.error().message);

  log->Info(1, fmt::sprintf("starting %s service", name));
  platform::ReportServiceState(platform::ServiceState::kStartPending);
  RunOptions options;
  options.daemon = true;
  runDaemonUntilStopped(runtime, options, [] {
    platform::ReportServiceState(platform::ServiceState::kRunning);
  });
  log->Info(2, fmt::sprintf("stopping %s service", name));
  platform::ReportServiceState(platform::ServiceState::kStopPending);
  log->Info(1, fmt::sprintf("%s service stopped", name));
  return true;
}

}  // namespace qmx::cli
