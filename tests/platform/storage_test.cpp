#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/user_defaults.h"
#include "test_dirs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform_test::TempDataDir;

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Settings

class PlatformSettings : public ::testing::Test {
 protected:
  TempDataDir dir;
  Settings s;
  fs::path file = dir.path() / "settings.json";
  void SetUp() override { s.setFile(file); }
  void write(const std::string& text) { ASSERT_TRUE(writeFileAtomically(file, std::string_view(text))); }
};

TEST_F(PlatformSettings, FileOverridesRegisteredDefaults) {
  s.registerDefault("managerIP", "10.0.0.1");
  s.registerDefault("managerPort", 9000);
  s.registerDefault("useTls", false);
  write(R"({"managerIP": "192.168.1.5", "extra": 1.5})");
  EXPECT_EQ(s.getString("managerIP"), "192.168.1.5");
  EXPECT_EQ(s.getInt("managerPort"), 9000);
  EXPECT_FALSE(s.getBool("useTls", true));
  EXPECT_DOUBLE_EQ(s.getDouble("extra"), 1.5);
  EXPECT_EQ(s.getString("missing", "fb"), "fb");
  s.set("managerPort", 9100);
  EXPECT_EQ(s.getInt("managerPort"), 9100);
}

// A value of the wrong type never becomes a bogus value: the getter falls back.
TEST_F(PlatformSettings, WrongTypesFallBack) {
  write(R"({"port": "9000", "name": 5, "flag": "yes", "big": 18446744073709551615, "neg": -3})");
  struct Case {
    const char* key;
    int64_t intValue;
    std::string stringValue;
    bool boolValue;
  } cases[] = {
      {"port", -1, "9000", false},
      {"name", 5, "fb", false},
      {"flag", -1, "yes", false},
      {"big", -1, "fb", false},  // does not fit a signed 64-bit value
      {"neg", -3, "fb", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(s.getInt(c.key, -1), c.intValue);
    EXPECT_EQ(s.getString(c.key, "fb"), c.stringValue);
    EXPECT_EQ(s.getBool(c.key, false), c.boolValue);
  }
}

// The file's keys are checked against every declared or registered setting:
// a typo or a value of another kind is warned about, never silently ignored.
const SettingDeclaration kDeclaredPort{"test.catalogue.port", 6100};
const SettingPrefixDeclaration kOwnedPrefix{"test.owned."};

TEST_F(PlatformSettings, FileKeysUnknownOrOfTheWrongKindAreWarnedAbout) {
  s.registerDefault("test.catalogue.host", "127.0.0.1");
  s.registerDefault("test.catalogue.ratio", 0.5);
  write(R"({"test.catalogue.host": "10.1.1.1", "test.catalogue.port": "6100",
            "test.catalogue.ratio": 2, "test.catalogue.hots": "x", "test.owned.knob": 1})");
  CapturingLogSink logs;
  const auto warnings = s.checkFileKeys();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("\"test.catalogue.hots\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("unknown"), std::string::npos);
  EXPECT_NE(warnings[1].find("\"test.catalogue.port\" should be a number, not a string"), std::string::npos)
      << warnings[1];
  EXPECT_EQ(logs.lines().size(), 2u);
  // Values set in memory are not the file's: nothing to warn about.
  s.set("test.catalogue.other", 1);
  EXPECT_EQ(s.checkFileKeys().size(), 2u);
  // A default is not the user's value: "did the user name a server?"
  EXPECT_TRUE(s.isSet("test.catalogue.host"));
  s.registerDefault("test.catalogue.unsetHost", "127.0.0.1");
  EXPECT_TRUE(s.contains("test.catalogue.unsetHost"));
  EXPECT_FALSE(s.isSet("test.catalogue.unsetHost"));
  const auto known = knownSettings();
  EXPECT_TRUE(std::any_of(known.begin(), known.end(), [](const KnownSetting& k) {
    return k.key == "test.catalogue.port" && k.defaultValue == 6100;
  }));
}

TEST_F(PlatformSettings, MalformedFileKeepsDefaultsAndSaysSo) {
  s.registerDefault("samServicePort", 8001);
  for (const char* text : {"{not json", "[1,2,3]", "", "\"text\""}) {
    SCOPED_TRACE(text);
    Settings fresh;
    fresh.registerDefault("samServicePort", 8001);
    write(text);
    CapturingLogSink logs(LogLevel::Error);
    EXPECT_FALSE(fresh.load(file));
    EXPECT_EQ(fresh.getInt("samServicePort"), 8001);
    EXPECT_TRUE(logs.contains("settings"));
  }
  // A missing file is no error: the defaults stand.
  Settings none;
  none.registerDefault("samServicePort", 8001);
  EXPECT_TRUE(none.load(dir.path() / "absent.json"));
  EXPECT_EQ(none.getInt("samServicePort"), 8001);
}

// What makes a settings file unusable is named, and nothing of it is used.
TEST_F(PlatformSettings, TheFileInUseIsRefusedWithItsProblemNamed) {
  const std::string tooDeep = "{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}";
  const std::string deepest = "{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}";
  struct Case {
    std::optional<std::string> text;  // none: no file
    const char* problem;              // nullptr: the file is used
  } cases[] = {
      {std::nullopt, "does not exist"},
      {"", "is empty"},
      {"{\"samServicePort\": 1,", "is not valid JSON: parse error at line 1"},
      {"[1,2,3]", "is a JSON array, not an object"},
      {tooDeep, "nests arrays and objects deeper than 64 levels"},
      {std::string(100000, '['), "deeper than 64 levels"},  // refused before the parser sees it
      {"{\"x\": \"[[[[\", \"samServicePort\": 1}", nullptr},  // brackets in a text do not nest
      {deepest, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text->substr(0, 40) : "no file");
    fs::remove(file);
    if (c.text) write(*c.text);
    Settings fresh;
    fresh.registerDefault("samServicePort", 8001);
    fresh.setFile(file);
    const auto problem = fresh.loadFileInUse();
    if (!c.problem) {
      EXPECT_FALSE(problem) << *problem;
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->rfind("settings file " + file.string() + " ", 0), 0u) << *problem;
    EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    EXPECT_EQ(fresh.getInt("samServicePort"), 8001);
  }
  // The default file (none named) may be absent: the defaults stand.
  Settings unnamed;
  if (std::getenv("ZIZAR_SETTINGS") == nullptr) EXPECT_FALSE(unnamed.loadFileInUse());
}

// A number outside its range gives the default with one warning naming key,
// value, range and the value used, however often it is read; the bounds and
// the values between them are used as they are.
TEST_F(PlatformSettings, NumbersOutsideTheirRangeGiveTheDefaultWithOneWarning) {
  s.registerDefault("test.range.port", 6100, kPortRange);
  s.registerDefault("test.range.pacing", 1.0, SettingRange{0.1, 15});
  s.registerDefault("test.range.timeout", 40, SettingRange{30, 86400, false, true});
  write(R"({"test.range.port": 70000, "test.range.pacing": 0, "test.range.timeout": 30})");
  CapturingLogSink logs(LogLevel::Warn);
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(s.getInt("test.range.port"), 6100);
    EXPECT_DOUBLE_EQ(s.getDouble("test.range.pacing"), 1.0);
    EXPECT_DOUBLE_EQ(s.getDouble("test.range.timeout"), 40);
  }
  EXPECT_EQ(s.checkFileKeys().size(), 3u);  // the start-up check finds them, and says nothing new
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              R"(settings: "test.range.port" is 70000, not a whole number from 0 to 65535; 6100 is used instead)",
                              R"(settings: "test.range.pacing" is 0, not a number from 0.1 to 15; 1 is used instead)",
                              R"(settings: "test.range.timeout" is 30, not a number above 30 up to 86400; 40 is used instead)",
                          }));
  logs.clear();
  struct Case {
    const char* key;
    nlohmann::json value;
    bool used;
  } cases[] = {
      {"test.range.port", 0, true},           {"test.range.port", 65535, true},
      {"test.range.port", 65536, false},      {"test.range.port", -1, false},
      {"test.range.port", 6100.5, false},     {"test.range.port", 6101.0, false},  // whole numbers only
      {"test.range.pacing", 0.1, true},       {"test.range.pacing", 15, true},
      {"test.range.pacing", 0.09, false},     {"test.range.pacing", 15.01, false},
      {"test.range.timeout", 30.001, true},   {"test.range.timeout", 86401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    s.set(c.key, c.value);
    const nlohmann::json got = s.checked(c.key);
    EXPECT_EQ(got == c.value, c.used) << got;
    EXPECT_EQ(logs.lines().size(), c.used ? 0u : 1u);
    logs.clear();
  }
}

