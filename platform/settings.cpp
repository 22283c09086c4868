/*
 * Keeps the program's settings in two layers, registered defaults and the overrides that come from
 * the settings file or set(), and looks a key up in the overrides first. The file is read lazily:
 * readers call ensureLoaded, which loads it once. Beside the Settings object, a process-wide
 * catalogue remembers each declared key's default, range and secrecy, and the numeric getters and
 * checkFileKeys test values against it. mu_ and the catalogue's mutex are taken one after the
 * other, not nested. Messages are logged after mu_ is released, because logging calls redact(),
 * which locks mu_ itself.
 */
#include "platform/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "platform/json_nesting.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace platform {

namespace fs = std::filesystem;
using nlohmann::json;

Settings::Settings() = default;

namespace {
// Lives outside Settings, so declarations survive Settings::reset() and checked() can still find a
// default and range afterwards.
struct Catalogue {
  std::mutex mu;
  std::map<std::string, KnownSetting> known;
  // File keys that start with one of these are not reported as unknown.
  std::vector<std::string> ownedPrefixes;
};
Catalogue& catalogue() {
  static Catalogue* c = new Catalogue;  // never destroyed, like settings()
  return *c;
}
// Registering a key again replaces its default, but secrecy can only be turned on and a range
// stays unless a new one is given. A key declared with a range therefore keeps it when a later
// registerDefault passes only a value.
void addToCatalogue(const std::string& key, const json& value, bool secret,
                    const std::optional<SettingRange>& range = std::nullopt) {
  auto& c = catalogue();
  std::lock_guard<std::mutex> g(c.mu);
  auto& k = c.known[key];
  k.key = key;
  k.defaultValue = value;
  k.secret = k.secret || secret;
  if (range) k.range = range;
}
// Returns a copy, so the caller can use it after the lock is gone.
std::optional<KnownSetting> catalogued(const std::string& key) {
  auto& c = catalogue();
  std::lock_guard<std::mutex> g(c.mu);
  auto it = c.known.find(key);
  if (it == c.known.end()) return std::nullopt;
  return it->second;
}
// A file value may stand for a default of the same kind; a number for any number.
bool sameKind(const json& def, const json& value) {
  // Null on either side leaves nothing to compare. Numbers need their own test because the JSON
  // library gives integers, unsigned integers and floats different types: default 1 accepts 2.5
  // but not "1".
  if (def.is_null() || value.is_null()) return true;
  if (def.is_number()) return value.is_number();
  return def.type() == value.type();
}
// A number as a person writes it: 65535, 1000000000, 0.1, 7.5.
std::string numberText(double d) {
  // Below 1e15 a whole double fits int64_t exactly and prints without an exponent. Other values
  // take to_chars' shortest form, so 0.1 does not become 0.100000.
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}
// The problem with value as key's value, given the key's default and range.
std::optional<std::string> problemOf(const std::string& key, const json& value, const json& def,
                                     const std::optional<SettingRange>& range) {
  // Kind is tested before range, so a quoted "8080" for a numeric key gets the hint about quotes
  // instead of a range message.
  if (!sameKind(def, value)) {
    const bool quotedNumber = def.is_number() && value.is_string();
    return "settings: \"" + key + "\" should be a " + def.type_name() + ", not a " + value.type_name() +
           (quotedNumber ? " (numbers, ports included, are written without quotes)" : "") + "; the default applies";
  }
  if (range && value.is_number() && !range->contains(value)) {
    return "settings: \"" + key + "\" is " + value.dump() + ", not " + range->describe() + "; " +
           (def.is_number() ? numberText(def.get<double>()) + " is used instead" : std::string("the default applies"));
  }
  return std::nullopt;
}
}  // namespace

// The maximum is inclusive; the minimum is too unless aboveMin is set, so with min 0 the value 0
// passes only without aboveMin. For a whole range, 2.0 fails because it is stored as a float.
bool SettingRange::contains(const json& value) const {
  if (!value.is_number()) return false;
  if (whole && !value.is_number_integer()) return false;  // unsigned counts as integer too
  const double d = value.get<double>();
  return (aboveMin ? d > min : d >= min) && d <= max;
}

// Words the range to fit after "not" in problemOf: "a whole number from 1 to 65535", or "a number
// above 0 up to 10" with aboveMin.
std::string SettingRange::describe() const {
  return std::string(whole ? "a whole number " : "a number ") + (aboveMin ? "above " : "from ") + numberText(min) +
         (aboveMin ? " up to " : " to ") + numberText(max);
}

