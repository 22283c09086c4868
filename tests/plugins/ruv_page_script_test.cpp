// The bundled page script's RUV lines, played through the page host against
// the simulated radio of the embedded default devices, the simulated DC
// decoding server and photo service, on virtual time: the card read answers
// the reader's ID record string, the blank card's ICCID is read, the card is
// written and checked again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "SYDIDCardReader/my_socket.h"
#include "SYDIDCardReader/syd_id_card_reader.h"
#include "bridge/page_host.h"
#include "plugin_test_support.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sim/dc/dc_readers.h"
#include "sim/radio/default_devices.h"
#include "sim/servers/dc_decoding_server.h"
#include "sim/servers/photo_service.h"
#include "tests/SYDIDCardReader/dc_runaway_guard.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> ruvLines() {
  std::ifstream in(std::string(ZIZAR_SOURCE_DIR) + "/www/page-script.jsonl");
  std::vector<std::string> lines;
  bool inRuv = false;
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    const bool ruv = j.value("service", "") == "RuvU53Reader";
    if (ruv) inRuv = true;
    else if (j.contains("service")) inRuv = false;
    if (ruv || (inRuv && j.contains("host") && j["host"] == "wait")) lines.push_back(line);
  }
  return lines;
}

// Virtual time, the embedded default devices on the simulated radio and a
// clean DC stack for one test; the stack is reset again when it ends.
struct RuvScene {
  platform::ManualClock clock;
  platform::ScopedClock scoped{clock};

  // key = value (none: nothing) and the further settings of `more`.
  RuvScene(const char* key = "none", const char* value = "none", const nlohmann::json& more = nlohmann::json::object()) {
    platform::settings().reset();
    platform::RunLoop::main().cancelAll();
    MySocket::sharedInstance().resetForTesting();
    if (std::string(key) != "none") platform::settings().set(key, value);
    for (const auto& [k, v] : more.items()) platform::settings().set(k, v);
    sim::dc::registerDcFamilies();
    sim::radio::install(sim::radio::makeRadio(sim::radio::defaultDevices()));
    guard.rebase();
  }
  ~RuvScene() {
    SYDIDCardReader::resetForTesting();
    platform::RunLoop::main().runFor(std::chrono::milliseconds(10));
    MySocket::sharedInstance().resetForTesting();
    platform::RunLoop::main().cancelAll();
    sim::radio::install(nullptr);
    platform::settings().reset();
  }
  // Runs the driven clock; a stack that runs away ends the test, naming it.
  void run(platform::Duration d) const { guard.run(d); }

  dc_test::RunawayGuard guard;
};

// Calls the page's answer lines back by callback id, in order.
template <typename Fn>
void forEachAnswer(const std::string& out, Fn&& fn) {
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    const auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("callbackId")) fn(j["callbackId"].get<std::string>(), j);
  }
}

// The page's answers by callback id (the last one of each id).
std::map<std::string, nlohmann::json> answersByCallback(const std::string& out) {
  std::map<std::string, nlohmann::json> answers;
  forEachAnswer(out, [&](const std::string& id, const nlohmann::json& j) { answers[id] = j; });
  return answers;
}

// How many answers each callback id got.
std::map<std::string, int> answerCounts(const std::string& out) {
  std::map<std::string, int> count;
  forEachAnswer(out, [&](const std::string& id, const nlohmann::json&) { ++count[id]; });
  return count;
}

// The peers and the page of one script, made inside a RuvScene: the
// simulated DC decoding server and photo servers, the bridge, and a page
// host whose answers go to `out`.
struct RuvStage {
  std::shared_ptr<sim::servers::DcDecodingServer> dcServer = sim::servers::startDcDecodingServerForRun();
  std::shared_ptr<sim::servers::PhotoService> photos = sim::servers::startRuvSimulationsForRun(true);
  bridge::WebShellController controller;
  std::ostringstream out, err;
  bridge::PageHost host{controller, nullptr, out, err};

  // Sends the page call `id` of RuvU53Reader's `action`.
  void call(const std::string& id, const std::string& action, const nlohmann::json& args) {
    host.handleLine(
        nlohmann::json{{"callbackId", id}, {"service", "RuvU53Reader"}, {"action", action}, {"args", args}}.dump());
  }
};

