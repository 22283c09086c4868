/*
 * Plays the reader's side of a SIM-card conversation: a command's module, function and data go in,
 * and the frames to send back come out, with the card in memory changed by successful writes. The
 * starting card and the fault to simulate come from the settings and can be replaced at run time.
 * answer() records the command, works out the reply the card would give, and then lets the fault
 * distort or withhold that reply. Card, fault and logs share one non-recursive mutex, so a helper
 * called under the lock must not take it again.
 */
#include "sim/dc/dc_sim_card.h"

#include <algorithm>

#include "SYDIDCardReader/dc_frame.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace {
// Declared, so the settings file's keys are known at start-up.
const platform::SettingDeclaration kSimCardDeclared{"dc.sim.simCard", nullptr};
const platform::SettingDeclaration kSimFaultDeclared{"dc.sim.simFault", nullptr};
// The range 0 to 255 matches the uint8_t that the constructor casts the value to.
const platform::SettingDeclaration kSimFaultFuncDeclared{"dc.sim.simFaultFunc", 0, {0, 255, true}};
}  // namespace

namespace sim::dc {

namespace {

// Violations past this number are still logged but no longer stored, so a long run cannot grow the
// list without end.
constexpr std::size_t kViolationsKept = 64;

bool asciiDigits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The name a command is recorded under; a write carries what it writes.
std::string commandName(std::uint8_t module, std::uint8_t func, const std::vector<std::uint8_t>& data) {
  if (module == ::dc::kModuleSystem && func == ::dc::kFuncHandshake) return "handshake";
  if (module == ::dc::kModuleSim) {
    switch (func) {
      case ::dc::kFuncSimIccid: return "iccid";
      case ::dc::kFuncSimCheck: return "check";
      case ::dc::kFuncSimWriteImsi: {  // n IMSI n IMSI
        if (data.empty()) return "imsi ";
        // The length byte is capped by the bytes that follow it, because a malformed write is
        // named before answer() checks its form. With data 0F '4' '6', n is min(15, 2) = 2 and the
        // name is "imsi 46".
        const std::size_t n = std::min<std::size_t>(data[0], data.size() - 1);
        return "imsi " + std::string(data.begin() + 1, data.begin() + 1 + static_cast<long>(n));
      }
      case ::dc::kFuncSimWriteSmsCentre:  // u16 length, number
        if (data.size() < 2) return "smsCentre ";
        return "smsCentre " + std::string(data.begin() + 2, data.end());
      default: break;
    }
  }
  return "module " + std::to_string(module) + " func " + std::to_string(func);
}

}  // namespace

// Matches the text exactly, case included. "none" and an unknown text both return None, so a
// caller that has to tell them apart passes known.
SimFault simFaultFromText(const std::string& text, bool* known) {
  static const std::pair<const char*, SimFault> names[] = {
      {"none", SimFault::None},           {"noSim", SimFault::NoSim},
      {"handshakeRefused", SimFault::HandshakeRefused}, {"failStatus", SimFault::FailStatus},
      {"replyLost", SimFault::ReplyLost}, {"replyDoubled", SimFault::ReplyDoubled},
      {"otherModule", SimFault::OtherModule}, {"shortReply", SimFault::ShortReply},
      {"dropMidCommand", SimFault::DropMidCommand}};
  for (const auto& [n, f] : names) {
    if (text == n) {
      if (known) *known = true;
      return f;
    }
  }
  if (known) *known = false;
  return SimFault::None;
}

DcSimCard::DcSimCard() {
  auto& s = platform::settings();
  applyJson(s.get("dc.sim.simCard"), "dc.sim.simCard");
  const auto fault = s.get("dc.sim.simFault");
  if (fault.is_string()) {
    bool known = false;
    fault_ = simFaultFromText(fault.get<std::string>(), &known);
    if (!known) platform::logWarn("dc.sim.simFault: unknown fault \"" + fault.get<std::string>() + "\"");
  } else if (!fault.is_null()) {
    platform::logWarn("dc.sim.simFault is not a text");
  }
  faultFunc_ = static_cast<std::uint8_t>(s.getInt("dc.sim.simFaultFunc", 0));
}

// Keys that are absent or of the wrong type leave the card's current value alone, so objects can
// be layered: the settings first, then a device object that names just what differs. A null object
// changes nothing and gives no warning.
void DcSimCard::applyJson(const nlohmann::json& card, const std::string& where) {
  if (card.is_null()) return;
  if (!card.is_object()) {
    platform::logWarn(where + " is not an object; the default SIM card is used");
    return;
  }
  // Held to the end, so a concurrent answer() sees the card either before or after the whole
  // object, not half applied.
  std::lock_guard lk(mu_);
  auto text = [&](const char* key, std::string& into) {
    if (!card.contains(key)) return;
    if (card[key].is_string()) into = card[key].get<std::string>();
    else platform::logWarn(where + ": \"" + key + "\" is not a text");
  };
  auto flag = [&](const char* key, bool& into) {
    if (!card.contains(key)) return;
    if (card[key].is_boolean()) into = card[key].get<bool>();
    else platform::logWarn(where + ": \"" + key + "\" is not true or false");
  };
  flag("present", card_.present);
  text("iccid", card_.iccid);
  flag("issued", card_.issued);
  text("imsi", card_.imsi);
  text("smsCentre", card_.smsCentre);
  for (const auto& [key, value] : card.items()) {
    if (key != "present" && key != "iccid" && key != "issued" && key != "imsi" && key != "smsCentre")
      platform::logWarn(where + ": unknown key \"" + key + "\"");
  }
}

void DcSimCard::setState(const SimCardState& state) {
  std::lock_guard lk(mu_);
  card_ = state;
}

SimCardState DcSimCard::state() const {
  std::lock_guard lk(mu_);
  return card_;
}

void DcSimCard::setFault(SimFault fault, std::uint8_t func) {
  std::lock_guard lk(mu_);
  fault_ = fault;
  faultFunc_ = func;
}

std::vector<std::string> DcSimCard::violations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

int DcSimCard::commandsAnswered() const {
  std::lock_guard lk(mu_);
  return answered_;
}

std::vector<std::string> DcSimCard::commandsReceived() const {
  std::lock_guard lk(mu_);
  return commands_;
}

// Called with mu_ held. It must not lock, since mu_ is a plain std::mutex and a second lock on the
// same thread would deadlock.
void DcSimCard::violation(const std::string& what) {
  platform::logWarn("sim DC reader: " + what);
  if (violations_.size() < kViolationsKept) violations_.push_back(what);
}

DcSimCard::Answer DcSimCard::answer(std::uint8_t module, std::uint8_t func, const std::vector<std::uint8_t>& data,
                                    const DCProtocol& codec) {
  std::lock_guard lk(mu_);
  const bool handshake = module == ::dc::kModuleSystem && func == ::dc::kFuncHandshake;
  if (commands_.size() < kCommandsKept) commands_.push_back(commandName(module, func, data));
  if (!handshake && module != ::dc::kModuleSim) {
    violation("a command of module " + std::to_string(module) + " function " + std::to_string(func) +
              " the reader does not know");
    return {};
  }
  // The fault function is compared with func alone, not with the module; 0 matches every command.
  const bool hit = fault_ != SimFault::None && (faultFunc_ == 0 || faultFunc_ == func);
  std::vector<std::uint8_t> reply;
  if (handshake) {
    // A broken rule is recorded here without changing the reply, which depends on the fault alone.
    if (data != std::vector<std::uint8_t>{0x53}) violation("a handshake without the byte 'S'");
    reply = {static_cast<std::uint8_t>(hit && fault_ == SimFault::HandshakeRefused ? 0x01 : 0x00)};
  } else {
    // An absent card and the NoSim fault give the same failure status. Neither touches the
    // handshake, which belongs to the reader and not to the card.
    const bool noSim = !card_.present || (hit && fault_ == SimFault::NoSim);
    const bool fail = noSim || (hit && fault_ == SimFault::FailStatus);
    switch (func) {
      case ::dc::kFuncSimIccid:
        if (!data.empty()) violation("an ICCID request with data");
        if (fail) {
          reply = {0x01};
        } else {
          reply = {0x00, static_cast<std::uint8_t>(card_.iccid.size())};
          reply.insert(reply.end(), card_.iccid.begin(), card_.iccid.end());
        }
        break;
      case ::dc::kFuncSimCheck:
        if (data != std::vector<std::uint8_t>{0x00}) violation("a card check without its byte 00");
        reply = fail ? std::vector<std::uint8_t>{0x01, 0x00}
                     : std::vector<std::uint8_t>{0x00, static_cast<std::uint8_t>(card_.issued ? 1 : 0)};
        break;
      case ::dc::kFuncSimWriteImsi: {
        // n IMSI n IMSI, the IMSI 15 ASCII digits.
        const std::size_t n = data.empty() ? 0 : data[0];
        // The size test comes before data[1 + n], so that index is in range. For 15 digits, n = 15
        // and the data has 2 + 30 = 32 bytes: the second length sits at index 16 and the second
        // copy starts at 17.
        const bool form = !data.empty() && data.size() == 2 + 2 * n && data[1 + n] == n &&
                          std::equal(data.begin() + 1, data.begin() + 1 + static_cast<long>(n),
                                     data.begin() + 2 + static_cast<long>(n));
        const std::string imsi = form ? std::string(data.begin() + 1, data.begin() + 1 + static_cast<long>(n)) : "";
        if (!form) violation("an IMSI write that is not n IMSI n IMSI");
        else if (imsi.size() != 15 || !asciiDigits(imsi)) violation("an IMSI that is not 15 digits: " + imsi);
        if (fail || !form || card_.issued) {
          // Status 02 says that the card was issued before. It takes precedence over a malformed
          // write, while a missing card or a failure fault takes precedence over it and gives 01.
          reply = {static_cast<std::uint8_t>(card_.issued && !fail ? 0x02 : 0x01)};
        } else {
          card_.imsi = imsi;
          card_.issued = true;
          reply = {0x00};
        }
        break;
      }
      case ::dc::kFuncSimWriteSmsCentre: {
        // The length is little-endian: 0B 00 means 11, so the data must be 13 bytes in total.
        // Fewer than two bytes leave n at 0 and fail the form test.
        const std::size_t n = data.size() >= 2 ? static_cast<std::size_t>(data[0] | data[1] << 8) : 0;
        const bool form = data.size() >= 2 && data.size() == 2 + n;
        if (!form) violation("an SMS-centre write whose length does not match");
        if (fail || !form) {
          reply = {0x01};
        } else {
          card_.smsCentre.assign(data.begin() + 2, data.end());
          reply = {0x00};
        }
        break;
      }
      default:
        violation("an unknown SIM function " + std::to_string(func));
        return {};
    }
  }
  Answer a;
  // The faults below act after the command has run, so a write whose reply is lost has still
  // changed the card. Once the fault is cleared, repeating such an IMSI write is answered with 02.
  if (hit && fault_ == SimFault::ReplyLost) return a;
  if (hit && fault_ == SimFault::DropMidCommand) {
    a.drop = true;
    return a;
  }
  if (hit && fault_ == SimFault::ShortReply) {
    // The bare status of a reply that carries data; nothing of one that does not.
    if (reply.size() > 1) reply.resize(1);
    else reply.clear();
  }
  const std::uint8_t replyModule = hit && fault_ == SimFault::OtherModule ? 0x05 : module;
  auto frame = codec.encodeEncryModuleFunc(reply, 0, replyModule, func);
  a.frames.push_back(frame);
  if (hit && fault_ == SimFault::ReplyDoubled) a.frames.push_back(frame);
  // Counts commands that produced a frame; lost replies, dropped links and unknown commands
  // returned earlier. A doubled reply counts once.
  ++answered_;
  return a;
}

}  // namespace sim::dc
