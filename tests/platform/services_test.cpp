/*
 * Checks the platform services that keep process-wide state or write to disk: logging,
 * notification delivery, the two-tier URL cache, the cookie policy and the analytics event file.
 * Log output is observed through a scoped capturing sink, and file output lands under a temporary
 * data directory that each disk test creates before touching the service. The log level, the
 * shared cache and the analytics state outlive a single test, so the tests that change them put
 * them back or reset them before they end.
 */
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/analytics.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/url_cache.h"
#include "test_dirs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform_test::TempDataDir;

// ---------------------------------------------------------------------------
// Logging

TEST(PlatformLog, CardDataOnlyAtDebugWhichIsOffByDefault) {
  EXPECT_EQ(logLevel(), LogLevel::Info);
  LogLevel previous = logLevel();
  {
    // The sink sets the level for its scope as well as collecting lines, so each block must close
    // before the next level is tried.
    CapturingLogSink logs(LogLevel::Info);  // the default level
    logCardData("name 张三 id 110101199001011234");
    logDebug("debug detail");
    logInfo("reader connected");
    logError("server down");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"reader connected", "server down"}));
  }
  {
    CapturingLogSink logs(LogLevel::Debug);
    logCardData("name 张三");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"name 张三"}));
  }
  // Holds only because both sinks above are destroyed by now and each gave back the level it
  // found.
  EXPECT_EQ(logLevel(), previous);
  {
    CapturingLogSink logs(LogLevel::Off);
    logError("nothing at all");
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(PlatformLog, StringPrintfFormatsLongAndUtf8Text) {
  // 5000 characters make the result far longer than a typical fixed formatting buffer, so
  // truncation would show up here.
  std::string longText(5000, 'x');
  EXPECT_EQ(stringPrintf("%s|%d|%ld", longText.c_str(), -7, 123456789012L), longText + "|-7|123456789012");
  EXPECT_EQ(stringPrintf("设置监听：%s", "SR-01"), "设置监听：SR-01");
  EXPECT_EQ(stringPrintf("%s", ""), "");
}

// ---------------------------------------------------------------------------
// Notification centre

TEST(PlatformNotificationCenter, DeliversToObserversOfTheNameInOrderWithObject) {
  NotificationCenter center;
  std::vector<std::string> got;
  center.addObserver("BridgeOpenURLNotification", [&](const Notification& n) {
    // any_cast needs the exact stored type: the post below wraps its text in std::string because a
    // bare literal would be held as const char* and throw std::bad_any_cast here.
    got.push_back("a:" + std::any_cast<std::string>(n.object));
  });
  center.addObserver("Other", [&](const Notification&) { got.push_back("other"); });
  center.addObserver("BridgeOpenURLNotification", [&](const Notification& n) {
    got.push_back("b:" + n.name);
  });
  center.post("BridgeOpenURLNotification", std::string("zizar://x"));
  center.post("Nobody");
  EXPECT_EQ(got, (std::vector<std::string>{"a:zizar://x", "b:BridgeOpenURLNotification"}));
  EXPECT_EQ(center.observerCount("BridgeOpenURLNotification"), 2u);
}

// Removing observers from inside a handler: the removed ones are not called
// afterwards, in the same post or later ones.
TEST(PlatformNotificationCenter, RemovalDuringDelivery) {
  NotificationCenter center;
  std::vector<std::string> got;
  // Declared ahead of the handlers, which capture them by reference; the real ids are assigned
  // once addObserver returns, before the first post.
  NotificationCenter::ObserverId second = 0, self = 0;
  center.addObserver("n", [&](const Notification&) {
    got.push_back("first");
    center.removeObserver(second);
  });
  second = center.addObserver("n", [&](const Notification&) { got.push_back("second"); });
  self = center.addObserver("n", [&](const Notification&) {
    got.push_back("self");
    center.removeObserver(self);
  });
  center.post("n");
  center.post("n");
  // The first post runs "first", which removes "second" before its turn, then "self", which
  // removes itself; the second post finds only "first".
  EXPECT_EQ(got, (std::vector<std::string>{"first", "self", "first"}));
  EXPECT_EQ(center.observerCount("n"), 1u);
}

// ---------------------------------------------------------------------------
// URL cache and cookie policy

TEST(PlatformURLCache, StoresEvictsAndRemovesAll) {
  TempDataDir dir;
  auto cache = std::make_shared<URLCache>(8388608, 33554432, "nsurlcache");
  setSharedURLCache(cache);
  EXPECT_EQ(sharedURLCache()->memoryCapacity(), 8388608u);
  EXPECT_EQ(sharedURLCache()->diskCapacity(), 33554432u);
  EXPECT_EQ(sharedURLCache()->diskDirectory(), dir.path() / "nsurlcache");

  cache->storeCachedResponse("http://a/1", {1, 2, 3});
  cache->storeCachedResponse("http://a/2", std::vector<uint8_t>(100, 7));
  EXPECT_EQ(cache->cachedResponse("http://a/1"), (std::vector<uint8_t>{1, 2, 3}));
  // Usage counts body bytes alone: 3 + 100 = 103, with nothing added for URLs or bookkeeping. Both
  // tiers hold both bodies.
  EXPECT_EQ(cache->currentMemoryUsage(), 103u);
  EXPECT_EQ(cache->currentDiskUsage(), 103u);
  EXPECT_FALSE(fs::is_empty(dir.path() / "nsurlcache"));

  sharedURLCache()->removeAllCachedResponses();
  EXPECT_FALSE(cache->cachedResponse("http://a/1").has_value());
  EXPECT_EQ(cache->currentMemoryUsage(), 0u);
  EXPECT_EQ(cache->currentDiskUsage(), 0u);
  // is_empty throws for a missing path, so clearing has to delete the files yet leave the
  // directory in place.
  EXPECT_TRUE(fs::is_empty(dir.path() / "nsurlcache"));
  // Replaces the process-wide cache with a zero-capacity one, so later code doesn't reach the
  // entries or sizes set up here.
  setSharedURLCache(std::make_shared<URLCache>(0, 0, "nsurlcache"));
}

// Capacities hold: least recently used entries leave memory first, and a body
// bigger than a tier is not kept in it.
TEST(PlatformURLCache, CapacitiesBoundBothTiers) {
  TempDataDir dir;
  URLCache cache(10, 15, "c");
  cache.storeCachedResponse("u1", std::vector<uint8_t>(4, 1));
  cache.storeCachedResponse("u2", std::vector<uint8_t>(4, 2));
  ASSERT_TRUE(cache.cachedResponse("u1"));  // u1 is now the most recent
  // Three 4-byte bodies make 12 bytes: over the 10-byte memory limit, so one must leave it, but
  // within the 15 bytes of disk.
  cache.storeCachedResponse("u3", std::vector<uint8_t>(4, 3));
  EXPECT_LE(cache.currentMemoryUsage(), 10u);
  EXPECT_LE(cache.currentDiskUsage(), 15u);
  // 12 bytes fit the disk tier only when it is otherwise empty, since even one 4-byte body beside
  // them would make 16.
  cache.storeCachedResponse("big", std::vector<uint8_t>(12, 9));  // too big for memory
  EXPECT_LE(cache.currentMemoryUsage(), 10u);
  EXPECT_EQ(cache.cachedResponse("big"), std::vector<uint8_t>(12, 9));  // from disk
  cache.storeCachedResponse("huge", std::vector<uint8_t>(20, 9));  // too big for both
  EXPECT_FALSE(cache.cachedResponse("huge").has_value());
  EXPECT_LE(cache.currentDiskUsage(), 15u);
}

TEST(PlatformURLCache, CookieAcceptPolicy) {
  setCookieAcceptPolicy(HTTPCookieAcceptPolicy::Always);
  EXPECT_EQ(static_cast<int>(cookieAcceptPolicy()), 0);
  setCookieAcceptPolicy(HTTPCookieAcceptPolicy::Never);
  EXPECT_EQ(cookieAcceptPolicy(), HTTPCookieAcceptPolicy::Never);
}

// ---------------------------------------------------------------------------
// Analytics stand-in

std::vector<json> readLines(const fs::path& p) {
  // A file that can't be opened yields an empty vector, so callers check the line count before
  // indexing.
  std::vector<json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));  // throws on a broken line
  return out;
}

