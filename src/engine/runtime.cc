/*
 * Starts and stops the transfer engine. StartEngine builds the transfer list, fills an agent pool,
 * creates the job queue and launches the manager threads over it. StopEngine closes the queue and
 * joins those threads, and the destructor runs it.
 */
#include "engine/runtime.h"

namespace qmx {

Runtime::~Runtime() { StopEngine(); }

void Runtime::StartEngine(SessionOpener open_session, SecretDecrypter decrypt) {
  Config& c = *config;
  transfer_list = std::make_unique<TransferList>([&c] {
    std::lock_guard lock(c.Mutex());
    return static_cast<int>(c.TransferRecords);
  });
  agent_env.config = &c;
  agent_env.open_session = open_session;
  agent_env.async_tasks = &async_tasks;
  agent_env.random = [this] { return Random(); };
  // Settings below 1 are raised to 1, so a zero setting still yields one agent; the manager count
  // follows the same rule.
  const int agents = c.TransferAgents < 1 ? 1 : c.TransferAgents;
  agents_pool = std::make_unique<AgentPool>(static_cast<std::size_t>(agents));
  for (int i = 0; i < agents; ++i)
    agents_pool->Push(std::make_shared<TransferAgent>(agent_env, *agents_pool));
  job_queue = std::make_shared<JobQueue>(kJobQueueCapacity);
  manager_env.config = &c;
  manager_env.config_path = config_path;
  manager_env.transfer_list = transfer_list.get();
  manager_env.agents_pool = agents_pool.get();
  // The copy into agent_env above must come first, because this line moves from open_session.
  manager_env.open_session = std::move(open_session);
  manager_env.decrypt = std::move(decrypt);
  const int managers = c.Managers < 1 ? 1 : c.Managers;
  for (int i = 0; i < managers; ++i) {
    managers_.emplace_back([this] { Manager(manager_env).ProcessJobs(*job_queue); });
  }
}

void Runtime::StopEngine() {
  if (job_queue) job_queue->Close();
  managers_.clear();  // joins
}

}  // namespace qmx