TEST(RuvPageScript, BundledScriptReadsTheCardThenWritesTheBlankSimCard) {
  RuvScene scene;
  {
    RuvStage stage;
    ASSERT_NE(stage.dcServer, nullptr);
    ASSERT_NE(stage.photos, nullptr);
    auto& out = stage.out;
    const auto lines = ruvLines();
    ASSERT_EQ(lines.size(), 8u);
    for (const auto& line : lines) {
      const auto step = stage.host.handleLine(line);
      if (step.kind == bridge::PageHost::Step::Wait) scene.run(step.wait);
    }
    auto answers = answersByCallback(out.str());
    ASSERT_EQ(answers.size(), 4u) << out.str() << stage.err.str();
    EXPECT_EQ(answers["Ruv1"]["status"], 1);
    EXPECT_EQ(answers["Ruv1"]["message"],
              "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局");
    EXPECT_EQ(answers["Ruv2"]["status"], 1);
    EXPECT_EQ(answers["Ruv2"]["message"], "89860012345678901234");
    EXPECT_EQ(answers["Ruv3"]["status"], 1);
    EXPECT_EQ(answers["Ruv3"]["message"], "写卡成功");
    EXPECT_EQ(answers["Ruv4"]["status"], 9);
    EXPECT_EQ(answers["Ruv4"]["message"], "此卡非白卡");
    EXPECT_TRUE(stage.dcServer->violations().empty());
    EXPECT_TRUE(stage.photos->violations().empty());
  }
}

// Page scripts through the page host on every simulated fault of the DC
// decoding server, the DC reader and its SIM card, over both links: a read,
// an ICCID read, a write, then a read overlapped by an ICCID read and one
// overlapped by a write. Every call is answered exactly once.
struct FaultCase {
  const char* link;  // "ble" or "accessory"
  const char* key;
  const char* value;
};

class RuvFaultScript : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RuvFaultScript, EveryCallIsAnsweredExactlyOnce) {
  const FaultCase c = GetParam();
  RuvScene scene(c.key, c.value);
  {
    RuvStage stage;
    ASSERT_NE(stage.dcServer, nullptr);
    const auto& out = stage.out;
    const std::string uuid =
        std::string(c.link) == "ble" ? "5A1D0000-0000-4000-8000-5A4400000001" : "RUV53EA00001";
    const nlohmann::json write = {uuid, "0", "89860012345678901234", "460001234567890", "13800000000"};
    int n = 0;
    auto callLine = [&](const char* action, const nlohmann::json& args) {
      stage.call("Ruv" + std::to_string(++n), action, args);
    };
    auto wait = [&](double seconds) { scene.run(platform::secondsF(seconds)); };
    callLine("goRead", {uuid});
    wait(60);
    callLine("getIccid", {uuid});
    wait(45);
    callLine("writeCard", write);
    wait(45);
    callLine("goRead", {uuid});  // the read starts 3 s later and relays
    wait(3.5);
    callLine("getIccid", {uuid});
    wait(60);
    callLine("goRead", {uuid});
    wait(3.5);
    callLine("writeCard", write);
    wait(60);
    auto answers = answerCounts(out.str());
    for (int i = 1; i <= n; ++i) EXPECT_EQ(answers["Ruv" + std::to_string(i)], 1) << "Ruv" << i << "\n" << out.str();
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(n)) << out.str();
    if (std::string(c.key) == "none") {
      // The sound peers: the overlapped calls get their right answers.
      std::map<std::string, std::string> text;
      for (const auto& [id, j] : answersByCallback(out.str()))
        if (j.contains("message") && j["message"].is_string()) text[id] = j["message"].get<std::string>();
      EXPECT_EQ(text["Ruv4"].substr(0, 9), "测试样");
      EXPECT_EQ(text["Ruv5"], "此卡非白卡");
      EXPECT_EQ(text["Ruv6"].substr(0, 9), "测试样");
      EXPECT_EQ(text["Ruv7"], "写卡失败");  // the card was written by Ruv3
    }
  }
}

std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> cases;
  const std::pair<const char*, std::vector<const char*>> faults[] = {
      {"none", {"none"}},
      {"sim.dcServer.fault",
       {"refuse", "closeMidFrame", "silence", "split", "garbled", "short", "lengthBelow4", "lengthNegative",
        "lengthPastBytes", "errorStatus", "closeAfterReply", "closeOnNextRequest", "closeOnRequest", "cardAtStep7",
        "shortCardMessage"}},
      {"dc.sim.fault", {"refused", "noCard", "silence", "corruptedFrame", "dropMidRelay", "notifyOnly", "neverOpen"}},
      {"dc.sim.simFault",
       {"noSim", "handshakeRefused", "failStatus", "replyLost", "replyDoubled", "otherModule", "shortReply",
        "dropMidCommand"}},
  };
  for (const char* link : {"ble", "accessory"})
    for (const auto& [key, values] : faults)
      for (const char* v : values) cases.push_back({link, key, v});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, RuvFaultScript, ::testing::ValuesIn(faultCases()), [](const auto& info) {
  const std::string key = info.param.key;
  const std::string family = key == "none" ? "" : key == "sim.dcServer.fault" ? "server_" : key == "dc.sim.fault" ? "reader_" : "sim_";
  return std::string(info.param.link) + "_" + family + info.param.value;
});


