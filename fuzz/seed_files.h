// The seed corpora of the fuzz harnesses: small valid inputs made by the
// project's own builders, kept beside each harness in corpus/<harness>/.
// A seed maker lists its seeds through SeedFiles and is run in one of two ways:
//   <maker> <corpus folder>          writes the seeds (after a format change)
//   <maker> --check <corpus folder>  fails unless the kept seeds are the ones
//                                    it makes now, and no others (CTest runs
//                                    this: a fuzzer run with the folder as its
//                                    corpus would have added its own inputs)
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzseeds {

class SeedFiles {
 public:
  SeedFiles(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--check") {
      check_ = true;
      root_ = argv[2];
    } else if (argc == 2) {
      root_ = argv[1];
    } else {
      std::fprintf(stderr, "usage: %s [--check] <corpus folder>\n", argv[0]);
      failed_ = true;
    }
  }

  void add(const std::string& harness, const std::string& name, std::span<const std::uint8_t> bytes) {
    if (root_.empty()) return;
    const auto path = root_ / harness / name;
    made_.insert(path);
    if (check_) {
      std::ifstream in(path, std::ios::binary);
      const std::vector<std::uint8_t> kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.is_open() || !std::equal(kept.begin(), kept.end(), bytes.begin(), bytes.end())) {
        std::fprintf(stderr, "%s: not the seed the maker makes now (remake the seeds)\n", path.c_str());
        failed_ = true;
      }
      return;
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "%s: cannot write\n", path.c_str());
      failed_ = true;
    }
  }
  void add(const std::string& harness, const std::string& name, std::string_view text) {
    add(harness, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // A seed led by the harness's selector bytes.
  void add(const std::string& harness, const std::string& name, std::vector<std::uint8_t> prefix,
           std::span<const std::uint8_t> bytes) {
    prefix.insert(prefix.end(), bytes.begin(), bytes.end());
    add(harness, name, std::span<const std::uint8_t>(prefix));
  }

  int result() {
    if (check_ && !root_.empty()) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ec)) {
        if (entry.is_regular_file() && !made_.count(entry.path())) {
          std::fprintf(stderr, "%s: not a seed the maker makes (remove it)\n", entry.path().c_str());
          failed_ = true;
        }
      }
    }
    return failed_ ? 1 : 0;
  }

 private:
  std::filesystem::path root_;
  std::set<std::filesystem::path> made_;
  bool check_ = false;
  bool failed_ = false;
};

}  // namespace fuzzseeds
