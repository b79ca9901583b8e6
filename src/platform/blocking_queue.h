// A first-in first-out queue between threads: push on one side, pop with a time limit on the
// other, and close to end it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ov {

template <typename T>
class BlockingQueue {
 public:
  // Adds an item at the back. Once the queue is closed the item is dropped and false returned.
  bool push(T item) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (closed_)
        return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }

  // The front item, waiting at most `limit` for one; nothing when the limit passed first or
  // the queue is closed and empty.
  std::optional<T> pop(std::chrono::duration<double> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (limit.count() > 0)
      changed_.wait_for(lock, limit, [this] { return !items_.empty() || closed_; });
    return take();
  }

  // The front item, waiting as long as it takes; nothing once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !items_.empty() || closed_; });
    return take();
  }

  // Refuses further pushes and wakes every waiting pop; the items already queued can still
  // be popped.
  void close() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // True once the queue is closed.
  bool closed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  // True once the queue is closed and every item was popped: no pop will return one again.
  bool ended() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  std::optional<T> take() {
    if (items_.empty())
      return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace ov
