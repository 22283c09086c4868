// Starting the simulated SR manager and SAM servers for one run of the
// application on its embedded defaults.
#pragma once

namespace sim::servers {

// When "sim.srServers.enabled" holds (the default), starts a manager server
// and its SAM servers for the rest of the process and points the SR login
// settings that are still empty (manager hosts, fall-back SAM servers) and
// the manager port at them, in memory only: no settings file is written.
// Returns true when the servers run.
bool startSrServersForRun();

}  // namespace sim::servers
