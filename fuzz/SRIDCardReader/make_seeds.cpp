// Makes the seeds of the SR driver's harnesses (see fuzz/seed_files.h) with
// the driver's own frame, envelope, record and request builders.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SRIDCardReader/servers/data_package.h"
#include "SRIDCardReader/servers/idcard_msg.h"
#include "SRIDCardReader/transport/is_ble_data_path.h"
#include "SRIDCardReader/servers/sam_card_record.h"
#include "SRIDCardReader/servers/sealed_block.h"
#include "SRIDCardReader/servers/server_requests.h"
#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "SRIDCardReader/protocol/tlv.h"
#include "fuzz/seed_files.h"
#include "platform/log.h"
#include "records/id2txt.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame with status 0.
Bytes frame(std::uint8_t cmd, const Bytes& data) { return sr::requestFrame(cmd, data); }

// The result of dicToJsonData is dereferenced unchecked, so body must be something it can
// serialise, as the small literals below are.
Bytes jsonFrame(std::uint8_t cmd, const nlohmann::json& body) { return frame(cmd, *sr::dicToJsonData(body)); }

// Every field is a fixed value, so each run produces the same card. The fields agree with each
// other: digits 7 to 14 of the ID number spell 19900102, the birth date given separately.
Bytes cardText() {
  records::Id2Txt card;
  card.name = "张三";
  card.sexCode = "1";
  card.nationCode = "01";
  card.birthYear = "1990";
  card.birthMonth = "01";
  card.birthDay = "02";
  card.address = "北京市东城区示例路1号";
  card.idNumber = "11010119900102001X";
  card.authority = "示例公安局";
  card.validFrom = "20200101";
  card.validTo = "20300101";
  return records::buildId2Txt(card);
}

// Constant filler bytes follow the text, so the framed, sealed and bare seeds built from this
// record can be compared by eye.
Bytes samRecord() { return sr::buildSamCardRecord(cardText(), Bytes(64, 0x5A), Bytes(16, 0x3C)); }