// Secret values never reach the log sink, whichever way they are logged, and
// diagnostics show them masked.
TEST_F(PlatformSettings, SecretsAreRedactedFromLogs) {
  Settings& global = settings();
  global.reset();
  global.registerDefault("managerPassword", "S3cr3t-Pw", true);
  global.registerDefault("managerAccount", "vornel_china");
  global.registerDefault("pin", "123", true);  // too short to redact safely
  global.set("loginKey", "0123456789abcdef");
  global.markSecret("loginKey");
  CapturingLogSink logs(LogLevel::Debug);
  logInfo("login vornel_china/S3cr3t-Pw key=0123456789abcdef");
  logDebug(stringPrintf("pw %s twice %s", "S3cr3t-Pw", "S3cr3t-Pw"));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "login vornel_china/*** key=***");
  EXPECT_EQ(lines[1], "pw *** twice ***");
  json diag = global.redactedJson();
  EXPECT_EQ(diag["managerPassword"], "***");
  EXPECT_EQ(diag["loginKey"], "***");
  EXPECT_EQ(diag["managerAccount"], "vornel_china");
  EXPECT_TRUE(global.isSecret("pin"));
  EXPECT_FALSE(global.isSecret("managerAccount"));
  global.reset();
}

TEST_F(PlatformSettings, SaveWritesOverridesAtomicallyAndLoadsBack) {
  s.registerDefault("a", 1);
  s.set("b", "two");
  ASSERT_TRUE(s.save(file));
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"settings.json"}));  // no temporary left
  Settings back;
  ASSERT_TRUE(back.load(file));
  EXPECT_EQ(back.getString("b"), "two");
  EXPECT_FALSE(back.contains("a"));  // defaults are not written
}

