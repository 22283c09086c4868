// What the SR driver writes to a blank SIM card, built as hexadecimal text:
// the IMSI file content, the SMS-centre address and the records holding it
// and the MSISDN, the fixed SMS-centre script, and the SIM Toolkit pieces of
// the data-download write. Also the one check of page values (IMSI, SMS
// centre, MSISDN) that every SIM write runs before anything reaches a script
// or an APDU: a "!" or "," in a value would add script entries, a wrong
// length would misalign the digit pairs and the length byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sr {

// ---- checks of page values -------------------------------------------------

enum class SimParam {
  Imsi,       // exactly 15 ASCII digits
  SmsCentre,  // exactly 11 ASCII digits
  Msisdn,     // empty, or exactly 11 ASCII digits
};

// True when the text has the form the parameter needs.
bool isValidSimParam(SimParam kind, std::string_view text);

// A page argument as the text of the parameter: a JSON text as it stands, a
// JSON integer by its decimal text; then the length rule above. Absent
// (nullptr), null, other JSON types and texts of the wrong form give none.
std::optional<std::string> simParamText(SimParam kind, const nlohmann::json* value);

// ---- builders (each gives none when its input fails the check) -------------

// The text with ASCII letters in upper case (card replies compared as hex).
std::string upper(std::string_view text);

// The two characters of each pair swapped ("809001" -> "080910"); an odd last
// character stays where it is.
std::string swapPairs(std::string_view text);

// IMSI file content, 9 bytes: length 08, the first digit over parity 9, the
// rest low digit first. 001012468013579 -> "080910104286105397".
std::optional<std::string> imsiFileContent(std::string_view imsi);

// SMS-centre address, 9 bytes: 08 91, country code 86 and the 11 digits as
// swapped pairs, the last padded with F ("0891683108100005F0").
std::optional<std::string> smsCentreAddress(std::string_view number);

// SMS-parameter record (40 bytes, record 1 of 6F42): 12 FF, FD, 12 FF, the
// SMS-centre address, 6 FF.
std::optional<std::string> smsParameterRecord(std::string_view number);

// MSISDN record (28 bytes, record 1 of 6F40): 14 FF, 08 91 68, the 11 digits
// and F as swapped pairs, 5 FF.
std::optional<std::string> msisdnRecord(std::string_view number);

// The fixed script that writes the SMS-parameter record: select 3F00, 7F10,
// 6F42 (each answered "9F.."), then UPDATE RECORD 1 with the record.
std::optional<std::string> smsCentreScript(std::string_view number);

// ---- APDUs ------------------------------------------------------------------

namespace apdu {
inline constexpr const char* kSelectMf = "A0A40000023F00";
inline constexpr const char* kSelectIccid = "A0A40000022FE2";
inline constexpr const char* kReadIccid = "A0B000000A";
inline constexpr const char* kSelectGsm = "A0A40000027F20";
inline constexpr const char* kSelectImsi = "A0A40000026F07";
inline constexpr const char* kReadImsi = "A0B0000009";
inline constexpr const char* kSelectUsim = "A0A40000027FF0";
inline constexpr const char* kGetResponse22 = "A0C0000016";
inline constexpr const char* kWriteImsiHeader = "A0F4000012";
inline constexpr const char* kSelectTelecom = "A0A40000027F10";
inline constexpr const char* kSelectSmsp = "A0A40000026F42";
inline constexpr const char* kUpdateSmspHeader = "A0DC010428";
inline constexpr const char* kReadSmsp = "A0B2010428";
inline constexpr const char* kSelectMsisdn = "A0A40000026F40";
inline constexpr const char* kUpdateMsisdnHeader = "A0DC01041C";
inline constexpr const char* kReadMsisdn = "A0B201041C";
inline constexpr const char* kSelectSerial = "A0A40000022F02";
inline constexpr const char* kGetResponse15 = "A0C000000F";
inline constexpr const char* kSelectSerialClass00 = "00A4000C022F02";
inline constexpr const char* kReadSerialClass00 = "00B0000008";
}  // namespace apdu

// The blank card's IMSI write: "A0F4000012" and the IMSI file content twice.
std::optional<std::string> imsiWriteApdu(std::string_view imsi);

// ---- SIM Toolkit data download ---------------------------------------------

namespace stk {
inline constexpr const char* kTerminalProfile = "a010000015ffffffffffffffffffffffffffffffffffffffffff";
inline constexpr const char* kTerminalResponseSetUpMenu = "a01400000c810301250082028281030110";
inline constexpr const char* kTerminalResponseSetUpEventList = "a01400000c810301050082028281030110";
inline constexpr const char* kTerminalResponsePollInterval = "a01400000c810301030082028281030110";
// SMS-PP download tag, device identities, service-centre address and the
// SMS-DELIVER header in front of 115 bytes of user-data length and data.
inline constexpr const char* kDownloadHeader =
    "D1819402028381060891683108100005F00B81836008A1018016937FF621218190912123";
// The beginning of the card's DISPLAY TEXT answer to the download.
inline constexpr const char* kDisplayTextHeader = "D0118103012181820281028D060430";
inline constexpr const char* kEnvelopeHeader = "a0c2000097";  // always announces 151 bytes
}  // namespace stk

// FETCH of `length` bytes: "a0120000" and the length as two lower-case digits.
std::string stkFetchApdu(unsigned length);

// The download payload: the header and the text when the text is exactly 230
// characters, else the text as it stands.
std::string stkDownloadPayload(std::string_view userData);

// The ENVELOPE: "a0c2000097" and the payload.
std::string stkEnvelopeApdu(std::string_view userData);

// The write's result text from the card's last reply: every DISPLAY TEXT
// header and every "9000" removed, "30" in front.
std::string stkResultText(std::string_view reply);

}  // namespace sr
