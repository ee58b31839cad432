/*
 * Exercises BoundedQueue: FIFO order, Push blocking while the queue is full, and TryPush failing
 * instead of waiting. It checks that Close rejects new items while queued ones still drain and
 * that Close wakes every blocked caller. A zero capacity must hand an item straight to a waiting
 * taker, and a stress run checks that no pushed value is lost or doubled.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/wait_group.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndDrainsAfterClose) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  // After Close, Push fails but items already queued still pop in order, and then Pop returns
  // nullopt.
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, PushWaitsWhileFull) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  // TryPush fails at once on a full queue instead of waiting like Push.
  EXPECT_FALSE(q.TryPush(2));
  std::atomic<bool> pushed = false;
  std::jthread producer([&] {
    q.Push(2);
    pushed = true;
  });
  EXPECT_FALSE(q.PopFor(0ms) == std::nullopt);  // takes 1, freeing a slot
  // The five-second PopFor waits for the producer's blocked Push(2) to land instead of racing it;
  // the timeout only bounds a hang.
  EXPECT_EQ(q.PopFor(5s), 2);
  producer.join();
  EXPECT_TRUE(pushed);
}

TEST(BoundedQueue, CloseWakesBlockedPoppersAndPushers) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  // Both start from values that neither call returns, so the checks prove that each thread
  // overwrote them.
  std::optional<int> popped = 42;
  bool pushed = true;
  std::jthread popper([&] { popped = empty.Pop(); });
  std::jthread pusher([&] { pushed = full.Push(1); });
  empty.Close();
  full.Close();
  popper.join();
  pusher.join();
  EXPECT_EQ(popped, std::nullopt);
  EXPECT_FALSE(pushed);
}

TEST(BoundedQueue, ZeroCapacityHandsOverToATaker) {
  BoundedQueue<int> q(0);
  // With capacity zero there is no slot, so an item can only pass to a taker that is already
  // waiting.
  EXPECT_FALSE(q.TryPush(1)) << "no taker is waiting";
  std::atomic<bool> delivered = false;
  std::jthread sender([&] { delivered = q.Push(7); });
  // The waiting PopFor is the taker that lets the sender's Push complete and return true.
  EXPECT_EQ(q.PopFor(5s), 7);
  sender.join();
  EXPECT_TRUE(delivered);
}

TEST(BoundedQueue, ZeroCapacitySenderIsReleasedByClose) {
  BoundedQueue<int> q(0);
  bool delivered = true;
  std::jthread sender([&] { delivered = q.Push(7); });
  q.Close();
  sender.join();
  EXPECT_FALSE(delivered);
  // The 7 that was never taken is not kept after Close.
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(4);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum = 0;
  WaitGroup consumers;
  std::vector<std::jthread> threads;
  for (int c = 0; c < 3; ++c) {
    consumers.Add();
    threads.emplace_back([&] {
      while (auto v = q.Pop()) sum += *v;
      consumers.Done();
    });
  }
  {
    // The producers join through their jthread destructors when this block ends, so Close runs
    // only after all 6000 pushes have returned.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 3; ++p)
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) q.Push(i);
      });
  }
  q.Close();
  // Each consumer calls Done only after Pop returns nullopt, which happens once the queue is
  // closed and empty.
  consumers.Wait();
  // Each producer pushes 1..2000, which sums to 2000*2001/2 = 2001000; three producers give
  // 6003000.
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace qmx
