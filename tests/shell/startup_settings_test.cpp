// zizar's start-up check of the settings file, run on the program itself: every
// key the README lists is known under every combination of the simulation
// switches, and a value of the wrong type is warned about once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> splitCells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t a = text.find('`'); a != std::string::npos; a = text.find('`', a + 1)) {
    const std::size_t b = text.find('`', a + 1);
    if (b == std::string::npos) break;
    out.push_back(text.substr(a + 1, b - a - 1));
    a = b;
  }
  return out;
}

// Every key of the README's "setting" tables with its default when the
// default column gives it as one JSON value (else null: the key named, its
// value left to the program). Shorthands expand as the README writes them: `.password`
// and `modelNumber` after a key take its prefix, `Port` after `...Host` names
// the matching port.
std::map<std::string, json> readmeKeys() {
  std::ifstream in(std::string(ZIZAR_SOURCE_DIR) + "/README.md");
  std::map<std::string, json> keys;
  bool settingTable = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("|", 0) != 0) {
      settingTable = false;
      continue;
    }
    const auto cells = splitCells(line);
    if (cells.size() < 2) continue;
    if (cells[0] == " setting ") {
      settingTable = true;
      continue;
    }
    if (!settingTable) continue;
    std::string prefix, last;
    std::vector<std::string> rowKeys;
    for (const auto& token : backticked(cells[0])) {
      std::string key;
      if (token.find('.') != std::string::npos && token[0] != '.') {
        key = token;
        prefix = token.substr(0, token.rfind('.') + 1);
      } else if (token[0] == '.' && !prefix.empty()) {
        key = prefix + token.substr(1);
      } else if (token == "Port" && last.size() > 4 && last.compare(last.size() - 4, 4, "Host") == 0) {
        key = last.substr(0, last.size() - 4) + "Port";
      } else if (!prefix.empty()) {
        key = prefix + token;
      } else {
        key = token;  // a key without a dot
      }
      last = key;
      rowKeys.push_back(key);
    }
    // One default per key when the row gives as many as it names keys.
    const auto defaults = backticked(cells[1]);
    for (std::size_t i = 0; i < rowKeys.size(); ++i) {
      std::string text = defaults.size() == rowKeys.size() ? defaults[i] : rowKeys.size() == 1 ? cells[1] : "";
      if (rowKeys.size() == 1 && defaults.size() == 1) text = defaults[0];
      const json value = json::parse(text, nullptr, false);
      keys[rowKeys[i]] = value.is_discarded() ? json(nullptr) : value;
    }
  }
  return keys;
}

struct ZizarRun {
  std::vector<std::string> lines;  // stdout, then stderr
  std::vector<std::string> out, err;
  int status = -1;  // the exit status, or -1 when it did not exit
};

