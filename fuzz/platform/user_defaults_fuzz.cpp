// Damaged or hostile user-defaults files: loading one gives an empty or partial
// dictionary and typed reads, never a crash or a read past a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

namespace {
std::filesystem::path fuzzFile() {
  static std::filesystem::path p = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-ud-fuzz-XXXXXX").string();
    std::filesystem::path dir = mkdtemp(tmpl.data());
    platform::setLogLevel(platform::LogLevel::Off);
    return dir / "prefs.plist";
  }();
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = fuzzFile();
  if (!platform::writeFileAtomically(file, std::span<const uint8_t>(data, size))) return 0;
  platform::UserDefaults d(file);
  for (const char* key : {"number", "time", "writeWithResponse", "FastestServer", "a", ""}) {
    (void)d.integerForKey(key);
    (void)d.boolForKey(key);
    (void)d.doubleForKey(key);
    (void)d.stringForKey(key);
    (void)d.dataForKey(key);
  }
  // Writing back what was loaded must work too.
  d.setInteger("number", 1);
  return 0;
}
