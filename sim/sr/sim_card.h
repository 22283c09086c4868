// The simulated SIM card in the slot of a simulated SR reader: a pure APDU
// engine (no radio, clock or thread of its own) that the reader's power-on,
// APDU and power-off commands (0x11, 0x12, 0x19) drive.
//
// Files: MF 3F00 with 2FE2 (ICCID, 10 bytes) and 2F02 (serial, 10 bytes);
// DF 7F20 and, unless left out, DF 7FF0, each with 6F07 (IMSI, 9 bytes);
// DF 7F10 with 6F42 (SMS parameters, 2 records of 40 bytes) and 6F40
// (MSISDN, 2 records of 28 bytes).
//
// Commands (class A0): SELECT answered "9Fxx" (a failed one, "9404", keeps
// the current directory), GET RESPONSE, READ BINARY, READ RECORD and UPDATE
// RECORD (absolute mode, length checked), TERMINAL PROFILE, TERMINAL
// RESPONSE, FETCH and ENVELOPE (the SIM Toolkit set-up and the SMS-PP data
// download, answered with DISPLAY TEXT), the blank card's IMSI write F4 (9
// bytes to each 6F07; refused once the card is issued). Class 00: SELECT
// without response data and READ BINARY (the serial 2F02).
//
// The card decodes its own files (ICCID, IMSI, SMS centre, MSISDN, blank or
// issued) with code of its own, keeps a bounded log of the APDUs it answered
// and of the rules a driver broke, and misbehaves on demand (SimCardFaults).
//
// Setting "sr.sim.simCard" (a device object's "simCard" overrides it): an
// object with any of "iccid" (19 or 20 digits), "imsi" (15 digits; absent or
// "" a blank card), "smsCentre" (11 digits), "msisdn" (11 digits), "serial"
// (20 hex digits), "usim" (false: no DF 7FF0), "fault" (object: "noCard",
// "writeRefused", "select9000", "shortImsiRead" booleans, "removedAfter"
// count, "statusWord": {"apdu": hex prefix, "sw": 4 hex digits}, "lostWrite":
// "usimImsi" or "msisdn", "imsiReadStatus": 4 hex digits). Default: a
// blank card with a fictitious ICCID.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/settings.h"

namespace sim::sr {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kSimCardSetting = "sr.sim.simCard";

struct SimCardFaults {
  bool noCard = false;             // no card in the slot: power-on and APDUs fail
  int removedAfter = 0;            // > 0: pulled out after answering the n-th APDU (counted since
                                   // the card was made or its log cleared)
  bool writeRefused = false;       // F4 and UPDATE RECORD answered "9804", files unchanged
  bool selectAnswers9000 = false;  // SELECT answered "9000" instead of "9Fxx"
  bool shortImsiRead = false;      // READ BINARY of 6F07 gives one byte less than asked
  std::string statusApdu;          // an APDU (upper-case hex prefix) answered with statusWord only
  std::string statusWord;          // 4 hex digits
  // A write answered "9000" but not kept: "usimImsi" (the 7FF0 copy of the
  // IMSI) or "msisdn" (the record of 6F40); empty: none.
  std::string lostWrite;
  std::string imsiReadStatus;      // 4 hex digits ending READ BINARY of 6F07 instead of 9000
};

struct SimCardSpec {
  std::string iccid;      // 19 or 20 digits (19 are padded with F)
  std::string imsi;       // "" a blank card, else 15 digits
  std::string smsCentre;  // "" none, else 11 digits (country code 86 in front on the card)
  std::string msisdn;     // "" none, else 11 digits
  std::string serial;     // 2F02, 20 hex digits
  bool usimDirectory = true;
  SimCardFaults faults;
};

// A blank card with a fictitious ICCID.
SimCardSpec defaultSimCard();
// The card a JSON object describes (keys above); other values keep `base`.
// Unknown keys, wrong types and malformed values are logged and ignored.
SimCardSpec simCardFromJson(const nlohmann::json& spec, SimCardSpec base = defaultSimCard());
// "sr.sim.simCard", then the device object's "simCard" (when given) over it.
SimCardSpec simCardFromSettings(const nlohmann::json* deviceObject = nullptr,
                                platform::Settings& settings = platform::settings());

// The card's files as the card reads them.
struct DecodedSimCard {
  std::string iccid;        // digits up to the first F
  std::string imsi;         // 7F20/6F07: "" when all FF, "?" when malformed
  std::string imsiUsim;     // 7FF0/6F07 likewise ("" also without 7FF0)
  std::string smsCentre;    // record 1 of 6F42, without the country code 86; "" none
  std::string msisdn;       // record 1 of 6F40, without the country code 86; "" none
  bool blank = true;        // every IMSI file all FF
};

struct ApduLogEntry {
  std::string apdu;   // upper-case hex
  std::string reply;  // lower-case hex, status word last; "" when the card did not answer
};

class SimCard {
 public:
  static constexpr std::size_t kLogLimit = 512;

