// SerialGATT's pure operations: thin forms over the reply checks, the card
// records and the conversions.
#include "platform/bluetooth/uuid.h"
#include "platform/log.h"
#include "serialgatt/serialgatt.h"

namespace {
// Turns a null pointer or a length of 0 or less into an empty span; a negative length would
// otherwise become a huge size. On an empty span the four frame checks return the head error,
// checkId2Data returns false and the hexadecimal text is empty.
std::span<const std::uint8_t> view(const std::uint8_t* bytes, std::int64_t length) {
  if (bytes == nullptr || length <= 0) return {};
  return std::span(bytes, static_cast<std::size_t>(length));
}
}  // namespace

std::int64_t SerialGATT::recvVornelCheck(const std::uint8_t* b, std::int64_t n) {
  return serialgatt::recvVornelCheck(view(b, n));
}
std::int64_t SerialGATT::recvId2Check(const std::uint8_t* b, std::int64_t n) {
  return serialgatt::recvId2Check(view(b, n));
}
std::int64_t SerialGATT::recvTelcomCheck(const std::uint8_t* b, std::int64_t n) {
  return serialgatt::recvTelcomCheck(view(b, n));
}
std::int64_t SerialGATT::recvCheck(const std::uint8_t* b, std::int64_t n) {
  return serialgatt::recvCheck(view(b, n));
}
bool SerialGATT::checkId2Data(const std::uint8_t* b, std::int64_t n) {
  return serialgatt::checkId2Data(view(b, n));
}
// Passes an empty result on to the caller, where cardReplyDictionary would put the failure form in
// its place.
std::optional<records::TextDictionary> SerialGATT::createId2Dictionary(const records::Id2Info& info) {
  return records::createId2Dictionary(info);
}
// The namespace in front of the call is needed: inside the class the bare name means this method,
// which would then call itself without end. The same holds for hexStringToBytes and swap.
std::string SerialGATT::createId2infoXML(const records::Id2Info& info) {
  return serialgatt::createId2infoXML(info);
}
std::string SerialGATT::bytesToHexString(const std::uint8_t* b, std::int64_t n) {
  return serialgatt::bytesToHexString(view(b, n));
}
std::vector<std::uint8_t> SerialGATT::hexStringToBytes(const std::string& text) {
  return serialgatt::hexStringToBytes(text);
}
std::uint16_t SerialGATT::swap(std::uint16_t value) { return serialgatt::swap(value); }

// A missing UUID becomes the text "NULL", not an empty string; UUIDToString does the same but uses
// the long form.
std::string SerialGATT::CBUUIDToString(const std::optional<Uuid>& uuid) {
  return uuid ? uuid->toString() : std::string("NULL");
}
std::string SerialGATT::UUIDToString(const std::optional<Uuid>& uuid) {
  return uuid ? uuid->toLongString() : std::string("NULL");
}

// A null peripheral logs nothing. A missing RSSI is shown as "-" and a missing name as empty text.
void SerialGATT::printPeripheralInfo(const PeripheralPtr& p) {
  if (!p) return;
  const auto rssi = p->rssi();
  platform::logDebug("SerialGATT peripheral: UUID " + p->identifierString() + " RSSI " +
                     (rssi ? std::to_string(*rssi) : std::string("-")) + " name " +
                     p->name().value_or("") + " connected " +
                     (p->state() == platform::ble::PeripheralState::Connected ? "yes" : "no"));
}
