// The card dialogues of the SR facade's SIM operations, between its card
// power-on and power-off: pure functions over a CardTransmitter, so the
// facade only adds the open step, the power and the delegate report.
// Replies are lower-case hex text with the status word last; "" is a failed
// exchange, which every check treats as a wrong reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SRIDCardReader/sim_card/sim_card_reader.h"

namespace sr {

// ICCID query: select 3F00, 2FE2, read 10 bytes; the 20 ICCID characters with
// each pair swapped (a padded ICCID ends in "f"), or "-1".
std::string queryUsimNo(CardTransmitter& card);

struct ImsiQuery {
  std::string code;                // "0" blank, "-1" not blank / wrong status, "-2" wrong reply length
  std::optional<std::string> imsi; // the 15 digits decoded from 7F20/6F07 (fifteen "F" when blank)
};
// IMSI query and blank-card test; `secondCheck` also looks at 7FF0/6F07.
ImsiQuery queryImsi(CardTransmitter& card, bool secondCheck);

// One command: "0" when the reply starts with "9F" (upper-cased), else the reply.
std::string execOneOrderSimCardNo(CardTransmitter& card, std::string_view apdu);

// ---- checks of whole operations, before anything is opened or sent --------

// writeSimCard:withNo: 0 when both values are good, else -1 (SMS centre) or
// -2 (IMSI), the SMS centre looked at first as it is written first.
int writeSimCardParamCheck(const std::optional<std::string>& imsi, const std::optional<std::string>& smsCentre);

// insertCard:iccid:imsi:number: none when good, else "-1" (IMSI) or "-13"
// (MSISDN absent or neither empty nor 11 digits).
std::optional<std::string> insertCardParamCheck(const std::optional<std::string>& imsi,
                                                const std::optional<std::string>& number);

// ---- insertCard:iccid:imsi:number: after the card is powered ---------------

struct InsertOutcome {
  std::string code;       // "0", a negative code, or the reply of the step that failed
  bool powerOff = false;  // power the card off (only on full success)
};
// Steps from the ICCID comparison to the read-back of the MSISDN.
InsertOutcome personaliseCard(CardTransmitter& card, std::string_view script, std::string_view iccid,
                              const std::optional<std::string>& imsi, const std::optional<std::string>& number);

// ---- further reads and the SIM Toolkit write --------------------------------

struct CardText {
  std::string text;  // "" on failure
  std::string code;  // "1" success, "-1" failure (writeMobileCard also "-5")
};
CardText readMobileCardSNDialogue(CardTransmitter& card);
CardText readMobileCardSNKxDialogue(CardTransmitter& card);
CardText readMobileCardInfoDialogue(CardTransmitter& card);
CardText readCardMSGNumberDialogue(CardTransmitter& card);
CardText readPhoneNumberDialogue(CardTransmitter& card);
// Terminal profile, three terminal responses, then the ENVELOPE; "-1" also
// when the sequence ended without "9000" (no ENVELOPE was sent).
CardText writeMobileCardDialogue(CardTransmitter& card, std::string_view userData);

// ---- values of the facade that need no reader --------------------------------

// getVoltage: -1.0 with no open reader; V inside 0-1 inclusive; else -2.0
// (NaN included).
float voltageResult(bool readerOpen, double v);
// getSDKVersion: the driver version with one decimal, "3.4".
std::string sdkVersionText();

}  // namespace sr
