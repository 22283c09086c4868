/*
 * Plays a SIM card at the APDU level: settings become a SimCardSpec, build turns that into a small
 * file tree, and commands then read and change the tree. answerSlotCommand maps slot commands to
 * powerOn, transmit and powerOff; transmit logs each APDU and passes it to answer, which checks
 * lengths and dispatches by class and instruction. A card must be powered on first, and a file
 * selected before it is read or written, since select leaves the current directory, the current
 * file and the response data for later commands. The helpers that transmit reaches take no lock
 * and count on mu_ being held. Faults bend single steps, and decode shows what the files hold
 * afterwards.
 */
#include "sim/sr/sim_card.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kSimCardDeclared{sim::sr::kSimCardSetting, nullptr};
}  // namespace

namespace sim::sr {

namespace {

constexpr std::uint16_t kMf = 0x3F00, kGsm = 0x7F20, kUsim = 0x7FF0, kTelecom = 0x7F10;
// kImsi is used under both kGsm and kUsim, so a file id alone does not name one file; lookups need
// the parent directory too.
constexpr std::uint16_t kIccid = 0x2FE2, kSerial = 0x2F02, kImsi = 0x6F07, kSmsp = 0x6F42, kMsisdn = 0x6F40;
// With two records each, the SMSP file is 80 bytes and the MSISDN file 56.
constexpr std::size_t kSmspRecord = 40, kMsisdnRecord = 28, kRecords = 2;

Bytes sw(std::uint8_t sw1, std::uint8_t sw2) { return {sw1, sw2}; }
Bytes ok() { return sw(0x90, 0x00); }

// Empty text passes here and in isHex, so callers that need a length must test it themselves.
bool isDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool isHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string hexText(std::span<const std::uint8_t> b, bool upper) {
  std::string out;
  char buf[3];
  for (auto v : b) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", v);
    out += buf;
  }
  return out;
}

// An odd last digit is dropped. std::stoi throws on a pair that does not start with a number, so
// settings text goes through isHex before it gets here.
Bytes fromHex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Nibbles (0-15) packed two to a byte, the first of each pair in the low
// half, an odd count padded with F: the card's BCD digit order.
Bytes packLowFirst(const std::vector<std::uint8_t>& nibbles) {
  Bytes out;
  for (std::size_t i = 0; i < nibbles.size(); i += 2) {
    const std::uint8_t lo = nibbles[i];
    // Nibbles 1, 2, 3 come out as 0x21, 0xF3: the missing fourth becomes the F at which
    // unpackLowFirst stops.
    const std::uint8_t hi = i + 1 < nibbles.size() ? nibbles[i + 1] : 0x0F;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Expects digits only; any other character would give a value above 9 and spoil the packed byte.
std::vector<std::uint8_t> digitNibbles(const std::string& digits) {
  std::vector<std::uint8_t> n;
  for (char c : digits) n.push_back(static_cast<std::uint8_t>(c - '0'));
  return n;
}

// Digits of BCD bytes read low half first, up to the first F; "?" for a
// nibble A-E.
std::string unpackLowFirst(std::span<const std::uint8_t> bytes, bool skipFirstNibble) {
  std::string out;
  bool first = true;
  for (auto b : bytes) {
    for (std::uint8_t nib : {static_cast<std::uint8_t>(b & 0x0F), static_cast<std::uint8_t>(b >> 4)}) {
      if (first && skipFirstNibble) {
        first = false;
        continue;
      }
      first = false;
      // F has to be tested before the range check, or the padding of an odd digit count would turn
      // a good number into "?".
      if (nib == 0x0F) return out;
      if (nib > 9) return "?";
      out.push_back(static_cast<char>('0' + nib));
    }
  }
  return out;
}

// IMSI file: length byte, then type/parity nibble 9 (odd digit count, IMSI)
// and the digits.
Bytes encodeImsi(const std::string& imsi) {
  // Nine FF bytes mean a blank card: writeImsi accepts a write only in this state, and decodeImsi
  // reads it as empty text.
  if (imsi.empty()) return Bytes(9, 0xFF);
  std::vector<std::uint8_t> nibbles{0x09};
  auto d = digitNibbles(imsi);
  nibbles.insert(nibbles.end(), d.begin(), d.end());
  // Fifteen digits and the leading 9 make 16 nibbles, so 8 bytes without padding:
  // "001010123456789" is stored as 08 09 10 10 10 32 54 76 98.
  Bytes body = packLowFirst(nibbles);
  Bytes out{static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  out.resize(9, 0xFF);
  return out;
}

std::string decodeImsi(const Bytes& file) {
  if (file.size() < 9) return "?";
  // Must come before the length check: a blank file starts with 0xFF, which would otherwise be
  // reported as a malformed length.
  if (std::all_of(file.begin(), file.end(), [](auto b) { return b == 0xFF; })) return "";
  const std::size_t len = file[0];
  // A length of 1 to 8 keeps the span below inside the nine-byte file.
  if (len < 1 || len > 8 || (file[1] & 0x0F) != 0x09) return "?";
  return unpackLowFirst(std::span(file).subspan(1, len), /*skipFirstNibble=*/true);
}

// A dialling number (SMS centre, MSISDN): length of what follows, type of
// number 91 (international), BCD digits of "86" and the number, FF padding
// to `field` bytes.
Bytes encodeNumber(const std::string& number, std::size_t field) {
  Bytes out(field, 0xFF);
  if (number.empty()) return out;
  // An 11-digit number becomes 13 digits with the prefix, so 7 bytes with F in the last high half.
  // The length byte is then 8, as it counts the type byte, and 9 bytes of the field are used. The
  // copy is not bounded, so `field` must have room for the digits plus 2.
  Bytes bcd = packLowFirst(digitNibbles("86" + number));
  out[0] = static_cast<std::uint8_t>(1 + bcd.size());
  out[1] = 0x91;
  std::copy(bcd.begin(), bcd.end(), out.begin() + 2);
  return out;
}

std::string decodeNumber(std::span<const std::uint8_t> field) {
  // Rejects an unused field (FF), a length with no digit bytes, and a length that would run past
  // the field.
  if (field.size() < 2 || field[0] == 0xFF || field[0] < 2 || field[0] > field.size() - 1) return "";
  std::string digits = unpackLowFirst(field.subspan(2, field[0] - 1), false);
  // Undoes the prefix that encodeNumber adds, so a number from the spec decodes to the same text.
  // A number written without the prefix, or with another type, is returned as it stands.
  if (field[1] == 0x91 && digits.rfind("86", 0) == 0) digits.erase(0, 2);
  return digits;
}

Bytes proactive(std::uint8_t type, Bytes extra) {
  Bytes body{0x81, 0x03, 0x01, type, 0x00, 0x82, 0x02, 0x81, 0x82};
  body.insert(body.end(), extra.begin(), extra.end());
  // The length is a single byte and does not count the D0 tag or itself. With two extra bytes the
  // body is 9 + 2 = 11, so the command starts D0 0B and is 13 bytes long.
  Bytes out{0xD0, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// DISPLAY TEXT to the display (device 02), 8-bit text "00000".
Bytes displayText() {
  // Written out because proactive() fixes the qualifier to 00 and the target device to 82, while
  // this command needs 81 and 02. The 17 bytes after the length byte match its 0x11.
  return {0xD0, 0x11, 0x81, 0x03, 0x01, 0x21, 0x81, 0x82, 0x02, 0x81, 0x02,
          0x8D, 0x06, 0x04, 0x30, 0x30, 0x30, 0x30, 0x30};
}

}  // namespace

SimCardSpec defaultSimCard() {
  SimCardSpec s;
  s.iccid = "89990000000000012345";
  s.serial = "A1B2C3D4E5F600000001";
  return s;
}

// Changes only the fields that `spec` gives in valid form; the others keep their value from
// `base`. Bad entries are logged and skipped, so one mistake does not lose the rest of the card.
SimCardSpec simCardFromJson(const nlohmann::json& spec, SimCardSpec base) {
  if (!spec.is_object()) {
    if (!spec.is_null()) platform::logWarn("sr.sim.simCard: not an object; the default card is used");
    return base;
  }
  auto text = [&](const char* key, auto valid, std::string& into) {
    if (!spec.contains(key)) return;
    const auto& v = spec[key];
    // The type test must stay first, because get<std::string>() throws on a value that is not a
    // string.
    if (!v.is_string() || !valid(v.template get<std::string>())) {
      platform::logWarn(std::string("sr.sim.simCard: \"") + key + "\" is malformed; ignored");
      return;
    }
    into = v.template get<std::string>();
  };
  // Both lengths fill ten bytes: with 19 digits the last half byte is F.
  text("iccid", [](const std::string& s) { return (s.size() == 19 || s.size() == 20) && isDigits(s); }, base.iccid);
  text("imsi", [](const std::string& s) { return s.empty() || (s.size() == 15 && isDigits(s)); }, base.imsi);
  text("smsCentre", [](const std::string& s) { return s.empty() || (s.size() == 11 && isDigits(s)); }, base.smsCentre);
  text("msisdn", [](const std::string& s) { return s.empty() || (s.size() == 11 && isDigits(s)); }, base.msisdn);
  text("serial", [](const std::string& s) { return s.size() == 20 && isHex(s); }, base.serial);
  if (spec.contains("usim")) {
    if (spec["usim"].is_boolean())
      base.usimDirectory = spec["usim"].get<bool>();
    else
      platform::logWarn("sr.sim.simCard: \"usim\" is not a boolean; ignored");
  }
  if (spec.contains("fault")) {
    const auto& f = spec["fault"];
    if (!f.is_object()) {
      platform::logWarn("sr.sim.simCard: \"fault\" is not an object; ignored");
    } else {
      for (auto it = f.begin(); it != f.end(); ++it) {
        const std::string& k = it.key();
        const auto& v = it.value();
        // Finds the switch for the on/off faults. A known name with a value that is not a boolean
        // fails the tests below and ends in the warning.
        bool* flag = k == "noCard"          ? &base.faults.noCard
                     : k == "writeRefused"  ? &base.faults.writeRefused
                     : k == "select9000"    ? &base.faults.selectAnswers9000
                     : k == "shortImsiRead" ? &base.faults.shortImsiRead
                                            : nullptr;
        if (flag != nullptr && v.is_boolean()) {
          *flag = v.get<bool>();
        } else if (k == "lostWrite" && v.is_string() &&
                   (v.get<std::string>() == "usimImsi" || v.get<std::string>() == "msisdn")) {
          base.faults.lostWrite = v.get<std::string>();
        } else if (k == "imsiReadStatus" && v.is_string() && v.get<std::string>().size() == 4 &&
                   isHex(v.get<std::string>())) {
          base.faults.imsiReadStatus = v.get<std::string>();
        } else if (k == "removedAfter" && v.is_number_integer() && v.get<int>() >= 0) {
          // Zero is accepted and means the card is not removed, as transmit acts only on values
          // above 0.
          base.faults.removedAfter = v.get<int>();
        } else if (k == "statusWord" && v.is_object() && v.value("apdu", nlohmann::json()).is_string() &&
                   v.value("sw", nlohmann::json()).is_string() && v["sw"].get<std::string>().size() == 4 &&
                   isHex(v["sw"].get<std::string>()) && isHex(v["apdu"].get<std::string>())) {
          base.faults.statusApdu = v["apdu"].get<std::string>();
          // answer compares this text with upper-case hex, so lower-case input would never match.
          // The status word needs no such step, as fromHex reads both cases.
          std::transform(base.faults.statusApdu.begin(), base.faults.statusApdu.end(), base.faults.statusApdu.begin(),
                         ::toupper);
          base.faults.statusWord = v["sw"].get<std::string>();
        } else {
          platform::logWarn("sr.sim.simCard: fault \"" + k + "\" is unknown or malformed; ignored");
        }
      }
    }
  }
  // Warns about keys outside the list, so a misspelt one does not go unnoticed.
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    static const char* known[] = {"iccid", "imsi", "smsCentre", "msisdn", "serial", "usim", "fault"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return it.key() == k; }))
      platform::logWarn("sr.sim.simCard: unknown key \"" + it.key() + "\"; ignored");
  }
  return base;
}

// Layers two sources: the shared setting first, then the device's own "simCard" on top, field by
// field. If the setting gives an IMSI and the device only an ICCID, the card has both.
SimCardSpec simCardFromSettings(const nlohmann::json* deviceObject, platform::Settings& settings) {
  SimCardSpec spec = simCardFromJson(settings.get(kSimCardSetting));
  if (deviceObject != nullptr && deviceObject->is_object() && deviceObject->contains("simCard"))
    spec = simCardFromJson((*deviceObject)["simCard"], spec);
  return spec;
}

// No lock is needed here, as no other thread can know the object yet.
SimCard::SimCard(SimCardSpec spec) { build(spec); }

// Replaces the files, faults and session state. The APDU log, the violations, the APDU count and
// the last download survive a new card.
void SimCard::build(const SimCardSpec& spec) {
  nodes_.clear();
  // The root must stay at index 0 with parent -1: select, node and the resets of currentDf_ rely
  // on it.
  nodes_.push_back({kMf, -1, Node::Kind::Mf, {}, 0});
  std::string iccid = spec.iccid;
  Bytes iccidFile = packLowFirst(digitNibbles(iccid));
  iccidFile.resize(10, 0xFF);
  nodes_.push_back({kIccid, 0, Node::Kind::Transparent, iccidFile, 0});
  Bytes serial = fromHex(spec.serial);
  serial.resize(10, 0x00);
  nodes_.push_back({kSerial, 0, Node::Kind::Transparent, serial, 0});
  const Bytes imsi = encodeImsi(spec.imsi);
  nodes_.push_back({kGsm, 0, Node::Kind::Df, {}, 0});
  // The parent index is worked out before the push, so it names the directory pushed just above.
  // Nothing may be inserted between a directory and this line.
  nodes_.push_back({kImsi, static_cast<int>(nodes_.size() - 1), Node::Kind::Transparent, imsi, 0});
  if (spec.usimDirectory) {
    nodes_.push_back({kUsim, 0, Node::Kind::Df, {}, 0});
    nodes_.push_back({kImsi, static_cast<int>(nodes_.size() - 1), Node::Kind::Transparent, imsi, 0});
  }
  nodes_.push_back({kTelecom, 0, Node::Kind::Df, {}, 0});
  // Kept in a variable because two files go under this directory, and the last index moves after
  // the first.
  const int telecom = static_cast<int>(nodes_.size() - 1);
  Bytes smsp(kSmspRecord * kRecords, 0xFF);
  if (!spec.smsCentre.empty()) {
    // 0xFD has only bit 1 clear; decode tests that bit (0x02) before it reads the address.
    smsp[12] = 0xFD;  // only the service-centre address is present
    Bytes sc = encodeNumber(spec.smsCentre, 12);
    // Offset 25 is the 12 name bytes, the indicator byte at 12 and the 12-byte destination
    // address. Only record 1 is filled; record 2 stays FF.
    std::copy(sc.begin(), sc.end(), smsp.begin() + 25);
  }
  nodes_.push_back({kSmsp, telecom, Node::Kind::Linear, smsp, kSmspRecord});
  Bytes msisdn(kMsisdnRecord * kRecords, 0xFF);
  // An empty number yields 12 FF bytes, so copying it leaves the record blank and no test is
  // needed.
  Bytes number = encodeNumber(spec.msisdn, 12);
  std::copy(number.begin(), number.end(), msisdn.begin() + 14);
  nodes_.push_back({kMsisdn, telecom, Node::Kind::Linear, msisdn, kMsisdnRecord});
  faults_ = spec.faults;
  present_ = !spec.faults.noCard;
  powered_ = false;
  currentDf_ = 0;
  currentEf_ = -1;
  lastResponse_.clear();
  pendingProactive_.clear();
}

// Also works as a reset of a card that is already on: selection, response data and any waiting
// toolkit command are dropped, while file contents stay.
std::optional<Bytes> SimCard::powerOn() {
  std::lock_guard lk(mu_);
  if (!present_) return std::nullopt;
  powered_ = true;
  currentDf_ = 0;
  currentEf_ = -1;
  lastResponse_.clear();
  pendingProactive_.clear();
  return Bytes{0x3B, 0x9F, 0x95, 0x80, 0x1F, 0xC3, 0x80, 0x31, 0xA0, 0x73, 0xBE, 0x21, 0x13, 0x67, 0x5A, 0x5A};
}

void SimCard::powerOff() {
  std::lock_guard lk(mu_);
  powered_ = false;
}

bool SimCard::powered() const {
  std::lock_guard lk(mu_);
  return powered_;
}

bool SimCard::present() const {
  std::lock_guard lk(mu_);
  return present_;
}

void SimCard::insert(const SimCardSpec& spec) {
  std::lock_guard lk(mu_);
  build(spec);
}

// The files are kept, so decode, binary and record still show what was written before the card was
// pulled.
void SimCard::remove() {
  std::lock_guard lk(mu_);
  present_ = false;
  powered_ = false;
}

void SimCard::setFaults(const SimCardFaults& faults) {
  std::lock_guard lk(mu_);
  faults_ = faults;
  // Setting noCard takes the card out, but clearing it later does not put it back; that takes
  // insert.
  if (faults.noCard) {
    present_ = false;
    powered_ = false;
  }
}

void SimCard::violation(std::string text) {
  violations_.push_back(std::move(text));
  if (violations_.size() > kLogLimit) violations_.pop_front();
}

std::optional<Bytes> SimCard::transmit(std::span<const std::uint8_t> apdu) {
  std::lock_guard lk(mu_);
  // Counts APDUs that get no reply too, from construction or the last clearLog, not from power-on.
  ++apduCount_;
  ApduLogEntry entry{hexText(apdu, true), ""};
  std::optional<Bytes> reply;
  if (!present_) {
    // no card answers
  } else if (!powered_) {
    violation("APDU " + entry.apdu + " to an unpowered card");
  } else {
    reply = answer(apdu);
    entry.reply = hexText(*reply, false);
    // Checked after the reply is made, so the APDU that reaches the limit is still answered: with
    // removedAfter 3 and a fresh count, the third gets its reply and the fourth gets none.
    if (faults_.removedAfter > 0 && apduCount_ >= static_cast<std::size_t>(faults_.removedAfter)) {
      present_ = false;
      powered_ = false;
    }
  }
  // Must precede the push below, which moves `entry` away.
  platform::logCardData("sim card: " + entry.apdu + " -> " + entry.reply);
  log_.push_back(std::move(entry));
  if (log_.size() > kLogLimit) log_.pop_front();
  return reply;
}

Bytes SimCard::answer(std::span<const std::uint8_t> apdu) {
  // P3 is required even for commands without data, so four bytes are too few.
  if (apdu.size() < 5) {
    violation("APDU shorter than its 5-byte header: " + hexText(apdu, true));
    return sw(0x67, 0x00);
  }
  const std::uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
  const std::size_t p3 = apdu[4];
  const auto data = apdu.subspan(5);
  // A forced status matches by hex prefix and wins over the length checks; the command itself is
  // not carried out, so nothing in the card changes. An empty prefix would match every APDU, hence
  // the first test.
  if (!faults_.statusApdu.empty() && faults_.statusWord.size() == 4 &&
      hexText(apdu, true).rfind(faults_.statusApdu, 0) == 0)
    return fromHex(faults_.statusWord);

  // For these instructions P3 counts the data that follows; for the rest it is the number of bytes
  // wanted back. A0 A4 00 00 02 6F 07 fits, but one extra trailing byte would be refused with 67
  // 00.
  const bool sendsData = ins == 0xA4 || ins == 0xDC || ins == 0xF4 || ins == 0x10 || ins == 0x14 || ins == 0xC2;
  if (sendsData && data.size() != p3) {
    violation("length byte " + std::to_string(p3) + " with " + std::to_string(data.size()) + " data bytes: " +
              hexText(apdu, true));
    return sw(0x67, 0x00);
  }
  if (!sendsData && !data.empty()) {
    violation("data after a command that takes none: " + hexText(apdu, true));
    return sw(0x67, 0x00);
  }
  if (cla == 0x00) {
    // P2 = 0x0C asks for no response data, so a successful select then ends in 90 00 instead of 9F
    // and a length.
    if (ins == 0xA4 && p3 == 2) return select(static_cast<std::uint16_t>(data[0] << 8 | data[1]), p2 != 0x0C);
    if (ins == 0xB0) return readBinary(static_cast<std::size_t>(p1 << 8 | p2), p3);
    return sw(0x6D, 0x00);
  }
  if (cla != 0xA0) return sw(0x6E, 0x00);
  switch (ins) {
    case 0xA4:
      if (p3 != 2) return sw(0x67, 0x00);
      return select(static_cast<std::uint16_t>(data[0] << 8 | data[1]), true);
    case 0xC0:
      // Asking for nothing or for too much is refused with the available length in the second
      // status byte. Asking for less is answered but logged as a violation. The data is not used
      // up, so it can be read again.
      if (lastResponse_.empty() || p3 == 0 || p3 > lastResponse_.size()) return sw(0x67, static_cast<std::uint8_t>(lastResponse_.size()));
      if (p3 != lastResponse_.size())
        violation("GET RESPONSE of " + std::to_string(p3) + " bytes (" + std::to_string(lastResponse_.size()) +
                  " announced)");
      {
        Bytes out(lastResponse_.begin(), lastResponse_.begin() + static_cast<std::ptrdiff_t>(p3));
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
      }
    case 0xB0:
      return readBinary(static_cast<std::size_t>(p1 << 8 | p2), p3);
    case 0xB2:
      return readRecord(p1, p2, p3);
    case 0xDC:
      return updateRecord(p1, p2, data);
    case 0xF4:
      return writeImsi(data);
    case 0x10:
    case 0x12:
    case 0x14:
    case 0xC2:
      return toolkit(ins, data, p3);
    default:
      return sw(0x6D, 0x00);
  }
}

int SimCard::find(int parent, std::uint16_t fid) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].parent == parent && nodes_[i].fid == fid) return static_cast<int>(i);
  return -1;
}

