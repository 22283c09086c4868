// One JSON settings file for servers, logins and keys. Code registers each
// setting with its default, and each number with the values it accepts; the
// file overrides defaults. Keys marked secret (passwords, keys) are never
// logged: log() replaces their values by "***".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// The values a numeric setting accepts: min to max, both included unless
// aboveMin leaves min out; whole: whole numbers only. A value outside is
// warned about once and the setting's default applies.
struct SettingRange {
  double min;
  double max;
  bool whole = false;
  bool aboveMin = false;

  bool contains(const nlohmann::json& value) const;
  // "a whole number from 0 to 65535", "a number above 30 up to 86400"
  std::string describe() const;
};
inline constexpr SettingRange kPortRange{0, 65535, true};

class Settings {
 public:
  Settings();
  // Registers key with its default (kept when the file has no value for it).
  // secret: the value is redacted from logs and from redactedJson().
  void registerDefault(const std::string& key, nlohmann::json value, bool secret = false);
  // The same for a number that accepts only the values of range.
  void registerDefault(const std::string& key, nlohmann::json value, SettingRange range);
  void markSecret(const std::string& key);
  bool isSecret(const std::string& key) const;

  // Loads a settings file: a JSON object of key -> value whose values replace
  // the current ones. A missing file changes nothing (true); a malformed one is
  // logged and ignored (false). The file in use is loaded by itself on first
  // access.
  bool load(const std::filesystem::path& file);
  // Loads the file in use (file()) now, as a program does before it starts
  // anything, and returns what makes it unusable, naming the file: a file
  // named by setFile() or $ZIZAR_SETTINGS that does not exist, or any settings
  // file that cannot be read, is not JSON, nests deeper than kMaxNestingDepth
  // or is not a JSON object. Nothing of such a file is used. A default file
  // (<data>/settings.json) that does not exist is no problem: the defaults stand.
  std::optional<std::string> loadFileInUse();
  // Arrays and objects in a settings file nest at most this deep (the real
  // settings nest a handful of levels); a deeper file is refused unparsed.
  static constexpr std::size_t kMaxNestingDepth = 64;
  // Writes the overridden values (not the defaults) to file atomically.
  bool save(const std::filesystem::path& file) const;
  // The settings file in use: set by setFile/--settings, else
  // $ZIZAR_SETTINGS, else <data>/settings.json.
  std::filesystem::path file() const;
  void setFile(const std::filesystem::path& file);

  // Current value: override, else registered default, else nullptr json.
  nlohmann::json get(const std::string& key) const;
  bool contains(const std::string& key) const;
  // True when the file or set() gave key a value (a default does not count):
  // "did the user name a server?"
  bool isSet(const std::string& key) const;
  std::string getString(const std::string& key, const std::string& fallback = "") const;
  // getInt and getDouble read checked(key): a number outside its range
  // gives its default, after one warning.
  int64_t getInt(const std::string& key, int64_t fallback = 0) const;
  bool getBool(const std::string& key, bool fallback = false) const;
  double getDouble(const std::string& key, double fallback = 0) const;
  // key's value, or its default when the value is of another JSON type than
  // the default or a number outside the key's range (a null value also gives
  // the default). The problem is warned about once, in the wording of the
  // start-up check.
  nlohmann::json checked(const std::string& key) const;
  // Overrides a value in memory (tests, set-up code); save() persists it.
  void set(const std::string& key, nlohmann::json value);
  // Drops values, registrations and secret marks; the file is not read again
  // until load() or setFile() (tests start from a clean state).
  void reset();

  // Keys of the loaded file that no code declared or registered, values
  // whose JSON type differs from their default's, and numbers outside their
  // key's range, as warning texts (each logged as a warning unless it was
  // warned about before). The application checks its file once at start-up.
  std::vector<std::string> checkFileKeys() const;
  // Logs text as a warning unless the same text was logged before by this
  // object: one problem, one warning, however often the value is read.
  void warnOnce(const std::string& text) const;
  // False when key's value is of another JSON type than its registered
  // default (any number stands for a number; a number written as text is not
  // one). checkFileKeys warns about such a value, so a reader that then uses
  // the default warns only about values of the right type it cannot use.
  bool hasDefaultType(const std::string& key) const;

  // All values with secret ones replaced by "***" (for diagnostics).
  nlohmann::json redactedJson() const;
  // text with every occurrence of a secret value (4 characters or longer)
  // replaced by "***".
  std::string redact(std::string text) const;

 private:
  mutable std::mutex mu_;
  nlohmann::json defaults_ = nlohmann::json::object();
  nlohmann::json overrides_ = nlohmann::json::object();
  std::vector<std::string> secretKeys_;
  nlohmann::json fileValues_ = nlohmann::json::object();  // what the loaded file set, as written
  std::filesystem::path file_;
  bool loaded_ = false;
  mutable std::set<std::string> warned_;

  void ensureLoaded() const;
  // missingIsError: a named file that is absent is a problem too.
  bool loadLocked(const std::filesystem::path& file, std::string& error, bool missingIsError = false);
  std::filesystem::path fileLocked() const;
  bool fileNamedLocked() const;
};

// The process-wide settings (file loaded lazily on first access).
Settings& settings();

// A setting declared at namespace scope where it is used: it registers its
// default at start-up and enters the catalogue of known keys, so a typo in the
// settings file is warned about before any code has read the key. The
// catalogue also holds every key ever registered, and survives reset().
class SettingDeclaration {
 public:
  SettingDeclaration(std::string key, nlohmann::json defaultValue, bool secret = false);
  // A number that accepts only the values of range.
  SettingDeclaration(std::string key, nlohmann::json defaultValue, SettingRange range);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// Keys under a prefix whose owner checks them itself (a simulated peer that
// reads its knobs when a device is made): the start-up check leaves them alone.
class SettingPrefixDeclaration {
 public:
  explicit SettingPrefixDeclaration(std::string prefix);
};

struct KnownSetting {
  std::string key;
  nlohmann::json defaultValue;
  bool secret = false;
  std::optional<SettingRange> range;
};
// Every known setting, sorted by key.
std::vector<KnownSetting> knownSettings();

}  // namespace platform