// Page scripts that overlap calls on one plugin: two calls of the same kind,
// a SIM action of the other kind, initReader and resetReader while an action
// runs. Every call gets exactly one answer (the bridge drops a second one and
// logs it: there is none, not even a dropped one); calls that joined a
// running operation get its answer; on the sound peers each call gets the
// answer of its own operation (SIM actions in the order called), or
// "设备监听失败" for a read of another reader while one is pending.
struct Step {
  const char* action;  // a page action, or nullptr for a wait
  double wait = 0;
  const char* variant = "";  // "other": another reader (goRead, getIccid) or other data (writeCard)
};
Step call(const char* action, const char* variant = "") { return {action, 0, variant}; }
Step wait(double seconds) { return {nullptr, seconds}; }

struct Expect {
  int call;  // 1-based, in the order of the script's calls
  int status;
  const char* text;  // the answer, or its start for an ID record string
};

struct OverlapCase {
  const char* name;
  std::vector<Step> script;
  std::vector<Expect> sound;               // on the sound peers
  std::vector<std::vector<int>> sameAnswer;  // calls that share one operation
  int cards = 1;  // card reads the decoding server answers, on the sound peers
};

constexpr const char* kRecord = "测试样|";
constexpr const char* kIccid = "89860012345678901234";

std::vector<OverlapCase> overlapCases() {
  // The first read finds the reader; the overlaps follow it.
  const Step found[] = {call("goRead"), wait(60)};
  auto after = [&](std::vector<Step> rest) {
    std::vector<Step> s(std::begin(found), std::end(found));
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
  };
  return {
      {"goRead_twice_while_scanning", {call("goRead"), wait(0.5), call("goRead"), wait(60)},
       {{1, 1, kRecord}, {2, 1, kRecord}}, {{1, 2}}},
      {"goRead_twice_while_listening", after({call("goRead"), wait(1.5), call("goRead"), wait(60)}),
       {{2, 1, kRecord}, {3, 1, kRecord}}, {{2, 3}}, 2},
      {"goRead_twice_while_reading", after({call("goRead"), wait(3.2), call("goRead"), wait(60)}),
       {{2, 1, kRecord}, {3, 1, kRecord}}, {{2, 3}}, 2},
      {"goRead_three_times_while_scanning", {call("goRead"), wait(0.2), call("goRead"), wait(1.2), call("goRead"), wait(60)},
       {{1, 1, kRecord}, {2, 1, kRecord}, {3, 1, kRecord}}, {{1, 2, 3}}},
      {"goRead_for_another_reader_while_reading",
       after({call("goRead"), wait(3.2), call("goRead", "other"), wait(60)}),
       {{2, 1, kRecord}, {3, 1, "设备监听失败"}}, {}, 2},
      {"goRead_for_another_reader_while_scanning", {call("goRead"), wait(0.5), call("goRead", "other"), wait(60)},
       {{1, 1, kRecord}, {2, 1, "设备监听失败"}}, {}},
      {"getIccid_twice_while_the_step_waits", after({call("getIccid"), wait(0.5), call("getIccid"), wait(60)}),
       {{2, 1, kIccid}, {3, 1, kIccid}}, {{2, 3}}},
      {"getIccid_twice_while_reading_the_card", after({call("getIccid"), wait(1.2), call("getIccid"), wait(60)}),
       {{2, 1, kIccid}, {3, 1, kIccid}}, {{2, 3}}},
      {"getIccid_for_another_reader_while_one_runs",
       after({call("getIccid"), wait(0.5), call("getIccid", "other"), wait(60)}),
       {{2, 1, kIccid}, {3, 9, "设备连接失败"}}, {}},
      {"writeCard_twice_while_the_step_waits",
       after({call("writeCard"), wait(1), call("writeCard"), wait(60), call("getIccid"), wait(60)}),
       {{2, 1, "写卡成功"}, {3, 1, "写卡成功"}, {4, 9, "此卡非白卡"}}, {{2, 3}}},
      {"writeCard_twice_while_writing",
       after({call("writeCard"), wait(2.1), call("writeCard"), wait(60), call("getIccid"), wait(60)}),
       {{2, 1, "写卡成功"}, {3, 1, "写卡成功"}, {4, 9, "此卡非白卡"}}, {{2, 3}}},
      {"writeCard_with_other_data_while_writing",
       after({call("writeCard"), wait(2.1), call("writeCard", "other"), wait(60)}),
       {{2, 1, "写卡成功"}, {3, 9, "写卡失败"}}, {}},  // the card is no longer blank
      // The ICCID step (1 s) would start before the write step (2 s): it
      // waits for the write, called first.
      {"getIccid_while_writeCard_waits", after({call("writeCard"), wait(0.5), call("getIccid"), wait(60)}),
       {{2, 1, "写卡成功"}, {3, 9, "此卡非白卡"}}, {}},
      {"getIccid_while_writing", after({call("writeCard"), wait(2.1), call("getIccid"), wait(60)}),
       {{2, 1, "写卡成功"}, {3, 9, "此卡非白卡"}}, {}},
      {"writeCard_while_getIccid_runs",
       after({call("getIccid"), wait(1.2), call("writeCard"), wait(60), call("getIccid"), wait(60)}),
       {{2, 1, kIccid}, {3, 1, "写卡成功"}, {4, 9, "此卡非白卡"}}, {}},
      // Only the latest pending action is joined: the second getIccid asks
      // after the write.
      {"getIccid_writeCard_getIccid",
       after({call("getIccid"), wait(0.1), call("writeCard"), wait(0.1), call("getIccid"), wait(150)}),
       {{2, 1, kIccid}, {3, 1, "写卡成功"}, {4, 9, "此卡非白卡"}}, {}},
      {"initReader_while_scanning", {call("goRead"), wait(0.5), call("initReader"), wait(25)},
       {{1, 1, kRecord}, {2, 1, "RuvU53Reader initReader success"}}, {}},
      {"initReader_while_reading", after({call("goRead"), wait(3.2), call("initReader"), wait(25)}),
       {{2, 1, kRecord}, {3, 1, "RuvU53Reader initReader success"}}, {}, 2},
      {"initReader_while_getIccid_runs",
       after({call("getIccid"), wait(1.2), call("initReader"), wait(25), call("goRead"), wait(60)}),
       {{2, 1, kIccid}, {3, 1, "RuvU53Reader initReader success"}, {4, 1, kRecord}}, {}, 2},
      {"initReader_while_writing",
       after({call("writeCard"), wait(2.1), call("initReader"), wait(25), call("getIccid"), wait(60)}),
       {{2, 1, "写卡成功"}, {3, 1, "RuvU53Reader initReader success"}, {4, 9, "此卡非白卡"}}, {}},
      {"resetReader_while_reading_then_read_again",
       after({call("goRead"), wait(3.2), call("resetReader"), wait(60), call("goRead"), wait(60)}),
       {{4, 1, kRecord}}, {}, 2},
      {"resetReader_while_getIccid_runs",
       after({call("getIccid"), wait(1.2), call("resetReader"), wait(60), call("goRead"), wait(60)}),
       {{4, 1, kRecord}}, {}, 2},
  };
}