  explicit SimCard(SimCardSpec spec = defaultSimCard());

  // Power-on: the answer to reset, or none when no card is in the slot.
  std::optional<Bytes> powerOn();
  void powerOff();
  bool powered() const;
  bool present() const;

  // One APDU: the reply (data and status word), or none when no card answers
  // (no card, pulled out, not powered).
  std::optional<Bytes> transmit(std::span<const std::uint8_t> apdu);

  // Replaces the card in the slot (files, faults; log and counters kept).
  void insert(const SimCardSpec& spec);
  void remove();
  void setFaults(const SimCardFaults& faults);

  DecodedSimCard decode() const;
  // Raw files: a transparent file's bytes, or a record (1-based); empty when
  // the file does not exist.
  Bytes binary(std::uint16_t df, std::uint16_t ef) const;
  Bytes record(std::uint16_t df, std::uint16_t ef, int number) const;

  std::vector<ApduLogEntry> apduLog() const;   // the last kLogLimit
  std::size_t apduCount() const;               // every APDU received
  std::vector<std::string> violations() const; // rules a driver broke (bounded)
  std::string lastDownload() const;            // the last ENVELOPE payload (hex)
  void clearLog();

 private:
  struct Node {
    std::uint16_t fid;
    int parent;  // index, -1 for MF
    enum class Kind { Mf, Df, Transparent, Linear } kind;
    Bytes data;
    std::size_t recordLength = 0;
  };

  mutable std::mutex mu_;
  std::vector<Node> nodes_;
  SimCardFaults faults_;
  bool present_ = true;
  bool powered_ = false;
  int currentDf_ = 0;
  int currentEf_ = -1;
  Bytes lastResponse_;
  Bytes pendingProactive_;
  std::string lastDownload_;
  std::deque<ApduLogEntry> log_;
  std::deque<std::string> violations_;
  std::size_t apduCount_ = 0;

  void build(const SimCardSpec& spec);
  int find(int parent, std::uint16_t fid) const;
  const Node* node(std::uint16_t df, std::uint16_t ef) const;
  void violation(std::string text);
  Bytes answer(std::span<const std::uint8_t> apdu);
  Bytes select(std::uint16_t fid, bool withResponse);
  Bytes readBinary(std::size_t offset, std::size_t length);
  Bytes readRecord(int number, int mode, std::size_t length);
  Bytes updateRecord(int number, int mode, std::span<const std::uint8_t> data);
  Bytes writeImsi(std::span<const std::uint8_t> data);
  Bytes toolkit(std::uint8_t ins, std::span<const std::uint8_t> data, std::size_t p3);
  Bytes responseData(const Node& n) const;
  Bytes queueProactive(Bytes command);
};

// The decoded files as a JSON object: "iccid", "imsi", "imsiUsim",
// "smsCentre", "msisdn", "blank" (for the host's read-back line).
nlohmann::json toJson(const DecodedSimCard& card);

// The card slot's side of the reader commands: 0x11 power on (data: the
// answer to reset), 0x12 one APDU (data: the reply with its status word),
// 0x19 power off (no data). Status 0 on success, kSlotFailed when no card
// answers (no card, pulled out, not powered, no APDU). Other commands: none.
struct SlotReply {
  std::uint8_t status = 0;
  Bytes data;
};
inline constexpr std::uint8_t kSlotFailed = 0x80;  // the simulated reader's no-card status
std::optional<SlotReply> answerSlotCommand(SimCard& card, std::uint8_t cmd, std::span<const std::uint8_t> data);

}  // namespace sim::sr
