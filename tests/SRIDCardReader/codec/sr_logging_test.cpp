// The daily log writer on a driven clock and a scripted wall clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "SRIDCardReader/codec/log_line.h"
#include "SRIDCardReader/codec/logging.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace sr {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class SrLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sr-logging-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A wall clock the test sets.
  void setWall(LocalTime t) {
    std::lock_guard<std::mutex> lk(wallMu_);
    wall_ = t;
  }
  Logging::Options options() {
    Logging::Options o;
    o.directory = dir_ / "docs";
    o.systemVersion = "16.4";
    o.localTime = [this] {
      std::lock_guard<std::mutex> lk(wallMu_);
      return wall_;
    };
    return o;
  }

  // Moves virtual time on, pause by pause, until the writer has handled every
  // queued entry (bounded).
  void drain(Logging& log) {
    for (int i = 0; i < 1000 && log.pendingCount() > 0; ++i) {
      ASSERT_TRUE(clock_.waitForWaiters(1));
      clock_.advance(std::chrono::milliseconds(100));
      clock_.settle();
    }
    ASSERT_EQ(log.pendingCount(), 0u);
  }

  fs::path docs() const { return dir_ / "docs"; }

  platform::ManualClock clock_;
  platform::ScopedClock scoped_{clock_};
  fs::path dir_;
  std::mutex wallMu_;
  LocalTime wall_{2026, 12, 17, 9, 5, 7, 42};
};

TEST_F(SrLogging, EntriesBecomeLinesInQueueOrder) {
  Logging log(options());
  log.logToFileSn("first", "SR001");
  log.logToFileSn("second", "SR001");
  log.logToFileSn("third, with comma", "KT-9");
  drain(log);
  EXPECT_EQ(readText(docs() / "20261217.log"),
            "SR001,,iOS16.4,20261217 09:05:07.042,first\n"
            "SR001,,iOS16.4,20261217 09:05:07.042,second\n"
            "KT-9,,iOS16.4,20261217 09:05:07.042,third, with comma\n");
}

TEST_F(SrLogging, TheDayOfWritingNamesTheFile) {
  Logging log(options());
  setWall({2026, 12, 31, 23, 59, 59, 999});
  log.logToFileSn("queued before midnight", "SN");
  // The writer has not run yet (it is in its idle pause); midnight passes.
  setWall({2027, 1, 1, 0, 0, 0, 5});
  drain(log);
  EXPECT_FALSE(fs::exists(docs() / "20261231.log"));
  EXPECT_EQ(readText(docs() / "20270101.log"),
            "SN,,iOS16.4,20270101 00:00:00.005,queued before midnight\n");
}

TEST_F(SrLogging, AppendsToTheDayFileKeepingWhatIsThere) {
  // Bytes that are not UTF-8 are kept as they are.
  const std::string old = "older line\n\xff\xfe raw\n";
  writeText(docs() / "20261217.log", old);
  Logging log(options());
  log.logToFileSn("new", "S");
  drain(log);
  EXPECT_EQ(readText(docs() / "20261217.log"), old + "S,,iOS16.4,20261217 09:05:07.042,new\n");
}

TEST_F(SrLogging, UnreadableDayFileIsNeverOverwritten) {
  // A folder where the day file should be: it cannot be read as a file, so
  // the entry is dropped with an error and the folder is left alone.
  fs::create_directories(docs() / "20261217.log" / "inside");
  platform::CapturingLogSink logs(platform::LogLevel::Error);
  Logging log(options());
  log.logToFileSn("lost", "S");
  log.logToFileSn("also lost", "S");
  drain(log);
  EXPECT_TRUE(fs::is_directory(docs() / "20261217.log" / "inside"));
  EXPECT_TRUE(logs.contains("cannot be read"));

  // A day file that is a link to itself cannot be read (even by root); it
  // must not be replaced by a file holding only the new line.
  fs::create_symlink("20261219.log", docs() / "20261219.log");
  setWall({2026, 12, 19, 1, 0, 0, 0});
  log.logToFileSn("x", "S");
  drain(log);
  EXPECT_TRUE(fs::is_symlink(docs() / "20261219.log"));

  if (::geteuid() != 0) {
    // A day file without read permission keeps its content.
    writeText(docs() / "20261218.log", "keep me\n");
    fs::permissions(docs() / "20261218.log", fs::perms::owner_write);
    setWall({2026, 12, 18, 1, 0, 0, 0});
    log.logToFileSn("x", "S");
    drain(log);
    fs::permissions(docs() / "20261218.log", fs::perms::owner_all);
    EXPECT_EQ(readText(docs() / "20261218.log"), "keep me\n");
  }
}

