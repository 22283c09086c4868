#include "SRIDCardReader/codec/logging.h"

#include <system_error>

#include "SRIDCardReader/codec/device_version.h"
#include "SRIDCardReader/codec/log_line.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace sr {

namespace {

constexpr auto kPauseAfterEntry = std::chrono::milliseconds(10);
constexpr auto kIdlePause = std::chrono::milliseconds(100);

// Reads a day file: true with its bytes (empty when there is no file yet),
// false when a file is there but cannot be read.
bool readDayFile(const std::filesystem::path& path, std::string& out) {
  out.clear();
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return true;
  if (ec) return false;
  return platform::readFile(path, out);
}

}  // namespace

Logging::Logging() : Logging(Options{}) {}

Logging::Logging(Options options) : options_(std::move(options)) {
  if (!options_.localTime) options_.localTime = localTimeNow;
  if (options_.systemVersion.empty()) options_.systemVersion = deviceSystemVersion();
  writer_ = std::thread([this] { fileWriteThread(); });
}

Logging::~Logging() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void Logging::logToFileSn(std::string message, std::string sn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    logArr_.push_back(Entry{std::move(message), std::move(sn)});
  }
  cv_.notify_all();
}

std::size_t Logging::pendingCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return logArr_.size();
}

std::filesystem::path Logging::directory() const {
  return options_.directory.empty() ? platform::documentsDirectory() : options_.directory;
}

std::optional<Bytes> Logging::getLogWithDate(std::string_view date) const {
  if (!isLogDay(date)) return std::nullopt;
  std::string content;
  if (!platform::readFile(directory() / logFileName(date), content)) return std::nullopt;
  return Bytes(content.begin(), content.end());
}

void Logging::fileWriteThread() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (logArr_.empty()) {
      // Idle: sleep until an entry comes (an untimed wait never touches the
      // clock, so nothing wakes this thread while there is nothing to write).
      // The first entry is taken after the idle pause, as a writer that looks
      // at the queue every pause would take it. The clock is asked for on
      // every turn: this thread lives for the whole process, and a test's
      // clock may have been replaced while it waited.
      platform::clock().wait(cv_, lk, [this] { return stop_ || !logArr_.empty(); });
      if (stop_) break;
      platform::clock().waitUntil(cv_, lk, platform::deadlineAfter(kIdlePause), [this] { return stop_; });
      continue;
    }
    const Entry entry = logArr_.front();  // removed only once handled
    lk.unlock();
    writeEntry(entry);
    lk.lock();
    logArr_.pop_front();
    platform::clock().waitUntil(cv_, lk, platform::deadlineAfter(kPauseAfterEntry), [this] { return stop_; });
  }
}

void Logging::writeEntry(const Entry& e) {
  const LocalTime now = options_.localTime();
  const std::filesystem::path path = directory() / logFileName(formatDay(now));
  std::string content;
  if (!readDayFile(path, content)) {
    platform::logError("log file " + path.string() + " cannot be read; entry dropped");
    return;
  }
  content += buildLogLine(e.sn, options_.systemVersion, now, e.message);
  if (!platform::writeFileAtomically(path, content))
    platform::logError("log file " + path.string() + " cannot be written; entry dropped");
}

}  // namespace sr
