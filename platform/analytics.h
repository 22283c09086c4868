// Stand-in for the closed analytics SDK: every call appends one JSON object per
// line to <data>/analytics.jsonl.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace platform {

class AnalyticsService {
 public:
  static void startAnalytics(const std::string& appKey, int reportPolicy,
                             const std::string& channelId);
  static void setAnalyticsAppVersion(const std::string& version);
  static void setAnalyticsLogging(bool enabled);
  static void recordEvent(const std::string& eventId,
                          const std::map<std::string, std::string>& attributes);

  // For tests and diagnostics.
  static bool isStarted();
  static std::filesystem::path eventFile();
  static void resetForTesting();
};

}  // namespace platform
