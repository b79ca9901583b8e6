// The blocking queue between threads: order, the time limit, and closing.
#include "platform/blocking_queue.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ov {
namespace {

using std::chrono::duration;

TEST(BlockingQueue, PopsInOrderAndGivesNothingOnceTheLimitPassed) {
  BlockingQueue<std::string> queue;
  EXPECT_TRUE(queue.push("a"));
  EXPECT_TRUE(queue.push("b"));
  EXPECT_EQ(queue.pop(duration<double>(0)), "a");
  EXPECT_EQ(queue.pop(), "b");
  EXPECT_EQ(queue.pop(duration<double>(0)), std::nullopt);
  EXPECT_EQ(queue.pop(duration<double>(-1)), std::nullopt);
  EXPECT_EQ(queue.pop(duration<double>(0.01)), std::nullopt);
  EXPECT_FALSE(queue.closed());
  EXPECT_FALSE(queue.ended());
}

TEST(BlockingQueue, ClosingKeepsWhatWasQueuedAndRefusesMore) {
  BlockingQueue<int> queue;
  queue.push(1);
  queue.close();
  EXPECT_TRUE(queue.closed());
  EXPECT_FALSE(queue.ended());  // 1 is still to be popped
  EXPECT_FALSE(queue.push(2));
  EXPECT_EQ(queue.pop(), 1);
  EXPECT_TRUE(queue.ended());
  EXPECT_EQ(queue.pop(), std::nullopt);  // returns at once
  EXPECT_EQ(queue.pop(duration<double>(60)), std::nullopt);
}

TEST(BlockingQueue, WakesAWaitingPopOnPushAndOnClose) {
  BlockingQueue<int> queue;
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.close();
  });
  EXPECT_EQ(queue.pop(duration<double>(60)), 7);
  EXPECT_EQ(queue.pop(), std::nullopt);
  EXPECT_TRUE(queue.ended());
  pusher.join();
}

}  // namespace
}  // namespace ov
