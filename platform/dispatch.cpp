#include "platform/dispatch.h"

#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "platform/log.h"
#include "platform/run_loop.h"

namespace platform {

namespace {

void runTask(const std::function<void()>& fn) { runLoggingExceptions(fn, "dispatch"); }

void nameThread(const std::string& name) {
  std::string n = name.substr(0, 15);  // the kernel keeps 15 characters
  pthread_setname_np(pthread_self(), n.c_str());
}

// Runs the delayed submissions of the pool and serial queues: one detached
// thread whose run loop holds their timers.
RunLoop& delayLoop() {
  static std::shared_ptr<RunLoop>* loop = [] {
    auto* holder = new std::shared_ptr<RunLoop>();
    std::mutex m;
    std::condition_variable_any cv;
    bool ready = false;
    // The new thread counts as busy until it first blocks on the clock, so a
    // virtual clock does not move past a timer it cannot see yet.
    activity::add(1);
    std::thread([&] {
      activity::TrackThread tracked;
      activity::take(1);
      nameThread("dispatch-after");
      {
        std::lock_guard<std::mutex> g(m);
        *holder = RunLoop::currentShared();
        ready = true;
        cv.notify_all();
      }
      auto self = RunLoop::currentShared();
      for (;;) self->run();
    }).detach();
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return ready; });
    return holder;
  }();
  return **loop;
}

// The default-priority pool. Grows a thread whenever work arrives and no
// thread is idle (tasks may block for seconds waiting on readers), up to a cap.
class Pool final : public Queue {
 public:
  void async(std::function<void()> fn) override {
    activity::add(1);  // carried by the worker that takes the task
    std::lock_guard<std::mutex> g(mu_);
    tasks_.push_back(std::move(fn));
    if (idle_ < tasks_.size() && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    }
    cv_.notify_one();
  }
  std::string label() const override { return "global-default"; }

 private:
  static constexpr size_t kMaxThreads = 64;
  void worker() {
    activity::TrackThread tracked;
    nameThread("global-queue");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lk(mu_);
        ++idle_;
        clock().wait(cv_, lk, [&] { return !tasks_.empty(); });
        --idle_;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      activity::take(1);
      runTask(fn);
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

class MainQueue final : public Queue {
 public:
  void async(std::function<void()> fn) override { RunLoop::main().post(std::move(fn)); }
  void asyncAfter(Duration delay, std::function<void()> fn) override {
    RunLoop::main().addTimer(delay, std::move(fn));
  }
  void sync(std::function<void()> fn) override { performOnMain(std::move(fn), true); }
  std::string label() const override { return "main"; }
};

thread_local const Queue* tCurrentSerial = nullptr;

class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string name) : name_(std::move(name)) {}
  void async(std::function<void()> fn) override {
    // Only the hand-over that starts a drain counts as work (the pool counts
    // it): a task queued behind a running one waits for it, and counting it
    // would keep a virtual clock from moving while the running task waits on
    // the clock. The drain picks the next task up without blocking.
    std::lock_guard<std::mutex> g(mu_);
    tasks_.push_back(std::move(fn));
    if (!draining_) {
      draining_ = true;
      globalQueue().async([self = shared_from_this()] { self->drain(); });
    }
  }
  void asyncAfter(Duration delay, std::function<void()> fn) override {
    delayLoop().addTimer(delay, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      self->async(std::move(fn));
    });
  }
  void sync(std::function<void()> fn) override {
    if (tCurrentSerial == this) {
      // Waiting for ourselves would never end: run it in place.
      logWarn("serial queue " + name_ + ": sync from its own task runs in place");
      fn();
      return;
    }
    Queue::sync(std::move(fn));
  }
  std::string label() const override { return name_; }

 private:
  void drain() {
    const Queue* previous = tCurrentSerial;
    tCurrentSerial = this;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (tasks_.empty()) {
          draining_ = false;
          break;
        }
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      runTask(fn);
    }
    tCurrentSerial = previous;
  }
  std::string name_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool draining_ = false;
};

}  // namespace

void Queue::asyncAfter(Duration delay, std::function<void()> fn) {
  delayLoop().addTimer(delay, [this, fn = std::move(fn)]() mutable { async(std::move(fn)); });
}

void Queue::sync(std::function<void()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  async([st, fn = std::move(fn)] {
    runTask(fn);
    std::lock_guard<std::mutex> g(st->mu);
    activity::add(1);  // the caller's wake-up: a virtual clock waits for it
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(st->mu);
  clock().wait(st->cv, lk, [&] { return st->done; });
  activity::take(1);
}

Queue& mainQueue() {
  static MainQueue* q = new MainQueue;
  return *q;
}

Queue& globalQueue() {
  static Pool* q = new Pool;  // never destroyed: its threads outlive main()
  return *q;
}

std::shared_ptr<Queue> makeSerialQueue(std::string name) {
  return std::make_shared<SerialQueue>(std::move(name));
}

void detachThread(std::string name, std::function<void()> fn) {
  activity::add(1);  // the new thread carries it until it blocks or ends
  std::thread([name = std::move(name), fn = std::move(fn)] {
    activity::TrackThread tracked;
    activity::take(1);
    nameThread(name);
    runTask(fn);
  }).detach();
}

}  // namespace platform
