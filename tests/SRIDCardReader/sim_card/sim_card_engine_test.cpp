// The simulated SIM card on its own: file selection, reads and writes with
// their length checks, its own decoding, faults, the bounded log and the
// setting that describes it.
#include <gtest/gtest.h>

#include <string>

#include "SRIDCardReader/codec/hex_util.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sim/sr/sim_card.h"

namespace sim::sr {
namespace {

// Exercises the simulated card by sending it APDUs as hex text and checking its replies, its
// stored content and its log. The helper turns the text into bytes, transmits them and gives the
// reply back as lower-case hex, or "none" when the card stays silent. Selection, power and written
// data carry over from one APDU to the next, so the order of the lines within a test matters. The
// card's decoded view is compared separately from the replies, which shows what was really stored.
// Later tests build the card from JSON settings, and the last one reaches it through numbered slot
// commands instead of the helper.
std::string send(SimCard& card, const std::string& apdu) {
  auto bytes = ::sr::HexUtil::hexStringToByte(apdu);
  auto reply = card.transmit(*bytes);
  if (!reply) return "none";
  return ::sr::HexUtil::bytesToHexStringOffsetLength(*reply, 0, static_cast<int>(reply->size()));
}

TEST(SimCardEngine, SelectionAndReads) {
  SimCard card;
  ASSERT_TRUE(card.powerOn());
  // The second status byte announces the response length: 9f16 means 0x16 = 22 bytes are waiting,
  // the count the GET RESPONSE below must ask for.
  EXPECT_EQ(send(card, "A0A40000027F20"), "9f16");
  EXPECT_EQ(send(card, "A0A40000027F99"), "9404");  // not found: 7F20 stays current
  EXPECT_EQ(send(card, "A0A40000026F07"), "9f0f");
  EXPECT_EQ(send(card, "A0B0000009"), "ffffffffffffffffff9000");
  // The file holds 9 bytes and 0x0A asks for 10; the card answers 67 followed by the length it
  // would accept, here 09.
  EXPECT_EQ(send(card, "A0B000000A"), "6709");           // past the file's end
  EXPECT_EQ(send(card, "A0A40000027F10"), "9f16");       // a sibling directory
  EXPECT_EQ(send(card, "A0A40000022FE2"), "9404");       // an MF file, not from 7F10
  EXPECT_EQ(send(card, "A0C0000016").size(), 48u);       // the DF's 22 bytes and 9000
  // Asking for 0x17 = 23 bytes, one more than announced, gets 67 and the right length 0x16.
  EXPECT_EQ(send(card, "A0C0000017"), "6716");
  EXPECT_EQ(send(card, "A0B2010428"), "9400");           // no EF selected
  EXPECT_EQ(send(card, "A0A40000026F42"), "9f0f");
  EXPECT_EQ(send(card, "A0B0000009"), "9408");           // a record file
  EXPECT_EQ(send(card, "A0B2030428"), "9402");           // two records only
  EXPECT_EQ(send(card, "A0B2010420"), "6728");           // wrong record length
  EXPECT_EQ(send(card, "A0B2010228"), "6b00");           // not absolute mode
  EXPECT_EQ(send(card, "B0A40000023F00"), "6e00");
  EXPECT_EQ(send(card, "A0A40000023F00"), "9f16");
  EXPECT_EQ(send(card, "00A4000C022F02"), "9000");       // class 00, no response data
  EXPECT_EQ(send(card, "00B0000008"), "a1b2c3d4e5f600009000");
  // Of all the refused APDUs above, only this one counts as a violation; the overlong READ BINARY
  // and GET RESPONSE do not.
  EXPECT_EQ(card.violations().size(), 1u);               // the short READ RECORD
}

TEST(SimCardEngine, WritesCheckLengthsAndChangeFiles) {
  SimCard card;
  card.powerOn();
  send(card, "A0A40000027F10");
  send(card, "A0A40000026F40");
  // 56 hex digits make one full record of 28 bytes; the first 54 digits used below make 27.
  const std::string record(56, '0');
  EXPECT_EQ(send(card, "A0DC01041C" + record.substr(0, 54)), "6700");  // 27 bytes after a length of 28
  // Here the length byte 0x1B = 27 agrees with the data but not with the record, so the reply
  // names the record length, 0x1c = 28. The case before it disagrees with its own data and gets
  // the plain 6700.
  EXPECT_EQ(send(card, "A0DC01041B" + record.substr(0, 54)), "671c");
  EXPECT_EQ(card.record(0x7F10, 0x6F40, 1), ::sr::Bytes(28, 0xFF));
  EXPECT_EQ(send(card, "A0DC01041C" + record), "9000");
  EXPECT_EQ(card.record(0x7F10, 0x6F40, 1), ::sr::Bytes(28, 0x00));
  EXPECT_EQ(card.violations().size(), 2u);

  // The IMSI write: 9 bytes to each 6F07, then refused.
  const std::string imsi = "080910104286105397";
  // One 9-byte copy is too short: the command wants both copies in one APDU, 0x12 = 18 bytes.
  EXPECT_EQ(send(card, "A0F4000009" + imsi), "6712");
  EXPECT_EQ(send(card, "A0F4000012" + imsi + imsi), "9000");
  // Dropping the length byte 08 and swapping each pair of 0910104286105397 gives 9001012468013579;
  // without the leading 9 that is the 15-digit IMSI.
  EXPECT_EQ(card.decode().imsi, "001012468013579");
  EXPECT_EQ(card.decode().imsiUsim, "001012468013579");
  EXPECT_FALSE(card.decode().blank);
  EXPECT_EQ(send(card, "A0F4000012" + imsi + imsi), "9804");
}

// The card decodes with code of its own: bytes written without the pair swap
// do not read back as the IMSI meant.
TEST(SimCardEngine, DecodesWhatWasWrittenNotWhatWasMeant) {
  SimCard card;
  card.powerOn();
  const std::string unswapped = "809001012468013579";
  // The write is accepted because only its length of 18 bytes is right; the content is not judged
  // until decode, which gives "?" but no longer calls the card blank.
  EXPECT_EQ(send(card, "A0F4000012" + unswapped + unswapped), "9000");
  EXPECT_EQ(card.decode().imsi, "?");
  EXPECT_FALSE(card.decode().blank);
}

TEST(SimCardEngine, CardWithoutUsimDirectory) {
  SimCardSpec spec = defaultSimCard();
  spec.usimDirectory = false;
  SimCard card(spec);
  card.powerOn();
  EXPECT_EQ(send(card, "A0A40000027FF0"), "9404");
  // The same 18-byte write succeeds without 7FF0. The second copy has nowhere to go, so the USIM
  // IMSI decodes as empty while the other one is complete.
  EXPECT_EQ(send(card, "A0F4000012080910104286105397080910104286105397"), "9000");
  EXPECT_EQ(card.decode().imsi, "001012468013579");
  EXPECT_EQ(card.decode().imsiUsim, "");
}

TEST(SimCardEngine, Faults) {
  SimCardSpec spec = defaultSimCard();
  spec.faults.noCard = true;
  SimCard none(spec);
  EXPECT_FALSE(none.powerOn());
  EXPECT_EQ(send(none, "A0A40000023F00"), "none");

  SimCard unpowered;
  EXPECT_EQ(send(unpowered, "A0A40000023F00"), "none");
  EXPECT_EQ(unpowered.violations().size(), 1u);

  spec = defaultSimCard();
  // The card answers two APDUs and is gone from the third on; powering on again then fails as
  // well.
  spec.faults.removedAfter = 2;
  SimCard pulled(spec);
  pulled.powerOn();
  EXPECT_EQ(send(pulled, "A0A40000023F00"), "9f16");
  EXPECT_EQ(send(pulled, "A0A40000027F20"), "9f16");
  EXPECT_EQ(send(pulled, "A0A40000026F07"), "none");
  EXPECT_FALSE(pulled.powerOn());

  spec = defaultSimCard();
  // The fault matches on the start of the APDU, so every READ BINARY of class A0 gets the status
  // word. The read below asks for the 10 bytes this file does hold, so 6f00 can come only from the
  // fault.
  spec.faults.statusApdu = "A0B0";
  spec.faults.statusWord = "6F00";
  spec.faults.selectAnswers9000 = true;
  SimCard odd(spec);
  odd.powerOn();
  EXPECT_EQ(send(odd, "A0A40000022FE2"), "9000");
  EXPECT_EQ(send(odd, "A0B000000A"), "6f00");

  spec = defaultSimCard();
  spec.faults.writeRefused = true;
  SimCard locked(spec);
  locked.powerOn();
  EXPECT_EQ(send(locked, "A0F4000012080910104286105397080910104286105397"), "9804");
  EXPECT_TRUE(locked.decode().blank);
}

TEST(SimCardEngine, LogIsBounded) {
  SimCard card;
  card.powerOn();
  // Ten entries more than the log keeps: the log stays at its limit with the newest entry last,
  // while apduCount still counts all of them.
  for (std::size_t i = 0; i < SimCard::kLogLimit + 10; ++i) send(card, "A0A40000023F00");
  EXPECT_EQ(card.apduLog().size(), SimCard::kLogLimit);
  EXPECT_EQ(card.apduCount(), SimCard::kLogLimit + 10);
  EXPECT_EQ(card.apduLog().back().apdu, "A0A40000023F00");
  EXPECT_EQ(card.apduLog().back().reply, "9f16");
  card.clearLog();
  EXPECT_TRUE(card.apduLog().empty());
}

TEST(SimCardEngine, IssuedCardFromSettingsDecodes) {
  platform::Settings settings;
  settings.set(kSimCardSetting, {{"iccid", "8999000000000001234"},
                                 {"imsi", "460001234567890"},
                                 {"smsCentre", "13800100500"},
                                 {"msisdn", "13912345678"}});
  // The device entry and the settings are combined: the device supplies the USIM flag and the
  // fault, the settings supply the numbers.
  const nlohmann::json device = {{"name", "SR-A"}, {"simCard", {{"usim", false}, {"fault", {{"removedAfter", 3}}}}}};
  SimCardSpec spec = simCardFromSettings(&device, settings);
  EXPECT_FALSE(spec.usimDirectory);
  EXPECT_EQ(spec.faults.removedAfter, 3);
  SimCard card(spec);
  // decode needs no power: the card is switched on only further down.
  const auto d = card.decode();
  EXPECT_EQ(d.iccid, "8999000000000001234");
  EXPECT_EQ(d.imsi, "460001234567890");
  EXPECT_EQ(d.imsiUsim, "");
  EXPECT_EQ(d.smsCentre, "13800100500");
  EXPECT_EQ(d.msisdn, "13912345678");
  EXPECT_FALSE(d.blank);
  // The ICCID file is padded with F: the raw read ends in "f".
  card.powerOn();
  send(card, "A0A40000022FE2");
  // The 19 digits are padded to 20 and each pair is swapped, so the last pair 4F is stored as f4.
  // With the SELECT this is the second APDU, still within the three that removedAfter allows.
  EXPECT_EQ(send(card, "A0B000000A"), "989900000000001032f49000");
}

TEST(SimCardEngine, BadSettingsAreLoggedAndIgnored) {
  platform::CapturingLogSink logs(platform::LogLevel::Warn);
  platform::Settings settings;
  settings.set(kSimCardSetting, {{"iccid", "12"},
                                 {"imsi", 460001234567890LL},
                                 {"colour", "red"},
                                 {"usim", "no"},
                                 {"fault", {{"noCard", "yes"}, {"explode", true}}}});
  // Each bad value falls back to its default on its own. The IMSI is rejected for being a number
  // instead of text, and "no" is not a boolean, so the USIM directory stays.
  const SimCardSpec spec = simCardFromSettings(nullptr, settings);
  EXPECT_EQ(spec.iccid, defaultSimCard().iccid);
  EXPECT_EQ(spec.imsi, "");
  EXPECT_TRUE(spec.usimDirectory);
  EXPECT_FALSE(spec.faults.noCard);
  // Unknown keys must be named in the log just like known keys with bad values.
  for (const char* key : {"\"iccid\"", "\"imsi\"", "\"colour\"", "\"usim\"", "\"noCard\"", "\"explode\""})
    EXPECT_TRUE(logs.contains(key)) << key;
  // Default: a blank card with a fictitious ICCID.
  settings.reset();
  const auto d = SimCard(simCardFromSettings(nullptr, settings)).decode();
  EXPECT_TRUE(d.blank);
  EXPECT_EQ(d.iccid, "89990000000000012345");
}

}  // namespace
}  // namespace sim::sr