struct OverlapParam {
  const char* link;
  FaultCase fault;
  std::size_t index;  // into overlapCases()
};

class RuvOverlapScript : public ::testing::TestWithParam<OverlapParam> {};

TEST_P(RuvOverlapScript, EveryCallGetsOneAnswerOfItsOwn) {
  const OverlapParam p = GetParam();
  const OverlapCase c = overlapCases()[p.index];
  // The reader takes 0.2 s over each frame, so that calls land while an
  // operation runs (a read takes 1.4 s, an ICCID read 0.6 s, a write 0.4 s).
  RuvScene scene(p.fault.key, p.fault.value, {{"dc.sim.answerDelayMs", 200}});
  platform::CapturingLogSink logs(platform::LogLevel::Info);
  RuvStage stage;
  ASSERT_NE(stage.dcServer, nullptr);
  const auto& out = stage.out;
  const bool ble = std::string(p.link) == "ble";
  const std::string uuid = ble ? "5A1D0000-0000-4000-8000-5A4400000001" : "RUV53EA00001";
  const std::string other = ble ? "RUV53EA00001" : "5A1D0000-0000-4000-8000-5A4400000001";
  int n = 0;
  std::vector<std::string> actions;
  for (const Step& s : c.script) {
    if (!s.action) {
      scene.run(platform::secondsF(s.wait));
      continue;
    }
    const std::string action = s.action;
    const bool varied = std::string(s.variant) == "other";
    nlohmann::json args = nlohmann::json::array();
    if (action == "goRead" || action == "getIccid") args = {varied ? other : uuid};
    if (action == "writeCard")
      args = {uuid, "0", kIccid, varied ? "460009876543210" : "460001234567890", "13800000000"};
    const std::string id = "Ruv" + std::to_string(++n);
    actions.push_back(action);
    stage.call(id, action, args);
  }
  auto count = answerCounts(out.str());
  // resetReader never answers; every other call once.
  EXPECT_EQ(count.size(), static_cast<std::size_t>(std::count_if(actions.begin(), actions.end(),
                                                                 [](const auto& a) { return a != "resetReader"; })))
      << out.str();
  for (int i = 1; i <= n; ++i)
    EXPECT_EQ(count["Ruv" + std::to_string(i)], actions[i - 1] == "resetReader" ? 0 : 1) << "Ruv" << i << "\n"
                                                                                       << out.str();
  EXPECT_FALSE(logs.contains("forgotten callback")) << "a second answer, dropped by the bridge\n" << out.str();
  auto answers = answersByCallback(out.str());
  for (const auto& group : c.sameAnswer)
    for (int i : group)
      EXPECT_EQ(answers["Ruv" + std::to_string(i)].value("message", nlohmann::json()).dump() +
                    answers["Ruv" + std::to_string(i)].value("status", nlohmann::json()).dump(),
                answers["Ruv" + std::to_string(group.front())].value("message", nlohmann::json()).dump() +
                    answers["Ruv" + std::to_string(group.front())].value("status", nlohmann::json()).dump())
          << "Ruv" << i << " shares Ruv" << group.front() << "'s operation\n" << out.str();
  if (std::string(p.fault.key) == "none") {
    for (const Expect& e : c.sound) {
      const auto& a = answers["Ruv" + std::to_string(e.call)];
      EXPECT_EQ(a.value("status", 0), e.status) << "Ruv" << e.call << "\n" << out.str();
      const std::string text = a.value("message", "");
      EXPECT_EQ(text.substr(0, std::string(e.text).size()), e.text) << "Ruv" << e.call << "\n" << out.str();
    }
    EXPECT_EQ(stage.dcServer->cardsAnswered(), c.cards) << "no read runs that no call waits for";
  }
  EXPECT_TRUE(stage.dcServer->violations().empty());
}