// Runs zizar with these arguments (each quoted for the shell) in a folder of
// its own, which setUp fills first.
ZizarRun runZizarWith(const std::vector<std::string>& args, void (*setUp)(const fs::path&, const json&) = nullptr,
                      const json& settings = nullptr) {
  const fs::path dir = fs::temp_directory_path() / ("zizar-startup-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  if (setUp) setUp(dir, settings);
  std::string command = std::string("'") + ZIZAR_BINARY + "'";
  for (const auto& a : args) command += " '" + (a.rfind("@", 0) == 0 ? (dir / a.substr(1)).string() : a) + "'";
  command += " </dev/null >'" + (dir / "out.txt").string() + "' 2>'" + (dir / "err.txt").string() + "'";
  ZizarRun run;
  const int wait = std::system(command.c_str());
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  for (auto [name, lines] : {std::pair{"out.txt", &run.out}, std::pair{"err.txt", &run.err}}) {
    std::ifstream in(dir / name);
    for (std::string line; std::getline(in, line);) lines->push_back(line);
    run.lines.insert(run.lines.end(), lines->begin(), lines->end());
  }
  fs::remove_all(dir);
  return run;
}

// Runs zizar on settings until its start-up is done: the page script is one
// line that ends the run. ("@name" is a file of the run's folder.)
ZizarRun runZizar(const json& settings) {
  return runZizarWith({"--settings", "@settings.json", "--data-dir", "@data", "@quit.jsonl"},
                      [](const fs::path& dir, const json& s) {
                        std::ofstream(dir / "settings.json") << s.dump(2);
                        std::ofstream(dir / "quit.jsonl") << R"({"host":"quit"})" << '\n';
                      },
                      settings);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// The command line alone decides --help and a bad command line: usage and
// an exit status, before any simulated peer starts (each logs when it does).
TEST(CommandLine, HelpAndBadOptionsEndBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* firstErrLine;  // nullptr: stderr stays empty, the usage goes to stdout
  };
  const Case cases[] = {
      {{"--help"}, 0, nullptr},
      {{"-h", "@quit.jsonl"}, 0, nullptr},
      {{"--settings", "@settings.json", "--data-dir", "@data", "--help"}, 0, nullptr},
      {{"--bogus"}, 2, "zizar: unknown option --bogus"},
      {{"@a.jsonl", "@b.jsonl"}, 2, "zizar: only one page script may be given"},
      {{"--config"}, 2, "zizar: --config needs a file"},
      {{"--settings"}, 2, "zizar: --settings needs a file"},
      {{"--settings="}, 2, "zizar: --settings needs a file"},
      {{"--help", "--data-dir"}, 2, "zizar: --data-dir needs a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ZizarRun run = runZizarWith(c.args);
    EXPECT_EQ(run.status, c.status) << joined(run.lines);
    const auto& usageLines = c.firstErrLine ? run.err : run.out;
    const std::string usage = joined(usageLines);
    if (c.firstErrLine) {
      EXPECT_TRUE(run.out.empty()) << joined(run.out);
      ASSERT_FALSE(run.err.empty());
      EXPECT_EQ(run.err.front(), c.firstErrLine);
    } else {
      EXPECT_TRUE(run.err.empty()) << joined(run.err);
    }
    ASSERT_FALSE(usageLines.empty());
    EXPECT_EQ(usageLines[c.firstErrLine ? 1 : 0].rfind("usage: zizar", 0), 0u) << usage;
    for (const char* named : {"ZIZAR_SETTINGS", "ZIZAR_DATA_DIR", "~/.local/share/zizar", "Exit status"})
      EXPECT_NE(usage.find(named), std::string::npos) << named;
    for (const auto& line : run.lines) EXPECT_NE(line.rfind("[", 0), 0u) << "a log line: " << line;
  }
}

TEST(StartupSettings, ReadmeListsKeysOfEveryKind) {
  const auto keys = readmeKeys();
  // The parser found the tables: a few keys of each area, shorthands expanded.
  for (const char* k : {"sr.login.managerPort", "sr.login.instancePassword", "sr.login.driverFallbackPort",
                        "sim.srServers.password", "sim.sr.modelNumber", "sim.updateServer.port",
                        "UISupportedExternalAccessoryProtocols", "bluetooth.backend", "dc.sim.simFaultFunc"})
    EXPECT_TRUE(keys.count(k)) << k;
}

// The switches: the SR servers, the update server, and the DC decoding server
// with the photo service (off when the file names real ones).
class EverySwitch : public ::testing::TestWithParam<int> {};

TEST_P(EverySwitch, NoKeyTheReadmeListsIsUnknown) {
  json settings = json::object();
  for (const auto& [k, v] : readmeKeys()) settings[k] = v;
  const int bits = GetParam();
  settings["sim.srServers.enabled"] = (bits & 1) != 0;
  settings["sim.updateServer.enabled"] = (bits & 2) != 0;
  const bool dcSimulated = (bits & 4) != 0;
  settings["dc.server.host"] = dcSimulated ? json(nullptr) : json("127.0.0.1");
  settings["dc.photo.url"] = dcSimulated ? json(nullptr) : json("http://127.0.0.1:34004");
  const ZizarRun run = runZizar(settings);
  ASSERT_EQ(run.status, 0) << joined(run.lines);
  for (const auto& line : run.lines) {
    EXPECT_EQ(line.find("unknown key"), std::string::npos) << line;
    EXPECT_EQ(line.find("unknown setting"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Switches, EverySwitch, ::testing::Range(0, 8), [](const auto& info) {
  const int bits = info.param;
  return std::string((bits & 1) ? "srServers" : "noSrServers") + ((bits & 2) ? "_update" : "_noUpdate") +
         ((bits & 4) ? "_dcSimulated" : "_dcNamed");
});

// One warning for each value of the wrong type, whether only the start-up
// check sees it or the simulated peer that uses the key reads it too.
TEST(StartupSettings, AWrongTypedValueIsWarnedOnce) {
  struct Case {
    const char* key;
    json value;
  };
  const Case cases[] = {
      {"sr.login.managerPort", "6100"},         // a port written as text
      {"sr.login.account", 7},                  // a text given a number
      {"sim.srServers.rounds", "4"},            // a number written as text
      {"sim.srServers.enabled", "yes"},         // a switch given a text
      {"sim.updateServer.port", "6200"},        // a port the update server reads
      {"sim.updateServer.version", 2},          // a text the update server reads
      {"sim.updateServer.enabled", 1},          // a switch given a number
      {"sim.dcServer.pauseMs", "500"},          // a knob of the DC decoding server
      {"http.timeoutSeconds", "60"},            // a platform number
      {"bluetooth.sim.devices", "none"},        // an array given a text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const ZizarRun run = runZizar(json{{c.key, c.value}});
    ASSERT_EQ(run.status, 0) << joined(run.lines);
    int warnings = 0;
    for (const auto& line : run.lines)
      if (line.rfind("[W]", 0) == 0 && line.find(c.key) != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1) << joined(run.lines);
  }
}

}  // namespace
