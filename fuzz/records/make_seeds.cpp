// Makes the seeds of the record parsers' harness (see fuzz/seed_files.h):
// the security module's card-read and no-card responses as the records
// builders make them, and the card text alone.
#include "fuzz/seed_files.h"
#include "records/id2txt.h"
#include "records/security_module_response.h"
#include "sim/dc/dc_reader_core.h"
#include "sim/serialgatt/card_reply.h"

int main(int argc, char** argv) {
  fuzzseeds::SeedFiles seeds(argc, argv);
  const records::Bytes text = records::buildId2Txt(sim::serialgatt::defaultCard());
  seeds.add("records_fuzz", "card-read", records::buildSecurityModuleResponse(text, sim::dc::defaultPortraitRecord()));
  seeds.add("records_fuzz", "no-card", records::buildNoCardSecurityModuleResponse());
  seeds.add("records_fuzz", "card-text", text);
  return seeds.result();
}