// Records of the transport harness: an air-patch event (kind 0) or a
// connection-parameter value (1) with its length and bytes; a write (2) or a
// pause (4) with its length; a connection-parameter request (3) with its six
// bytes.
struct TransportInput {
  // Each builder call returns the object by reference, so a chain can end in .bytes; the vector
  // must be used or copied within that same statement when the chain starts from a temporary.
  Bytes bytes;
  TransportInput& event(const Bytes& e) { return withBytes(0, e); }
  TransportInput& parameterValue(const Bytes& v) { return withBytes(1, v); }
  TransportInput& write(std::uint8_t n) { return withLength(2, n); }
  TransportInput& pause(std::uint8_t n) { return withLength(4, n); }
  // The order is interval, timeout, latency, high byte first, as the harness reads them back.
  // parameterRequest(20, 500, 0) gives 03 00 14 01 F4 00 00. There is no length byte, and the
  // harness ignores a request with fewer than six operand bytes.
  TransportInput& parameterRequest(std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency) {
    bytes.push_back(3);
    for (std::uint16_t v : {interval, timeout, latency}) {
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    return *this;
  }

 private:
  // Only the length is stored: the harness generates the written bytes itself from its running
  // count. write(180) becomes 02 B4, and pause(9) becomes 04 09, which the harness turns into 1 +
  // 9 % 20 = 10 ms.
  TransportInput& withLength(std::uint8_t kind, std::uint8_t n) {
    bytes.insert(bytes.end(), {kind, n});
    return *this;
  }
  // The length has to fit one byte, so b may hold at most 255 bytes; beyond that the harness would
  // take the tail for further records. event({0x00, 0x03}) becomes 00 02 00 03.
  TransportInput& withBytes(std::uint8_t kind, const Bytes& b) {
    withLength(kind, static_cast<std::uint8_t>(b.size()));
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::setLogLevel(platform::LogLevel::Off);
  fuzzseeds::SeedFiles seeds(argc, argv);
  const Bytes record = samRecord();

  seeds.add("sr_data_package_fuzz", "status-request", frame(0x10, {}));
  seeds.add("sr_data_package_fuzz", "card-record", frame(0xF2, record));
  {
    // Built through the setters because frame() gives status 0, and this seed needs a non-zero
    // one.
    sr::DataPackage refused;
    refused.setCmd(0xFF);
    refused.setStatus(0x01);
    refused.setDatas({0x01, 0x02});
    seeds.add("sr_data_package_fuzz", "refused", refused.getAllDatas());
  }

  // Must equal the key in the envelope harness. With another key the seeds would not open there,
  // and the harness would return before its seal-and-reopen check. The step of 2 below has to
  // match for the same reason.
  const sr::IdcardMsg codec(sr::IdcardMsg::Key{0x4f, 0x27, 0xc0, 0xe9, 0x3a, 0x5d, 0x81, 0xb6,
                                                0xe2, 0xf4, 0x09, 0x7a, 0xc3, 0x5d, 0x18, 0xb9});
  seeds.add("sr_envelope_fuzz", "short", *codec.packMsgInStep(Bytes{0x01, 0x02, 0x03}, 2));
  seeds.add("sr_envelope_fuzz", "card-text", *codec.packMsgInStep(cardText(), 2));

  seeds.add("sr_sim_script_fuzz", "sms-centre-script", *sr::smsCentreScript("13800100500"));
  seeds.add("sr_sim_script_fuzz", "hex", "A0A40000023F00");

  // The selector, then the card's replies (length byte, bytes): success status words.
  for (std::uint8_t selector : {0, 1, 6, 13, 16, 17}) {
    // The harness picks the operation with selector % 20. All of these values leave bit 7 clear,
    // so the operations that also look at that bit get their default variant.
    Bytes s{selector};
    // Twelve replies of three bytes each make a 37-byte seed with the selector. A thirteenth
    // exchange fails, because the harness's card has run out of input.
    for (int i = 0; i < 12; ++i) s.insert(s.end(), {0x02, 0x90, 0x00});
    seeds.add("sr_sim_dialogues_fuzz", "selector-" + std::to_string(selector) + "-success", s);
  }

  // A reply frame in the pieces the receive side gets (length byte - 1, bytes).
  {
    const Bytes f = frame(0xF2, record);
    Bytes s;
    for (std::size_t at = 0; at < f.size(); at += 20) {
      const std::size_t n = std::min<std::size_t>(20, f.size() - at);
      // The harness computes the piece length as 1 + byte % 20, so a full piece of 20 is stored as
      // 19. A 45-byte frame would be cut into 20, 20 and 5, with length bytes 19, 19 and 4.
      s.push_back(static_cast<std::uint8_t>(n - 1));
      s.insert(s.end(), f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
    }
    seeds.add("sr_reply_assembler_fuzz", "card-record-in-pieces", s);
  }

  {
    sr::TlvBuffer buf;
    const Bytes a{1, 2, 3}, b(40, 0x77);
    // One item has a one-byte tag and the other a two-byte tag; the harness looks up both.
    buf.tlvAppend(0x90, a.size(), a.data());
    buf.tlvAppend(0x9F21, b.size(), b.data());
    // The first three bytes steer the append: tag 0xA400 and a value of 4 * 4 = 16 bytes. The rest
    // becomes the buffer's starting content, cut at used so that only the two items are included.
    seeds.add("sr_tlv_fuzz", "two-items", Bytes{0xA4, 0x00, 0x04},
              std::span<const std::uint8_t>(buf.bytes.data(), buf.used));
  }

  // The first byte selects the class modulo 3, so the three seeds cover each class. The second
  // sets the caller's buffer to 40 * 12 = 480 bytes, ample for the six payload bytes.
  for (std::uint8_t cls : {0, 1, 2})
    seeds.add("sr_relay_reply_fuzz", "class-" + std::to_string(cls), Bytes{cls, 40},
              frame(0x09, {0x90, 0x00, 0x01, 0x02, 0x03, 0x04}));

  seeds.add("sr_f2_frame_fuzz", "card", frame(0xF2, record));
  seeds.add("sr_card_text_fuzz", "card", sr::samCardText(*sr::parseSamCardRecord(record)));

  {
    // Must equal the key in the sealed-record harness, or the sealed seed would not open there.
    const sr::LoginKey key = {0x9F, 0x17, 0xB4, 0xE2, 0xC8, 0x0A, 0x6D, 0x35,
                              0xF1, 0xE9, 0x4B, 0x7C, 0x02, 0xA8, 0xD6, 0xF3};
    seeds.add("sr_sealed_record_fuzz", "sealed-record", *sr::sealBlock(key, record));
    // Unsealed on purpose: the harness parses its input as received when it cannot be opened.
    seeds.add("sr_sealed_record_fuzz", "bare-record", record);
  }

  // The doubled braces make SERVICES an array holding one object; the harness aborts if a list
  // reported as services is not an array.
  seeds.add("sr_server_reply_fuzz", "server-list",
            jsonFrame(sr::kCmdServerList, {{"HEAD", {{"CODE", 0}}},
                                           {"BODY", {{"SERVICES", {{{"IP", "192.0.2.7"}, {"PORT", 9000}}}}}}}));
  seeds.add("sr_server_reply_fuzz", "login-ok", jsonFrame(sr::kCmdAuthenticationReply, {{"HEAD", {{"CODE", 0}}}}));
  // CODE is text here but a number in the seeds above, so both forms are represented.
  seeds.add("sr_server_reply_fuzz", "login-refused",
            jsonFrame(sr::kCmdAuthenticationReply, {{"HEAD", {{"CODE", "-3"}, {"MSG", "refused"}}}}));
  seeds.add("sr_server_reply_fuzz", "reader-key", frame(sr::kCmdReaderKey, Bytes(16, 0xA5)));

  {
    // Credits granted, a connection-parameter value, writes, time passing,
    // a parameter request; then the module's other events.
    sr::CONNECTION_PARAMETER_FORMAT param{0, 16, 32, 0, 500};
    // An input with an event record counts as forged in the harness, which then skips the module's
    // violation check; the buffer-length and transmit-size checks still apply.
    seeds.add("sr_transport_events_fuzz", "credits-and-writes",
              TransportInput()
                  .event({0x00, 0x24, 0x00, 0xB9, 0x08})
                  .parameterValue(param.encode())
                  .write(180)
                  .pause(9)
                  .write(40)
                  .parameterRequest(20, 500, 0)
                  .pause(19)
                  .bytes);
    seeds.add("sr_transport_events_fuzz", "vendor-events",
              TransportInput()
                  .event({0x00, 0x03})
                  .event({0x00, 0x08, 0x00, 0x17})
                  .event({0x01, 0x09})
                  .event({0x00, 0x24, 0x00, 0xB9, 0x00})
                  .write(200)
                  .pause(5)
                  .bytes);
    // Only the module's own events: its rules are checked.
    const Bytes u = TransportInput()
                        .write(250)
                        .pause(7)
                        .write(120)
                        .parameterValue(param.encode())
                        .parameterRequest(10, 200, 1)
                        .write(60)
                        .pause(19)
                        .bytes;
    // With no event record, the violation check does run. The running count wraps at 251: the
    // first write carries 0 to 249, and the second starts with 250 and goes on from 0.
    seeds.add("sr_transport_events_fuzz", "writes-on-module-events", u);
    // Writes at one instant, more than the write buffer holds, then one
    // more once the link has taken some, and time for all of it to arrive:
    // the refused blocks leave no gap.
    TransportInput full;
    // 80 * 255 = 20400 bytes are offered with no time passing between them, so nothing drains in
    // the meantime.
    for (int i = 0; i < 80; ++i) full.write(255);
    full.pause(19).write(100);
    for (int i = 0; i < 10; ++i) full.pause(19);
    seeds.add("sr_transport_events_fuzz", "past-the-buffer-bound", full.bytes);
  }
  return seeds.result();
}
