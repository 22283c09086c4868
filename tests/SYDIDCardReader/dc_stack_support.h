// Set-up and clean-up shared by the tests that drive the whole DC stack (the
// RUV facade over the simulated radio): each test starts from no settings,
// no pending run-loop work, a fresh server socket and a radio of its own.
#pragma once

#include <memory>

#include "SYDIDCardReader/my_socket.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "sim/radio/sim_radio.h"

namespace dc_test {

// A clean stack with a new simulated radio installed as the default.
inline std::shared_ptr<sim::radio::SimRadio> freshDcStack() {
  platform::settings().reset();
  platform::RunLoop::main().cancelAll();
  MySocket::sharedInstance().resetForTesting();
  auto radio = std::make_shared<sim::radio::SimRadio>();
  sim::radio::install(radio);
  return radio;
}

// Leaves nothing of a test behind once its facade is gone.
inline void clearDcStack() {
  MySocket::sharedInstance().resetForTesting();
  platform::RunLoop::main().cancelAll();
  sim::radio::install(nullptr);
  platform::settings().reset();
}

}  // namespace dc_test