namespace sim::sr {
namespace {

TEST(SimCardSlot, ReaderCommandsReachTheCard) {
  SimCard card;
  const ::sr::Bytes select{0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  EXPECT_EQ(answerSlotCommand(card, 0x12, select)->status, kSlotFailed);  // not powered yet
  auto on = answerSlotCommand(card, 0x11, {});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 0);
  EXPECT_GE(on->data.size(), 3u);  // with the frame's 7 bytes, the 10 the driver needs
  auto r = answerSlotCommand(card, 0x12, select);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->data, ::sr::Bytes({0x9F, 0x16}));
  // An empty APDU fails even though the card is powered by now.
  EXPECT_EQ(answerSlotCommand(card, 0x12, {})->status, kSlotFailed);
  EXPECT_EQ(answerSlotCommand(card, 0x19, {})->status, 0);
  EXPECT_FALSE(card.powered());
  // A command the card slot does not handle gives no answer at all, which differs from an answer
  // with status kSlotFailed.
  EXPECT_FALSE(answerSlotCommand(card, 0x26, {}));
  card.remove();
  EXPECT_EQ(answerSlotCommand(card, 0x11, {})->status, kSlotFailed);
  // Removing the card ends its communication but leaves its content readable for the test.
  EXPECT_EQ(toJson(card.decode())["iccid"], "89990000000000012345");
}

}  // namespace
}  // namespace sim::sr
