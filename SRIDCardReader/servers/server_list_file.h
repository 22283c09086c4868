// The server list file ("service.list" in Documents: a property-list array
// of {"IP": host, "PORT": port} as the manager server sent it), the reading
// of its entries, and the rule that decides when the list is fetched again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/codec/local_time.h"

namespace sr {

inline constexpr const char* kServerListFileName = "service.list";
inline constexpr const char* kFastestServerFileName = "FastestServer";
// User defaults: the list entry tried last, and the stamp of the last fetch.
inline constexpr const char* kServerNumberKey = "number";
inline constexpr const char* kRefreshStampKey = "time";

// Documents/"service.list".
std::filesystem::path serverListFilePath();

// The file's array (as JSON), or none when it is missing, unreadable or not
// an array.
std::optional<nlohmann::json> readServerListFile(const std::filesystem::path& file);
// Writes the array atomically as an XML property list; JSON nulls are left out
// (a property list has none). False when it could not be written.
bool writeServerListFile(const std::filesystem::path& file, const nlohmann::json& services);

// One entry of the list: "IP" when it is text (else no host), "PORT" as an
// integer (a number, or a text's leading integer; else 0). An index outside
// the list or an entry that is no dictionary gives no host and port 0.
struct ServerAddress {
  std::string host;
  std::int32_t port = 0;
  bool operator==(const ServerAddress&) const = default;
};
ServerAddress serverEntryAt(const nlohmann::json& list, std::int64_t index);
std::size_t serverListCount(const std::optional<nlohmann::json>& list);

// The refresh stamp: day of the month and hour on the 12-hour clock ("ddhh",
// 0101 to 3112) read as an integer.
int refreshStamp(const LocalTime& t);

// Whether the list is fetched: a difference of 100 or more from the stored
// stamp, or a negative one (a new month), when refreshes are enabled; a
// smaller one only when the list file holds no usable entry.
bool listRefreshDue(int stamp, int storedStamp, bool listFileHasEntries, bool isEnable);

// The "FastestServer" file: "host:port" text. none when unreadable or
// empty; a text without ":" gives a host and no port (portMissing).
struct FastestServer {
  std::string host;
  std::int32_t port = 0;
  bool portMissing = false;
};
std::optional<FastestServer> readFastestServer(const std::filesystem::path& file);

}  // namespace sr
