// Runs of the main loop on the driven clock that also watch what the DC
// stack does. Two faults loop with work always pending, so the driven clock
// hardly moves and a run bounded by driven time alone would spin until
// CTest's time-out:
// - failed card-read attempts restarting without their pacing;
// - a request going out again and again on connections the server closes.
// A guarded run that sees either stops at once and throws an exception
// naming the fault, which ends the test with that message.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "SYDIDCardReader/my_socket.h"
#include "SYDIDCardReader/syd_id_card_reader.h"
#include "platform/clock.h"
#include "platform/run_loop.h"

namespace dc_test {

struct Runaway : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RunawayGuard {
 public:
  // Paced restarts are at least this far apart (the least pacing a setting
  // may give); reads the calls start add a few unpaced attempts.
  static constexpr double kLeastPacingSeconds = 0.1;
  static constexpr int kUnpacedAttempts = 10;

  RunawayGuard() { rebase(); }

  // Counts the read attempts from now on (after the stack has been reset).
  void rebase() {
    start_ = platform::clock().now();
    const SYDIDCardReader* facade = SYDIDCardReader::madeForTesting();
    facade_ = facade;
    attempts_ = facade ? facade->readAttempts() : 0;
  }

  // What runs away, or the empty text.
  std::string fault() const {
    const MySocket& link = MySocket::sharedInstance();
    // Each request goes out once more at most.
    if (link.resends() > link.requestsSent())
      return "a request closed under by the server went out again without bound: " +
             std::to_string(link.resends()) + " resends for " + std::to_string(link.requestsSent()) + " requests";
    const SYDIDCardReader* facade = SYDIDCardReader::madeForTesting();
    if (!facade) return {};
    const int attempts = facade->readAttempts() - (facade == facade_ ? attempts_ : 0);
    const double seconds = std::chrono::duration<double>(platform::clock().now() - start_).count();
    if (attempts > kUnpacedAttempts + seconds / kLeastPacingSeconds)
      return "card-read attempts restart without their pacing: " + std::to_string(attempts) + " attempts in " +
             std::to_string(seconds) + " s of driven time";
    return {};
  }

  // Runs the main loop until `done` holds or `limit` of driven time has
  // passed; the result of `done` (false without one). Throws Runaway.
  bool runUntil(const std::function<bool()>& done, platform::Duration limit) const {
    std::string seen;
    const bool ok = platform::RunLoop::main().runUntil(platform::deadlineAfter(limit), [&] {
      seen = fault();
      return !seen.empty() || (done && done());
    });
    if (!seen.empty()) throw Runaway(seen);
    return ok;
  }
  void run(platform::Duration d) const { runUntil(nullptr, d); }

 private:
  platform::TimePoint start_{};
  const SYDIDCardReader* facade_ = nullptr;
  int attempts_ = 0;
};

}  // namespace dc_test
