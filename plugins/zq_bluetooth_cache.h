// ZQBluetoothCache: a process-wide list of readers (address, name). Nothing
// in the application fills or reads it; kept for the page plugins' family.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class ZQBluetoothCache {
 public:
  // Upper bound on the entries kept; further distinct readers are not added.
  static constexpr std::size_t kMaxReaders = 256;

  static ZQBluetoothCache& sharedInstance();

  // Adds {"address","uuid","id": address, "name": name} unless an entry with
  // the same address and name exists (an absent value counts as "").
  void addReaderWidthAddressAndName(const std::string& address, const std::string& name);
  nlohmann::json readers() const;

 private:
  mutable std::mutex mu_;
  nlohmann::json readers_ = nlohmann::json::array();
};
