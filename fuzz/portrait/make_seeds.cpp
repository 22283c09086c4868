// Makes the seeds of the portrait harness (see fuzz/seed_files.h): the
// simulated reader's default portrait record behind each of the harness's
// mode bytes (stored bytes; the prepared body behind the signature, which
// the harness masks again; no damage on a valid record).
#include <cstdint>
#include <vector>

#include "fuzz/seed_files.h"
#include "portrait/portrait.h"
#include "sim/dc/dc_reader_core.h"

int main(int argc, char** argv) {
  fuzzseeds::SeedFiles seeds(argc, argv);
  const std::vector<std::uint8_t> record = sim::dc::defaultPortraitRecord();
  seeds.add("portrait_fuzz", "stored-record", {0x00}, record);
  std::vector<std::uint8_t> body;
  for (std::size_t i = 10; i < record.size(); ++i) body.push_back(record[i] ^ portrait::kRecordMask);
  seeds.add("portrait_fuzz", "prepared-body", {0x01}, body);
  seeds.add("portrait_fuzz", "valid-record-undamaged", {0x02}, std::vector<std::uint8_t>(16, 0));
  return seeds.result();
}
