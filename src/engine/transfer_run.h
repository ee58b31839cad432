// Transfer runs: jobs for all or named mailboxes, a batch file's transfers, or the daemon's
// endless cycle, and the watcher that waits for their reports.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/runtime.h"

namespace qmx {

struct RunOptions {
  std::string mailboxes;  // names separated by ";"; empty: every mailbox
  std::string batch;      // batch file; empty: none
  bool test = false;
  bool daemon = false;
  // Started as a task of its own in a daemon run (the web manager).
  std::function<void()> start_web;
  // Called once the run's done queue exists, so that a service stop can close it.
  std::function<void(std::shared_ptr<JobQueue>)> on_done_queue;
  // How long the daemon waits after a report before queueing the mailbox again.
  std::chrono::milliseconds requeue_pause{1000};
};

// Queues the run's jobs and waits until the run is over: every report taken (plain run), or the
// done queue closed (daemon run). Bad input ends the process with the described message.
void StartRun(Runtime& runtime, const RunOptions& options);

}  // namespace qmx