// Can run during static initialisation, before main(), in whatever order the declarations come,
// because catalogue() and settings() create their objects on first call. Uses key_, since key has
// been moved from.
SettingDeclaration::SettingDeclaration(std::string key, json defaultValue, bool secret)
    : key_(std::move(key)) {
  addToCatalogue(key_, defaultValue, secret);
  settings().registerDefault(key_, std::move(defaultValue), secret);
}

SettingDeclaration::SettingDeclaration(std::string key, json defaultValue, SettingRange range)
    : key_(std::move(key)) {
  settings().registerDefault(key_, std::move(defaultValue), range);
}

SettingPrefixDeclaration::SettingPrefixDeclaration(std::string prefix) {
  auto& c = catalogue();
  std::lock_guard<std::mutex> g(c.mu);
  c.ownedPrefixes.push_back(std::move(prefix));
}

std::vector<KnownSetting> knownSettings() {
  auto& c = catalogue();
  std::lock_guard<std::mutex> g(c.mu);
  std::vector<KnownSetting> out;
  for (auto& [k, v] : c.known) out.push_back(v);
  return out;
}

// Copies the file values and the catalogue under their own locks, then judges the copies with no
// lock held, because file() and warnOnce() lock mu_ again and a std::mutex is not recursive.
std::vector<std::string> Settings::checkFileKeys() const {
  ensureLoaded();
  std::vector<std::tuple<std::string, json, json>> fromFile;  // key, value, registered default
  {
    std::lock_guard<std::mutex> g(mu_);
    // The values as the file wrote them: set-up code may have replaced one
    // since (a simulated server's port), and the file's value is still wrong.
    for (auto& [k, v] : fileValues_.items()) {
      auto d = defaults_.find(k);
      // A null here means no default is registered now; the catalogue's default is used for the
      // comparison instead.
      fromFile.emplace_back(k, v, d == defaults_.end() ? json() : *d);
    }
  }
  std::map<std::string, KnownSetting> known;
  std::vector<std::string> owned;
  {
    auto& c = catalogue();
    std::lock_guard<std::mutex> g(c.mu);
    known = c.known;
    owned = c.ownedPrefixes;
  }
  std::vector<std::string> warnings;
  for (auto& [key, value, registered] : fromFile) {
    auto it = known.find(key);
    // rfind(p, 0) can match only at position 0, making this a starts-with test: prefix "sim."
    // covers "sim.payment.result".
    const bool ownerChecks = std::any_of(owned.begin(), owned.end(),
                                         [&key = key](const std::string& p) { return key.rfind(p, 0) == 0; });
    // Only undeclared keys are left to the prefix's owner; a declared key under the same prefix is
    // still checked below.
    if (it == known.end() && ownerChecks) continue;
    if (it == known.end()) {
      warnings.push_back("settings: unknown key \"" + key + "\" in " + file().string() + " (ignored)");
    } else if (auto problem = problemOf(key, value, registered.is_null() ? it->second.defaultValue : registered,
                                        it->second.range)) {
      warnings.push_back(*problem);
    }
  }
  // The caller gets the full list each time, while the log gets only texts not logged before.
  for (auto& w : warnings) warnOnce(w);
  return warnings;
}

// insert() reports false for a text already in the set. A range warning contains the value, so a
// different out-of-range value is logged as a new warning.
void Settings::warnOnce(const std::string& text) const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!warned_.insert(text).second) return;
  }
  logWarn(text);
}

Settings& settings() {
  // Never destroyed: threads may still read settings while the process exits.
  static Settings* s = new Settings;
  return *s;
}

// Changes only the default layer; a value from the file or set() still wins.
void Settings::registerDefault(const std::string& key, json value, SettingRange range) {
  addToCatalogue(key, value, false, range);
  std::lock_guard<std::mutex> g(mu_);
  defaults_[key] = std::move(value);
}

void Settings::registerDefault(const std::string& key, json value, bool secret) {
  addToCatalogue(key, value, secret);
  std::lock_guard<std::mutex> g(mu_);
  defaults_[key] = std::move(value);
  // A later registration without secret does not take the key off this list; the search keeps it
  // from being listed twice.
  if (secret && std::find(secretKeys_.begin(), secretKeys_.end(), key) == secretKeys_.end()) {
    secretKeys_.push_back(key);
  }
}

