// Named notifications delivered synchronously, on the posting thread, to every
// observer registered for the name.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Notification {
  std::string name;
  std::any object;
};

class NotificationCenter {
 public:
  using ObserverId = uint64_t;
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  ObserverId addObserver(const std::string& name, Handler handler);
  // After this returns the handler is not called again (an observer may remove
  // itself or others from inside a handler).
  void removeObserver(ObserverId id);
  void post(const std::string& name, std::any object = {});
  size_t observerCount(const std::string& name) const;

 private:
  struct Entry {
    ObserverId id;
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  ObserverId nextId_ = 1;
};

}  // namespace platform
