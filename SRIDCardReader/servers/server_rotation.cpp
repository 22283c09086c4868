/*
 * Picks a server for each try of a read and moves on after two failed tries in a row. The counter
 * t numbers the tries, so t / 2 after an even one is the turn k just finished. With a list of 2,
 * index 0 and no set server, turns 1 and 2 use the list, turn 3 fall-back A and turn 4 fall-back
 * B: 8 tries at most. The state is changed in place and carries over to the next read.
 */
#include "SRIDCardReader/servers/server_rotation.h"

namespace sr {

RotationResult rotateServers(RotationState& state, const std::vector<ServerAddress>& list,
                             std::int64_t index, const ServerAddress& fallbackA,
                             const ServerAddress& fallbackB, const RotationHooks& hooks) {
  const auto n = static_cast<std::int64_t>(list.size());
  std::int64_t i = (index >= 0 && index < n) ? index : 0;
  RotationResult result;
  std::int64_t t = 1;
  int f = 0;
  ServerAddress previous;  // the server of the previous try (none before the first)
  for (;;) {
    if (hooks.reported && hooks.reported()) {
      // The code is still 0 if no try has run, so callers must look at stoppedByReport first.
      result.stoppedByReport = true;
      return result;
    }
    if (hooks.storeNumber) hooks.storeNumber(i);
    result.index = i;

    ServerAddress chosen;
    if (!state.gServerIP.empty()) {
      chosen = {state.gServerIP, state.gPort};
    } else if (!state.sndServerIp.empty()) {
      chosen = {state.sndServerIp, state.sndServerPort};
    } else if (!state.isEnable) {
      // With automatic choice off, a set server cleared after its turn is still used through
      // previous.
      chosen = previous;
    } else if (i >= 0 && i < n && state.isDefaultServer) {
      chosen = list[static_cast<std::size_t>(i)];
    } else {
      if (f <= 1) {
        chosen = fallbackA;
      } else {
        chosen = fallbackB;
        if (t % 2 == 0) {
          f = 0;
          state.isDefaultServer = true;
        }
      }
      ++f;
    }
    previous = chosen;

    const int r = hooks.tryRead(chosen.host, chosen.port);
    ++result.tries;
    result.code = r;
    if (r == 0) return result;
    // After a first try any failure is repeated on the same server; its code is not examined.
    if (t % 2 == 1) {
      ++t;
      continue;
    }
    if (r != -9 && r != -5 && r != -3) return result;
    const std::int64_t k = t / 2;
    if (k == n) {
      state.isDefaultServer = false;
    } else if (i == n - 1) {
      i = 0;
    } else if (state.isDefaultServer) {
      ++i;
    }
    if (!state.gServerIP.empty()) {
      state.gServerIP.clear();
      state.gPort = 0;
    } else if (!state.sndServerIp.empty()) {
      state.sndServerIp.clear();
      state.sndServerPort = 0;
    }
    if (k == n + 2) return result;
    ++t;
  }
}

}  // namespace sr
