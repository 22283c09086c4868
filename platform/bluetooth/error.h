// Errors reported by the Bluetooth LE and External Accessory layers: a domain
// text and a code, like the errors the reader drivers pass upwards.
#pragma once

#include <optional>
#include <string>

namespace platform::ble {

struct Error {
  std::string domain;
  long code = 0;
  std::string description;  // human-readable reason, may be empty

  friend bool operator==(const Error& a, const Error& b) {
    return a.domain == b.domain && a.code == b.code;
  }
};

// Errors of the central and its links.
inline constexpr const char* kErrorDomain = "CBErrorDomain";
// Errors a peripheral answers to a GATT request (attribute protocol codes).
inline constexpr const char* kATTErrorDomain = "CBATTErrorDomain";
// Errors of External Accessory streams.
inline constexpr const char* kStreamErrorDomain = "EAStreamErrorDomain";

enum ErrorCode : long {
  kErrorUnknown = 0,
  kErrorInvalidParameters = 1,
  kErrorInvalidHandle = 2,
  kErrorNotConnected = 3,
  kErrorOutOfSpace = 4,
  kErrorOperationCancelled = 5,
  kErrorConnectionTimeout = 6,
  kErrorPeripheralDisconnected = 7,
  kErrorConnectionFailed = 10,
};

enum ATTErrorCode : long {
  kATTErrorReadNotPermitted = 0x02,
  kATTErrorWriteNotPermitted = 0x03,
  kATTErrorRequestNotSupported = 0x06,
  kATTErrorInvalidAttributeValueLength = 0x0D,
  kATTErrorUnlikelyError = 0x0E,
  kATTErrorInsufficientResources = 0x11,
};

inline Error makeError(long code, std::string description = {}) {
  return Error{kErrorDomain, code, std::move(description)};
}
inline Error makeATTError(long code, std::string description = {}) {
  return Error{kATTErrorDomain, code, std::move(description)};
}

using OptionalError = std::optional<Error>;

}  // namespace platform::ble
