#include "platform/analytics.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/log.h"
#include "platform/paths.h"

namespace platform {

namespace {

struct State {
  std::mutex mu;
  bool started = false;
  bool logging = false;
};

State& state() {
  static State* s = new State;
  return *s;
}

// Appends one JSON object as one line (a single write on an O_APPEND file, so
// lines from several processes never interleave). Caller holds the state lock.
void appendLine(nlohmann::json record) {
  using namespace std::chrono;
  record["time"] = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto path = AnalyticsService::eventFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    logWarn("analytics: cannot open " + path.string());
    return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logWarn("analytics: cannot write " + path.string());
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::filesystem::path AnalyticsService::eventFile() { return dataDirectory() / "analytics.jsonl"; }

void AnalyticsService::startAnalytics(const std::string& appKey, int reportPolicy,
                                      const std::string& channelId) {
  std::lock_guard<std::mutex> g(state().mu);
  state().started = true;
  // The key is a credential of the analytics account: only its last four
  // characters are kept, enough to tell which key the application started with.
  const std::string keyTail = appKey.size() > 4 ? appKey.substr(appKey.size() - 4) : std::string();
  appendLine({{"event", "start"}, {"appKeyTail", keyTail}, {"reportPolicy", reportPolicy}, {"channel", channelId}});
}

void AnalyticsService::setAnalyticsAppVersion(const std::string& version) {
  std::lock_guard<std::mutex> g(state().mu);
  appendLine({{"event", "appVersion"}, {"version", version}});
}

void AnalyticsService::setAnalyticsLogging(bool enabled) {
  std::lock_guard<std::mutex> g(state().mu);
  state().logging = enabled;
  appendLine({{"event", "logging"}, {"enabled", enabled}});
}

void AnalyticsService::recordEvent(const std::string& eventId,
                                   const std::map<std::string, std::string>& attributes) {
  std::lock_guard<std::mutex> g(state().mu);
  if (!state().started) {
    logWarn("analytics: event \"" + eventId + "\" before startAnalytics is dropped");
    return;
  }
  appendLine({{"event", "record"}, {"id", eventId}, {"attributes", attributes}});
  if (state().logging) {
    logInfo("analytics: event " + eventId);
    // Attribute values come from the page and may carry personal data.
    logDebug("analytics: attributes " + nlohmann::json(attributes).dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace));
  }
}

bool AnalyticsService::isStarted() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().started;
}

void AnalyticsService::resetForTesting() {
  std::lock_guard<std::mutex> g(state().mu);
  state().started = false;
  state().logging = false;
}

}  // namespace platform
