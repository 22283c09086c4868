/*
 * Runs the command sequences of the SIM operations over a CardTransmitter and turns the replies
 * into result codes and texts. The plain reads send a fixed chain of selects and judge mostly the
 * last reply, while personaliseCard checks each step and stops at the first failure. The order of
 * commands matters throughout, because a read or write acts on the file selected just before it.
 * Positions and lengths count hexadecimal characters, two to a byte, with the status word as the
 * last four.
 */
#include "SRIDCardReader/sim_card/sim_card_dialogues.h"

#include <cstdio>
#include <initializer_list>

#include "SRIDCardReader/servers/server_requests.h"
#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "platform/log.h"

namespace sr {

namespace {

std::string send(CardTransmitter& card, std::string_view apdu) { return transmitApduText(card, apdu); }

// Sends each in turn; the last reply.
std::string sendAll(CardTransmitter& card, std::initializer_list<const char*> apdus) {
  std::string reply;
  for (const char* a : apdus) reply = send(card, a);
  return reply;
}

// The first execOneOrder result other than "0", or none.
std::optional<std::string> selectPath(CardTransmitter& card, std::initializer_list<const char*> apdus) {
  for (const char* a : apdus) {
    std::string r = execOneOrderSimCardNo(card, a);
    if (r != "0") return r;
  }
  return std::nullopt;
}

// Needs a reply of at least two characters, which callers ensure by asking for four. "9114" gives
// hex 14, so 20 bytes wait to be fetched.
unsigned secondStatusByte(const std::string& reply) {
  unsigned value = 0;
  std::sscanf(reply.c_str() + reply.size() - 2, "%2x", &value);
  return value;
}

// The 22 characters start behind the "089168" of the address: at 24 + 2 + 24 + 6 = 56 in the
// SMS-parameter record and at 28 + 6 = 34 in the MSISDN record. "3108100005F0" swaps to
// "13800100500F", and the cut to 11 drops the F and the padding after it.
std::string swappedDigits(const std::string& reply, std::size_t from, std::size_t count) {
  return swapPairs(reply.substr(from, count)).substr(0, 11);
}

constexpr const char* kBlankImsiFile = "FFFFFFFFFFFFFFFFFF";

}  // namespace

std::string queryUsimNo(CardTransmitter& card) {
  const std::string reply = sendAll(card, {apdu::kSelectMf, apdu::kSelectIccid, apdu::kReadIccid});
  if (reply.size() != 24 || reply.substr(20, 4) != "9000") return "-1";
  return swapPairs(reply.substr(0, 20));
}

ImsiQuery queryImsi(CardTransmitter& card, bool secondCheck) {
  ImsiQuery q;
  std::string reply = sendAll(card, {apdu::kSelectMf, apdu::kSelectGsm, apdu::kSelectImsi, apdu::kReadImsi});
  if (reply.size() != 22) {
    q.code = "-2";
    return q;
  }
  const std::string data = upper(reply.substr(0, 18));
  const std::string status = upper(reply.substr(18, 4));
  // Dropping three characters removes the length byte and the parity digit ("809") and leaves 15
  // digits. This is set before the blank test, so a "-1" for a card already written still carries
  // its IMSI.
  q.imsi = swapPairs(data).substr(3);
  if (data != kBlankImsiFile || status != "9000") {
    q.code = "-1";
    return q;
  }
  if (!secondCheck) {
    q.code = "0";
    return q;
  }
  // The second look decides only the code; q.imsi stays as read from the first directory.
  reply = sendAll(card, {apdu::kSelectMf, apdu::kSelectUsim, apdu::kGetResponse22, apdu::kSelectImsi,
                         apdu::kReadImsi});
  if (reply.size() != 22) {
    q.code = "-2";
    return q;
  }
  q.code = upper(reply.substr(0, 18)) == kBlankImsiFile && reply.substr(18, 4) == "9000" ? "0" : "-1";
  return q;
}

std::string execOneOrderSimCardNo(CardTransmitter& card, std::string_view apdu) {
  std::string reply = send(card, apdu);
  if (reply.size() >= 2 && upper(reply.substr(0, 2)) == "9F") return "0";
  return reply;
}

int writeSimCardParamCheck(const std::optional<std::string>& imsi, const std::optional<std::string>& smsCentre) {
  if (!smsCentre || !isValidSimParam(SimParam::SmsCentre, *smsCentre)) return -1;
  if (!imsi || !isValidSimParam(SimParam::Imsi, *imsi)) return -2;
  return 0;
}

std::optional<std::string> insertCardParamCheck(const std::optional<std::string>& imsi,
                                                const std::optional<std::string>& number) {
  if (!imsi || !isValidSimParam(SimParam::Imsi, *imsi)) return "-1";
  if (!number || !isValidSimParam(SimParam::Msisdn, *number)) return "-13";
  return std::nullopt;
}

InsertOutcome personaliseCard(CardTransmitter& card, std::string_view script, std::string_view iccid,
                              const std::optional<std::string>& imsi, const std::optional<std::string>& number) {
  // Must stay first: the dereferences of imsi, number and the builder results further down rely on
  // both values having passed.
  if (auto bad = insertCardParamCheck(imsi, number)) return {*bad};
  const std::string simCardNo = queryUsimNo(card);
  platform::logCardData("SimCardNo:" + simCardNo);
  // The comparison is exact, including case: a padded ICCID ends in a lower-case "f" here.
  if (simCardNo != iccid) return {"-2"};

  const auto run = runSimScript(&card, script, ApduLogForm::Facade);
  if (run.outcome == SimCardReader::ScriptRun::Outcome::Malformed) return {"-1"};
  if (run.outcome == SimCardReader::ScriptRun::Outcome::Failed) return {run.failedReply};

  const std::string content = *imsiFileContent(*imsi);
  if (send(card, *imsiWriteApdu(*imsi)) != "9000") return {"-6"};
  // Without an MSISDN the work ends here, so the read-backs below are skipped and powerOff stays
  // false.
  if (number->empty()) return {"0"};

  if (auto r = selectPath(card, {apdu::kSelectMf, apdu::kSelectTelecom, apdu::kSelectMsisdn})) return {*r};
  const std::string record = *msisdnRecord(*number);
  if (std::string r = send(card, apdu::kUpdateMsisdnHeader + record); r != "9000") return {r};

  // The IMSI must read back the same under both directories. The expected content holds digits
  // only, so letter case plays no part.
  for (const char* dir : {apdu::kSelectGsm, apdu::kSelectUsim}) {
    if (auto r = selectPath(card, {apdu::kSelectMf, dir, apdu::kSelectImsi})) return {*r};
    std::string r = send(card, apdu::kReadImsi);
    if (r.size() != 22 || r.substr(18, 4) != "9000" || r.substr(0, 18) != content) return {r};
  }

  if (auto r = selectPath(card, {apdu::kSelectMf, apdu::kSelectTelecom, apdu::kSelectSmsp})) return {*r};
  std::string smsp = send(card, apdu::kReadSmsp);
  const std::string last = run.lastApdu.value_or("");
  platform::logCardData("commond:" + (run.lastApdu ? last : std::string("(null)")));
  // The script's last command is taken as the SMS-parameter write: 10 characters of header and 80
  // of record make 90. Its record is what the card must now return.
  if (!run.lastApdu || last.size() != 90) return {"-12"};
  if (smsp.size() != 84 || smsp.substr(80, 4) != "9000" || upper(smsp.substr(0, 80)) != upper(last.substr(10, 80)))
    return {smsp};

  if (auto r = selectPath(card, {apdu::kSelectMf, apdu::kSelectTelecom, apdu::kSelectMsisdn})) return {*r};
  std::string msisdn = send(card, apdu::kReadMsisdn);
  // The record is built with upper-case F, so the reply is raised to match. 56 characters of
  // record and 4 of status make 60.
  if (msisdn.size() >= 60 && msisdn.substr(56, 4) == "9000" && upper(msisdn.substr(0, 56)) == record)
    return {"0", true};
  return {msisdn};
}

CardText readMobileCardSNDialogue(CardTransmitter& card) {
  std::string r = sendAll(card, {apdu::kSelectMf, apdu::kSelectSerial, apdu::kGetResponse15, apdu::kReadIccid});
  if (r.size() >= 20) return {upper(r.substr(0, 20)), "1"};
  return {"", "-1"};
}

CardText readMobileCardSNKxDialogue(CardTransmitter& card) {
  std::string r = sendAll(card, {apdu::kSelectSerialClass00, apdu::kReadSerialClass00});
  // 8 bytes asked for give 16 characters, and the status word brings the reply to 20.
  if (r.size() >= 20) return {upper(r.substr(0, 16)), "1"};
  return {"", "-1"};
}

CardText readMobileCardInfoDialogue(CardTransmitter& card) {
  std::string r = sendAll(card, {apdu::kSelectMf, apdu::kSelectIccid, apdu::kReadIccid});
  // Only the status word is cut off; the pairs stay in card order, unlike in queryUsimNo.
  if (r.size() >= 24) return {upper(r.substr(0, r.size() - 4)), "1"};
  return {"", "-1"};
}

CardText readCardMSGNumberDialogue(CardTransmitter& card) {
  std::string r = sendAll(card, {apdu::kSelectMf, apdu::kSelectTelecom, apdu::kSelectSmsp, apdu::kReadSmsp});
  if (r.size() < 78) return {"", "-1"};  // the digits sit at characters 56-77
  return {swappedDigits(r, 56, 22), "1"};
}

CardText readPhoneNumberDialogue(CardTransmitter& card) {
  for (const char* a : {apdu::kSelectMf, apdu::kSelectTelecom, apdu::kSelectMsisdn}) {
    std::string r = send(card, a);
    if (r.size() < 2 || upper(r.substr(0, 2)) != "9F") return {"", "-1"};
  }
  std::string r;
  // Spaces are removed first, so that positions 34 and 56 count hexadecimal characters only.
  for (char c : send(card, apdu::kReadMsisdn))
    if (c != ' ') r.push_back(c);
  if (r.size() < 60 || r.substr(56, 4) != "9000") return {"", "-1"};
  return {swappedDigits(r, 34, 22), "1"};
}

CardText writeMobileCardDialogue(CardTransmitter& card, std::string_view userData) {
  std::string reply;
  for (const char* command : {stk::kTerminalProfile, stk::kTerminalResponseSetUpMenu,
                              stk::kTerminalResponseSetUpEventList, stk::kTerminalResponsePollInterval}) {
    reply = send(card, command);
    if (reply.size() < 4) {
      platform::logInfo("写卡失败");
      break;
    }
    // "91" and a length means that the card has a command of its own waiting, so it is fetched
    // before the next response goes out. Fetched data is longer than a bare "9000", so the loop
    // goes on; a bare "9000" ends it early.
    if (reply.compare(reply.size() - 4, 2, "91") == 0) reply = send(card, stkFetchApdu(secondStatusByte(reply)));
    if (reply == "9000") break;
  }
  // The download goes only after a sequence that ended in "9000".
  if (reply != "9000") return {"", "-1"};
  reply = send(card, stkEnvelopeApdu(userData));
  if (reply != "9000") {
    if (reply.size() < 4) return {"", "-5"};
    // Whatever the first status byte is, the second is taken as the length to fetch.
    reply = send(card, stkFetchApdu(secondStatusByte(reply)));
    if (reply.size() < 4 || reply.substr(reply.size() - 4) != "9000") return {"", "-5"};
  }
  platform::logCardData("写卡结果:" + reply);
  // A bare "9000" to the ENVELOPE also ends here, as it carries no text.
  if (reply.size() <= 27) return {"", "-1"};
  return {stkResultText(reply), "1"};
}

float voltageResult(bool readerOpen, double v) {
  if (!readerOpen) return -1.0f;
  if (v >= 0.0 && v <= 1.0) return static_cast<float>(v);
  return -2.0f;  // also NaN, which fails both comparisons
}

std::string sdkVersionText() { return driverVersionText(); }

}  // namespace sr
