#include "platform/settings.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/log.h"
#include "platform/paths.h"

namespace platform {

namespace fs = std::filesystem;
using nlohmann::json;

Settings::Settings() = default;

namespace {
struct Catalogue {
  std::mutex mu;
  std::map<std::string, KnownSetting> known;
  std::vector<std::string> ownedPrefixes;
};
Catalogue& catalogue() {
  static Catalogue* c = new Catalogue;  // never destroyed, like settings()
  return *c;
}
void addToCatalogue(const std::string& key, const json& value, bool secret) {
  auto& c = catalogue();
  std::lock_guard<std::mutex> g(c.mu);
  auto& k = c.known[key];
  k.key = key;
  k.defaultValue = value;
  k.secret = k.secret || secret;
}
// A file value may stand for a default of the same kind; a number for any number.
bool sameKind(const json& def, const json& value) {
  if (def.is_null() || value.is_null()) return true;
  if (def.is_number()) return value.is_number();
  return def.type() == value.type();
}
}  // namespace

SettingDeclaration::SettingDeclaration(std::string key, json defaultValue, bool secret)
    : key_(std::move(key)) {
  addToCatalogue(key_, defaultValue, secret);
  settings().registerDefault(key_, std::move(defaultValue), secret);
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

std::vector<std::string> Settings::checkFileKeys() const {
  ensureLoaded();
  std::vector<std::pair<std::string, json>> fromFile;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The values as the file wrote them: set-up code may have replaced one
    // since (a simulated server's port), and the file's value is still wrong.
    for (auto& [k, v] : fileValues_.items()) fromFile.emplace_back(k, v);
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
  for (auto& [key, value] : fromFile) {
    auto it = known.find(key);
    const bool ownerChecks = std::any_of(owned.begin(), owned.end(),
                                         [&key = key](const std::string& p) { return key.rfind(p, 0) == 0; });
    if (it == known.end() && ownerChecks) continue;
    if (it == known.end()) {
      warnings.push_back("settings: unknown key \"" + key + "\" in " + file().string() + " (ignored)");
    } else if (!sameKind(it->second.defaultValue, value)) {
      const bool quotedNumber = it->second.defaultValue.is_number() && value.is_string();
      warnings.push_back("settings: \"" + key + "\" should be a " + it->second.defaultValue.type_name() +
                         ", not a " + value.type_name() +
                         (quotedNumber ? " (numbers, ports included, are written without quotes)" : "") +
                         "; the default applies");
    }
  }
  for (auto& w : warnings) logWarn(w);
  return warnings;
}

Settings& settings() {
  // Never destroyed: threads may still read settings while the process exits.
  static Settings* s = new Settings;
  return *s;
}

void Settings::registerDefault(const std::string& key, json value, bool secret) {
  addToCatalogue(key, value, secret);
  std::lock_guard<std::mutex> g(mu_);
  defaults_[key] = std::move(value);
  if (secret && std::find(secretKeys_.begin(), secretKeys_.end(), key) == secretKeys_.end()) {
    secretKeys_.push_back(key);
  }
}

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

fs::path Settings::fileLocked() const {
  if (!file_.empty()) return file_;
  if (const char* f = std::getenv("ZIZAR_SETTINGS"); f && *f) return f;
  return dataDirectory() / "settings.json";
}

fs::path Settings::file() const {
  std::lock_guard<std::mutex> g(mu_);
  return fileLocked();
}

void Settings::setFile(const fs::path& file) {
  std::lock_guard<std::mutex> g(mu_);
  file_ = file;
  loaded_ = false;
}

bool Settings::loadLocked(const fs::path& file, std::string& error) {
  std::string text;
  if (!readFile(file, text)) {
    std::error_code ec;
    if (fs::exists(file, ec)) {
      error = "settings: cannot read " + file.string();
      return false;
    }
    return true;  // no file: the defaults stand
  }
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    error = "settings: " + file.string() + " is not a JSON object; using the defaults";
    return false;
  }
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
    loaded_ = true;
    ok = loadLocked(file, error);
  }
  if (!ok) logError(error);
  return ok;
}

void Settings::ensureLoaded() const {
  std::string error;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (loaded_) return;
    auto* self = const_cast<Settings*>(this);
    self->loaded_ = true;
    self->loadLocked(fileLocked(), error);
  }
  if (!error.empty()) logError(error);
}

bool Settings::save(const fs::path& file) const {
  std::string text;
  {
    std::lock_guard<std::mutex> g(mu_);
    text = overrides_.dump(2) + "\n";
  }
  return writeFileAtomically(file, std::string_view(text));
}

bool Settings::hasDefaultType(const std::string& key) const {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  auto d = defaults_.find(key);
  auto v = overrides_.find(key);
  return d == defaults_.end() || v == overrides_.end() || sameKind(*d, *v);
}

json Settings::get(const std::string& key) const {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = overrides_.find(key); it != overrides_.end()) return *it;
  if (auto it = defaults_.find(key); it != defaults_.end()) return *it;
  return nullptr;
}

bool Settings::contains(const std::string& key) const { return !get(key).is_null(); }

bool Settings::isSet(const std::string& key) const {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  auto it = overrides_.find(key);
  return it != overrides_.end() && !it->is_null();
}

std::string Settings::getString(const std::string& key, const std::string& fallback) const {
  json v = get(key);
  return v.is_string() ? v.get<std::string>() : fallback;
}

int64_t Settings::getInt(const std::string& key, int64_t fallback) const {
  json v = get(key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v.get<uint64_t>());
  return fallback;
}

bool Settings::getBool(const std::string& key, bool fallback) const {
  json v = get(key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

double Settings::getDouble(const std::string& key, double fallback) const {
  json v = get(key);
  return v.is_number() ? v.get<double>() : fallback;
}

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
  loaded_ = true;
}

json Settings::redactedJson() const {
  ensureLoaded();
  std::lock_guard<std::mutex> g(mu_);
  json all = defaults_;
  for (auto& [k, v] : overrides_.items()) all[k] = v;
  for (auto& k : secretKeys_) {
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
      for (const json* layer : {&overrides_, &defaults_}) {
        auto it = layer->find(k);
        if (it == layer->end()) continue;
        std::string s = it->is_string() ? it->get<std::string>() : (it->is_null() ? "" : it->dump());
        if (s.size() >= 4) secrets.push_back(std::move(s));
      }
    }
  }
  // Longest first, so a secret containing another is replaced whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (auto& s : secrets) {
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
      text.replace(pos, s.size(), "***");
    }
  }
  return text;
}

}  // namespace platform
