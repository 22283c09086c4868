/*
 * Stores the servers' addresses as a property list and hands them on as JSON, so callers handle no
 * plist nodes. Writing turns the JSON array into a plist tree and then into XML; reading goes the
 * other way and accepts only an array at the root. Entries are then picked by index, where
 * unusable values become an empty host or port 0 instead of an error. Separate helpers decide when
 * the list is due for fetching and split the fastest server's text.
 */
#include "SRIDCardReader/servers/server_list_file.h"

#include <plist/plist.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/log.h"
#include "platform/paths.h"

namespace sr {

namespace {

// The caller owns the returned tree; containers take over the children added to them, so freeing
// the root frees everything. Null means a value without a plist form, which both container cases
// skip: [1, null, 2] is written as [1, 2].
plist_t toPlist(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      plist_t d = plist_new_dict();
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (plist_t v = toPlist(it.value())) plist_dict_set_item(d, it.key().c_str(), v);
      }
      return d;
    }
    case nlohmann::json::value_t::array: {
      plist_t a = plist_new_array();
      for (const auto& v : j)
        if (plist_t p = toPlist(v)) plist_array_append_item(a, p);
      return a;
    }
    case nlohmann::json::value_t::string:
      return plist_new_string(j.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::boolean:
      return plist_new_bool(j.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      // A negative number keeps its bit pattern: -1 becomes 2^64 - 1, and the cast in fromPlist
      // turns it back into -1.
      return plist_new_uint(static_cast<std::uint64_t>(j.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return plist_new_uint(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return plist_new_real(j.get<double>());
    default:
      return nullptr;
  }
}

nlohmann::json fromPlist(plist_t p, int depth = 0) {
  // Bounds the recursion: a node more than 64 levels below the root becomes null.
  if (!p || depth > 64) return nullptr;
  switch (plist_get_node_type(p)) {
    case PLIST_DICT: {
      nlohmann::json o = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(p, &it);
      for (;;) {
        char* key = nullptr;
        plist_t v = nullptr;
        // The key is allocated for the caller, who must free it; the value still belongs to the
        // dictionary. A null key marks the end.
        plist_dict_next_item(p, it, &key, &v);
        if (!key) break;
        o[key] = fromPlist(v, depth + 1);
        free(key);
      }
      free(it);
      return o;
    }
    case PLIST_ARRAY: {
      nlohmann::json a = nlohmann::json::array();
      const uint32_t n = plist_array_get_size(p);
      for (uint32_t i = 0; i < n; ++i) a.push_back(fromPlist(plist_array_get_item(p, i), depth + 1));
      return a;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(p, &s);
      nlohmann::json r = s ? std::string(s) : std::string();
      free(s);
      return r;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(p, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(p, &v);
      return static_cast<int64_t>(v);  // integers are kept as their 64-bit pattern
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(p, &d);
      return d;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::filesystem::path serverListFilePath() {
  return platform::documentsDirectory() / kServerListFileName;
}

std::optional<nlohmann::json> readServerListFile(const std::filesystem::path& file) {
  std::string bytes;
  if (!platform::readFile(file, bytes) || bytes.empty()) return std::nullopt;
  // plist_from_memory takes a 32-bit length, so a larger file is refused rather than cut by the
  // cast.
  if (bytes.size() > 0xFFFFFFFFu) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  // fromPlist copies everything out, so the tree can be freed before the result is tested. A root
  // of another type leaves j null, which fails that test.
  nlohmann::json j = plist_get_node_type(root) == PLIST_ARRAY ? fromPlist(root) : nlohmann::json();
  plist_free(root);
  if (!j.is_array()) return std::nullopt;
  return j;
}

bool writeServerListFile(const std::filesystem::path& file, const nlohmann::json& services) {
  if (!services.is_array()) return false;
  plist_t root = toPlist(services);
  if (!root) return false;
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root, &xml, &len);
  plist_free(root);
  if (!xml) return false;
  const bool ok = platform::writeFileAtomically(file, std::string_view(xml, len));
  free(xml);
  if (!ok) platform::logWarn("server list: could not write " + file.string());
  return ok;
}

namespace {

// A text's leading integer, as the servers' texts are read: white space,
// an optional sign, digits.
std::optional<std::int64_t> leadingInteger(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == '+') ++i;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  // Text after the digits is ignored, so "8080x" gives 8080; no digits, or a value beyond 64 bits,
  // gives none.
  if (ec != std::errc() || p == s.data() + i) return std::nullopt;
  return v;
}

// Unsigned values are capped at the 64-bit maximum so they cannot turn negative; the range test
// then makes such a value 0. Floats are cut, 8080.9 to 8080, and the 1e15 bound keeps that cast
// defined. The final limit is the int32 range, not that of port numbers, so 70000 passes.
std::int32_t portOf(const nlohmann::json& v) {
  std::int64_t p = 0;
  if (v.is_number_integer())
    p = v.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                     v.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                               : v.get<std::int64_t>();
  else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 1e15)
    p = static_cast<std::int64_t>(v.get<double>());
  else if (v.is_string())
    p = leadingInteger(v.get_ref<const std::string&>()).value_or(0);
  if (p < std::numeric_limits<std::int32_t>::min() || p > std::numeric_limits<std::int32_t>::max())
    return 0;
  return static_cast<std::int32_t>(p);
}

}  // namespace

ServerAddress serverEntryAt(const nlohmann::json& list, std::int64_t index) {
  if (!list.is_array() || index < 0 || static_cast<std::uint64_t>(index) >= list.size()) return {};
  const auto& e = list[static_cast<std::size_t>(index)];
  if (!e.is_object()) return {};
  ServerAddress a;
  if (auto ip = e.find("IP"); ip != e.end() && ip->is_string()) a.host = ip->get<std::string>();
  if (auto port = e.find("PORT"); port != e.end()) a.port = portOf(*port);
  return a;
}

std::size_t serverListCount(const std::optional<nlohmann::json>& list) {
  return list && list->is_array() ? list->size() : 0;
}

int refreshStamp(const LocalTime& t) {
  // Hours 0 and 12 both become 12. Hour 15 on day 5 gives 5 * 100 + 3 = 503, the same stamp as
  // hour 3.
  int hour12 = t.hour % 12;
  if (hour12 == 0) hour12 = 12;
  return t.day * 100 + hour12;
}

bool listRefreshDue(int stamp, int storedStamp, bool listFileHasEntries, bool isEnable) {
  // Widened so the subtraction cannot overflow. Stored 503 against 603 gives 100, and stored 3105
  // against 103 gives -3002: both are due. Stored 503 against 507 gives 4, which fetches only when
  // the file has no entries.
  const long long difference = static_cast<long long>(stamp) - storedStamp;
  if (difference >= 100 || difference < 0) return isEnable;
  return !listFileHasEntries && isEnable;
}

std::optional<FastestServer> readFastestServer(const std::filesystem::path& file) {
  std::string text;
  if (!platform::readFile(file, text) || text.empty()) return std::nullopt;
  FastestServer f;
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    f.host = text;
    f.portMissing = true;
    return f;
  }
  f.host = text.substr(0, colon);
  // Takes what stands between the first and second colon: "host:8080:x" gives "8080". Without a
  // second colon the count is huge and substr stops at the end of the text.
  const auto rest = text.substr(colon + 1, text.find(':', colon + 1) - colon - 1);
  auto v = leadingInteger(rest).value_or(0);
  f.port = (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
               ? 0
               : static_cast<std::int32_t>(v);
  return f;
}

}  // namespace sr
