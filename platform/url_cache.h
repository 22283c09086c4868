// The shared URL cache (memory and disk capacities, disk folder under the data
// directory) and the cookie accept policy, as the application sets them at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class URLCache {
 public:
  // diskPath is relative to the data directory ("nsurlcache").
  URLCache(size_t memoryCapacity, size_t diskCapacity, std::string diskPath);

  size_t memoryCapacity() const { return memoryCapacity_; }
  size_t diskCapacity() const { return diskCapacity_; }
  const std::string& diskPath() const { return diskPath_; }
  std::filesystem::path diskDirectory() const;

  // Stores a response body for url; oldest entries are evicted beyond the
  // capacities; a body larger than a capacity is not kept there.
  void storeCachedResponse(const std::string& url, std::vector<uint8_t> body);
  std::optional<std::vector<uint8_t>> cachedResponse(const std::string& url);
  void removeAllCachedResponses();
  size_t currentMemoryUsage() const;
  size_t currentDiskUsage() const;

 private:
  std::filesystem::path fileFor(const std::string& url) const;
  size_t memoryCapacity_, diskCapacity_;
  std::string diskPath_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, std::vector<uint8_t>>> memory_;  // most recent first
  size_t memoryUsage_ = 0;
  std::list<std::pair<std::string, size_t>> disk_;  // url, size; most recent first
  size_t diskUsage_ = 0;
};

// The shared cache (a default one with zero capacities until set).
std::shared_ptr<URLCache> sharedURLCache();
void setSharedURLCache(std::shared_ptr<URLCache> cache);

enum class HTTPCookieAcceptPolicy { Always = 0, Never = 1, OnlyFromMainDocumentDomain = 2 };
void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);
HTTPCookieAcceptPolicy cookieAcceptPolicy();

}  // namespace platform
