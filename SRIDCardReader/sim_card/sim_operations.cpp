/*
 * Carries out each SIM operation as a sequence over a SimCardSlot: power on, exchange APDUs
 * through the slot's transmitter, power off and report. Some flows first open the reader through
 * simOpenStep or their own loop; the text flows and readSimICCIDIMSIFlow go straight to power-on
 * and need it open already. The APDU dialogues and the script runner decide what is sent, while
 * the code here maps their results to report codes and settles whether power goes off before or
 * after the report. A decoded IMSI travels through the slot, where queryImsiNoting stores it and
 * later steps read it back.
 */
#include "SRIDCardReader/sim_card/sim_operations.h"

#include "SRIDCardReader/sim_card/sim_card_builders.h"
#include "SRIDCardReader/sim_card/sim_card_dialogues.h"
#include "platform/log.h"

namespace sr {

namespace {

// logText is used as a printf format, so it must hold exactly one %d. Callers treat a negative
// result as failure and zero or more as powered.
int powerOn(SimCardSlot& slot, const char* logText = "cardPoweron:%d") {
  const int r = slot.cardPoweron();
  platform::logInfo(platform::stringPrintf(logText, r));
  return r;
}

// Stores the IMSI in the slot only when one was decoded; otherwise the slot keeps the value it
// had. The query's code is returned either way, and callers take "0" as a blank card.
std::string queryImsiNoting(SimCardSlot& slot, bool second) {
  const ImsiQuery q = queryImsi(*slot.transmitter(), second);
  if (q.imsi) slot.setImsi(*q.imsi);
  return q.code;
}

// Sets both fields together so that they agree: a blank card gives "0" and 0, a written one "1"
// and 1.
void setBlank(SRIDReadCardInfo& r, bool blank) {
  r.setCARDTYPE(blank ? "0" : "1");
  r.setIsWhiteCard(blank ? 0 : 1);
}

// Power on for the text reads; a failure is powered off and reported "-3".
bool powerOnOrReport(SimCardSlot& slot, const TextReport& report) {
  // After false the report has already been made, so the caller must return without reporting
  // again.
  if (powerOn(slot) >= 0) return true;
  slot.cardPoweroff();
  report("", "-3");
  return false;
}

// A text read: on success report then power off; on failure power off then report.
void finishText(SimCardSlot& slot, const CardText& r, const TextReport& report) {
  // On success the callback runs while the card is still powered, and power-off waits until it
  // returns. With any other code the card is off before the callback runs.
  if (r.code == "1") {
    report(r.text, r.code);
    slot.cardPoweroff();
  } else {
    slot.cardPoweroff();
    report(r.text, r.code);
  }
}

}  // namespace

// An open reader is used as it is, without calling openReader. Otherwise the loop ends at the
// first 0, and a reader that is still closed after the last try gives false.
bool simOpenStep(SimCardSlot& slot, int tries) {
  if (slot.isReaderConnected()) return true;
  for (int i = 0; i < tries; ++i)
    if (slot.openReader() == 0) return true;
  return false;
}

void readSimICCIDFlow(SimCardSlot& slot, const RecordReport& report) {
  platform::logInfo("readSimICCID");
  auto r = std::make_shared<SRIDReadCardInfo>();
  if (!simOpenStep(slot, 3)) return report(r, "-1");
  if (powerOn(slot) < 0) {
    slot.cardPoweroff();
    return report(r, "-3");
  }
  const std::string iccid = queryUsimNo(*slot.transmitter());
  // Any length other than 20 counts as no ICCID. It is reported as "-1", the same code as a failed
  // open, but here the card has to be powered off first.
  if (iccid.size() != 20) {
    slot.cardPoweroff();
    return report(r, "-1");
  }
  r->setICCID(iccid);
  const std::string q = queryImsiNoting(slot, true);
  slot.cardPoweroff();
  setBlank(*r, q == "0");
  report(r, q == "0" ? "0" : "1");
}

void writeSimCardFlow(SimCardSlot& slot, SimCardReader& runner, const std::optional<std::string>& imsi,
                      const std::optional<std::string>& smsCentre, const RecordReport& report) {
  auto r = std::make_shared<SRIDReadCardInfo>();
  // This check also guards the dereferences of smsCentre and imsi further down, since absent
  // values fail it.
  if (const int bad = writeSimCardParamCheck(imsi, smsCentre); bad != 0) {
    platform::logWarn(bad == -1 ? "writeSimCard: the SMS-centre number is not 11 digits; nothing sent"
                                : "writeSimCard: the IMSI is not 15 digits; nothing sent");
    r->setWriteCardResult(bad);
    return report(r, "");
  }
  const bool opened = simOpenStep(slot, 3);
  // The facade's record is renewed whether or not the reader opened; the report carries r, a
  // separate record.
  slot.renewIdReadCardInfo();
  if (!opened) {
    r->setWriteCardResult(-1);
    return report(r, "");  // the card was never powered
  }
  if (powerOn(slot) < 0) {
    r->setWriteCardResult(-3);
  } else {
    platform::logInfo("WirteSMS");
    // The SMS centre goes first, and if it fails the IMSI is not attempted. Every result other
    // than kWritten, be it 0, 3 or -99, becomes -1 here. A -2 below therefore means the SMS centre
    // was written and the IMSI was not.
    if (runner.writeSMSReader(*smsCentre, slot.transmitter()) != SimCardReader::kWritten) {
      platform::logInfo("WirteSMS Fail");
      r->setWriteCardResult(-1);
    } else {
      platform::logInfo("WriteIMSI");
      if (runner.writeIMSIReader(*imsi, slot.transmitter()) == SimCardReader::kWritten) {
        r->setWriteCardResult(0);
      } else {
        platform::logInfo("WriteIMSI Fail");
        r->setWriteCardResult(-2);
      }
    }
  }
  // The report comes before power-off on this path, including after a failed power-on, so the
  // callback must return before the card loses power.
  report(r, "");
  slot.cardPoweroff();
}

std::shared_ptr<SRIDReadCardInfo> readCardInfoFlow(SimCardSlot& slot, std::shared_ptr<SRIDReadCardInfo>& record,
                                                   const std::string& text) {
  // The test is connectStatus, not isReaderConnected as in simOpenStep. Only this branch replaces
  // the record, and since record is a reference the caller's pointer changes too. When already
  // connected, an existing record is reused and keeps fields that this read does not set.
  if (!slot.connectStatus()) {
    bool opened = false;
    for (int i = 0; i < 5 && !opened; ++i) opened = slot.openReader() == 0;
    record = std::make_shared<SRIDReadCardInfo>();
    if (!opened) {
      record->setRetCode("-1");
      return record;
    }
  }
  if (!record) record = std::make_shared<SRIDReadCardInfo>();
  if (powerOn(slot) < 0) {
    slot.cardPoweroff();
    record->setRetCode("-3");
    return record;
  }
  // Only the exact text "2" selects the second form of the IMSI query.
  const bool second = text == "2";
  const std::string iccid = queryUsimNo(*slot.transmitter());
  if (iccid.size() != 20) {
    slot.cardPoweroff();
    record->setRetCode("-1");
    return record;
  }
  record->setICCID(iccid);
  const std::string q = queryImsiNoting(slot, second);
  slot.cardPoweroff();
  // With -2 the ICCID has been read and is in the record; only the IMSI query answered something
  // other than "0".
  record->setRetCode(q == "0" ? "0" : "-2");
  record->setCARDTYPE(q == "0" ? "0" : "1");
  return record;
}

std::string insertCardFlow(SimCardSlot& slot, const std::optional<std::string>& script, const std::string& iccid,
                           const std::optional<std::string>& imsi, const std::optional<std::string>& number) {
  if (auto bad = insertCardParamCheck(imsi, number)) {
    platform::logWarn("insertCard: " + std::string(*bad == "-1" ? "the IMSI" : "the MSISDN") +
                      " is malformed; nothing sent");
    return *bad;
  }
  if (!simOpenStep(slot, 10)) return "-3";
  if (powerOn(slot) < 0) {
    slot.cardPoweroff();
    return "-5";
  }
  const InsertOutcome out = personaliseCard(*slot.transmitter(), script.value_or(""), iccid, imsi, number);
  // The dialogue decides about power: when powerOff is false, the card is left powered on return.
  if (out.powerOff) slot.cardPoweroff();
  return out.code;
}

void readSimICCIDIMSIFlow(SimCardSlot& slot, const RecordReport& report) {
  auto r = std::make_shared<SRIDReadCardInfo>();
  if (powerOn(slot, "ICCIDcardPoweron:%d") < 0) {
    slot.cardPoweroff();
    return report(r, "-3");
  }
  const std::string iccid = queryUsimNo(*slot.transmitter());
  if (iccid.size() != 20) {
    slot.cardPoweroff();
    return report(r, "-1");
  }
  r->setICCID(iccid);
  (void)queryImsiNoting(slot, true);
  slot.cardPoweroff();
  // The card is power-cycled between the two IMSI queries. The first query's code is dropped,
  // though an IMSI it decoded stays in the slot; the second query alone decides the card type and
  // the reported code.
  if (powerOn(slot, "IMSIcardPoweron:%d") < 0) {
    slot.cardPoweroff();
    return report(r, "-3");
  }
  const std::string q = queryImsiNoting(slot, false);
  slot.cardPoweroff();
  r->setImsi(slot.imsi());
  setBlank(*r, q == "0");
  report(r, q == "0" ? "0" : "1");
}

void readIMSIFlow(SimCardSlot& slot, const RecordReport& report) {
  auto r = std::make_shared<SRIDReadCardInfo>();
  if (!simOpenStep(slot, 3)) return report(r, "-1");
  if (powerOn(slot) < 0) {
    slot.cardPoweroff();
    return report(r, "-3");
  }
  const std::string q = queryImsiNoting(slot, false);
  slot.cardPoweroff();
  r->setImsi(slot.imsi());
  report(r, q == "0" ? "0" : "1");
}

void readMobileCardSNFlow(SimCardSlot& slot, const TextReport& report) {
  if (powerOnOrReport(slot, report)) finishText(slot, readMobileCardSNDialogue(*slot.transmitter()), report);
}

void readMobileCardSNKxFlow(SimCardSlot& slot, const TextReport& report) {
  if (powerOnOrReport(slot, report)) finishText(slot, readMobileCardSNKxDialogue(*slot.transmitter()), report);
}

void readMobileCardInfoFlow(SimCardSlot& slot, const TextReport& report) {
  if (powerOnOrReport(slot, report)) finishText(slot, readMobileCardInfoDialogue(*slot.transmitter()), report);
}

// Unlike the flows that use finishText, this one powers the card off before reporting whatever the
// result, so the callback never runs with the card on.
void readCardMSGNumberFlow(SimCardSlot& slot, const TextReport& report) {
  if (!powerOnOrReport(slot, report)) return;
  const CardText r = readCardMSGNumberDialogue(*slot.transmitter());
  slot.cardPoweroff();
  report(r.text, r.code);
}

void readPhoneNumberFlow(SimCardSlot& slot, const TextReport& report) {
  if (!powerOnOrReport(slot, report)) return;
  const CardText r = readPhoneNumberDialogue(*slot.transmitter());
  slot.cardPoweroff();
  report(r.text, r.code);
}

void writeMobileCardFlow(SimCardSlot& slot, const std::string& userData, const TextReport& report) {
  if (powerOnOrReport(slot, report)) finishText(slot, writeMobileCardDialogue(*slot.transmitter(), userData), report);
}

namespace {

// The steps before a SIM write: the value checked (nothing is sent when it is
// not valid), the SIM path opened and the card powered on. Nothing when the
// card is ready; otherwise the write's answer.
std::optional<int> readyForSimWrite(SimCardSlot& slot, SimParam param, const std::optional<std::string>& value,
                                    const char* refusal) {
  // Presence is tested before validity, so a caller that gets std::nullopt may dereference its
  // value.
  if (!value || !isValidSimParam(param, *value)) {
    platform::logWarn(refusal);
    return SimCardReader::kRefused;
  }
  const bool opened = simOpenStep(slot, 3);
  slot.renewIdReadCardInfo();
  // -4 and 2 differ from the runner's 1, 0, 3 and -99, so the caller can tell a failed open or
  // power-on from a failed write.
  if (!opened) return -4;
  if (powerOn(slot) < 0) {
    slot.cardPoweroff();
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int writeIMSIFlow(SimCardSlot& slot, SimCardReader& runner, const std::optional<std::string>& imsi) {
  if (auto answer = readyForSimWrite(slot, SimParam::Imsi, imsi, "writeIMSI: the IMSI is not 15 digits; nothing sent"))
    return *answer;
  // The runner keeps the slot's transmitter as its reader after this returns.
  return runner.writeIMSIReader(*imsi, slot.transmitter());
}

int writeMSGNumberFlow(SimCardSlot& slot, SimCardReader& runner, const std::optional<std::string>& number) {
  if (auto answer = readyForSimWrite(slot, SimParam::SmsCentre, number,
                                     "writeMSGNumber: the SMS-centre number is not 11 digits; nothing sent"))
    return *answer;
  return runner.writeSMSReader(*number, slot.transmitter());
}

}  // namespace sr
