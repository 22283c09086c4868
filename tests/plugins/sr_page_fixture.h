// The set-up the SR page-script suites share: the driven clock's grace for
// the loopback servers, the fixture's radio as the platform's backend, the
// simulated SR servers with the login settings naming them, and one facade
// for the page, as the process-wide factory keeps one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/servers/sr_login_settings.h"
#include "platform/bluetooth/backend.h"
#include "platform/settings.h"
#include "plugins/sr_facade_source.h"
#include "sim/servers/sr_sim_servers.h"
#include "tests/SRIDCardReader/servers/sr_session_support.h"
#include "tests/SRIDCardReader/transport/transport_fixture.h"

namespace srtest {

class SrPageTest : public TransportTest {
 protected:
  // settings (sim.srServers.* and the like) are set before the servers start.
  void startPage(const std::map<std::string, nlohmann::json>& settings) {
    using namespace std::chrono_literals;
    clock.setMainThreadGrace(100ms);  // loopback servers are woken by the kernel
    grace_.emplace();
    platform::ble::setDefaultBackend(radio);
    // Every advertisement is a step of the driven clock, each with its grace.
    radio->setAdvertisingInterval(1s);
    auto& s = platform::settings();
    for (const auto& [key, value] : settings) s.set(key, value);
    servers = std::make_unique<sim::servers::SimSrServerSet>(sim::servers::simSrServerConfigFromSettings());
    sr::srLoginSettings();
    s.set(sr::login::kManagerHost, servers->manager().host());
    s.set(sr::login::kManagerPort, servers->manager().port());
    s.set(sr::login::kManagerHostV1, servers->manager().host());
    sr_plugins::setFacadeSource([this](const sr::SrLogin& login) {
      if (!facade)
        facade = std::make_shared<sr::SRIDCardReader>(login.managerHost, login.managerPort, login.account,
                                                      login.password, login.key);
      return facade;
    });
  }
  // Once the page has ended: no facade source, the facade gone, then the servers.
  void endPage() {
    if (!servers) return;
    using namespace std::chrono_literals;
    sr_plugins::setFacadeSource(nullptr);
    facade.reset();
    run(5s);
    platform::ble::setDefaultBackend(nullptr);
    servers.reset();
    grace_.reset();
  }
  void TearDown() override {
    endPage();  // a test that stopped at a failed assertion
    TransportTest::TearDown();
  }

  std::unique_ptr<sim::servers::SimSrServerSet> servers;
  std::shared_ptr<sr::SRIDCardReader> facade;

 private:
  std::optional<sr::test::MainLoopGrace> grace_;
};

}  // namespace srtest
