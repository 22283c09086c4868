// Makes the seeds of the update plugin's harnesses (see fuzz/seed_files.h):
// the manifest as the simulated update server publishes it (its default
// version and description) and version texts.
#include <nlohmann/json.hpp>

#include "fuzz/seed_files.h"
#include "sim/servers/update_server.h"

int main(int argc, char** argv) {
  fuzzseeds::SeedFiles seeds(argc, argv);
  const sim::servers::UpdateServerConfig config;
  nlohmann::json manifest;
  manifest["version"] = config.version;
  manifest["description"] = config.description;
  manifest["url"] = "http://127.0.0.1:8080/DownloadFiles/download.html";
  seeds.add("update_manifest_fuzz", "newer", manifest.dump());
  manifest["version"] = "1.0.0";
  seeds.add("update_manifest_fuzz", "same", manifest.dump());
  seeds.add("version_value_fuzz", "three-parts", "1.10.3");
  seeds.add("version_value_fuzz", "signs-and-blanks", " -2. +7.x");
  return seeds.result();
}
