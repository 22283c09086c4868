// The bundled page script's RUV lines, played through the page host against
// the simulated radio of the embedded default devices, the simulated DC
// decoding server and photo service, on virtual time: the card read answers
// the reader's ID record string, the blank card's ICCID is read, the card is
// written and checked again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SYDIDCardReader/my_socket.h"
#include "SYDIDCardReader/syd_id_card_reader.h"
#include "bridge/page_host.h"
#include "plugin_test_support.h"
#include "platform/settings.h"
#include "sim/dc/dc_readers.h"
#include "sim/radio/default_devices.h"
#include "sim/servers/dc_decoding_server.h"
#include "sim/servers/photo_service.h"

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

TEST(RuvPageScript, BundledScriptReadsTheCardThenWritesTheBlankSimCard) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  platform::settings().reset();
  platform::RunLoop::main().cancelAll();
  MySocket::sharedInstance().resetForTesting();
  sim::dc::registerDcFamilies();
  auto radio = sim::radio::makeRadio(sim::radio::defaultDevices());
  sim::radio::install(radio);
  {
    const auto dcServer = sim::servers::startDcDecodingServerForRun();
    ASSERT_NE(dcServer, nullptr);
    const auto photos = sim::servers::startRuvSimulationsForRun(true);
    ASSERT_NE(photos, nullptr);
    bridge::WebShellController controller;
    std::ostringstream out, err;
    bridge::PageHost host(controller, nullptr, out, err);
    const auto lines = ruvLines();
    ASSERT_EQ(lines.size(), 8u);
    for (const auto& line : lines) {
      const auto step = host.handleLine(line);
      if (step.kind == bridge::PageHost::Step::Wait) platform::RunLoop::main().runFor(step.wait);
    }
    std::map<std::string, nlohmann::json> answers;
    std::istringstream lines_out(out.str());
    for (std::string l; std::getline(lines_out, l);) {
      const auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.contains("callbackId")) answers[j["callbackId"]] = j;
    }
    ASSERT_EQ(answers.size(), 4u) << out.str() << err.str();
    EXPECT_EQ(answers["Ruv1"]["status"], 1);
    EXPECT_EQ(answers["Ruv1"]["message"],
              "测试样|000000199001010000|示例省模拟市演示路1号|女|20200101|20400101|汉族|19900101|模拟市公安局");
    EXPECT_EQ(answers["Ruv2"]["status"], 1);
    EXPECT_EQ(answers["Ruv2"]["message"], "89860012345678901234");
    EXPECT_EQ(answers["Ruv3"]["status"], 1);
    EXPECT_EQ(answers["Ruv3"]["message"], "写卡成功");
    EXPECT_EQ(answers["Ruv4"]["status"], 9);
    EXPECT_EQ(answers["Ruv4"]["message"], "此卡非白卡");
    EXPECT_TRUE(dcServer->violations().empty());
    EXPECT_TRUE(photos->violations().empty());
  }
  SYDIDCardReader::resetForTesting();
  platform::RunLoop::main().runFor(10ms);
  MySocket::sharedInstance().resetForTesting();
  platform::RunLoop::main().cancelAll();
  sim::radio::install(nullptr);
  platform::settings().reset();
}

}  // namespace
