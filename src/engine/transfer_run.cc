/*
 * Turns run options into jobs, queues them on the runtime's job queue, and then waits on a done
 * queue that all of this run's jobs share. A batch file gives manual jobs whose transfers are
 * already set. Named mailboxes, or every configured mailbox, give one job each. A plain run takes
 * one report per job and then closes both queues. A daemon run queues each reported mailbox again
 * after a pause, until the done queue closes or the job queue refuses a push.
 */
#include "engine/transfer_run.h"

#include <thread>

#include "core/logger.h"
#include "engine/batch.h"

namespace qmx {

namespace {

// Returns "" when s holds only whitespace; otherwise the text between the first and last
// non-whitespace characters, so " a b\n" gives "a b".
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::shared_ptr<Job> newJob(const std::shared_ptr<Mailbox>& mailbox, bool test) {
  auto job = std::make_shared<Job>();
  job->mailbox = mailbox;
  job->test = test;
  return job;
}

bool ableOrWarn(const Mailbox& m) {
  if (m.IsAbleForExecution()) return true;
  Log().LogWarningf("Mailbox {%s} is not able for execution", m.Name);
  return false;
}

}  // namespace

void StartRun(Runtime& runtime, const RunOptions& in) {
  RunOptions options = in;
  // A test run never loops, so the watcher returns after one report per job.
  if (options.test) options.daemon = false;
  Config& config = *runtime.config;
  std::vector<std::shared_ptr<Job>> jobs;

  if (!options.batch.empty()) {
    auto batch = LoadBatch(options.batch, config, options.test);
    if (!batch) Log().Fatal(batch.error().message);
    for (auto& [mailbox, transfers] : *batch) {
      auto job = newJob(mailbox, options.test);
      job->manual = true;
      job->SetTransfers(std::move(transfers));
      jobs.push_back(job);
    }
    options.daemon = false;
  } else if (!options.mailboxes.empty()) {
    std::vector<std::shared_ptr<Mailbox>> named;
    std::string_view list = options.mailboxes;
    // Splits on ';' and trims each piece, so "a; b" looks up "a" and then "b". An empty piece, as
    // in "a;;b", is looked up as an empty name.
    while (true) {
      auto semi = list.find(';');
      std::string name = trim(list.substr(0, semi));
      auto mailbox = config.Mailbox(name);
      if (!mailbox) Log().LogFatalf("Mailbox {%s} not found", name);
      named.push_back(*mailbox);
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
    for (const auto& m : named) {
      // Only plain and test runs skip mailboxes that are not able for execution, with a warning; a
      // daemon run queues them all.
      if (!options.daemon && !ableOrWarn(*m)) continue;
      jobs.push_back(newJob(m, options.test));
    }
  } else {
    std::vector<std::shared_ptr<Mailbox>> all;
    {
      // Copies the mailbox pointers under the config lock, so the jobs are built after the lock is
      // released.
      std::lock_guard lock(config.Mutex());
      for (const auto& [name, m] : config.Mailboxes) all.push_back(m);
    }
    for (const auto& m : all) {
      if (!options.daemon && !ableOrWarn(*m)) continue;
      jobs.push_back(newJob(m, options.test));
    }
  }

  if (options.daemon) {
    runtime.daemon_mode = true;
    if (options.start_web && !runtime.web_task.joinable()) {
      runtime.web_task = std::jthread(options.start_web);
    }
  }

  // The callback gets the queue before any job is pushed, so a stop can close it while the watcher
  // waits.
  auto done = std::make_shared<JobQueue>(kJobQueueCapacity);
  if (options.on_done_queue) options.on_done_queue(done);
  for (auto& job : jobs) {
    job->done = done;
    runtime.job_queue->Push(job);
  }

  // The watcher.
  if (!options.daemon) {
    // Each job reports once. An empty Pop means the queue was closed early, and ends the wait
    // before every report arrives.
    for (std::size_t i = 0; i < jobs.size(); ++i)
      if (!done->Pop()) break;
    runtime.job_queue->Close();
    done->Close();
  } else {
    while (auto report = done->Pop()) {
      const Job& job = **report;
      // Deleted mailboxes, test jobs and batch jobs end their cycle here. Only regular daemon jobs
      // come back, each as a fresh non-test job.
      if (job.mailbox->Deleted() || job.test || job.manual) continue;
      std::this_thread::sleep_for(options.requeue_pause);
      auto next = newJob(job.mailbox, false);
      next->done = done;
      // A refused push, meaning the job queue is closed, ends the daemon loop.
      if (!runtime.job_queue->Push(next)) break;
    }
  }
}

}  // namespace qmx
