// The simulated SR readers behind the SR module: pure bytes-in/bytes-out
// command engines. A request written to the reader goes in; what the reader
// sends back comes out as a Delivery (pieces, pauses, a link drop), so the
// module in front of it (or a test's transport) only plays it out.
//
// Two kinds (setting "sr.sim.reader.kind"):
//  - "sr": the SR command set in 55 AA frames. Type-prefixed frames get no
//    answer. A bad check byte gets the same command back with status 0x01.
//  - "telecom": type-prefixed frames only: information 1 to 6, open card,
//    relay (plain, sealed, card command), close, beep; its session key is
//    derived from its reader key as the app derives it.
//
// Our own answers to the SAM server's frames (documented for the simulated
// SAM server):
//  - 0xA4 (SR) / tag B3 (telecom): data = 8 bytes, the XOR-fold of the A4
//    frame's data into 8 bytes; tag B4 = the 8-byte card challenge 11 22 .. 88.
//  - 0xA5 (SR) / tags B5, B6, B7 (telecom): id2Txt (256 bytes), portrait
//    record (1024 bytes), DN (16 bytes); B8 (telecom) = the extra data
//    setting, absent when empty. The SR A5 reply's data are id2Txt,
//    portrait and DN one after the other.
//  - 0x90 (SR): data = the card serial (8 bytes); no card: status 0x80, no data.
//    Telecom open card: payload B1 (card serial, 8 bytes) and B2 (16 bytes of
//    card information); no card: payload 00 and 25 zero bytes.
//
// Settings (platform::settings(); the C++ setters below override them):
//   sr.sim.reader.kind        "sr" (default) | "telecom"
//   sr.sim.reader.card        card fields object (as the Serial-GATT reader's); a fictitious person
//   sr.sim.reader.dn          32 hex digits; default "0123456789ABCDEF0123456789ABCDEF"
//   sr.sim.reader.voltage     the 0xF4 answer in volts; default 4.05
//   sr.sim.reader.apdu        object: APDU hex -> response hex (the SIM issue adds the card)
//   sr.sim.reader.serial      serial text; default "1A3B5C7D9E"
//   sr.sim.reader.factory     telecom factory name; default "X-SR01"
//   sr.sim.reader.readerKey   32 hex digits, the telecom reader's key (secret);
//                             default the app's reader key mask XOR the SAM server's
//                             default reader key, i.e. "3c71e2a95d0b84f61e97c3a264d85b0f"
//                             XOR "00000000000000000000000000000000"
//   sr.sim.reader.fault       fault name (see Fault); default "none"
//   sr.sim.reader.noCard      true: no card on the reader; default false
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SRIDCardReader/protocol/telecom_keys.h"
#include "platform/clock.h"
#include "sim/sr/sim_card.h"