// Finds a file by directory and file id without touching the card's current selection. The pointer
// is into nodes_, so it holds only until build runs again, and callers keep mu_ while they use it.
const SimCard::Node* SimCard::node(std::uint16_t df, std::uint16_t ef) const {
  const int d = df == kMf ? 0 : find(0, df);
  if (d < 0) return nullptr;
  const int e = find(d, ef);
  return e < 0 ? nullptr : &nodes_[static_cast<std::size_t>(e)];
}

Bytes SimCard::responseData(const Node& n) const {
  if (n.kind == Node::Kind::Mf || n.kind == Node::Kind::Df) {
    Bytes r(22, 0x00);
    r[2] = 0x10;  // free memory
    r[4] = static_cast<std::uint8_t>(n.fid >> 8);
    r[5] = static_cast<std::uint8_t>(n.fid);
    r[6] = n.kind == Node::Kind::Mf ? 0x01 : 0x02;
    r[12] = 0x09;  // length of the GSM data
    r[13] = 0x13;
    int dfs = 0, efs = 0;
    // Gets the index from the address, so `n` must be an element of nodes_ and not a copy.
    const int self = static_cast<int>(&n - nodes_.data());
    // Counts direct children only: the root of a card with the USIM directory reports 3
    // directories and 2 files.
    for (const auto& c : nodes_)
      if (c.parent == self) (c.kind == Node::Kind::Df ? dfs : efs)++;
    r[14] = static_cast<std::uint8_t>(dfs);
    r[15] = static_cast<std::uint8_t>(efs);
    r[16] = 0x04;
    r[18] = 0x83;  // CHV1 initialised, 3 tries left
    r[19] = 0x8A;
    r[20] = 0x83;
    r[21] = 0x8A;
    return r;
  }
  Bytes r(15, 0x00);
  // Size goes high byte first: the 80-byte SMSP file gives 00 50, with record length 0x28 at the
  // end.
  r[2] = static_cast<std::uint8_t>(n.data.size() >> 8);
  r[3] = static_cast<std::uint8_t>(n.data.size());
  r[4] = static_cast<std::uint8_t>(n.fid >> 8);
  r[5] = static_cast<std::uint8_t>(n.fid);
  r[6] = 0x04;  // EF
  r[8] = 0x14;  // access: read CHV1, update ADM
  r[9] = 0x00;
  r[10] = 0x44;
  r[11] = 0x01;  // not invalidated
  r[12] = 0x02;
  r[13] = n.kind == Node::Kind::Linear ? 0x01 : 0x00;
  r[14] = static_cast<std::uint8_t>(n.recordLength);
  return r;
}

