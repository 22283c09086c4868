/*
 * Locates the application's resource directory and holds an in-memory info dictionary. The
 * directory comes from the first source that yields one: the path set by the program, the
 * environment, a www folder near the executable, then a fallback. The search near the executable
 * takes part only after setExecutablePath has run. One non-recursive mutex guards the shared
 * state, so no function may call another that locks while holding it.
 */
#include "bridge/bundle.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace bridge {
namespace {

std::mutex mu;
std::filesystem::path bundleDir;
std::filesystem::path executablePath;

nlohmann::json defaultInfo() {
    return {
        {"CFBundleName", "zizar"},
        {"CFBundleIdentifier", "com.zizar.app"},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1"},
        {"UISupportedExternalAccessoryProtocols", nlohmann::json::array({"com.ruv.dcreader"})},
    };
}

// Hands out a reference to the shared dictionary, so callers hold mu for as long as they use it.
nlohmann::json& info() {
    static nlohmann::json i = defaultInfo();
    return i;
}

bool hasWww(const std::filesystem::path& dir) {
    std::error_code ec;
    // With the error_code overload, a directory that cannot be examined counts as having no www
    // instead of throwing.
    return !dir.empty() && std::filesystem::is_directory(dir / "www", ec);
}

}  // namespace

void setExecutablePath(const std::filesystem::path& argv0) {
    std::error_code ec;
    // The link names the running executable however it was started; argv0 serves only when the
    // link cannot be read.
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) p = std::filesystem::absolute(argv0, ec);
    std::lock_guard<std::mutex> lock(mu);
    executablePath = p;
}

std::filesystem::path MainBundle::bundleDirectory() {
    std::lock_guard<std::mutex> lock(mu);
    // Setting an empty path therefore cancels an earlier override.
    if (!bundleDir.empty()) return bundleDir;
    if (const char* env = std::getenv("ZIZAR_BUNDLE_DIR"); env != nullptr && *env != '\0') return env;
    if (!executablePath.empty()) {
        std::filesystem::path dir = executablePath.parent_path();
        // Tries the executable's own directory and two above it: for /opt/app/build/bin/zizar
        // these are /opt/app/build/bin, /opt/app/build and /opt/app.
        for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path())
            if (hasWww(dir)) return dir;
    }
#ifdef ZIZAR_SOURCE_DIR
    return ZIZAR_SOURCE_DIR;
#else
    return std::filesystem::current_path();
#endif
}

void MainBundle::setBundleDirectory(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(mu);
    bundleDir = dir;
}

std::filesystem::path MainBundle::pathForResource(const std::filesystem::path& relative) {
    if (relative.is_absolute()) return relative;
    // No lock is taken here, since bundleDirectory takes mu itself.
    return bundleDirectory() / relative;
}

nlohmann::json MainBundle::infoDictionary() {
    std::lock_guard<std::mutex> lock(mu);
    return info();
}

nlohmann::json MainBundle::objectForInfoDictionaryKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = info().find(key);
    return it == info().end() ? nlohmann::json() : *it;
}

void MainBundle::setInfoValue(const std::string& key, nlohmann::json value) {
    std::lock_guard<std::mutex> lock(mu);
    // Null removes the key, which matches the null that objectForInfoDictionaryKey returns for a
    // missing one.
    if (value.is_null())
        info().erase(key);
    else
        info()[key] = std::move(value);
}

void MainBundle::resetInfoForTesting() {
    std::lock_guard<std::mutex> lock(mu);
    info() = defaultInfo();
}

}  // namespace bridge
