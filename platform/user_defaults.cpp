/*
 * Holds a property-list dictionary in memory, answers typed reads from it, and writes the whole of
 * it back on each change. The constructor loads the file or starts with an empty dictionary; the
 * setters, removal and synchronize all end in writeLocked. The getters convert between stored
 * types where that makes sense, and otherwise report the value as unset. One mutex per instance
 * covers the dictionary and the writing of the file; it is not recursive, so a method must release
 * it before calling another one that locks.
 */
#include "platform/user_defaults.h"

#include <cstdlib>
#include <memory>
#include <plist/plist.h>

#include "platform/log.h"
#include "platform/paths.h"

namespace platform {

namespace {

std::mutex& standardMutex() {
  static std::mutex m;
  return m;
}
std::unique_ptr<UserDefaults>& standardSlot() {
  static auto* p = new std::unique_ptr<UserDefaults>;
  return *p;
}

plist_t dictOf(void* d) { return static_cast<plist_t>(d); }

// A string node's text. Reads through the pointer and length: a damaged file
// may hold strings with embedded NUL bytes, on which the copying accessor
// aborts.
std::string stringOf(plist_t node) {
  // The pointer belongs to the node, so the text is copied out before the node can change.
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// A dictionary read from a binary file, as the XML reader reads it back
// once it has been written out (the file is always written as XML). A
// damaged binary file may hold what XML does not, such as a key twice; kept
// as read, the stale copy would be written out too and shadow, after the next
// load, a value set now. The original when the round trip fails.
plist_t asWrittenAndReadBack(plist_t dict) {
  // Takes over dict: on success it is freed and the new copy returned, otherwise dict itself comes
  // back. Either way the caller ends up owning exactly one dictionary.
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(dict, &xml, &len);
  if (!xml) return dict;
  plist_t again = nullptr;
  plist_from_xml(xml, len, &again);
  plist_to_xml_free(xml);
  if (!again || plist_get_node_type(again) != PLIST_DICT) {
    if (again) plist_free(again);
    return dict;
  }
  plist_free(dict);
  return again;
}

}  // namespace

// Created on first use, so the data directory must be set before then. The reference is valid
// until resetStandard, which destroys the instance.
UserDefaults& UserDefaults::standard() {
  std::lock_guard<std::mutex> g(standardMutex());
  auto& slot = standardSlot();
  if (!slot) slot = std::make_unique<UserDefaults>(dataDirectory() / "Preferences" / "zizar.plist");
  return *slot;
}

void UserDefaults::resetStandard() {
  std::lock_guard<std::mutex> g(standardMutex());
  standardSlot().reset();
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)), dict_(nullptr) {
  std::string text;
  // libplist takes 32-bit lengths, hence the size limit. A missing or empty file starts empty
  // without a log line, while content that is not a dictionary is logged.
  if (readFile(file_, text) && !text.empty() && text.size() < UINT32_MAX) {
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (root && plist_get_node_type(root) == PLIST_DICT) {
      dict_ = plist_is_binary(text.data(), static_cast<uint32_t>(text.size())) ? asWrittenAndReadBack(root) : root;
    } else {
      if (root) plist_free(root);
      logError("user defaults: " + file_.string() + " is not a property-list dictionary; starting empty");
    }
  }
  // From here on dict_ is not null, which the other methods rely on without checking.
  if (!dict_) dict_ = plist_new_dict();
}

UserDefaults::~UserDefaults() { plist_free(dictOf(dict_)); }

bool UserDefaults::hasKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  return plist_dict_get_item(dictOf(dict_), key.c_str()) != nullptr;
}

// Numbers count as true when not zero. Strings must match one of the four spellings exactly, so
// "True" gives false, as do reals, data and containers.
bool UserDefaults::boolForKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  plist_t n = plist_dict_get_item(dictOf(dict_), key.c_str());
  if (!n) return false;
  switch (plist_get_node_type(n)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(n, &v);
      return v != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(n, &v);
      return v != 0;
    }
    case PLIST_STRING: {
      std::string t = stringOf(n);
      return t == "YES" || t == "yes" || t == "true" || t == "1";
    }
    default:
      return false;
  }
}

