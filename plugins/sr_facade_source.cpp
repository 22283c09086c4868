/*
 * Chooses which SR facade the plugins use, an installed source or the library's own factory, and
 * turns a card dictionary into the page's record string.
 */
#include "plugins/sr_facade_source.h"

#include <mutex>

namespace sr_plugins {

namespace {
std::mutex gMu;
FacadeSource gSource;
}  // namespace

void setFacadeSource(FacadeSource source) {
  std::lock_guard<std::mutex> lk(gMu);
  gSource = std::move(source);
}

std::shared_ptr<sr::SRIDCardReader> facadeFor(const sr::SrLogin& login) {
  FacadeSource source;
  {
    std::lock_guard<std::mutex> lk(gMu);
    // Copied so that the source runs without gMu; one that called setFacadeSource while it was
    // held would deadlock.
    source = gSource;
  }
  if (source) return source(login);
  return sr::SRIDCardReader::instanceWithManagerIPPortAccountPasswordKey(login.managerHost, login.managerPort,
                                                                         login.account, login.password, login.key);
}

std::string idRecordString(const records::TextDictionary& d) {
  std::string out;
  bool first = true;
  for (const char* key : {"Name", "CardNo", "Address", "Sex", "EffectedDate", "ExpiredDate", "Nation", "Born",
                          "IssuedAt"}) {
    if (!first) out += "|";
    first = false;
    const auto it = d.find(key);
    // A missing key leaves its field empty, so the later fields keep their positions.
    if (it != d.end()) out += it->second;
  }
  return out;
}

}  // namespace sr_plugins
