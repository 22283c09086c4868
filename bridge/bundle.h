// The application bundle: the folder the page and its resources are read
// from, and the information dictionary ("CFBundleShortVersionString", ...).
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace bridge {

class MainBundle {
 public:
    // The bundle folder: set by setBundleDirectory (the --bundle option), else
    // $ZIZAR_BUNDLE_DIR, else the first folder holding "www" among the
    // executable's folder and its two parents, else the source tree.
    static std::filesystem::path bundleDirectory();
    static void setBundleDirectory(const std::filesystem::path& dir);
    // A path inside the bundle (relative paths are taken from the bundle folder).
    static std::filesystem::path pathForResource(const std::filesystem::path& relative);

    // The information dictionary (a JSON object).
    static nlohmann::json infoDictionary();
    // One value, or a JSON null when the key is not set.
    static nlohmann::json objectForInfoDictionaryKey(const std::string& key);
    // Tests: change or add one value (a null removes it).
    static void setInfoValue(const std::string& key, nlohmann::json value);
    static void resetInfoForTesting();
};

// Records the executable's path (from main's argv[0]) for bundleDirectory().
void setExecutablePath(const std::filesystem::path& argv0);

}  // namespace bridge
