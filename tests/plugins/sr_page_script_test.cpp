// The bundled page script's SR lines, played through the page host on virtual
// time: SrReader reads the identity card of the simulated SR reader on the
// simulated radio (through the simulated manager and SAM servers), reads the
// ICCID of the blank SIM card in its slot, writes it, and the "simCard" host
// line prints the card's files as the card decodes them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/servers/sr_login_settings.h"
#include "bridge/page_host.h"
#include "bridge/web_shell_controller.h"
#include "platform/bluetooth/backend.h"
#include "sim/servers/sr_sim_servers.h"
#include "sim/sr/engine_reader.h"
#include "sim/sr/sim_card_readback.h"
#include "tests/SRIDCardReader/servers/sr_session_support.h"
#include "tests/SRIDCardReader/transport/transport_fixture.h"

namespace {

using namespace std::chrono_literals;

// Returns one contiguous slice of the page script. It opens at the first line whose service is
// SrReader and ends with the simCard host line, which is included, or just before the first line
// naming another service. A file that cannot be opened gives an empty list.
std::vector<std::string> srLines() {
  std::ifstream in(std::string(ZIZAR_SOURCE_DIR) + "/www/page-script.jsonl");
  std::vector<std::string> lines;
  bool inSr = false;
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a blank or non-JSON line parses to a discarded value and is
    // skipped instead of ending the test.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (j.value("service", "") == "SrReader") inSr = true;
    if (!inSr) continue;
    // Lines without a service, such as host waits, stay in the slice because the calls before them
    // need that time to be answered.
    if (j.contains("service") && j["service"] != "SrReader") break;
    lines.push_back(line);
    if (j.value("host", "") == "simCard") break;
  }
  return lines;
}

class SrPageScriptTest : public srtest::TransportTest {};

TEST_F(SrPageScriptTest, BundledScriptReadsTheCardThenChecksAndWritesTheSimCard) {
  clock.setMainThreadGrace(100ms);  // loopback servers are woken by the kernel
  sr::test::MainLoopGrace grace;
  platform::ble::setDefaultBackend(radio);
  auto moduleSettings = settings("SR-Reader-0001", "5A:52:00:00:00:01");
  moduleSettings.expectSequence = false;
  auto module = addModule(moduleSettings);
  auto reader = std::make_shared<sim::sr::EngineReader>(sim::sr::ReaderConfig::fromSettings());
  // The test keeps its own pointer to the reader so that it can inspect the engine's SIM card
  // after the script has run.
  module->setReader(reader);
  // Declared outside the inner block, so the servers outlive the controller and the page host that
  // use them.
  sim::servers::SimSrServerSet servers(sim::servers::simSrServerConfigFromSettings());
  auto& s = platform::settings();
  sr::srLoginSettings();
  s.set(sr::login::kManagerHost, servers.manager().host());
  s.set(sr::login::kManagerPort, servers.manager().port());
  bridge::PageHost::registerHostEvent("simCard", [this](const nlohmann::json&) {
    return sim::sr::simCardReadBack(*radio);
  });
  {
    bridge::WebShellController controller;
    std::ostringstream out, err;
    bridge::PageHost host(controller, nullptr, out, err);
    const auto lines = srLines();
    // Stops here if the script is missing or its SR part is cut short, before any answer is looked
    // up.
    ASSERT_GE(lines.size(), 7u);
    for (const auto& line : lines) {
      const auto step = host.handleLine(line);
      // The host only reports a wait; the test has to run the main loop for that long, or the next
      // line would be played before the pending answers arrive.
      if (step.kind == bridge::PageHost::Step::Wait) platform::RunLoop::main().runFor(step.wait);
    }
    std::map<std::string, nlohmann::json> answers;
    nlohmann::json simCard;
    std::istringstream outLines(out.str());
    for (std::string l; std::getline(outLines, l);) {
      const auto j = nlohmann::json::parse(l, nullptr, false);
      // Keyed by callback id, so a later answer to the same call replaces an earlier one.
      if (j.is_object() && j.contains("callbackId")) answers[j["callbackId"]] = j;
      if (j.is_object() && j.contains("simCard")) simCard = j["simCard"];
    }
    // Presence is checked first because indexing the map with a missing id would insert a null
    // entry.
    ASSERT_TRUE(answers.count("SrRead1")) << out.str() << err.str();
    EXPECT_EQ(answers["SrRead1"]["message"],
              "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局");
    ASSERT_TRUE(answers.count("SrIccid1")) << out.str();
    EXPECT_EQ(answers["SrIccid1"]["status"], 1);
    EXPECT_EQ(answers["SrIccid1"]["message"], "89990000000000012345");
    ASSERT_TRUE(answers.count("SrWrite1")) << out.str();
    EXPECT_EQ(answers["SrWrite1"]["status"], 1);
    EXPECT_EQ(answers["SrWrite1"]["message"], "");
    // Still null if the script printed no simCard line.
    ASSERT_TRUE(simCard.is_object()) << out.str();
    EXPECT_EQ(simCard["iccid"], "89990000000000012345");
    EXPECT_EQ(simCard["imsi"], "460001234567890");
    EXPECT_EQ(simCard["smsCentre"], "13800100500");
    EXPECT_EQ(simCard["blank"], false);
    EXPECT_TRUE(reader->engine().simCard().violations().empty());
  }
  // The controller and host are gone by now; the loop runs on while the servers and the radio
  // backend still exist, and only then is the backend cleared.
  run(5s);
  platform::ble::setDefaultBackend(nullptr);
}

}  // namespace
