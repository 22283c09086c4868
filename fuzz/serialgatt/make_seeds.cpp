// Makes the seeds of the Serial-GATT reply harness (see fuzz/seed_files.h):
// the simulated reader's card-read and no-card replies behind the harness's
// first byte (odd: the card-read reply is armed).
#include "fuzz/seed_files.h"
#include "sim/serialgatt/card_reply.h"

int main(int argc, char** argv) {
  fuzzseeds::SeedFiles seeds(argc, argv);
  seeds.add("fuzz_serialgatt_reply", "card-read", {0x01},
            sim::serialgatt::cardReadReply(sim::serialgatt::defaultCard()));
  seeds.add("fuzz_serialgatt_reply", "no-card", {0x03}, sim::serialgatt::noCardReply());
  return seeds.result();
}
