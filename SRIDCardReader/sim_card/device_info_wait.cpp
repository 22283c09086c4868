/*
 * Builds the device description on the global queue while the caller's run loop turns, and hands
 * it back through a block that both sides own.
 */
#include "SRIDCardReader/sim_card/device_info_wait.h"

#include <memory>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace sr {

SRDeviceInfo getDeviceInfoFlow(std::function<void()> openReader, std::function<std::string()> getSn,
                               std::atomic<bool>& isProcessing) {
  struct Shared {
    std::mutex mu;
    SRDeviceInfo info;
  };
  auto shared = std::make_shared<Shared>();
  auto loop = platform::RunLoop::currentShared();
  // Set before the work is queued; set later, it could overwrite the work's own clearing and the
  // wait would never end.
  isProcessing = true;
  platform::globalQueue().async([shared, loop, &isProcessing, openReader = std::move(openReader),
                                 getSn = std::move(getSn)] {
    openReader();
    SRDeviceInfo d;
    d.setId("000000" + getSn());
    d.setFactoryNo("06");
    d.setUseFlg("1");
    d.setDeviceType("SR-10000-011");
    d.setSoftVersion("2.0");
    d.setHardwareVersion("2.0");
    {
      std::lock_guard lk(shared->mu);
      shared->info = std::move(d);
    }
    // Cleared only after the description is stored, so a caller that sees false reads the finished
    // one.
    isProcessing = false;
    loop->post([] {});  // wakes the waiting caller
  });
  loop->runUntil(platform::kForever, [&] { return !isProcessing.load(); });
  std::lock_guard lk(shared->mu);
  return shared->info;
}

}  // namespace sr
