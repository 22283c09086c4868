// SimCardReader: runs the APDU scripts that write a blank SIM card, through
// one seam, CardTransmitter, that sends one APDU to the powered card (the
// session driver's 0x12 exchange in the product, a simulated card in tests).
//
// Script text: entries introduced by "!" (text before the first "!" is
// ignored), each APDU "," flag ",," expected reply. An expected reply of
// "9FXX" accepts any reply starting with "9F" (upper-cased); any other text
// must equal the whole reply upper-cased.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

// Sends one APDU to the powered card. 0 with the reply's bytes (data and the
// two status bytes) in `reply`; non-zero when the exchange failed (nothing in
// `reply`). Implementations refuse what they cannot send (an APDU too long
// for the reader's command) with non-zero, sending nothing.
class CardTransmitter {
 public:
  virtual ~CardTransmitter() = default;
  virtual int cardTransmit(std::span<const std::uint8_t> apdu, Bytes& reply) = 0;
};

// A CardTransmitter over a function (adapters, tests).
class FunctionTransmitter : public CardTransmitter {
 public:
  using Fn = std::function<int(std::span<const std::uint8_t>, Bytes&)>;
  explicit FunctionTransmitter(Fn fn) : fn_(std::move(fn)) {}
  int cardTransmit(std::span<const std::uint8_t> apdu, Bytes& reply) override { return fn_(apdu, reply); }

 private:
  Fn fn_;
};

// A CardTransmitter over the session driver's APDU exchange
// (cardTransmitApdulenResponseReslen: APDU bytes and length, a reply buffer
// and its length out; 0 on success). The reply buffer is the 300 bytes the
// reader's 0x12 reply is read into.
template <class Driver>
class DriverTransmitter : public CardTransmitter {
 public:
  explicit DriverTransmitter(Driver& driver) : driver_(driver) {}
  int cardTransmit(std::span<const std::uint8_t> apdu, Bytes& reply) override {
    std::uint8_t buffer[300];
    std::int32_t length = 0;
    const int r = driver_.cardTransmitApdulenResponseReslen(apdu.data(), static_cast<std::int32_t>(apdu.size()),
                                                            std::span<std::uint8_t>(buffer), &length);
    if (r != 0) return r;
    if (length < 0 || static_cast<std::size_t>(length) > sizeof buffer) return -3;
    reply.assign(buffer, buffer + length);
    return 0;
  }

 private:
  Driver& driver_;
};

// How an exchange is logged: the facade's form "apdu:%@,len:%d", the script
// runner's "apdu:%@". Both then log "result:%@". The lines carry subscriber
// numbers and go to the card-data level.
enum class ApduLogForm { Facade, ScriptRunner };

// Hexadecimal text to bytes, the one rule of the SR driver (upper-cased,
// blanks removed; odd length or a non-hex character: none; "" gives no bytes).
std::optional<Bytes> hexStringToByte(std::string_view text);

// One APDU as text: converts it (no bytes: "" and nothing sent), exchanges it
// and answers the reply as lower-case hex text, or "" when the exchange failed.
std::string transmitApduText(CardTransmitter& transmitter, std::string_view apdu,
                             ApduLogForm form = ApduLogForm::Facade);

class SimCardReader {
 public:
  // Results of the two fixed writes.
  static constexpr int kWritten = 1;
  static constexpr int kRefused = 0;  // the card refused, a step failed, or the value was malformed
  static constexpr int kNoReply = 3;
  static constexpr int kNoReader = -99;

  struct ScriptRun {
    enum class Outcome { Passed, Malformed, Failed };
    Outcome outcome = Outcome::Passed;
    std::string failedReply;             // the reply of the step that failed
    std::optional<std::string> lastApdu; // the APDU of the script's last entry, when it has one
  };

  // IMSI write: the ICCID read (first empty reply: 3), then "A0F4000012" with
  // the IMSI file content twice; 1 when answered "9000", else 0. A value that
  // is not 15 digits: 0, nothing sent. No reader: -99.
  int writeIMSIReader(std::string_view imsi, std::shared_ptr<CardTransmitter> reader);

  // SMS-centre write: the ICCID read (first empty reply: 3), then the fixed
  // script; 1 when it passed, else 0. A value that is not 11 digits: 0,
  // nothing sent. No reader: -99.
  int writeSMSReader(std::string_view number, std::shared_ptr<CardTransmitter> reader);

  // One APDU through myReader (the script runner's log form); "" without one.
  std::string transmitAPDU(std::string_view apdu);
  std::optional<Bytes> hexStringToByte(std::string_view text) { return sr::hexStringToByte(text); }

  // Runs a script through myReader (with none, every step fails on "").
  ScriptRun runScript(std::string_view script);

  std::shared_ptr<CardTransmitter> myReader() const { return myReader_; }
  void setMyReader(std::shared_ptr<CardTransmitter> reader) { myReader_ = std::move(reader); }

 private:
  std::shared_ptr<CardTransmitter> myReader_;

  bool iccidReadAnswered();
};

// Runs a script through any transmitter (what SimCardReader::runScript does).
SimCardReader::ScriptRun runSimScript(CardTransmitter* transmitter, std::string_view script,
                                      ApduLogForm form = ApduLogForm::ScriptRunner);

}  // namespace sr
