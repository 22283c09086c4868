// getDeviceInfo's wait: the reader is opened and its serial number read on
// the global queue while the caller keeps its own run loop turning; the work
// posts to that loop when it has finished, so the wait wakes at once instead
// of spinning.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "SRIDCardReader/driver/sr_device_info.h"

namespace sr {

// Sets isProcessing, runs openReader (result not used) and getSn in the
// background, and returns the description: Id "000000" + serial, factoryNo
// "06", useFlg "1", deviceType "SR-10000-011", softVersion and
// hardwareVersion "2.0". isProcessing is clear again when it returns.
SRDeviceInfo getDeviceInfoFlow(std::function<void()> openReader, std::function<std::string()> getSn,
                               std::atomic<bool>& isProcessing);

}  // namespace sr