TEST(PlatformPaths, DataDirectoryAndDocuments) {
  TempDataDir dir;
  EXPECT_EQ(dataDirectory(), dir.path());
  EXPECT_EQ(documentsDirectory(), dir.path() / "Documents");
  EXPECT_TRUE(fs::is_directory(dir.path() / "Documents"));
}

TEST(PlatformPaths, ConsumePlatformOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;  // what is left; empty: refused
    std::string dataDir;
    std::string error;
  } cases[] = {
      {{"zizar", "--data-dir", "/tmp/zz1", "script.jsonl"}, {"zizar", "script.jsonl"}, "/tmp/zz1", ""},
      {{"zizar", "--data-dir=/tmp/zz2"}, {"zizar"}, "/tmp/zz2", ""},
      {{"zizar", "-", "--other"}, {"zizar", "-", "--other"}, "", ""},
      // A missing value is said to be missing, not left to read as an unknown option.
      {{"zizar", "--data-dir"}, {}, "", "--data-dir needs a folder"},
      {{"zizar", "--data-dir="}, {}, "", "--data-dir needs a folder"},
      {{"zizar", "script.jsonl", "--settings"}, {}, "", "--settings needs a file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    setDataDirectory("/tmp/unchanged");
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(c.args.size());
    std::string error;
    const bool ok = consumePlatformOptions(argc, argv.data(), &error);
    EXPECT_EQ(ok, c.error.empty());
    EXPECT_EQ(error, c.error);
    if (ok) {
      std::vector<std::string> rest(argv.begin(), argv.begin() + argc);
      EXPECT_EQ(rest, c.rest);
      EXPECT_EQ(argv[size_t(argc)], nullptr);
    }
    EXPECT_EQ(dataDirectory(), fs::path(c.dataDir.empty() ? "/tmp/unchanged" : c.dataDir));
  }
  for (const char* d : {"/tmp/zz1", "/tmp/zz2", "/tmp/unchanged"}) fs::remove_all(d);
}

