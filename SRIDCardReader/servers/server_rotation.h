// The facade's choice of SAM server for each try of one card read, and its
// retries across servers.
//
// Each server gets two consecutive tries; only -9 (no connection), -5
// (network time-out) and -3 (communication error) move on to the next one.
// A read has at most N + 2 turns of two tries (N list entries): a set server
// takes one turn, the list entries from the stored index on take the turns up
// to turn N, and turns N + 1 and N + 2 go to fall-back A and fall-back B.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SRIDCardReader/servers/server_list_file.h"

namespace sr {

// Server choice state that outlives a read.
struct RotationState {
  std::string gServerIP;   // set by the caller; empty: none
  std::int32_t gPort = 0;
  std::string sndServerIp;
  std::int32_t sndServerPort = 0;
  bool isEnable = true;        // automatic server choice
  bool isDefaultServer = true; // the list is still in use
};

struct RotationHooks {
  // One attempt with host (empty: none, the driver picks its own) and port.
  std::function<int(const std::string& host, std::int32_t port)> tryRead;
  // Stores the list index under "number" (before every try).
  std::function<void(std::int64_t index)> storeNumber;
  // True once the read has been reported (time-out): no further try runs.
  std::function<bool()> reported;
};

struct RotationResult {
  int code = 0;              // 0: a try succeeded; else the code to report
  bool stoppedByReport = false;  // ended because the read was already reported
  int tries = 0;
  std::int64_t index = 0;    // the index stored at the last try
};

// Runs the tries. `index` is the stored "number"; one outside the list is
// taken as 0. `list` is the server list (empty when there is no file).
RotationResult rotateServers(RotationState& state, const std::vector<ServerAddress>& list,
                             std::int64_t index, const ServerAddress& fallbackA,
                             const ServerAddress& fallbackB, const RotationHooks& hooks);

}  // namespace sr
