// Dispatch queues: the main queue (the main run loop), the global
// default-priority queue (a growing thread pool), serial queues, and detached
// threads that each own a run loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace platform {

class Queue {
 public:
  virtual ~Queue() = default;
  // Runs fn later on the queue; never runs it inside this call.
  virtual void async(std::function<void()> fn) = 0;
  // Runs fn on the queue after delay (measured on the platform clock).
  virtual void asyncAfter(Duration delay, std::function<void()> fn);
  // Runs fn on the queue and waits for it. Must not be called from a task of
  // the same serial queue; on the main queue from the main thread it runs fn
  // at once.
  virtual void sync(std::function<void()> fn);
  virtual std::string label() const = 0;
};

Queue& mainQueue();    // tasks run on the main thread's run loop, in order
Queue& globalQueue();  // default-priority concurrent pool
// A queue that runs its tasks one at a time, in order, on pool threads.
std::shared_ptr<Queue> makeSerialQueue(std::string name);

// Starts a detached thread named name that runs fn; the thread has its own
// RunLoop (RunLoop::current()) which fn may run.
void detachThread(std::string name, std::function<void()> fn);

}  // namespace platform