namespace sim::sr {

using Bytes = std::vector<std::uint8_t>;

enum class Fault {
  None,
  Silence,          // no answer at all
  DropMidReply,     // half the reply, then the link drops
  JustBefore2s,     // the reply comes 1.9 s after the request
  JustAfter2s,      // the reply comes 2.1 s after the request
  Torn,             // only the first half of the reply
  OverLong,         // one byte more than the length field announces
  Split,            // the reply in three pieces 0.2 s apart
  WrongLength,      // the length field announces one byte more than sent
  First0x20,        // the first byte is 0x20
  Empty55,          // 55 AA 00 00 00 instead of the reply
  StatusNonZero,    // SR status 0x01; telecom status 0x02 (bit 0 clear)
  StatusBit7,       // telecom status with bit 7 set (0x81)
  StatusZero,       // telecom sealed replies with status 0 instead of 1
  Sw6A82,           // card commands answer 6A 82
  WrongSessionKey,  // the telecom reader encrypts under another key
  BadPadding,       // the telecom reader's pad byte is 0
  ShortInfo,        // telecom information payloads of 3 bytes (type 6: 16 bytes)
  MissingTag,       // telecom card answers without their second tag (B2, B4, B6)
  ShortCardAnswer,  // the telecom open-card reply is 30 bytes (B1 first): too short for a card
};
Fault faultFromText(const std::string& text);  // unknown texts: None (logged)
const char* toText(Fault f);

struct Delivery {
  std::vector<Bytes> pieces;           // in order
  platform::Duration delay{};          // before the first piece
  platform::Duration gap{};            // between pieces
  bool dropLinkAfter = false;          // the link goes down after the pieces
};

struct ReaderConfig {
  enum class Kind { Sr, Telecom } kind = Kind::Sr;
  Bytes id2Txt;       // 256 bytes
  Bytes portrait;     // 1024 bytes
  Bytes dn;           // 16 bytes
  Bytes extra;        // telecom B8; empty: absent
  bool noCard = false;
  double voltage = 4.05;
  std::map<Bytes, Bytes> apdu;  // APDU -> response (status words included)
  Bytes atr = {0x3B, 0x9F, 0x95, 0x80, 0x1F, 0xC7, 0x80, 0x31, 0xE0, 0x73};
  std::string version = "V2.0.3";
  std::string serial = "1A3B5C7D9E";
  std::string factory = "X-SR01";
  std::string hwVersion = "HV1.02";
  std::string model = "TM-01";
  std::string productDate = "20260105";
  ::sr::Key16 readerKey{};
  Bytes value6;       // 24 bytes: information 6
  std::size_t a4Length = 8;  // bytes of the A4 answer (the XOR-fold of the A4 data)
  Fault fault = Fault::None;
  // The SIM card in the slot (commands 0x11, 0x12, 0x19; an APDU of the apdu
  // table above is answered from the table). Setting "sr.sim.simCard".
  SimCardSpec simCard = defaultSimCard();

  // From the settings above.
  static ReaderConfig fromSettings();
};

class ReaderEngine {
 public:
  explicit ReaderEngine(ReaderConfig config);

  // What the reader sends back for one written request; none: silence.
  std::optional<Delivery> onRequest(const Bytes& request);

  // The reply before faults of delivery are applied (tests).
  std::optional<Bytes> answer(const Bytes& request);

  ReaderConfig config() const;
  void setFault(Fault f);
  void setNoCard(bool v);
  void setApdu(const Bytes& apdu, const Bytes& response);
  void setVoltage(double volts);
  void setSerial(const std::string& serial);
  void setA4Length(std::size_t n);
  // The telecom reader's current session key.
  ::sr::SessionKey sessionKey() const;
  // Requests received, in order (the last kReceivedLimit).
  static constexpr std::size_t kReceivedLimit = 256;
  std::vector<Bytes> received() const;
  // The SIM card in the slot.
  SimCard& simCard() { return *simCard_; }
  // Rules the app broke (a bad check byte, a relay frame whose length field
  // disagrees, a sealed payload that does not decrypt), the last 64.
  std::vector<std::string> violations() const;

 private:
  std::optional<Bytes> answerSr(const Bytes& req);
  std::optional<Bytes> answerTelecom(const Bytes& req);
  Bytes srReply(std::uint8_t cmd, std::uint8_t status, const Bytes& data) const;
  Bytes typedReply(std::uint8_t type, std::uint8_t status, const Bytes& payload) const;
  Bytes seal(Bytes plain) const;
  Delivery shape(Bytes reply) const;

  mutable std::mutex mu_;
  ReaderConfig cfg_;
  ::sr::SessionKey sessionKey_{};
  std::vector<Bytes> received_;
  std::shared_ptr<SimCard> simCard_;
  std::vector<std::string> violations_;
  void violation(std::string what);
};

// The card challenge that the A4 answers carry (tag B4).
inline const Bytes kCardChallenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// XOR-fold of bytes into n (8: the A4 answer).
Bytes foldTo(const Bytes& data, std::size_t n);
inline Bytes foldTo8(const Bytes& data) { return foldTo(data, 8); }

}  // namespace sim::sr