TEST_F(SrLogging, GetLogWithDate) {
  writeText(docs() / "20261217.log", "S,,iOS16.4,20261217 09:05:07.042,one\n");
  writeText(dir_ / "escape.log", "outside\n");
  writeText(docs() / "2026121.log", "seven digits\n");
  Logging log(options());
  const std::string line = "S,,iOS16.4,20261217 09:05:07.042,one\n";
  EXPECT_EQ(log.getLogWithDate("20261217"), Bytes(line.begin(), line.end()));
  EXPECT_EQ(log.getLogWithDate("20261216"), std::nullopt) << "no file that day";
  // Only eight digits ever become part of a path.
  for (const char* bad : {"../escape", "2026121", "202612170", "2026121a", "", "2026-12-1",
                          "/etc/pas", "20261217/../20261217", "２０２６１２１７"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(log.getLogWithDate(bad), std::nullopt);
  }
}

TEST_F(SrLogging, ManyThreadsQueueWholeLines) {
  Logging log(options());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i)
        log.logToFileSn("m" + std::to_string(i), "t" + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  drain(log);
  const std::string text = readText(docs() / "20261217.log");
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int lines = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string l = text.substr(pos, end - pos);
    const int t = l[1] - '0';
    // Each thread's entries keep their order.
    EXPECT_EQ(l, "t" + std::to_string(t) + ",,iOS16.4,20261217 09:05:07.042,m" +
                     std::to_string(next[t]++));
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

// The destructor stops the writer in its pause without waiting out any time;
// what was written stays as whole lines and the queued entries are dropped.
TEST_F(SrLogging, StopsPromptlyWithEntriesStillQueued) {
  auto log = std::make_unique<Logging>(options());
  for (int i = 0; i < 50; ++i) log->logToFileSn("pending " + std::to_string(i), "S");
  // Let the writer handle a few entries, then find it parked in a pause.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.waitForWaiters(1));
    clock_.advance(std::chrono::milliseconds(100));
    clock_.settle();
  }
  ASSERT_TRUE(clock_.waitForWaiters(1));
  const std::size_t pending = log->pendingCount();
  ASSERT_GT(pending, 0u);
  ASSERT_LT(pending, 50u);
  const auto before = clock_.now();
  log.reset();
  EXPECT_EQ(clock_.now(), before) << "the destructor waited on the clock";
  std::string expected;
  for (std::size_t i = 0; i < 50 - pending; ++i)
    expected += "S,,iOS16.4,20261217 09:05:07.042,pending " + std::to_string(i) + "\n";
  EXPECT_EQ(readText(docs() / "20261217.log"), expected);
}

TEST_F(SrLogging, DefaultsToTheDocumentsFolder) {
  platform::setDataDirectory(dir_ / "data");
  Logging::Options o = options();
  o.directory.clear();
  Logging log(o);
  log.logToFileSn("here", "S");
  drain(log);
  EXPECT_EQ(readText(platform::documentsDirectory() / "20261217.log"),
            "S,,iOS16.4,20261217 09:05:07.042,here\n");
  EXPECT_TRUE(log.getLogWithDate("20261217").has_value());
}

TEST(SrLogLine, FormatsNamesAndStamps) {
  EXPECT_EQ(buildLogLine("", "", LocalTime{2026, 1, 2, 3, 4, 5, 6}, ""),
            ",,iOS,20260102 03:04:05.006,\n");
  EXPECT_EQ(logFileName(formatDay(LocalTime{987, 11, 9})), "09871109.log");
  EXPECT_TRUE(isLogDay("00000000"));
  EXPECT_FALSE(isLogDay("0000000"));
  // The real wall clock gives a well-formed day.
  EXPECT_TRUE(isLogDay(formatDay(localTimeNow())));
}

}  // namespace
}  // namespace sr
