/*
 * Keeps a list of named observers and calls the matching ones in the order they were added. A post
 * copies its targets under the lock and calls them without it, so handlers may add, remove or post
 * themselves. Ids count up and are not reused.
 */
#include "platform/notification_center.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* c = new NotificationCenter;  // lives for the whole process
  return *c;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> g(mu_);
  ObserverId id = nextId_++;
  // Shared, so a handler that removes itself while running is not destroyed under its own feet.
  entries_.push_back({id, name, std::make_shared<Handler>(std::move(handler))});
  return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [id](const Entry& e) { return e.id == id; }),
                 entries_.end());
}

void NotificationCenter::post(const std::string& name, std::any object) {
  Notification n{name, std::move(object)};
  std::vector<std::pair<ObserverId, std::shared_ptr<Handler>>> targets;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& e : entries_) {
      // Only observers registered at this moment are called; one added by a handler waits for the
      // next post.
      if (e.name == name) targets.emplace_back(e.id, e.handler);
    }
  }
  for (auto& [id, handler] : targets) {
    bool live;
    {
      std::lock_guard<std::mutex> g(mu_);
      live = std::any_of(entries_.begin(), entries_.end(), [id = id](const Entry& e) { return e.id == id; });
    }
    if (live) (*handler)(n);  // an observer removed by an earlier one is skipped
  }
}

size_t NotificationCenter::observerCount(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
}

}  // namespace platform
