// zizar started on settings files that cannot be used or hold numbers outside
// what their keys accept, run as a child process (a file that crashed it must
// fail the test, not the test program): an unusable file stops start-up with
// exit 2 and one line, each problem of a usable one is warned about once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder of its own for one run: the settings file, the data folder and
// the page script.
class RunDir {
 public:
  RunDir() : path_(fs::temp_directory_path() / ("zizar-settings-file-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_ / "data");
  }
  ~RunDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

struct ZizarRun {
  int exitCode = -1;  // -1: ended by a signal, or killed after the deadline
  int signal = 0;
  std::vector<std::string> lines;  // stdout and stderr

  std::string all() const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }
  // Warning lines that name key in quotes.
  int warningsAbout(const std::string& key) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.rfind("[W]", 0) == 0 && l.find("\"" + key + "\"") != std::string::npos) ++n;
    return n;
  }
  int warnings() const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind("[W]", 0) == 0;
    return n;
  }
};

// Runs zizar with args and the page script (one quit line unless given), in
// dir, with ZIZAR_SETTINGS set when env is not empty; killed after 60 s.
ZizarRun runZizar(const RunDir& dir, std::vector<std::string> args, const std::string& env = "",
             const std::string& script = "{\"host\":\"quit\"}\n") {
  args.insert(args.begin(), {ZIZAR_BINARY, dir.write("script.jsonl", script).string(), "--data-dir",
                             (dir.path() / "data").string()});
  const fs::path out = dir.path() / "out.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* f = std::freopen(out.c_str(), "w", stdout);
    if (f == nullptr || ::dup2(::fileno(stdout), 2) < 0 || std::freopen("/dev/null", "r", stdin) == nullptr) _exit(127);
    if (env.empty())
      ::unsetenv("ZIZAR_SETTINGS");
    else
      ::setenv("ZIZAR_SETTINGS", env.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ZizarRun run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "zizar did not end within 60 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

std::string nested(int levels) {
  // {"x": [[...]]}: the object is the first level.
  return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// A settings file named on the command line or by ZIZAR_SETTINGS that is
// missing, and any that cannot be used, stops start-up before anything runs.
TEST(StartupSettingsFile, AnUnusableFileStopsStartUpWithOneLineAndExitTwo) {
  enum class Named { Option, Environment, Default };
  struct Case {
    const char* what;
    Named named;
    const char* file;                     // in the run's folder; "data/settings.json" is the default one
    std::optional<std::string> contents;  // none: no file
    std::string problem;
    bool folder = false;
  };
  const Case cases[] = {
      {"named and missing", Named::Option, "nope.json", std::nullopt, "does not exist"},
      {"named by ZIZAR_SETTINGS and missing", Named::Environment, "nope.json", std::nullopt, "does not exist"},
      {"malformed", Named::Option, "s.json", "{\"sr.login.managerPort\": 6100,", "is not valid JSON: parse error"},
      {"empty", Named::Option, "s.json", "", "is empty"},
      {"only blanks", Named::Environment, "s.json", " \n\t\n", "is empty"},
      {"an array", Named::Option, "s.json", "[{\"sr.login.managerPort\": 6100}]", "is a JSON array, not an object"},
      {"a text", Named::Option, "s.json", "\"settings\"", "is a JSON string, not an object"},
      {"a folder", Named::Option, "s.json", std::nullopt, "is a folder, not a file", true},
      {"the default file malformed", Named::Default, "data/settings.json", "{nope", "is not valid JSON"},
      {"one level too deep", Named::Option, "s.json", nested(65), "deeper than 64 levels"},
      {"100,000 levels deep", Named::Option, "s.json", nested(100000), "deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir dir;
    const fs::path file = dir.path() / c.file;
    if (c.folder) fs::create_directories(file);
    if (c.contents) dir.write(c.file, *c.contents);
    const ZizarRun run = c.named == Named::Option        ? runZizar(dir, {"--settings", file.string()})
                    : c.named == Named::Environment ? runZizar(dir, {}, file.string())
                                                    : runZizar(dir, {});
    EXPECT_EQ(run.signal, 0) << run.all();
    EXPECT_EQ(run.exitCode, 2) << run.all();
    EXPECT_EQ(run.lines.size(), 1u) << run.all();  // nothing started, nothing else said
    if (run.lines.empty()) continue;
    EXPECT_EQ(run.lines[0].rfind("zizar: settings file " + file.string() + " ", 0), 0u) << run.lines[0];
    EXPECT_NE(run.lines[0].find(c.problem), std::string::npos) << run.lines[0];
  }
}

// The defaults when no file is named and the default one does not exist; a
// file nested as deep as allowed is read.
TEST(StartupSettingsFile, NoDefaultFileOrOneAtTheDepthBoundStartsTheRun) {
  {
    RunDir dir;
    const ZizarRun run = runZizar(dir, {});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(run.warnings(), 0) << run.all();
  }
  {
    RunDir dir;
    const ZizarRun run = runZizar(dir, {"--settings", dir.write("s.json", nested(64)).string()});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(run.warningsAbout("x"), 1) << run.all();  // an unknown key, read and warned about
  }
}

struct OutOfRange {
  const char* key;
  json value;
  const char* accepted;  // the range as the warning gives it
  const char* used;      // the value used instead
};

// Every numeric key with a value outside what it accepts, all in one file.
const OutOfRange kOutOfRange[] = {
    {"sr.login.managerPort", 70000, "a whole number from 0 to 65535", "6100"},
    {"sr.login.fallbackAPort", -1, "a whole number from 0 to 65535", "6000"},
    {"sr.login.fallbackBPort", 65536, "a whole number from 0 to 65535", "6000"},
    {"sr.login.driverFallbackPort", 6000.5, "a whole number from 0 to 65535", "6000"},
    {"sr.socketReceiveTimeoutSeconds", -1, "a number above 0 up to 1000000000", "30"},
    {"dc.server.port", 0, "a whole number from 1 to 65535", "48000"},
    {"ruv.decodingServer.port", 70000, "a whole number from 1 to 65535", "23800"},
    {"dc.commandTimeoutSeconds", 30, "a number above 30 up to 86400", "40"},
    {"dc.read.restartPacingSeconds", 0, "a number from 0.1 to 15", "1"},
    {"dc.server.replyGapSeconds", 0, "a number from 0.1 to 20", "2"},
    {"http.timeoutSeconds", 0, "a number above 0 up to 86400", "60"},
    {"http.maxBodyBytes", -1, "a whole number from 0 to 1073741824", "8388608"},
    {"sim.payment.delaySeconds", -0.5, "a number from 0 to 3600", "1"},
    {"sim.location.searchDelaySeconds", 3601, "a number from 0 to 3600", "0.2"},
    {"sim.sr.mtu", 5, "a whole number from 23 to 517", "185"},
    {"sim.sr.credits", -1, "a whole number from 0 to 255", "8"},
    {"sim.sr.connectionIntervalMs", 5, "a number from 7.5 to 4000", "7.5"},
    {"sim.sr.packetsPerEvent", 0, "a whole number from 1 to 64", "4"},
    {"sim.sr.memoryValue", 65536, "a whole number from 0 to 65535", "23"},
    {"sim.sr.connectionParameterBusyReads", -1, "a whole number from 0 to 1000", "1"},
    {"sim.sr.dropAfterBytes", -1, "a whole number from 0 to 4294967295", "0"},
    {"sim.sr.writeErrors", -1, "a whole number from 0 to 1000000", "0"},
    {"sim.updateServer.port", 70000, "a whole number from 0 to 65535", "0"},
    {"sim.updateServer.errorStatus", 99, "a whole number from 100 to 599", "500"},
    {"sim.updateServer.oversizeBytes", -1, "a whole number from 0 to 1073741824", "16777216"},
    {"sim.updateServer.dripSeconds", -1, "a number from 0 to 3600", "1"},
    {"sim.photo.slowByteSeconds", -1, "a number from 0 to 3600", "1"},
    {"sim.srServers.rounds", 1, "a whole number from 2 to 1000", "4"},
    {"sim.srServers.loginCode", 2147483648LL, "a whole number from -2147483648 to 2147483647", "-20"},
    {"sim.srServers.signatureCode", 1.5, "a whole number from -2147483648 to 2147483647", "1003"},
    {"sim.srServers.slowMs", -1, "a whole number from 0 to 600000", "0"},
    {"sim.srServers.managerPort", 70000, "a whole number from 0 to 65535", "0"},
    {"sim.srServers.samPort", -1, "a whole number from 0 to 65535", "0"},
    {"sim.srServers.samCount", 0, "a whole number from 1 to 16", "1"},
    {"sim.dcServer.pauseMs", -1, "a whole number from 0 to 600000", "500"},
    {"dc.sim.answerDelayMs", 60001, "a number from 0 to 60000", "0"},
    {"dc.sim.simFaultFunc", 256, "a whole number from 0 to 255", "0"},
    {"sr.sim.reader.voltage", -1, "a number from 0 to 10", "4.05"},
};

TEST(StartupSettingsRanges, EachNumberOutsideItsRangeIsWarnedOnceAndTheDefaultApplies) {
  json settings = json::object();
  for (const auto& c : kOutOfRange) settings[c.key] = c.value;
  RunDir dir;
  const ZizarRun run = runZizar(dir, {"--settings", dir.write("s.json", settings.dump()).string()});
  ASSERT_EQ(run.exitCode, 0) << run.all();
  for (const auto& c : kOutOfRange) {
    SCOPED_TRACE(c.key);
    const std::string expected = std::string("[W] settings: \"") + c.key + "\" is " + c.value.dump() + ", not " +
                                 c.accepted + "; " + c.used + " is used instead";
    EXPECT_EQ(run.warningsAbout(c.key), 1) << run.all();
    EXPECT_NE(run.all().find(expected + "\n"), std::string::npos) << expected << "\n" << run.all();
  }
  // A port is never wrapped: 70000 would have been 4464.
  EXPECT_EQ(run.all().find("port 4464"), std::string::npos) << run.all();
}

// The bounds themselves are accepted, and values that simulate a fault (no
// credits, the smallest MTU, a busy reader) are kept without a word.
TEST(StartupSettingsRanges, ValuesAtTheBoundsDrawNoWarning) {
  const json settings = {
      {"sim.sr.credits", 0},          {"sim.sr.mtu", 23},
      {"sim.sr.packetsPerEvent", 1},  {"sim.sr.connectionIntervalMs", 4000},
      {"dc.read.restartPacingSeconds", 0.1}, {"dc.server.replyGapSeconds", 20},
      {"sim.srServers.managerPort", 0}, {"sr.login.managerPort", 65535},
      {"dc.commandTimeoutSeconds", 30.5}, {"sim.srServers.rounds", 2},
      {"sim.updateServer.errorStatus", 599}, {"dc.sim.answerDelayMs", 0},
  };
  RunDir dir;
  const ZizarRun run = runZizar(dir, {"--settings", dir.write("s.json", settings.dump()).string()});
  ASSERT_EQ(run.exitCode, 0) << run.all();
  EXPECT_EQ(run.warnings(), 0) << run.all();
}

// Values read on every attempt of a failing card read, on every decoding
// server reply and by every simulated device are still warned about once: the
// read's decoding server closes on every request, so the read restarts again
// and again within the run.
TEST(StartupSettingsRanges, AProblemIsWarnedOnceHoweverOftenItIsRead) {
  const json settings = {
      {"dc.read.restartPacingSeconds", 20}, {"dc.server.replyGapSeconds", 0},
      {"sim.dcServer.fault", "closeOnRequest"}, {"sim.sr.mtu", "big"},
      {"sim.srServers.foo", 1},  {"sim.sr.foo", 1},
  };
  const std::string script =
      "{\"callbackId\":\"Ruv1\",\"service\":\"RuvU53Reader\",\"action\":\"goRead\","
      "\"args\":[\"5A1D0000-0000-4000-8000-5A4400000001\"]}\n"
      "{\"host\":\"wait\",\"seconds\":5}\n"
      "{\"host\":\"quit\"}\n";
  RunDir dir;
  const ZizarRun run = runZizar(dir, {"--settings", dir.write("s.json", settings.dump()).string()}, "", script);
  ASSERT_EQ(run.exitCode, 0) << run.all();
  for (const char* key : {"dc.read.restartPacingSeconds", "dc.server.replyGapSeconds", "sim.sr.mtu",
                          "sim.srServers.foo", "sim.sr.foo"}) {
    EXPECT_EQ(run.warningsAbout(key), 1) << key << "\n" << run.all();
  }
}

}  // namespace
