// A locked 64-bit counter; Inc returns the new value (1, 2, 3, ... from a fresh counter).
#pragma once

#include <cstdint>
#include <mutex>

namespace qmx {

class Counter {
 public:
  std::int64_t Inc() {
    std::lock_guard lock(mu_);
    ++count_;
    return zero_ + count_;
  }
  std::int64_t Dec() {
    std::lock_guard lock(mu_);
    --count_;
    return zero_ + count_;
  }
  std::int64_t Count() const {
    std::lock_guard lock(mu_);
    return zero_ + count_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    count_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::int64_t zero_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace qmx
