/*
 * Filters messages by a global level, redacts them and hands them to one replaceable sink, or to
 * stderr when none is set. The level is atomic and checked without a lock; the sink is swapped and
 * called under one mutex, so calls to it do not overlap. A sink must therefore not log or replace
 * the sink itself.
 */
#include "platform/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <iostream>

#include "platform/settings.h"

namespace platform {

namespace {

std::atomic<LogLevel> gLevel{LogLevel::Info};

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& sinkSlot() {
  static LogSink* s = new LogSink;
  return *s;
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "D";
    case LogLevel::Info: return "I";
    case LogLevel::Warn: return "W";
    case LogLevel::Error: return "E";
    default: return "?";
  }
}

}  // namespace

void setLogLevel(LogLevel level) { gLevel.store(level); }
LogLevel logLevel() { return gLevel.load(); }
// Off is a threshold, not a message level: without the first test a message at Off would pass when
// the level is Off.
bool logEnabled(LogLevel level) { return level != LogLevel::Off && level >= gLevel.load(); }

LogSink setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> g(sinkMutex());
  LogSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

void log(LogLevel level, const std::string& message) {
  if (!logEnabled(level)) return;
  // Secrets from the settings never leave the process through the log.
  std::string text = settings().redact(message);
  std::lock_guard<std::mutex> g(sinkMutex());
  if (sinkSlot()) {
    sinkSlot()(level, text);
  } else {
    std::cerr << "[" << levelName(level) << "] " << text << "\n";
  }
}

void runLoggingExceptions(const std::function<void()>& fn, const char* where) {
  try {
    fn();
  } catch (const std::exception& e) {
    logError(std::string(where) + ": uncaught exception: " + e.what());
  } catch (...) {
    logError(std::string(where) + ": uncaught exception");
  }
}

// Formats twice, first to measure and then to write, and the first pass uses up its argument list,
// hence the copy. "%d" with 42 measures 2, needs 3 bytes with the terminator and is cut back to 2.
// A formatting error gives an empty string.
std::string stringPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// The sink goes in before the level changes, so messages the new level lets through do not reach
// the previous sink.
CapturingLogSink::CapturingLogSink(LogLevel level) : previousLevel_(logLevel()) {
  previousSink_ = setLogSink([this](LogLevel, const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
  });
  setLogLevel(level);
}

// setLogSink waits for a running sink call, so none touches lines_ after it returns. Nested
// captures must end in reverse order, or an outdated sink is put back.
CapturingLogSink::~CapturingLogSink() {
  setLogSink(std::move(previousSink_));
  setLogLevel(previousLevel_);
}

std::vector<std::string> CapturingLogSink::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

bool CapturingLogSink::contains(const std::string& text) const {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void CapturingLogSink::clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

}  // namespace platform