// Works for keys that have no default, and does not touch the catalogue's secret flag.
void Settings::markSecret(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  if (std::find(secretKeys_.begin(), secretKeys_.end(), key) == secretKeys_.end()) {
    secretKeys_.push_back(key);
  }
}

bool Settings::isSecret(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  return std::find(secretKeys_.begin(), secretKeys_.end(), key) != secretKeys_.end();
}

// Caller holds mu_. A path from setFile comes first, then the environment variable, then the data
// directory; an empty variable counts as unset.
fs::path Settings::fileLocked() const {
  if (!file_.empty()) return file_;
  if (const char* f = std::getenv("ZIZAR_SETTINGS"); f && *f) return f;
  return dataDirectory() / "settings.json";
}

// True when someone chose the file explicitly. loadFileInUse then treats a missing file as an
// error, while a missing default file is fine.
bool Settings::fileNamedLocked() const {
  const char* f = std::getenv("ZIZAR_SETTINGS");
  return !file_.empty() || (f && *f);
}

fs::path Settings::file() const {
  std::lock_guard<std::mutex> g(mu_);
  return fileLocked();
}

// Only schedules a load: the next reader that calls ensureLoaded reads the new file. Existing
// overrides stay unless that file has the same key.
void Settings::setFile(const fs::path& file) {
  std::lock_guard<std::mutex> g(mu_);
  file_ = file;
  loaded_ = false;
}

// error: what is wrong with the file, worded to follow its name.
bool Settings::loadLocked(const fs::path& file, std::string& error, bool missingIsError) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    error = "is a folder, not a file";
    return false;
  }
  std::string text;
  if (!readFile(file, text)) {
    // Saved at once, because the exists() call below may change errno.
    const int readErrno = errno;
    if (fs::exists(file, ec)) {
      error = std::string("cannot be read (") + std::strerror(readErrno) + ")";
      return false;
    }
    if (!missingIsError) return true;  // no file: the defaults stand
    error = "does not exist";
    return false;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    error = "is empty";
    return false;
  }
  // Refused before parsing: copying or printing a deeper value recurses once
  // per level, and a file of 100,000 levels would overflow the stack.
  if (jsonNestsDeeperThan(text, kMaxNestingDepth)) {
    error = "nests arrays and objects deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    return false;
  }
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string why = e.what();
    if (const auto cut = why.find("] "); cut != std::string::npos) why.erase(0, cut + 2);
    error = "is not valid JSON: " + why;
    return false;
  }
  if (!parsed.is_object()) {
    error = std::string("is a JSON ") + parsed.type_name() + ", not an object";
    return false;
  }
  // Reached only after every check has passed, so a rejected file changes no value. Keys are
  // merged one by one, and the second copy keeps what the file said even after set() replaces the
  // override.
  for (auto& [k, v] : parsed.items()) {
    overrides_[k] = v;
    fileValues_[k] = v;
  }
  return true;
}

bool Settings::load(const fs::path& file) {
  std::string error;
  bool ok;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set even if loading fails, so a later reader does not load the default file on top.
    loaded_ = true;
    ok = loadLocked(file, error);
  }
  if (!ok) logError("settings: " + file.string() + " " + error + "; using the defaults");
  return ok;
}

// Hands the problem to the caller instead of logging it; nullopt means success. Reads the file
// again even if it was loaded before.
std::optional<std::string> Settings::loadFileInUse() {
  std::string error;
  fs::path file;
  {
    std::lock_guard<std::mutex> g(mu_);
    loaded_ = true;
    file = fileLocked();
    if (loadLocked(file, error, fileNamedLocked())) return std::nullopt;
  }
  return "settings file " + file.string() + " " + error;
}

void Settings::ensureLoaded() const {
  std::string error;
  fs::path file;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (loaded_) return;
    auto* self = const_cast<Settings*>(this);
    // Set before loading, so a bad file is tried and reported once, not on every read.
    self->loaded_ = true;
    file = fileLocked();
    self->loadLocked(file, error);
  }
  if (!error.empty()) logError("settings: " + file.string() + " " + error + "; using the defaults");
}