std::vector<OverlapParam> overlapParams() {
  const FaultCase faults[] = {
      {"", "none", "none"},
      {"", "sim.dcServer.fault", "closeOnNextRequest"},  // the server closes between requests
      {"", "sim.dcServer.fault", "split"},               // a reply in two segments 0.5 s apart
      {"", "dc.sim.simFault", "replyLost"},              // the SIM card's replies lost
  };
  std::vector<OverlapParam> out;
  const std::size_t cases = overlapCases().size();
  for (const char* link : {"ble", "accessory"})
    for (const auto& f : faults)
      for (std::size_t i = 0; i < cases; ++i) out.push_back({link, f, i});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Overlaps, RuvOverlapScript, ::testing::ValuesIn(overlapParams()), [](const auto& info) {
  const std::string key = info.param.fault.key;
  const std::string fault = key == "none" ? "sound" : key == "sim.dcServer.fault" ? std::string("server_") + info.param.fault.value
                                                                                   : std::string("sim_") + info.param.fault.value;
  return std::string(info.param.link) + "_" + fault + "_" + overlapCases()[info.param.index].name;
});

// Overlaps whose first action fails or outlasts the scan time-out, with the
// answer each call must get and how long after the script's start it comes.
struct FailingStepCase {
  const char* name;
  nlohmann::json settings;
  std::vector<Step> script;
  std::vector<Expect> answers;
  std::vector<std::pair<int, double>> notBefore;  // call, seconds since the script's start
};

class RuvFailingStepScript : public ::testing::TestWithParam<FailingStepCase> {};

TEST_P(RuvFailingStepScript, EachCallGetsTheAnswerOfItsOwnOperation) {
  const FailingStepCase& c = GetParam();
  RuvScene scene("none", "none", c.settings);
  platform::CapturingLogSink logs(platform::LogLevel::Info);
  RuvStage stage;
  ASSERT_NE(stage.dcServer, nullptr);
  const auto& out = stage.out;
  const std::string uuid = "5A1D0000-0000-4000-8000-5A4400000001";
  const auto t0 = platform::clock().now();
  std::map<std::string, double> answeredAt;  // first answer line of each callback
  auto note = [&] {
    forEachAnswer(out.str(), [&](const std::string& id, const nlohmann::json&) {
      if (!answeredAt.count(id)) answeredAt[id] = std::chrono::duration<double>(platform::clock().now() - t0).count();
    });
  };
  int n = 0;
  for (const Step& st : c.script) {
    if (!st.action) {
      // In steps of 0.5 s, so that each answer's time is known to within 0.5 s.
      for (double left = st.wait; left > 0; left -= 0.5) {
        scene.run(platform::secondsF(std::min(0.5, left)));
        note();
      }
      continue;
    }
    const std::string action = st.action;
    nlohmann::json args = {uuid};
    if (action == "initReader") args = nlohmann::json::array();
    if (action == "writeCard") args = {uuid, "0", kIccid, "460001234567890", "13800000000"};
    stage.call("Ruv" + std::to_string(++n), action, args);
    note();
  }
  auto answers = answersByCallback(out.str());
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(n)) << out.str();
  EXPECT_FALSE(logs.contains("forgotten callback")) << out.str();
  for (const Expect& e : c.answers) {
    const auto& a = answers["Ruv" + std::to_string(e.call)];
    EXPECT_EQ(a.value("status", 0), e.status) << "Ruv" << e.call << "\n" << out.str();
    EXPECT_EQ(a.value("message", ""), e.text) << "Ruv" << e.call << "\n" << out.str();
  }
  for (const auto& [call, seconds] : c.notBefore)
    EXPECT_GE(answeredAt["Ruv" + std::to_string(call)], seconds) << "Ruv" << call << "\n" << out.str();
}

