/*
 * Plays the reader's half of a server-decoded card read. The app's bytes enter through feed and go
 * to decoder_, which calls back into this object: relay frames reach dealReaderResultError, module
 * commands reach dcProtocolResultModuleFuncError and are handed to the SIM card. Replies leave
 * through the send callback, and a lost link is played through the drop callback. The card, the
 * fault, the counters and the kept frames are shared under mu_, which is not recursive, so a
 * method must release it before calling another that locks.
 */
#include "sim/dc/dc_reader_core.h"

#include "SYDIDCardReader/dc_crc16.h"
#include "platform/log.h"
#include "sim/servers/dc_decoding_server.h"

namespace sim::dc {

namespace {
const std::uint8_t kPortrait[] = {
#include "default_portrait.inc"
};
// A shipped portrait of another size would shift or shorten the card image that the slices are cut
// from, so the build stops instead.
static_assert(sizeof kPortrait == records::kPortraitRecordSize);

struct FaultName {
  Fault fault;
  const char* text;
};
constexpr FaultName kFaultNames[] = {
    {Fault::None, "none"},           {Fault::Refused, "refused"},
    {Fault::NoCard, "noCard"},       {Fault::Silence, "silence"},
    {Fault::CorruptedFrame, "corruptedFrame"}, {Fault::DropMidRelay, "dropMidRelay"},
    {Fault::NotifyOnly, "notifyOnly"}, {Fault::NeverOpen, "neverOpen"},
};
namespace dlg = sim::servers::dialogue;
}  // namespace

// The match is exact and case-sensitive: "noCard" gives Fault::NoCard, while "nocard" logs a
// warning and leaves the reader without a fault.
Fault faultFromText(const std::string& text) {
  for (const auto& f : kFaultNames)
    if (text == f.text) return f.fault;
  platform::logWarn("sim DC reader: unknown fault \"" + text + "\"; none");
  return Fault::None;
}

const char* toText(Fault fault) {
  for (const auto& f : kFaultNames)
    if (f.fault == fault) return f.text;
  return "none";
}

Bytes defaultPortraitRecord() { return Bytes(std::begin(kPortrait), std::end(kPortrait)); }

// The decoder keeps a pointer to this object as its delegate. The mutex member makes the class
// neither copyable nor movable, so that pointer cannot go stale through a move.
DcReaderCore::DcReaderCore(records::Id2Txt card, Fault fault, Send send, Drop drop)
    : card_(std::move(card)), portrait_(defaultPortraitRecord()), fault_(fault),
      send_(std::move(send)), drop_(std::move(drop)) {
  decoder_.setDelegate(this);
}

void DcReaderCore::feed(const Bytes& bytes) {
  // 7E direction func u16 m data(m) CRC 7F, whole in one write.
  if (bytes.size() >= 8 && bytes[0] == 0x7E && bytes.back() == 0x7F) {
    // The length is little-endian: bytes 02 00 give m = 2, and the whole frame is then 2 + 8 = 10
    // bytes. The length test must come before the CRC, since it keeps the span and the two CRC
    // bytes inside the buffer.
    const std::size_t m = bytes[3] | bytes[4] << 8;
    if (m + 8 == bytes.size() &&
        ::dc::crc16(0, std::span(bytes).subspan(1, m + 4)) == (bytes[5 + m] | bytes[6 + m] << 8)) {
      platform::logInfo("sim DC reader: a bare relay frame was written to it");
      std::lock_guard lk(mu_);
      if (bareRelayFrames_.size() < 16) bareRelayFrames_.push_back(bytes);
    }
  }
  // The decoder gets every write, including one just kept as a bare relay frame.
  decoder_.decode(bytes);
}

void DcReaderCore::setCard(const records::Id2Txt& card, Bytes portrait) {
  std::lock_guard lk(mu_);
  card_ = card;
  portrait_ = std::move(portrait);
  // A short portrait is filled with zeros and a long one is cut, so cardBytes keeps its fixed
  // length whatever the caller passes.
  portrait_.resize(records::kPortraitRecordSize);
}

void DcReaderCore::setFault(Fault fault) {
  std::lock_guard lk(mu_);
  fault_ = fault;
}

Fault DcReaderCore::fault() const {
  std::lock_guard lk(mu_);
  return fault_;
}

int DcReaderCore::readStarts() const {
  std::lock_guard lk(mu_);
  return readStarts_;
}

int DcReaderCore::answersSent() const {
  std::lock_guard lk(mu_);
  return answers_;
}

Bytes DcReaderCore::cardBytes() const {
  std::lock_guard lk(mu_);
  Bytes out = records::buildId2Txt(card_);
  // The text record is padded with spaces, or cut, to its fixed size so that the portrait starts
  // at the same offset for every card.
  out.resize(records::kId2TxtSize, 0x20);
  out.insert(out.end(), portrait_.begin(), portrait_.end());
  return out;
}

void DcReaderCore::answer(std::uint8_t func, const Bytes& data) {
  Fault f;
  {
    std::lock_guard lk(mu_);
    f = fault_;
    // With kDropAfter at 3, the hello and two slices go out and the fourth answer drops the link
    // instead. The drop callback runs with mu_ held, so it must not call back into a method of
    // this class that locks.
    if (f == Fault::DropMidRelay && answers_ >= kDropAfter) {
      if (drop_) drop_();
      return;
    }
    ++answers_;
  }
  const Bytes relay = dlg::relayFrame(dlg::kReaderDirection, func, data);
  Bytes frame = decoder_.encodeEncryModuleFunc(relay, 0, ::dc::kModuleRelay, ::dc::kFuncRelay);
  // Flips a single bit in the middle of the finished frame, so the length stays right while the
  // content no longer matches its check value.
  if (f == Fault::CorruptedFrame) frame[frame.size() / 2] ^= 0x10;
  if (send_) send_(frame);
}

void DcReaderCore::dealReaderResultError(const std::vector<std::uint8_t>& relay, const DCError*) {
  if (relay.size() < 8 || relay[0] != 0x7E) return;
  const std::size_t m = relay[3] | relay[4] << 8;
  if (m + 8 != relay.size() ||
      ::dc::crc16(0, std::span(relay).subspan(1, m + 4)) != (relay[5 + m] | relay[6 + m] << 8)) {
    platform::logInfo("sim DC reader: a relay frame with a wrong length or CRC was ignored");
    return;
  }
  const std::uint8_t direction = relay[1], func = relay[2];
  if (direction == 0x05 && func == 0x01) {  // read start
    Fault f;
    {
      std::lock_guard lk(mu_);
      ++readStarts_;
      // The count restarts with each read, so DropMidRelay allows three answers per read, not
      // three per reader.
      answers_ = 0;
      f = fault_;
    }
    // The start has been counted by now, so readStarts also shows reads that got no answer.
    if (f == Fault::Silence) return;
    // Refused and card flags, then the reader's serial number "RUV0001".
    const Bytes hello{static_cast<std::uint8_t>(f == Fault::Refused ? 0x01 : 0x00),
                      static_cast<std::uint8_t>(f == Fault::NoCard ? 0x00 : 0x01),
                      'R', 'U', 'V', '0', '0', '0', '1'};
    answer(dlg::kHelloFunc, hello);
    return;
  }
  if (direction == dlg::kServerDirection && func == dlg::kRequestFunc && m == 2) {
    // The slice number is the first of the two data bytes; the second is not looked at.
    const int k = relay[5];
    const std::size_t size = dlg::sliceSize(k);
    // A size of zero marks a number with no slice, and such a request gets no answer.
    if (size == 0) return;
    // Without a card the slices are still sent, cut from zeros of the full length, so the relay
    // runs on and the failure shows only in the content.
    Bytes card = fault() == Fault::NoCard ? Bytes(dlg::kCardBytes, 0) : cardBytes();
    Bytes data{static_cast<std::uint8_t>(k)};
    const std::size_t at = dlg::sliceOffset(k);
    data.insert(data.end(), card.begin() + static_cast<long>(at), card.begin() + static_cast<long>(at + size));
    answer(dlg::kSliceFunc, data);
    return;
  }
  platform::logInfo("sim DC reader: an unknown relay message was ignored");
}

std::vector<Bytes> DcReaderCore::bareRelayFrames() const {
  std::lock_guard lk(mu_);
  return bareRelayFrames_;
}

void DcReaderCore::dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>& data, std::uint8_t module,
                                                   std::uint8_t func, const DCError*) {
  // The SIM card either asks for the link to drop, in which case its frames are not sent, or
  // supplies frames that go out in order.
  const DcSimCard::Answer a = sim_.answer(module, func, data, decoder_);
  if (a.drop) {
    if (drop_) drop_();
    return;
  }
  for (const auto& frame : a.frames)
    if (send_) send_(frame);
}

}  // namespace sim::dc