// ---------------------------------------------------------------------------
// Atomic writes

TEST(PlatformAtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDataDir dir;
  fs::path p = dir.path() / "sub" / "service.list";
  ASSERT_TRUE(writeFileAtomically(p, std::string_view("first version, rather long")));
  ASSERT_TRUE(writeFileAtomically(p, std::string_view("v2")));
  std::string back;
  ASSERT_TRUE(readFile(p, back));
  EXPECT_EQ(back, "v2");
  EXPECT_EQ(filesIn(p.parent_path()), (std::vector<std::string>{"service.list"}));
}

TEST(PlatformAtomicWrite, FailureLeavesTargetAndNoTemporary) {
  TempDataDir dir;
  fs::path target = dir.path() / "occupied";
  fs::create_directories(target / "child");  // a non-empty folder cannot be replaced by a file
  EXPECT_FALSE(writeFileAtomically(target, std::string_view("data")));
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"occupied"}));
  std::string out = "unchanged";
  EXPECT_FALSE(readFile(dir.path() / "missing", out));
  EXPECT_EQ(out, "unchanged");
}

// ---------------------------------------------------------------------------
// User defaults

TEST(PlatformUserDefaults, ValuesSurviveAReopen) {
  TempDataDir dir;
  fs::path file = dir.path() / "Preferences" / "zizar.plist";
  {
    UserDefaults d(file);
    d.setInteger("number", 3);
    d.setInteger("time", 1700000000123);
    d.setInteger("negative", -42);
    d.setBool("writeWithResponse", true);
    d.setString("FastestServer", "10.1.2.3 服务器");
    d.setDouble("ratio", 0.25);
    d.setData("blob", {0, 1, 0xFF});
    d.setString("gone", "x");
    d.removeObjectForKey("gone");
  }
  UserDefaults d(file);
  EXPECT_EQ(d.integerForKey("number"), 3);
  EXPECT_EQ(d.integerForKey("time"), 1700000000123);
  EXPECT_EQ(d.integerForKey("negative"), -42);
  EXPECT_TRUE(d.boolForKey("writeWithResponse"));
  EXPECT_EQ(d.stringForKey("FastestServer"), "10.1.2.3 服务器");
  EXPECT_DOUBLE_EQ(d.doubleForKey("ratio"), 0.25);
  EXPECT_EQ(d.dataForKey("blob"), (std::vector<uint8_t>{0, 1, 0xFF}));
  EXPECT_FALSE(d.hasKey("gone"));
  // Unset keys read as zero, NO and nothing.
  EXPECT_EQ(d.integerForKey("unset"), 0);
  EXPECT_FALSE(d.boolForKey("unset"));
  EXPECT_FALSE(d.stringForKey("unset").has_value());
  // The file is an XML property list, and only it is in the folder.
  std::string text;
  ASSERT_TRUE(readFile(file, text));
  EXPECT_NE(text.find("<plist"), std::string::npos);
  EXPECT_EQ(filesIn(file.parent_path()), (std::vector<std::string>{"zizar.plist"}));
}