INSTANTIATE_TEST_SUITE_P(
    Overlaps, RuvFailingStepScript,
    ::testing::Values(
        // The server never answers: the read started at 63 s (3 s after the
        // second goRead) ends with its own time-out at 93 s, not with the
        // scan time-out of the initReader made while it runs (at 84.5 s),
        // which neither answers it nor disconnects its reader.
        FailingStepCase{"initReader_while_a_read_outlasts_the_scan_time_out",
                        {{"sim.dcServer.fault", "silence"}},
                        {call("goRead"), wait(60), call("goRead"), wait(3.5), call("initReader"), wait(40)},
                        {{2, 1, "读卡失败[-7]"}, {3, 1, "RuvU53Reader initReader success"}},
                        {{2, 92.5}}},
        // The ICCID read fails (the facade reports -1): the ICCID call
        // answers its failure, and the disconnect that follows it waits for
        // the write queued behind it, which then writes the card.
        FailingStepCase{"writeCard_queued_behind_a_failing_getIccid",
                        {{"dc.sim.simFault", "failStatus"}, {"dc.sim.simFaultFunc", 0x0F}, {"dc.sim.answerDelayMs", 200}},
                        {call("goRead"), wait(60), call("getIccid"), wait(0.2), call("writeCard"), wait(60)},
                        {{2, 9, "读卡失败,请确认卡是否插好"}, {3, 1, "写卡成功"}},
                        {}},
        // The blank-card check's reply is lost: the ICCID read waits for the
        // command's time-out (40 s after the step at 61 s); the scan
        // time-out of the initReader made meanwhile (at 82.2 s) leaves its
        // reader connected.
        FailingStepCase{"initReader_while_getIccid_outlasts_the_scan_time_out",
                        {{"dc.sim.simFault", "replyLost"}, {"dc.sim.simFaultFunc", 0x0A}},
                        {call("goRead"), wait(60), call("getIccid"), wait(1.2), call("initReader"), wait(60)},
                        {{2, 9, "读卡失败,请确认卡是否插好"}, {3, 1, "RuvU53Reader initReader success"}},
                        {{2, 100.5}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Two readers that advertise one name, each with its own ID card and SIM
// card: an action on one overlapped by an action on the other. An operation
// holds its reader from its selection to its answer, so every call gets the
// answer of its own reader, or "设备监听失败" for a read that would move the
// reader under the other operation, and only the cards asked to be written
// are written, each with its own IMSI and SMS-centre number.
struct TwoReadersParam {
  const char* link;  // "ble" or "accessory"
  const char* first;
  const char* second;
  const char* when;      // "atCall", "midStep" or "midCommand" of the first
  bool fromB = false;    // the first call names B and the second A
};

struct ReaderSide {
  const char* name;  // the card holder's name
  const char* idNumber;
  const char* iccid;
  const char* imsi;
  const char* sms;
};
constexpr ReaderSide kSideA{"甲测试", "000000199001010011", "89860000000000000011", "460001234567890", "13800000000"};
constexpr ReaderSide kSideB{"乙测试", "000000199001010022", "89860000000000000022", "460009876543210", "13900000000"};

nlohmann::json twoReaderDevices(bool ble) {
  auto device = [&](int n, const ReaderSide& side) {
    nlohmann::json d = ble ? nlohmann::json{{"family", "dc"},
                                            {"name", "RUV-U53-0001"},
                                            {"address", "5A:44:00:00:00:0" + std::to_string(n)}}
                           : nlohmann::json{{"family", "dc-accessory"},   {"kind", "accessory"},
                                            {"name", "RUV-U53-EA"},       {"manufacturer", "RUV"},
                                            {"modelNumber", "RUV-U53"},   {"serialNumber", "RUV53EA0000" + std::to_string(n)},
                                            {"firmwareRevision", "1.0"}, {"hardwareRevision", "1.0"},
                                            {"protocols", {"com.ruv.dcreader"}}};
    d["card"] = {{"name", side.name}, {"idNumber", side.idNumber}};
    d["simCard"] = {{"iccid", side.iccid}};
    return d;
  };
  return {device(1, kSideA), device(2, kSideB)};
}

// The SIM card of a reader on the radio and the commands that reached it.
sim::dc::DcSimCard& simCardOf(sim::radio::SimRadio& radio, bool ble, int n) {
  if (ble) {
    auto p = radio.findPeripheral(*platform::ble::Uuid::fromString("5A1D0000-0000-4000-8000-5A440000000" + std::to_string(n)));
    return std::static_pointer_cast<sim::dc::DcBleReader>(p)->core().simCard();
  }
  for (const auto& a : radio.accessories())
    if (a->config().serialNumber == "RUV53EA0000" + std::to_string(n))
      return std::static_pointer_cast<sim::dc::DcAccessoryReader>(a)->core().simCard();
  throw std::runtime_error("no such accessory");
}

class RuvTwoReadersScript : public ::testing::TestWithParam<TwoReadersParam> {};

TEST_P(RuvTwoReadersScript, NoActionMovesTheReaderUnderAnother) {
  const TwoReadersParam p = GetParam();
  const bool ble = std::string(p.link) == "ble";
  // The readers take 0.2 s over each frame, so that the second call lands
  // while the first one's command runs.
  RuvScene scene("none", "none", {{"dc.sim.answerDelayMs", 200}});
  const auto radio = sim::radio::makeRadio(twoReaderDevices(ble));
  sim::radio::install(radio);
  platform::CapturingLogSink logs(platform::LogLevel::Info);
  RuvStage stage;
  ASSERT_NE(stage.dcServer, nullptr);
  const std::string uuidA = ble ? "5A1D0000-0000-4000-8000-5A4400000001" : "RUV53EA00001";
  const std::string uuidB = ble ? "5A1D0000-0000-4000-8000-5A4400000002" : "RUV53EA00002";
  auto run = [&scene](double seconds) { scene.run(platform::secondsF(seconds)); };
  auto args = [&](const std::string& action, bool onA) -> nlohmann::json {
    const ReaderSide& side = onA ? kSideA : kSideB;
    const std::string& uuid = onA ? uuidA : uuidB;
    if (action == "writeCard") return {uuid, "0", side.iccid, side.imsi, side.sms};
    return {uuid};
  };
  // A read of A finds the readers.
  stage.call("Ruv0", "goRead", {uuidA});
  run(60);
  const std::string first = p.first, second = p.second, when = p.when;
  const bool firstOnA = !p.fromB;
  stage.call("Ruv1", first, args(first, firstOnA));
  const std::map<std::string, std::map<std::string, double>> offsets = {
      {"goRead", {{"atCall", 0}, {"midStep", 1.5}, {"midCommand", 3.2}}},
      {"getIccid", {{"atCall", 0}, {"midStep", 0.5}, {"midCommand", 1.2}}},
      {"writeCard", {{"atCall", 0}, {"midStep", 1.0}, {"midCommand", 2.1}}},
  };
  run(offsets.at(first).at(when));
  stage.call("Ruv2", second, args(second, !firstOnA));
  run(90);

  const std::string& out = stage.out.str();
  auto count = answerCounts(out);
  EXPECT_EQ(count.size(), 3u) << out;
  for (const char* id : {"Ruv0", "Ruv1", "Ruv2"}) EXPECT_EQ(count[id], 1) << id << "\n" << out;
  EXPECT_FALSE(logs.contains("forgotten callback")) << out;
  auto answers = answersByCallback(out);
  // Each call's own answer: a read of a reader answers its card, the ICCID
  // read its blank card's ICCID, the write "写卡成功"; a read whose step
  // comes while the other reader is held answers "设备监听失败".
  auto expectOwn = [&](const char* id, const std::string& action, bool onA, bool mayBeRefused) {
    const ReaderSide& side = onA ? kSideA : kSideB;
    const auto& a = answers[id];
    const std::string text = a.value("message", "");
    if (action == "goRead") {
      EXPECT_EQ(a.value("status", 0), 1) << id << "\n" << out;
      if (mayBeRefused) EXPECT_EQ(text, "设备监听失败") << id << "\n" << out;
      else EXPECT_EQ(text.substr(0, text.find('|', text.find('|') + 1)), std::string(side.name) + "|" + side.idNumber)
          << id << "\n" << out;
    } else if (action == "getIccid") {
      EXPECT_EQ(a.value("status", 0), 1) << id << "\n" << out;
      EXPECT_EQ(text, side.iccid) << id << "\n" << out;
    } else {
      EXPECT_EQ(a.value("status", 0), 1) << id << "\n" << out;
      EXPECT_EQ(text, "写卡成功") << id << "\n" << out;
    }
  };
  expectOwn("Ruv0", "goRead", true, false);
  expectOwn("Ruv1", first, firstOnA, false);
  // A second read of the other reader always meets a held reader: the first
  // read's (pending), or the first SIM action's (which selects at its call).
  expectOwn("Ruv2", second, !firstOnA, second == "goRead");

  // Only the cards asked to be written are written, each with its own data;
  // every SIM command reached the reader of the action that sent it.
  for (const bool onA : {true, false}) {
    const ReaderSide& side = onA ? kSideA : kSideB;
    const sim::dc::DcSimCard& card = simCardOf(*radio, ble, onA ? 1 : 2);
    const auto state = card.state();
    int iccidCalls = 0, writeCalls = 0;
    for (const auto& [action, a] : {std::pair{first, firstOnA}, std::pair{second, !firstOnA}}) {
      if (a != onA) continue;
      iccidCalls += action == "getIccid";
      writeCalls += action == "writeCard";
    }
    const char* reader = onA ? "reader A" : "reader B";
    EXPECT_EQ(state.issued, writeCalls > 0) << reader << "\n" << out;
    EXPECT_EQ(state.imsi, writeCalls ? side.imsi : "") << reader;
    EXPECT_EQ(state.smsCentre, writeCalls ? std::string("+86") + side.sms : "") << reader;
    const auto commands = card.commandsReceived();
    auto n = [&](const std::string& c) { return std::count(commands.begin(), commands.end(), c); };
    EXPECT_EQ(n("iccid"), iccidCalls) << reader;
    EXPECT_EQ(n("check"), iccidCalls) << reader;
    EXPECT_EQ(n(std::string("imsi ") + side.imsi), writeCalls) << reader;
    EXPECT_EQ(n(std::string("smsCentre +86") + side.sms), writeCalls) << reader;
    EXPECT_EQ(n("handshake") + n("iccid") + n("check") + 2 * writeCalls, static_cast<long>(commands.size()))
        << reader << ": a command of another reader's action";
    EXPECT_TRUE(card.violations().empty()) << reader;
  }
  EXPECT_TRUE(stage.dcServer->violations().empty());
}

// Slow readers of one name (1 s and 3 s over each frame): a write to A, an
// ICCID read of B 2.5 s later (while A's write has yet to run), then the
// ICCID of each. The write lands on A alone and B's ICCID read reads B.
TEST(RuvTwoReaders, AWriteToAOverlappedByAnIccidReadOfBOnSlowReaders) {
  RuvScene scene;
  auto devices = twoReaderDevices(true);
  devices[0]["answerDelayMs"] = 1000;
  devices[1]["answerDelayMs"] = 3000;
  const auto radio = sim::radio::makeRadio(devices);
  sim::radio::install(radio);
  RuvStage stage;
  ASSERT_NE(stage.dcServer, nullptr);
  const std::string a = "5A1D0000-0000-4000-8000-5A4400000001", b = "5A1D0000-0000-4000-8000-5A4400000002";
  auto run = [&scene](double seconds) { scene.run(platform::secondsF(seconds)); };
  stage.call("Ruv1", "goRead", {a});
  run(60);
  stage.call("Ruv2", "writeCard", {a, "0", kSideA.iccid, kSideA.imsi, kSideA.sms});
  run(2.5);
  stage.call("Ruv3", "getIccid", {b});
  run(90);
  stage.call("Ruv4", "getIccid", {a});
  stage.call("Ruv5", "getIccid", {b});
  run(90);
  const std::string& out = stage.out.str();
  auto answers = answersByCallback(out);
  ASSERT_EQ(answers.size(), 5u) << out;
  EXPECT_EQ(answers["Ruv2"]["message"], "写卡成功") << out;
  EXPECT_EQ(answers["Ruv3"]["message"], kSideB.iccid) << out;
  EXPECT_EQ(answers["Ruv4"]["message"], "此卡非白卡") << out;
  EXPECT_EQ(answers["Ruv5"]["message"], kSideB.iccid) << out;
  const auto cardA = simCardOf(*radio, true, 1).state(), cardB = simCardOf(*radio, true, 2).state();
  EXPECT_EQ(cardA.imsi, kSideA.imsi);
  EXPECT_EQ(cardA.smsCentre, std::string("+86") + kSideA.sms);
  EXPECT_FALSE(cardB.issued);
  EXPECT_EQ(cardB.imsi, "");
}

std::vector<TwoReadersParam> twoReadersParams() {
  std::vector<TwoReadersParam> out;
  for (const char* link : {"ble", "accessory"})
    for (const bool fromB : {false, true})
      for (const char* first : {"goRead", "getIccid", "writeCard"})
        for (const char* second : {"goRead", "getIccid", "writeCard"})
          for (const char* when : {"atCall", "midStep", "midCommand"}) out.push_back({link, first, second, when, fromB});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Overlaps, RuvTwoReadersScript, ::testing::ValuesIn(twoReadersParams()), [](const auto& info) {
  const auto& p = info.param;
  return std::string(p.link) + (p.fromB ? "_B_" : "_A_") + p.first + "_then_" + p.second + "_" + p.when;
});
