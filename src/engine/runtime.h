// The process-wide objects that start-up makes once and every task shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "core/config.h"

namespace qmx {

class Runtime {
 public:
  std::string app_folder;
  std::string config_path;  // the application folder joined with "config.json"
  std::unique_ptr<Config> config;
  std::atomic<bool> daemon_mode = false;

  // Random numbers for temporary file names; several tasks may draw at once.
  std::uint64_t Random() {
    std::lock_guard lock(rng_mu_);
    return rng_();
  }
  void SeedRandom(std::uint64_t seed) {
    std::lock_guard lock(rng_mu_);
    rng_.seed(seed);
  }

 private:
  std::mutex rng_mu_;
  std::mt19937_64 rng_;
};

}  // namespace qmx
