/*
 * Finds the first SR module on the radio that matches the given address or name and has an
 * EngineReader behind it, and returns the card in that reader's slot, decoded, as JSON.
 */
#include "sim/sr/sim_card_readback.h"

#include "sim/sr/engine_reader.h"
#include "sim/sr/sr_module.h"

namespace sim::sr {

nlohmann::ordered_json simCardReadBack(const sim::radio::SimRadio& radio, const std::string& reader) {
  nlohmann::ordered_json out;
  // Set first, so that the key is there even when no reader matches.
  out["simCard"] = nullptr;
  for (const auto& p : radio.peripherals()) {
    const auto module = std::dynamic_pointer_cast<SrModule>(p);
    if (!module) continue;
    if (!reader.empty() && module->address() != reader && module->name() != reader) continue;
    const auto engine = std::dynamic_pointer_cast<EngineReader>(module->reader());
    if (!engine) continue;
    const auto d = engine->engine().simCard().decode();
    nlohmann::ordered_json card;
    card["iccid"] = d.iccid;
    card["imsi"] = d.imsi;
    card["imsiUsim"] = d.imsiUsim;
    card["smsCentre"] = d.smsCentre;
    card["msisdn"] = d.msisdn;
    card["blank"] = d.blank;
    out["simCard"] = card;
    break;
  }
  return out;
}

}  // namespace sim::sr
