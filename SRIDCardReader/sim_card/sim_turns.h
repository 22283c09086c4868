// SimTurns: the SIM operations of the facade take turns on one serial queue,
// so one operation's SELECT never lands between another's SELECT and UPDATE
// and no power-off falls inside a write. Asynchronous operations queue their
// turn; synchronous ones wait for theirs; a call made from inside a turn (a
// delegate closing the reader from its callback) runs at once in that turn
// instead of waiting for itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch.h"

namespace sr {

class SimTurns {
 public:
  explicit SimTurns(std::string name = "sr.sim");

  // Queues fn as a turn of its own; never runs it inside this call.
  void async(std::function<void()> fn);
  // Runs fn in a turn and waits for it; inside a turn, runs it at once.
  void sync(const std::function<void()>& fn);
  // The calling thread is running a turn of this object.
  bool inTurn() const;

 private:
  std::shared_ptr<platform::Queue> queue_;
  void run(const std::function<void()>& fn) const;
};

}  // namespace sr
