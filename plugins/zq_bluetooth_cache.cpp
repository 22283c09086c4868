/*
 * Holds one JSON array for the whole process behind a mutex; adding skips duplicates and stops at
 * the bound, and reading returns a copy, so callers never touch the shared array.
 */
#include "plugins/zq_bluetooth_cache.h"

ZQBluetoothCache& ZQBluetoothCache::sharedInstance() {
  static ZQBluetoothCache cache;
  return cache;
}

void ZQBluetoothCache::addReaderWidthAddressAndName(const std::string& address, const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& r : readers_)
    if (r["address"] == address && r["name"] == name) return;
  if (readers_.size() >= kMaxReaders) return;
  readers_.push_back({{"address", address}, {"uuid", address}, {"id", address}, {"name", name}});
}

nlohmann::json ZQBluetoothCache::readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}