// Looks for the id in a fixed order: root, current directory, its children, its parent, then
// sibling directories. The root has parent -1, so the last two steps are skipped there.
Bytes SimCard::select(std::uint16_t fid, bool withResponse) {
  int target = -1;
  const int parent = nodes_[static_cast<std::size_t>(currentDf_)].parent;
  if (fid == kMf) target = 0;
  else if (fid == nodes_[static_cast<std::size_t>(currentDf_)].fid) target = currentDf_;
  else if ((target = find(currentDf_, fid)) >= 0) {
  } else if (parent >= 0 && nodes_[static_cast<std::size_t>(parent)].fid == fid) target = parent;
  else if (parent >= 0) {
    target = find(parent, fid);  // a sibling directory
    // Files beside the current directory are out of reach: from 7F10, 7F20 can be selected
    // directly, but 2FE2 needs 3F00 first.
    if (target >= 0 && nodes_[static_cast<std::size_t>(target)].kind != Node::Kind::Df) target = -1;
  }
  if (target < 0) return sw(0x94, 0x04);  // not found: the current directory stays
  const Node& n = nodes_[static_cast<std::size_t>(target)];
  if (n.kind == Node::Kind::Mf || n.kind == Node::Kind::Df) {
    currentDf_ = target;
    // A new directory drops the current file, so a read right after it gets 94 00.
    currentEf_ = -1;
  } else {
    currentEf_ = target;
  }
  // Stored even when the status does not announce it, so a GET RESPONSE still works after a plain
  // 90 00.
  lastResponse_ = responseData(n);
  if (!withResponse || faults_.selectAnswers9000) return ok();
  return sw(0x9F, static_cast<std::uint8_t>(lastResponse_.size()));
}

