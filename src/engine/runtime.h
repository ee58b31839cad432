// The process-wide objects that start-up makes once and every task shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "engine/commands.h"
#include "engine/job.h"
#include "engine/manager.h"
#include "engine/transfer.h"
#include "engine/transfer_agent.h"

namespace qmx {

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  std::string app_folder;
  std::string config_path;  // the application folder joined with "config.json"
  std::unique_ptr<Config> config;
  std::atomic<bool> daemon_mode = false;

  std::unique_ptr<TransferList> transfer_list;
  std::unique_ptr<AgentPool> agents_pool;
  std::shared_ptr<JobQueue> job_queue;
  AsyncTasks async_tasks;
  // The web manager of a daemon run; it serves until the process ends.
  std::jthread web_task;
  AgentEnvironment agent_env;
  ManagerEnvironment manager_env;

  // Random numbers for temporary file names; several tasks may draw at once.
  std::uint64_t Random() {
    std::lock_guard lock(rng_mu_);
    return rng_();
  }
  void SeedRandom(std::uint64_t seed) {
    std::lock_guard lock(rng_mu_);
    rng_.seed(seed);
  }

  // Makes the transfer list, the agent pool and the job queue, and starts the mailbox
  // managers; `open_session` opens the sessions of listings and agents.
  void StartEngine(SessionOpener open_session, SecretDecrypter decrypt);
  // Closes the job queue and waits for the managers to finish their jobs.
  void StopEngine();

 private:
  std::mutex rng_mu_;
  std::mt19937_64 rng_;
  std::vector<std::jthread> managers_;
};

}  // namespace qmx
