// Levelled logging. Card data (names, ID numbers, addresses) is logged only at
// Debug, which is off by default. Every message passes through the settings'
// secret redaction before it reaches the sink.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

void setLogLevel(LogLevel level);  // messages below level are dropped (default Info)
LogLevel logLevel();
bool logEnabled(LogLevel level);

using LogSink = std::function<void(LogLevel, const std::string&)>;
// Replaces the sink (default: one line per message on stderr); nullptr restores
// the default. Returns the sink that was installed before.
LogSink setLogSink(LogSink sink);

void log(LogLevel level, const std::string& message);
inline void logDebug(const std::string& m) { log(LogLevel::Debug, m); }
inline void logInfo(const std::string& m) { log(LogLevel::Info, m); }
inline void logWarn(const std::string& m) { log(LogLevel::Warn, m); }
inline void logError(const std::string& m) { log(LogLevel::Error, m); }
// Card data: only ever at Debug.
inline void logCardData(const std::string& m) { log(LogLevel::Debug, m); }

// Runs fn; an exception it throws is logged as an error under `where` and
// goes no further (tasks of queues and run loops).
void runLoggingExceptions(const std::function<void()>& fn, const char* where);

// printf-style formatting into a std::string ("%d", "%s", "%ld" ...).
std::string stringPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// For tests: captures messages (at and above `level`, which it sets) while alive,
// restoring the previous sink and level afterwards.
class CapturingLogSink {
 public:
  explicit CapturingLogSink(LogLevel level = LogLevel::Debug);
  ~CapturingLogSink();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogLevel previousLevel_;
  LogSink previousSink_;
};

}  // namespace platform