Bytes SimCard::readBinary(std::size_t offset, std::size_t length) {
  if (currentEf_ < 0) return sw(0x94, 0x00);
  const Node& n = nodes_[static_cast<std::size_t>(currentEf_)];
  if (n.kind != Node::Kind::Transparent) return sw(0x94, 0x08);
  if (length == 0 || offset + length > n.data.size()) return sw(0x67, static_cast<std::uint8_t>(n.data.size()));
  // Comes after the check above, so length is at least 1 and cannot wrap. The reply is one byte
  // short but still carries its usual status.
  if (faults_.shortImsiRead && n.fid == kImsi) length -= 1;
  Bytes out(n.data.begin() + static_cast<std::ptrdiff_t>(offset),
            n.data.begin() + static_cast<std::ptrdiff_t>(offset + length));
  // The data is still sent; only the status word at the end is replaced.
  if (n.fid == kImsi && faults_.imsiReadStatus.size() == 4) {
    const Bytes status = fromHex(faults_.imsiReadStatus);
    out.insert(out.end(), status.begin(), status.end());
    return out;
  }
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

Bytes SimCard::readRecord(int number, int mode, std::size_t length) {
  if (currentEf_ < 0) return sw(0x94, 0x00);
  const Node& n = nodes_[static_cast<std::size_t>(currentEf_)];
  if (n.kind != Node::Kind::Linear) return sw(0x94, 0x08);
  if (mode != 0x04) return sw(0x6B, 0x00);
  if (length != n.recordLength) {
    violation("READ RECORD of " + std::to_string(length) + " bytes from records of " + std::to_string(n.recordLength));
    return sw(0x67, static_cast<std::uint8_t>(n.recordLength));
  }
  // Record numbers start at 1. In the 56-byte MSISDN file, record 2 ends at 2 * 28 = 56 and
  // passes, while 3 would end at 84 and gets 94 02. Zero must be refused, or the offset below
  // would be negative.
  if (number < 1 || static_cast<std::size_t>(number) * n.recordLength > n.data.size()) return sw(0x94, 0x02);
  const auto at = n.data.begin() + static_cast<std::ptrdiff_t>((number - 1) * n.recordLength);
  Bytes out(at, at + static_cast<std::ptrdiff_t>(n.recordLength));
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

Bytes SimCard::updateRecord(int number, int mode, std::span<const std::uint8_t> data) {
  if (currentEf_ < 0) return sw(0x94, 0x00);
  Node& n = nodes_[static_cast<std::size_t>(currentEf_)];
  if (n.kind != Node::Kind::Linear) return sw(0x94, 0x08);
  if (mode != 0x04) return sw(0x6B, 0x00);
  if (data.size() != n.recordLength) {
    violation("UPDATE RECORD of " + std::to_string(data.size()) + " bytes to records of " +
              std::to_string(n.recordLength));
    return sw(0x67, static_cast<std::uint8_t>(n.recordLength));
  }
  if (number < 1 || static_cast<std::size_t>(number) * n.recordLength > n.data.size()) return sw(0x94, 0x02);
  // The write faults come after the checks, so a malformed command gets its own error even when
  // writes are refused.
  if (faults_.writeRefused) return sw(0x98, 0x04);
  // Reports success without storing, so only reading the record back reveals the loss.
  if (faults_.lostWrite == "msisdn" && n.fid == kMsisdn) return ok();
  std::copy(data.begin(), data.end(), n.data.begin() + static_cast<std::ptrdiff_t>((number - 1) * n.recordLength));
  return ok();
}

Bytes SimCard::writeImsi(std::span<const std::uint8_t> data) {
  // The data is two nine-byte IMSI files in a row: bytes 0 to 8 for the GSM directory, 9 to 17 for
  // the USIM one. The 0x12 in the refusal is the expected 18.
  if (data.size() != 18) {
    violation("IMSI write of " + std::to_string(data.size()) + " bytes (18 expected)");
    return sw(0x67, 0x12);
  }
  std::vector<Node*> files;
  for (auto& n : nodes_)
    if (n.fid == kImsi) files.push_back(&n);
  // One byte other than FF in either copy counts as written, so the IMSI can be set once; a blank
  // card has to be inserted to write again.
  const bool issued = std::any_of(files.begin(), files.end(), [](Node* n) {
    return std::any_of(n->data.begin(), n->data.end(), [](auto b) { return b != 0xFF; });
  });
  if (faults_.writeRefused || issued) return sw(0x98, 0x04);
  // The second copy is the 7FF0 one (the GSM directory is made first).
  const std::size_t kept = faults_.lostWrite == "usimImsi" ? std::min<std::size_t>(files.size(), 1) : files.size();
  // Without a USIM directory there is one file, and the second nine bytes are ignored.
  for (std::size_t i = 0; i < kept; ++i)
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(9 * i), data.begin() + static_cast<std::ptrdiff_t>(9 * i + 9),
              files[i]->data.begin());
  return ok();
}

// Only one command can wait: a new one replaces an unfetched one. The second status byte is the
// length that FETCH must ask for.
Bytes SimCard::queueProactive(Bytes command) {
  pendingProactive_ = std::move(command);
  return sw(0x91, static_cast<std::uint8_t>(pendingProactive_.size()));
}

Bytes SimCard::toolkit(std::uint8_t ins, std::span<const std::uint8_t> data, std::size_t p3) {
  switch (ins) {
    case 0x10:  // TERMINAL PROFILE: the card asks to set up its menu
      // Starts a fixed chain: 91 0D here, then each TERMINAL RESPONSE brings the next command, 91
      // 0E for type 05 and 91 0F for type 03, until the response to type 03 gets 90 00.
      return queueProactive(proactive(0x25, {0x85, 0x00}));
    case 0x12: {  // FETCH
      if (pendingProactive_.empty()) return sw(0x6F, 0x00);
      // A wrong length leaves the command waiting, so it can be fetched again with the right one.
      if (p3 != pendingProactive_.size()) {
        violation("FETCH of " + std::to_string(p3) + " bytes for a command of " +
                  std::to_string(pendingProactive_.size()));
        return sw(0x67, static_cast<std::uint8_t>(pendingProactive_.size()));
      }
      Bytes out = pendingProactive_;
      pendingProactive_.clear();
      out.push_back(0x90);
      out.push_back(0x00);
      return out;
    }
    case 0x14: {  // TERMINAL RESPONSE: the next set-up command, if any
      if (data.size() < 5 || data[0] != 0x81) return sw(0x67, 0x00);
      // Byte 3 is the type of the command being answered: 81 03 01 25 00 gives 0x25.
      switch (data[3]) {
        case 0x25:
          return queueProactive(proactive(0x05, {0x99, 0x01, 0x05}));
        case 0x05:
          return queueProactive(proactive(0x03, {0x84, 0x02, 0x01, 0x1E}));
        default:
          return ok();
      }
    }
    case 0xC2:  // ENVELOPE: an SMS-PP download is answered with DISPLAY TEXT
      // Recorded before the tag is checked, so a refused envelope shows up in lastDownload too.
      lastDownload_ = hexText(data, true);
      if (data.empty() || data[0] != 0xD1) return sw(0x6F, 0x00);
      return queueProactive(displayText());
    default:
      return sw(0x6D, 0x00);
  }
}

// Reads the files, not the spec, so it shows what the app really wrote. Fields whose file is
// absent keep their defaults.
DecodedSimCard SimCard::decode() const {
  std::lock_guard lk(mu_);
  DecodedSimCard d;
  if (const Node* n = node(kMf, kIccid)) d.iccid = unpackLowFirst(n->data, false);
  if (const Node* n = node(kGsm, kImsi)) d.imsi = decodeImsi(n->data);
  if (const Node* n = node(kUsim, kImsi)) d.imsiUsim = decodeImsi(n->data);
  if (const Node* n = node(kTelecom, kSmsp); n && n->data.size() >= kSmspRecord && !(n->data[12] & 0x02))
    d.smsCentre = decodeNumber(std::span(n->data).subspan(25, 12));
  if (const Node* n = node(kTelecom, kMsisdn); n && n->data.size() >= kMsisdnRecord)
    d.msisdn = decodeNumber(std::span(n->data).subspan(14, 12));
  // Both IMSI copies must be all FF for the card to count as blank, the same test that writeImsi
  // makes.
  d.blank = true;
  for (const auto& n : nodes_)
    if (n.fid == kImsi && std::any_of(n.data.begin(), n.data.end(), [](auto b) { return b != 0xFF; })) d.blank = false;
  return d;
}

Bytes SimCard::binary(std::uint16_t df, std::uint16_t ef) const {
  std::lock_guard lk(mu_);
  const Node* n = node(df, ef);
  return n ? n->data : Bytes{};
}

Bytes SimCard::record(std::uint16_t df, std::uint16_t ef, int number) const {
  std::lock_guard lk(mu_);
  const Node* n = node(df, ef);
  // Directories and transparent files have record length 0 and give an empty result, as do record
  // numbers out of range.
  if (!n || n->recordLength == 0 || number < 1 || static_cast<std::size_t>(number) * n->recordLength > n->data.size())
    return {};
  const auto at = n->data.begin() + static_cast<std::ptrdiff_t>((number - 1) * n->recordLength);
  return Bytes(at, at + static_cast<std::ptrdiff_t>(n->recordLength));
}

std::vector<ApduLogEntry> SimCard::apduLog() const {
  std::lock_guard lk(mu_);
  return {log_.begin(), log_.end()};
}

std::size_t SimCard::apduCount() const {
  std::lock_guard lk(mu_);
  return apduCount_;
}

std::vector<std::string> SimCard::violations() const {
  std::lock_guard lk(mu_);
  return {violations_.begin(), violations_.end()};
}

std::string SimCard::lastDownload() const {
  std::lock_guard lk(mu_);
  return lastDownload_;
}

void SimCard::clearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
  violations_.clear();
  // Also restarts the count that removedAfter is compared with. The last download is kept.
  apduCount_ = 0;
}

nlohmann::json toJson(const DecodedSimCard& card) {
  return {{"iccid", card.iccid},         {"imsi", card.imsi},     {"imsiUsim", card.imsiUsim},
          {"smsCentre", card.smsCentre}, {"msisdn", card.msisdn}, {"blank", card.blank}};
}

// No value means the command is not one for the SIM slot; a failed command returns kSlotFailed, so
// callers can tell the two apart.
std::optional<SlotReply> answerSlotCommand(SimCard& card, std::uint8_t cmd, std::span<const std::uint8_t> data) {
  switch (cmd) {
    case 0x11: {
      auto atr = card.powerOn();
      if (!atr) return SlotReply{kSlotFailed, {}};
      return SlotReply{0, *atr};
    }
    case 0x12: {
      // Stopped before transmit, so an empty request is neither counted nor logged as an APDU.
      if (data.empty()) return SlotReply{kSlotFailed, {}};
      auto reply = card.transmit(data);
      if (!reply) return SlotReply{kSlotFailed, {}};
      return SlotReply{0, *reply};
    }
    case 0x19:
      // Succeeds even with no card in the slot.
      card.powerOff();
      return SlotReply{0, {}};
    default:
      return std::nullopt;
  }
}

}  // namespace sim::sr