// Writes the overrides only, not the defaults. The text is made under the lock and the slower disk
// write happens outside it.
bool Settings::save(const fs::path& file) const {
  std::string text;
  {
    std::lock_guard<std::mutex> g(mu_);
    text = overrides_.dump(2) + "\n";
  }
  return writeFileAtomically(file, std::string_view(text));
}

// Also true when there is no default or no override to compare; ranges are not considered.
bool Settings::hasDefaultType(const std::string& key) const {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  auto d = defaults_.find(key);
  auto v = overrides_.find(key);
  return d == defaults_.end() || v == overrides_.end() || sameKind(*d, *v);
}

// An override of null is returned as null and hides the default here; checked() is what puts the
// default back.
json Settings::get(const std::string& key) const {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = overrides_.find(key); it != overrides_.end()) return *it;
  if (auto it = defaults_.find(key); it != defaults_.end()) return *it;
  return nullptr;
}

// True for a key that has only a default, unlike isSet, which looks at overrides alone.
bool Settings::contains(const std::string& key) const { return !get(key).is_null(); }

bool Settings::isSet(const std::string& key) const {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  auto it = overrides_.find(key);
  return it != overrides_.end() && !it->is_null();
}

// Does not go through checked(): a value of the wrong type gives the caller's fallback, not the
// registered default, and no warning.
std::string Settings::getString(const std::string& key, const std::string& fallback) const {
  json v = get(key);
  return v.is_string() ? v.get<std::string>() : fallback;
}

json Settings::checked(const std::string& key) const {
  json value = get(key);
  json def;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = defaults_.find(key); it != defaults_.end()) def = *it;
  }
  const auto known = catalogued(key);
  // After reset() the registered default is gone, but the catalogue still supplies the declared
  // one. A payment delay of 4000 against the range 0 to 3600 is thus read as 1, with one warning.
  if (def.is_null() && known) def = known->defaultValue;
  if (value.is_null()) return def;
  if (auto problem = problemOf(key, value, def, known ? known->range : std::nullopt)) {
    warnOnce(*problem);
    return def;
  }
  return value;
}

int64_t Settings::getInt(const std::string& key, int64_t fallback) const {
  json v = checked(key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v.get<uint64_t>());
  // A fraction such as 2.5 passes checked() for a numeric key but is not rounded; it ends here.
  return fallback;
}

bool Settings::getBool(const std::string& key, bool fallback) const {
  json v = get(key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

double Settings::getDouble(const std::string& key, double fallback) const {
  json v = checked(key);
  return v.is_number() ? v.get<double>() : fallback;
}

// Loading first matters: a load that came later would overwrite this value with the file's. The
// value is not validated here but when a numeric getter reads it.
void Settings::set(const std::string& key, json value) {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  overrides_[key] = std::move(value);
}

void Settings::reset() {
  std::lock_guard<std::mutex> g(mu_);
  defaults_ = json::object();
  overrides_ = json::object();
  secretKeys_.clear();
  fileValues_ = json::object();
  warned_.clear();
  // Marked as loaded so the next read does not bring the file's values back; setFile() clears the
  // mark.
  loaded_ = true;
}

json Settings::redactedJson() const {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  json all = defaults_;
  for (auto& [k, v] : overrides_.items()) all[k] = v;
  for (auto& k : secretKeys_) {
    // The contains test keeps a secret key that has no value from appearing in the output.
    if (all.contains(k)) all[k] = "***";
  }
  return all;
}

std::string Settings::redact(std::string text) const {
  // Must not load the file: log() calls this, and loading may log.
  std::vector<std::string> secrets;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& k : secretKeys_) {
      // Both layers are collected, since a default hidden by an override may still turn up in
      // text.
      for (const json* layer : {&overrides_, &defaults_}) {
        auto it = layer->find(k);
        if (it == layer->end()) continue;
        std::string s = it->is_string() ? it->get<std::string>() : (it->is_null() ? "" : it->dump());
        // Very short values would blot out ordinary text, and an empty one would match at each
        // position, so the loop below would never end.
        if (s.size() >= 4) secrets.push_back(std::move(s));
      }
    }
  }
  // Longest first, so a secret containing another is replaced whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (auto& s : secrets) {
    // Resumes after the three asterisks, so a replacement is not scanned again: with secret
    // "abcd", "x=abcd;" becomes "x=***;" and the search goes on at index 5.
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
      text.replace(pos, s.size(), "***");
    }
  }
  return text;
}

}  // namespace platform
