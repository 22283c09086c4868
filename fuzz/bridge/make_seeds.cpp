// Makes the seeds of the page-line harness (see fuzz/seed_files.h): page
// scripts of the lines a page sends, calls to the harness's echo plugin with
// arguments of each kind and the host's own lines.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/seed_files.h"

namespace {

std::string call(const std::string& id, const std::string& service, const std::string& action, nlohmann::json args) {
  return nlohmann::json{{"callbackId", id}, {"service", service}, {"action", action}, {"args", std::move(args)}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  fuzzseeds::SeedFiles seeds(argc, argv);
  seeds.add("page_line_fuzz", "echo-calls",
            call("c1", "Echo", "echo", {"text", 42, 2.5, true, nullptr, {{"k", "v"}}, {1, 2}}) + "\n" +
                call("c2", "Echo", "echo", nlohmann::json::array()) + "\n");
  seeds.add("page_line_fuzz", "unknown-service-and-action",
            call("c3", "Nothing", "echo", {1}) + "\n" + call("c4", "Echo", "nothing", {1}) + "\n");
  seeds.add("page_line_fuzz", "host-lines",
            "# a comment\n\n" + nlohmann::json{{"host", "openURL"}, {"url", "zizar://x"}}.dump() + "\n" +
                nlohmann::json{{"host", "memoryWarning"}}.dump() + "\n" +
                nlohmann::json{{"host", "deviceToken"}, {"token", "<0a1b 2c3d>"}}.dump() + "\n" +
                nlohmann::json{{"host", "localNotification"}, {"notification", {{"alertBody", "x"}}}}.dump() + "\n" +
                nlohmann::json{{"host", "wait"}, {"seconds", 0}}.dump() + "\n");
  return seeds.result();
}