TEST(PlatformUserDefaults, DamagedFileStartsEmptyAndIsRewritten) {
  TempDataDir dir;
  fs::path file = dir.path() / "prefs.plist";
  for (const char* damaged : {"<plist><dict><key>a</key>", "garbage", "<?xml version=\"1.0\"?><plist><array/></plist>"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(writeFileAtomically(file, std::string_view(damaged)));
    CapturingLogSink logs(LogLevel::Error);
    UserDefaults d(file);
    EXPECT_EQ(d.integerForKey("number"), 0);
    d.setInteger("number", 7);
    UserDefaults again(file);
    EXPECT_EQ(again.integerForKey("number"), 7);
  }
}

// A binary file holding the key "number" twice (values 5, then 9): one of
// them is read, and a value set now is the one read after a reopen (the
// stale duplicate is not written out again to shadow it).
TEST(PlatformUserDefaults, RepeatedKeyIsWrittenBackOnce) {
  TempDataDir dir;
  fs::path file = dir.path() / "prefs.plist";
  const std::vector<uint8_t> binary = {
      'b', 'p', 'l', 'i', 's', 't', '0', '0',
      0xD2, 0x01, 0x01, 0x02, 0x03,             // 0: dictionary, keys 1 1, values 2 3
      0x56, 'n', 'u', 'm', 'b', 'e', 'r',       // 1: "number"
      0x10, 0x05,                               // 2: 5
      0x10, 0x09,                               // 3: 9
      0x08, 0x0D, 0x14, 0x16,                   // offsets of the four objects
      0, 0, 0, 0, 0, 0, 1, 1,                   // offset and reference sizes
      0, 0, 0, 0, 0, 0, 0, 4,                   // objects
      0, 0, 0, 0, 0, 0, 0, 0,                   // top object
      0, 0, 0, 0, 0, 0, 0, 24};                 // offset table
  ASSERT_TRUE(writeFileAtomically(file, std::span<const uint8_t>(binary)));
  UserDefaults d(file);
  const int64_t loaded = d.integerForKey("number");
  EXPECT_TRUE(loaded == 5 || loaded == 9) << loaded;
  d.setInteger("number", 7);
  EXPECT_EQ(UserDefaults(file).integerForKey("number"), 7);
  std::string text;
  ASSERT_TRUE(readFile(file, text));
  EXPECT_EQ(text.find("<key>number</key>"), text.rfind("<key>number</key>")) << text;
}

// A damaged file whose string holds raw NUL bytes: read, no abort (the
// copying libplist accessor asserts on such strings).
TEST(PlatformUserDefaults, StringWithEmbeddedNulDoesNotAbort) {
  TempDataDir dir;
  fs::path file = dir.path() / "prefs.plist";
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>s</key><string>a";
  text.push_back('\0');
  text += "b</string>\n<key>n</key><string>12";
  text.push_back('\0');
  text += "</string>\n</dict>\n</plist>\n";
  ASSERT_TRUE(writeFileAtomically(file, std::string_view(text)));
  UserDefaults d(file);
  auto s = d.stringForKey("s");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->substr(0, 1), "a");  // what follows the NUL is libplist's reading
  EXPECT_EQ(d.integerForKey("n"), 12);
  EXPECT_FALSE(d.boolForKey("s"));
  d.setBool("ok", true);  // writing the damaged content back works too
  EXPECT_TRUE(UserDefaults(file).boolForKey("ok"));
}

TEST(PlatformUserDefaults, StandardLivesUnderDataDirectory) {
  TempDataDir dir;
  UserDefaults::resetStandard();
  UserDefaults::standard().setInteger("number", 5);
  EXPECT_EQ(UserDefaults::standard().file(), dir.path() / "Preferences" / "zizar.plist");
  EXPECT_TRUE(fs::exists(dir.path() / "Preferences" / "zizar.plist"));
  UserDefaults::resetStandard();
  EXPECT_EQ(UserDefaults::standard().integerForKey("number"), 5);
  UserDefaults::resetStandard();
}

}  // namespace
}  // namespace platform
