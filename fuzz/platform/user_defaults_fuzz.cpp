// Damaged or hostile user-defaults files: loading one gives an empty or partial
// dictionary and typed reads, never a crash or a read past a buffer; writing
// a value back keeps the file loadable with that value in it. The file lives
// in memory-backed storage where there is one and is written without a flush
// to the disk: the run's cost is the parsing, not the storage.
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
std::filesystem::path gFile;
// Removes the run's folder when the fuzzer exits.
struct RemoveFolder {
  ~RemoveFolder() {
    std::error_code ec;
    if (!gFile.empty()) std::filesystem::remove_all(gFile.parent_path(), ec);
  }
} gRemoveFolder;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setLogLevel(platform::LogLevel::Off);
  platform::setWritesSyncedForTesting(false);
  std::error_code ec;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / "zizar-ud-fuzz-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  gFile = std::filesystem::path(tmpl) / "prefs.plist";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!platform::writeFileAtomically(gFile, std::span<const uint8_t>(data, size))) return 0;
  platform::UserDefaults d(gFile);
  for (const char* key : {"number", "time", "writeWithResponse", "FastestServer", "a", ""}) {
    (void)d.hasKey(key);
    (void)d.integerForKey(key);
    (void)d.boolForKey(key);
    (void)d.doubleForKey(key);
    (void)d.stringForKey(key);
    (void)d.dataForKey(key);
  }
  // Writing back what was loaded must work too, and read back.
  d.setInteger("number", 1);
  platform::UserDefaults again(gFile);
  if (again.integerForKey("number") != 1) std::abort();
  return 0;
}
