// User defaults: small typed values kept in a property-list file (libplist,
// XML) under the data directory. Every change is written at once, through a
// temporary file renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class UserDefaults {
 public:
  // The shared defaults in <data>/Preferences/zizar.plist.
  static UserDefaults& standard();
  // Drops the shared instance so the next standard() re-reads (tests that
  // change the data directory).
  static void resetStandard();

  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  bool boolForKey(const std::string& key) const;              // false when unset
  int64_t integerForKey(const std::string& key) const;        // 0 when unset
  double doubleForKey(const std::string& key) const;          // 0 when unset
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<std::vector<uint8_t>> dataForKey(const std::string& key) const;
  bool hasKey(const std::string& key) const;

  void setBool(const std::string& key, bool v);
  void setInteger(const std::string& key, int64_t v);
  void setDouble(const std::string& key, double v);
  void setString(const std::string& key, const std::string& v);
  void setData(const std::string& key, const std::vector<uint8_t>& v);
  void removeObjectForKey(const std::string& key);
  // Writes the file now; true on success (changes are also written at once).
  bool synchronize();
  const std::filesystem::path& file() const { return file_; }

 private:
  bool writeLocked();
  std::filesystem::path file_;
  mutable std::mutex mu_;
  void* dict_;  // plist_t dictionary
};

}  // namespace platform
