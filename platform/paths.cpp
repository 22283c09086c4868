/*
 * Settles where the program keeps its data, takes the platform's own options off the command line,
 * and reads and writes whole files. The data directory is chosen on first use and then remembered,
 * so consumePlatformOptions should run before anything asks for a path. File failures are reported
 * as false, without a reason.
 */
#include "platform/paths.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "platform/settings.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex& pathMutex() {
  static std::mutex m;
  return m;
}
fs::path& dataDirSlot() {
  static fs::path* p = new fs::path;
  return *p;
}

std::atomic<bool> gSyncWrites{true};

// A variable that is set but empty counts as unset, and the next choice is tried.
fs::path defaultDataDirectory() {
  if (const char* d = std::getenv("ZIZAR_DATA_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "zizar";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/share/zizar";
  return fs::temp_directory_path() / "zizar";
}

}  // namespace

fs::path dataDirectory() {
  fs::path dir;
  {
    std::lock_guard<std::mutex> g(pathMutex());
    if (dataDirSlot().empty()) dataDirSlot() = defaultDataDirectory();
    dir = dataDirSlot();
  }
  // A failure to create the folder is dropped and the path returned anyway; the caller notices
  // when it opens a file there.
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

void setDataDirectory(const fs::path& dir) {
  std::lock_guard<std::mutex> g(pathMutex());
  dataDirSlot() = dir;
}

fs::path documentsDirectory() {
  fs::path dir = dataDirectory() / "Documents";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// Moves the arguments it does not know to the front and shrinks argc. From "prog --data-dir /tmp/x
// file" the caller is left with "prog file" and argc 2. The token after a bare option is taken as
// its value even if it looks like an option.
bool consumePlatformOptions(int& argc, char** argv, std::string* error) {
  struct Option {
    const char* name;
    const char* needs;  // what the missing value is called
    void (*apply)(const std::string&);
  };
  static const Option options[] = {
      {"--data-dir", "a folder", [](const std::string& v) { setDataDirectory(v); }},
      {"--settings", "a file", [](const std::string& v) { settings().setFile(v); }},
  };
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const Option* option = nullptr;
    std::optional<std::string> value;
    for (const auto& o : options) {
      const std::string name = o.name;
      if (a == name) {
        option = &o;
        if (i + 1 < argc) value = argv[++i];
      } else if (a.rfind(name + "=", 0) == 0) {
        option = &o;
        value = a.substr(name.size() + 1);
      }
      if (option) break;
    }
    if (!option) {
      argv[out++] = argv[i];
      continue;
    }
    // "--settings" last, or "--settings=" with nothing after it: the value is
    // missing, not an unknown option, and no default stands in for it.
    if (!value || value->empty()) {
      // Options before this one have already been applied, and argc still has its old value.
      if (error) *error = std::string(option->name) + " needs " + option->needs;
      return false;
    }
    option->apply(*value);
  }
  // Keeps the list null-terminated after shrinking; if nothing was taken, the old terminator still
  // stands.
  if (out < argc) argv[out] = nullptr;
  argc = out;
  return true;
}

bool writeFileAtomically(const fs::path& path, std::span<const uint8_t> bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within a single file system. Readers see the old content or the new, not a half-written mix.
  std::string tmpl = path.string() + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  bool ok = true;
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off. Empty input skips it and
  // leaves an empty file.
  while (ok && off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the target name does not point to data that
  // had not reached the disk.
  if (ok && gSyncWrites.load(std::memory_order_relaxed) && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(name.data());
  return ok;
}

void setWritesSyncedForTesting(bool on) { gSyncWrites.store(on, std::memory_order_relaxed); }

bool writeFileAtomically(const fs::path& path, std::string_view text) {
  return writeFileAtomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Collects into a local string, so out keeps its old content when opening or reading fails.
bool readFile(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return true;
}

}  // namespace platform
