/*
 * Sends APDUs given as hex text to a card, runs "!"-separated scripts step by step, and builds the
 * two fixed writes on top. transmitApduText turns a failed conversion or exchange into an empty
 * string, so the code above it judges reply text alone. A script stops at the first entry that
 * cannot be parsed or whose reply differs, and nothing undoes the steps already sent. Both writes
 * build their command or script before the ICCID read, so a malformed value costs no exchange.
 */
#include "SRIDCardReader/sim_card/sim_card_reader.h"

#include <vector>

#include "SRIDCardReader/codec/hex_util.h"
#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "platform/log.h"

namespace sr {

namespace {

std::string withoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// Gives at least one piece: "x!a!b" yields "x", "a" and "b", and a trailing "!" yields an empty
// last piece, which runSimScript reports as Malformed. The pieces are views, so the text must
// outlive them.
std::vector<std::string_view> splitAtBang(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t at = text.find('!'); at != std::string_view::npos; at = text.find('!', from)) {
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// Only the reply is upper-cased, so an expected text with lower-case letters cannot match. The
// whole reply counts: "9000" does not match a reply with data bytes before its status.
bool replyMatches(std::string_view reply, std::string_view expected) {
  if (expected == "9FXX") return reply.size() >= 2 && upper(reply.substr(0, 2)) == "9F";
  return upper(reply) == expected;
}

}  // namespace

std::optional<Bytes> hexStringToByte(std::string_view text) { return HexUtil::hexStringToByte(text); }

std::string transmitApduText(CardTransmitter& transmitter, std::string_view apdu, ApduLogForm form) {
  auto bytes = hexStringToByte(apdu);
  // Unreadable text and empty text both end up as a count of 0, which is logged before the early
  // return.
  const std::size_t count = bytes ? bytes->size() : 0;
  if (form == ApduLogForm::Facade)
    platform::logCardData(platform::stringPrintf("apdu:%.*s,len:%d", static_cast<int>(apdu.size()), apdu.data(),
                                                 static_cast<int>(count)));
  else
    platform::logCardData(platform::stringPrintf("apdu:%.*s", static_cast<int>(apdu.size()), apdu.data()));
  if (count == 0) return "";
  Bytes reply;
  if (transmitter.cardTransmit(*bytes, reply) != 0) return "";
  std::string text = HexUtil::bytesToHexStringOffsetLength(reply, 0, static_cast<std::int32_t>(reply.size()));
  platform::logCardData("result:" + text);
  return text;
}

SimCardReader::ScriptRun runSimScript(CardTransmitter* transmitter, std::string_view script, ApduLogForm form) {
  using Outcome = SimCardReader::ScriptRun::Outcome;
  SimCardReader::ScriptRun run;
  const auto pieces = splitAtBang(script);
  if (pieces.size() < 2) return run;  // no step: passed
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view entry = pieces[i];
    const std::size_t doubleComma = entry.find(",,");
    if (doubleComma == std::string_view::npos) {
      run.outcome = Outcome::Malformed;
      return run;
    }
    const std::string expected = withoutBlanks(entry.substr(doubleComma + 2));
    // The search stops before ",,", so that pair cannot pass for the comma after the APDU. In
    // "A0A4,0,,9000" the pair is at 6 and the comma at 4, giving "A0A4" and "9000"; "A0A4,,9000"
    // is Malformed. The flag is not examined.
    const std::size_t comma = entry.substr(0, doubleComma).find(',');
    if (comma == std::string_view::npos) {
      run.outcome = Outcome::Malformed;
      return run;
    }
    const std::string_view apdu = entry.substr(0, comma);
    // Set before sending, so after a Failed run it names the APDU of the step that failed.
    run.lastApdu = std::string(apdu);
    const std::string reply = transmitter ? transmitApduText(*transmitter, apdu, form) : std::string();
    if (!replyMatches(reply, expected)) {
      run.outcome = Outcome::Failed;
      run.failedReply = reply;
      return run;
    }
  }
  return run;
}

std::string SimCardReader::transmitAPDU(std::string_view apdu) {
  if (!myReader_) return "";
  return transmitApduText(*myReader_, apdu, ApduLogForm::ScriptRunner);
}

SimCardReader::ScriptRun SimCardReader::runScript(std::string_view script) {
  return runSimScript(myReader_.get(), script, ApduLogForm::ScriptRunner);
}

bool SimCardReader::iccidReadAnswered() {
  // Only an empty reply stops the read; an error status such as "6A82" still counts as answered.
  for (const char* a : {apdu::kSelectMf, apdu::kSelectIccid, apdu::kReadIccid})
    if (transmitAPDU(a).empty()) return false;
  return true;
}

int SimCardReader::writeIMSIReader(std::string_view imsi, std::shared_ptr<CardTransmitter> reader) {
  if (!reader) return kNoReader;
  // The reader stays stored after the call, because transmitAPDU and runScript work on myReader_.
  myReader_ = std::move(reader);
  const auto command = imsiWriteApdu(imsi);
  if (!command) {
    platform::logWarn("writeIMSI: the IMSI is not 15 digits; nothing sent");
    return kRefused;
  }
  if (!iccidReadAnswered()) return kNoReply;
  return transmitAPDU(*command) == "9000" ? kWritten : kRefused;
}

int SimCardReader::writeSMSReader(std::string_view number, std::shared_ptr<CardTransmitter> reader) {
  if (!reader) return kNoReader;
  myReader_ = std::move(reader);
  const auto script = smsCentreScript(number);
  if (!script) {
    platform::logWarn("writeSMS: the SMS-centre number is not 11 digits; nothing sent");
    return kRefused;
  }
  if (!iccidReadAnswered()) return kNoReply;
  return runScript(*script).outcome == ScriptRun::Outcome::Passed ? kWritten : kRefused;
}

}  // namespace sr
