// A page host for plugin tests: the real bridge controller, a page that
// records answers with their virtual time, and the simulated radio.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/web_shell_controller.h"
#include "platform/bluetooth/backend.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "sim/radio/sim_radio.h"

// A test sends a command with the fixture's call(), moves time on with run(), then looks up what
// came back through the page's to() and since(). The controller delivers into the page, which
// stamps each result from the platform clock, so answer times follow the clock that run() drives.
// The radio is installed as the default backend before the controller exists and removed after it
// is gone.
struct Answer {
  std::string callbackId;
  bridge::BridgeResult result;
  platform::TimePoint at;

  int status() const { return static_cast<int>(result.status()); }
  // A missing or non-string message also gives "", so check status() as well when that difference
  // matters.
  std::string text() const {
    return result.message() && result.message()->is_string() ? result.message()->get<std::string>()
                                                             : std::string();
  }
};

class RecordingPage : public bridge::Page {
 public:
  std::vector<Answer> answers;
  void deliverResult(const std::string& callbackId, const bridge::BridgeResult& result) override {
    answers.push_back({callbackId, result, platform::clock().now()});
  }
  void evaluateScript(const std::string&) override {}
  // Keeps arrival order and duplicates, so the size of the result shows whether a call was
  // answered zero, one or several times.
  std::vector<Answer> to(const std::string& id) const {
    std::vector<Answer> out;
    for (const auto& a : answers)
      if (a.callbackId == id) out.push_back(a);
    return out;
  }
};

class PluginFixture : public ::testing::Test {
 protected:
  PluginFixture() : scoped(clock) {}
  void SetUp() override {
    radio = std::make_shared<sim::radio::SimRadio>();
    platform::ble::setDefaultBackend(radio);
    controller = std::make_unique<bridge::WebShellController>();
    controller->setPage(&page);
  }
  void TearDown() override {
    // The page is declared after the controller and would be destroyed before it, so the
    // controller, which was given a raw pointer to it, goes first.
    controller.reset();
    run(std::chrono::milliseconds(10));
    platform::ble::setDefaultBackend(nullptr);
  }

  std::string call(const std::string& service, const std::string& action,
                   nlohmann::json args = nlohmann::json::array()) {
    // Pre-increment makes the first id "c1", unique within one test.
    const std::string id = "c" + std::to_string(++calls);
    controller->execute(bridge::BridgeCommand(id, service, action, std::move(args)));
    return id;
  }
  void run(platform::Duration d) { platform::RunLoop::main().runFor(d); }
  // Seconds since t.
  double since(platform::TimePoint t, const Answer& a) const {
    return std::chrono::duration<double>(a.at - t).count();
  }

  // Must stay declared above scoped, which is constructed from it and destroyed before it.
  platform::ManualClock clock;
  platform::ScopedClock scoped;
  std::shared_ptr<sim::radio::SimRadio> radio;
  std::unique_ptr<bridge::WebShellController> controller;
  RecordingPage page;
  int calls = 0;
};