int64_t UserDefaults::integerForKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  plist_t n = plist_dict_get_item(dictOf(dict_), key.c_str());
  if (!n) return 0;
  switch (plist_get_node_type(n)) {
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(n, &v);
      // Undoes the cast in setInteger: -1 is held as 18446744073709551615 and comes back as -1.
      return static_cast<int64_t>(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(n, &v);
      // Converting a double outside the integer's range is undefined, so such values give 0. NaN
      // fails both comparisons and gives 0 too. Others lose their fraction: 2.9 becomes 2 and -2.9
      // becomes -2.
      return v >= -9.2e18 && v <= 9.2e18 ? static_cast<int64_t>(v) : 0;
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(n, &v);
      return v;
    }
    case PLIST_STRING:
      // Takes the leading number: "12abc" gives 12 and "abc" gives 0.
      return std::strtoll(stringOf(n).c_str(), nullptr, 10);
    default:
      return 0;
  }
}

double UserDefaults::doubleForKey(const std::string& key) const {
  {
    std::lock_guard<std::mutex> g(mu_);
    plist_t n = plist_dict_get_item(dictOf(dict_), key.c_str());
    if (n && plist_get_node_type(n) == PLIST_REAL) {
      double v = 0;
      plist_get_real_val(n, &v);
      return v;
    }
  }
  return static_cast<double>(integerForKey(key));
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  plist_t n = plist_dict_get_item(dictOf(dict_), key.c_str());
  // No conversion here: a key that holds a number counts as having no string.
  if (!n || plist_get_node_type(n) != PLIST_STRING) return std::nullopt;
  return stringOf(n);
}

std::optional<std::vector<uint8_t>> UserDefaults::dataForKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  plist_t n = plist_dict_get_item(dictOf(dict_), key.c_str());
  if (!n || plist_get_node_type(n) != PLIST_DATA) return std::nullopt;
  uint64_t len = 0;
  const char* d = plist_get_data_ptr(n, &len);
  // A data node without bytes is still a value, so the result is an empty vector and not nullopt.
  if (!d) return std::vector<uint8_t>();
  return std::vector<uint8_t>(d, d + len);
}

// Shared body of the setters; it expects a parameter called key. The dictionary takes ownership of
// the new node and frees the one it replaces, so nothing is freed here. If the write fails, the
// value still stays in memory and goes out with the next write that succeeds.
#define ZIZAR_SET_ITEM(node)                                        \
  do {                                                              \
    std::lock_guard<std::mutex> g(mu_);                             \
    plist_dict_set_item(dictOf(dict_), key.c_str(), (node));        \
    writeLocked();                                                  \
  } while (0)

void UserDefaults::setBool(const std::string& key, bool v) { ZIZAR_SET_ITEM(plist_new_bool(v)); }
void UserDefaults::setInteger(const std::string& key, int64_t v) {
  ZIZAR_SET_ITEM(plist_new_uint(static_cast<uint64_t>(v)));
}
void UserDefaults::setDouble(const std::string& key, double v) { ZIZAR_SET_ITEM(plist_new_real(v)); }
void UserDefaults::setString(const std::string& key, const std::string& v) {
  ZIZAR_SET_ITEM(plist_new_string(v.c_str()));
}
void UserDefaults::setData(const std::string& key, const std::vector<uint8_t>& v) {
  // libplist copies the bytes, so v need not outlive the call.
  ZIZAR_SET_ITEM(plist_new_data(reinterpret_cast<const char*>(v.data()), v.size()));
}
#undef ZIZAR_SET_ITEM

void UserDefaults::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  // Removing a key that is not set leaves the file untouched.
  if (!plist_dict_get_item(dictOf(dict_), key.c_str())) return;
  plist_dict_remove_item(dictOf(dict_), key.c_str());
  writeLocked();
}

bool UserDefaults::synchronize() {
  std::lock_guard<std::mutex> g(mu_);
  return writeLocked();
}

// The caller must hold mu_, so that the dictionary cannot change while it is turned into XML and
// two writes cannot overlap. The XML buffer belongs to libplist and is released with its own
// function, after the write has used it.
bool UserDefaults::writeLocked() {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(dictOf(dict_), &xml, &len);
  if (!xml) return false;
  bool ok = writeFileAtomically(file_, std::string_view(xml, len));
  plist_to_xml_free(xml);
  if (!ok) logError("user defaults: cannot write " + file_.string());
  return ok;
}

}  // namespace platform
