// Logging: the SR driver's daily log file writer.
//
// Callers queue entries; a writer thread appends them one at a time, oldest
// first, to "yyyyMMdd.log" in the Documents folder, the day being the day of
// writing. Each entry rewrites the day file atomically (old content + line).
// A day file that exists but cannot be read is left alone and the entry is
// dropped with an error in the log, never written over the file as if it
// were empty. Pauses (0.01 s after an entry, 0.1 s before the first entry
// after an idle spell) go through the platform clock; an idle writer sleeps
// until an entry is queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "SRIDCardReader/codec/bytes.h"
#include "SRIDCardReader/codec/local_time.h"

namespace sr {

class Logging {
 public:
  struct Options {
    // Folder of the day files; empty: the platform's Documents folder.
    std::filesystem::path directory;
    // Wall clock for file names and line stamps; empty: localTimeNow.
    LocalTimeSource localTime;
    // Shown after "iOS" in every line; empty: deviceSystemVersion().
    std::string systemVersion;
  };

  // Starts the writer thread.
  Logging();
  explicit Logging(Options options);
  // Stops the writer thread; entries not yet written are dropped, as they
  // would be at the end of the process.
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  // Queues the entry {"message": message, "sn": sn}.
  void logToFileSn(std::string message, std::string sn);

  // The bytes of that day's file, or none when it cannot be read or the date
  // is not exactly eight digits (so it never becomes part of a path).
  std::optional<Bytes> getLogWithDate(std::string_view date) const;

  // Entries queued and not yet handled by the writer.
  std::size_t pendingCount() const;

 private:
  struct Entry {
    std::string message;
    std::string sn;
  };

  void fileWriteThread();
  void writeEntry(const Entry& e);
  std::filesystem::path directory() const;

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry> logArr_;  // guarded by mu_
  bool stop_ = false;         // guarded by mu_
  std::thread writer_;
};

}  // namespace sr
