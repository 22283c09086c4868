// Where the SR plugins get the SR facade from: the process-wide facade,
// created by the first factory call with the caller's SR login, unless a
// test has put a facade source of its own in place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "SRIDCardReader/sr_id_card_reader.h"
#include "SRIDCardReader/servers/sr_login_settings.h"
#include "records/id2_info.h"

namespace sr_plugins {

using FacadeSource = std::function<std::shared_ptr<sr::SRIDCardReader>(const sr::SrLogin& login)>;

// Replaces the source (none: the process-wide facade's factory).
void setFacadeSource(FacadeSource source);
// The facade for this login (the factory's rules: the first call fixes it).
std::shared_ptr<sr::SRIDCardReader> facadeFor(const sr::SrLogin& login);

// The ID record string of the SR card text dictionary: "Name", "CardNo",
// "Address", "Sex", "EffectedDate", "ExpiredDate", "Nation", "Born",
// "IssuedAt" joined by "|", each as the driver gave it.
std::string idRecordString(const records::TextDictionary& dictionary);

}  // namespace sr_plugins