TEST(PlatformAnalytics, WritesOneJsonObjectPerCall) {
  TempDataDir dir;
  // The started state is static; without this reset an earlier test could leave the service
  // running and the "early" event would be recorded.
  AnalyticsService::resetForTesting();
  CapturingLogSink logs(LogLevel::Info);
  AnalyticsService::recordEvent("early", {});  // before start: dropped
  AnalyticsService::startAnalytics("7c1d93ab0e2f4a6b8d5c0e13", 1, "Web");
  AnalyticsService::setAnalyticsAppVersion("2.3.1");
  AnalyticsService::setAnalyticsLogging(true);
  // The bytes ff fe are never valid UTF-8, and nlohmann's dump throws on such strings under its
  // default error handler.
  AnalyticsService::recordEvent("scan", {{"reader", "SR-01"}, {"bad", std::string("\xff\xfe")}});
  auto lines = readLines(AnalyticsService::eventFile());
  // One line each for start, version, logging switch and "scan"; a recorded "early" would make
  // five.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["event"], "start");
  EXPECT_EQ(lines[0]["appKeyTail"], "0e13");
  EXPECT_FALSE(lines[0].contains("appKey"));  // the key itself is never stored
  EXPECT_EQ(lines[0]["reportPolicy"], 1);
  EXPECT_EQ(lines[0]["channel"], "Web");
  EXPECT_EQ(lines[1]["version"], "2.3.1");
  EXPECT_EQ(lines[2]["enabled"], true);
  EXPECT_EQ(lines[3]["id"], "scan");
  EXPECT_EQ(lines[3]["attributes"]["reader"], "SR-01");
  EXPECT_TRUE(lines[3]["attributes"]["bad"].is_string());  // invalid UTF-8 replaced, line still valid
  for (auto& l : lines) EXPECT_TRUE(l["time"].is_number());
  EXPECT_EQ(AnalyticsService::eventFile(), dir.path() / "analytics.jsonl");
  EXPECT_TRUE(logs.contains("early"));           // the dropped event is reported
  EXPECT_TRUE(logs.contains("analytics: event scan"));
  EXPECT_FALSE(logs.contains("SR-01"));          // attribute values only at Debug
  AnalyticsService::resetForTesting();
}

TEST(PlatformAnalytics, ConcurrentEventsNeverInterleave) {
  TempDataDir dir;
  AnalyticsService::resetForTesting();
  AnalyticsService::startAnalytics("k", 1, "Web");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread repeats its own letter 200 times, making lines long enough for a split write
        // to show.
        AnalyticsService::recordEvent("e" + std::to_string(t), {{"i", std::string(200, char('a' + t))}});
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 50 events plus the start line give 201. Mixed-up lines would either fail to parse
  // in readLines or change the count.
  EXPECT_EQ(readLines(AnalyticsService::eventFile()).size(), 201u);
  AnalyticsService::resetForTesting();
}

}  // namespace
}  // namespace platform
