// Makes the seeds of the platform harnesses (see fuzz/seed_files.h): user
// defaults files written by UserDefaults itself with every value type it
// stores, the same dictionary as a binary property list and with the types
// it only reads, and URLs of the kinds the application opens.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <plist/plist.h>

#include "fuzz/seed_files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

namespace {

// The text without its document-type line (the reader does not need it, and
// it names the format's original maker).
std::string withoutDoctype(std::string text) {
  const auto at = text.find("<!DOCTYPE");
  if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

void userDefaultsSeeds(fuzzseeds::SeedFiles& seeds) {
  const std::string h = "platform_user_defaults_fuzz";
  std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-ud-seeds-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  const std::filesystem::path file = std::filesystem::path(tmpl) / "prefs.plist";
  std::string text;
  {
    platform::UserDefaults d(file);
    d.setInteger("number", 42);
    d.setDouble("time", 2.5);
    d.setBool("writeWithResponse", true);
    d.setString("FastestServer", "192.0.2.7:9000");
    d.setData("a", {0x00, 0x01, 0xFE, 0xFF});
    if (!platform::readFile(file, text)) std::abort();
    seeds.add(h, "every-stored-type.xml", withoutDoctype(text));
    d.setString("number", "17");
    d.setInteger("writeWithResponse", 1);
    d.setString("time", "YES");
    if (!platform::readFile(file, text)) std::abort();
    seeds.add(h, "numbers-as-text.xml", withoutDoctype(text));
  }
  std::filesystem::remove_all(tmpl);

  // The types only a hand-edited or foreign file holds, and the binary form.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "number", plist_new_uint(7));
  plist_dict_set_item(dict, "time", plist_new_real(-0.25));
  plist_dict_set_item(dict, "writeWithResponse", plist_new_bool(0));
  plist_dict_set_item(dict, "FastestServer", plist_new_string("server"));
  const char raw[] = {'\x01', '\x02', '\x03'};
  plist_dict_set_item(dict, "a", plist_new_data(raw, sizeof raw));
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("x"));
  plist_array_append_item(array, plist_new_uint(1));
  plist_dict_set_item(dict, "", array);
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "number", plist_new_uint(3));
  plist_dict_set_item(dict, "nested", inner);
  plist_dict_set_item(dict, "date", plist_new_date(700000000, 0));
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_xml(dict, &out, &len);
  seeds.add(h, "foreign-types.xml", withoutDoctype(std::string(out, len)));
  plist_to_xml_free(out);
  out = nullptr;
  plist_to_bin(dict, &out, &len);
  if (!out) std::abort();  // the old library version gives no binary form of this dictionary
  seeds.add(h, "foreign-types.bplist", std::string_view(out, len));
  plist_to_bin_free(out);
  plist_free(dict);
  // Not a dictionary at the top.
  seeds.add(h, "array-at-top.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array><integer>1</integer></array>\n</plist>\n");
}

void urlSeeds(fuzzseeds::SeedFiles& seeds) {
  const std::string h = "url_parts_fuzz";
  seeds.add(h, "page-link", "https://s.zizar.example/pay/index.html?payment=ok%20done&x=1#top");
  seeds.add(h, "return-url", "zizarapp://pay?payment=%E6%94%AF%E4%BB%98");
  seeds.add(h, "relative", "pay/index.html?payment=");
  seeds.add(h, "host-port", "http://192.0.2.7:8080/");
}

}  // namespace

int main(int argc, char** argv) {
  platform::setLogLevel(platform::LogLevel::Off);
  fuzzseeds::SeedFiles seeds(argc, argv);
  userDefaultsSeeds(seeds);
  urlSeeds(seeds);
  return seeds.result();
}
