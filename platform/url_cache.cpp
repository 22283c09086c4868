/*
 * Keeps response bodies by URL in two tiers, a list in memory and files on disk, and holds the
 * process-wide cache and cookie policy. A store offers the body to both tiers; a lookup asks
 * memory first, then disk. List order is recency order: a hit moves its entry to the front, and
 * eviction takes from the back. One mutex per cache guards the lists and their usage counters,
 * which must change in step.
 */
#include "platform/url_cache.h"

#include <atomic>

#include "platform/paths.h"

namespace platform {

namespace fs = std::filesystem;

URLCache::URLCache(size_t memoryCapacity, size_t diskCapacity, std::string diskPath)
    : memoryCapacity_(memoryCapacity), diskCapacity_(diskCapacity), diskPath_(std::move(diskPath)) {}

fs::path URLCache::diskDirectory() const { return dataDirectory() / diskPath_; }

fs::path URLCache::fileFor(const std::string& url) const {
  // File names come from the URL's hash; the file also holds the URL, which a
  // read compares, so a hash collision is a miss, never a wrong body.
  char name[32];
  std::snprintf(name, sizeof name, "%016zx.cache", std::hash<std::string>{}(url));
  return diskDirectory() / name;
}

// The old entry for the URL goes first, so a URL is listed once per tier and its size is not
// counted twice. With a memory capacity of 100 and bodies of 60 (the oldest) and 30 held, storing
// 50 makes 140; the 60 is dropped and 80 remain.
void URLCache::storeCachedResponse(const std::string& url, std::vector<uint8_t> body) {
  std::lock_guard<std::mutex> g(mu_);
  // Memory tier.
  for (auto it = memory_.begin(); it != memory_.end(); ++it) {
    if (it->first == url) {
      memoryUsage_ -= it->second.size();
      memory_.erase(it);
      break;
    }
  }
  if (body.size() <= memoryCapacity_) {
    memoryUsage_ += body.size();
    memory_.emplace_front(url, body);
    while (memoryUsage_ > memoryCapacity_ && !memory_.empty()) {
      memoryUsage_ -= memory_.back().second.size();
      memory_.pop_back();
    }
  }
  // Disk tier.
  for (auto it = disk_.begin(); it != disk_.end(); ++it) {
    if (it->first == url) {
      diskUsage_ -= it->second;
      disk_.erase(it);
      break;
    }
  }
  std::error_code ec;
  // The remove clears the file that an earlier, smaller body may have left; a missing file is no
  // error.
  if (body.size() > diskCapacity_) {
    fs::remove(fileFor(url), ec);
    return;
  }
  std::string content = url;
  content.push_back('\n');
  content.append(body.begin(), body.end());
  // Only a body whose file was written is listed and counted.
  if (!writeFileAtomically(fileFor(url), std::string_view(content))) return;
  diskUsage_ += body.size();
  disk_.emplace_front(url, body.size());
  while (diskUsage_ > diskCapacity_ && !disk_.empty()) {
    diskUsage_ -= disk_.back().second;
    fs::remove(fileFor(disk_.back().first), ec);
    disk_.pop_back();
  }
}

std::optional<std::vector<uint8_t>> URLCache::cachedResponse(const std::string& url) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = memory_.begin(); it != memory_.end(); ++it) {
    if (it->first == url) {
      memory_.splice(memory_.begin(), memory_, it);
      return memory_.front().second;
    }
  }
  for (auto it = disk_.begin(); it != disk_.end(); ++it) {
    if (it->first != url) continue;
    std::string content;
    if (!readFile(fileFor(url), content) || content.size() < url.size() + 1 ||
        content.compare(0, url.size(), url) != 0 || content[url.size()] != '\n') {
      return std::nullopt;
    }
    disk_.splice(disk_.begin(), disk_, it);
    // The body follows the URL and its newline: for a URL of 20 characters it starts at offset 21.
    // A disk hit is not copied into the memory tier.
    return std::vector<uint8_t>(content.begin() + static_cast<long>(url.size()) + 1, content.end());
  }
  return std::nullopt;
}

void URLCache::removeAllCachedResponses() {
  std::lock_guard<std::mutex> g(mu_);
  memory_.clear();
  memoryUsage_ = 0;
  disk_.clear();
  diskUsage_ = 0;
  std::error_code ec;
  fs::path dir = diskDirectory();
  for (auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".cache") fs::remove(entry.path(), ec);
  }
}

size_t URLCache::currentMemoryUsage() const {
  std::lock_guard<std::mutex> g(mu_);
  return memoryUsage_;
}

size_t URLCache::currentDiskUsage() const {
  std::lock_guard<std::mutex> g(mu_);
  return diskUsage_;
}

namespace {
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<URLCache>& sharedSlot() {
  // Allocated once and not freed, so the slot stays usable while static objects are destroyed at
  // exit.
  static auto* p = new std::shared_ptr<URLCache>(std::make_shared<URLCache>(0, 0, "nsurlcache"));
  return *p;
}
std::atomic<HTTPCookieAcceptPolicy> gCookiePolicy{HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain};
}  // namespace

std::shared_ptr<URLCache> sharedURLCache() {
  std::lock_guard<std::mutex> g(sharedMutex());
  // The caller gets its own reference, so a cache replaced meanwhile lives until its last user
  // lets go.
  return sharedSlot();
}

void setSharedURLCache(std::shared_ptr<URLCache> cache) {
  std::lock_guard<std::mutex> g(sharedMutex());
  sharedSlot() = std::move(cache);
}

void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) { gCookiePolicy.store(policy); }
HTTPCookieAcceptPolicy cookieAcceptPolicy() { return gCookiePolicy.load(); }

}  // namespace platform
