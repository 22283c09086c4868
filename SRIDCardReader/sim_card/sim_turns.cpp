/*
 * Runs callbacks one at a time on a serial queue and marks the running thread, so a nested sync is
 * recognised and run directly.
 */
#include "SRIDCardReader/sim_card/sim_turns.h"

namespace sr {

namespace {
thread_local const SimTurns* tTurn = nullptr;
}  // namespace

SimTurns::SimTurns(std::string name) : queue_(platform::makeSerialQueue(std::move(name))) {}

void SimTurns::run(const std::function<void()>& fn) const {
  const SimTurns* previous = tTurn;
  tTurn = this;
  // The destructor restores the previous mark even when fn throws.
  struct Restore {
    const SimTurns* previous;
    ~Restore() { tTurn = previous; }
  } restore{previous};
  fn();
}

void SimTurns::async(std::function<void()> fn) {
  // The task holds a plain this, so the object must outlive its queued turns.
  queue_->async([this, fn = std::move(fn)] { run(fn); });
}

void SimTurns::sync(const std::function<void()>& fn) {
  if (inTurn()) {
    fn();
    return;
  }
  queue_->sync([this, &fn] { run(fn); });
}

bool SimTurns::inTurn() const { return tTurn == this; }

}  // namespace sr
