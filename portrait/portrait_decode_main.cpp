// portrait-decode <record-file> <bmp-file>: decodes a stored portrait record
// (1024 bytes, or 1025 with a one-byte prefix) into a 24-bit BMP file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "portrait/portrait.h"

// Exit status is 2 for a wrong argument count, 1 for any failure and 0 on success. The output file
// is opened only after decoding succeeds, so a rejected record leaves an existing file there
// untouched.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: portrait-decode <record-file> <bmp-file>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "portrait-decode: cannot open " << argv[1] << "\n";
    return 1;
  }
  // Read at most one byte more than the longest accepted file.
  std::vector<std::uint8_t> data;
  char c;
  // Stops at 1026 bytes, a size that matches neither accepted length, so an oversized file is
  // rejected without being read whole.
  while (data.size() <= portrait::kRecordSize + 1 && in.get(c)) {
    data.push_back(static_cast<std::uint8_t>(c));
  }
  // Hitting end of file also sets failbit, so only bad() singles out a real read error.
  if (in.bad()) {
    std::cerr << "portrait-decode: cannot read " << argv[1] << "\n";
    return 1;
  }
  // A view into data, which must not be resized while record is in use.
  std::span<const std::uint8_t> record(data);
  if (data.size() == portrait::kRecordSize + 1) {
    record = record.subspan(1);
  } else if (data.size() != portrait::kRecordSize) {
    std::cerr << "portrait-decode: " << argv[1]
              << " is not a portrait record (expected 1024 bytes, found "
              << (data.size() > portrait::kRecordSize + 1 ? "more" : std::to_string(data.size()))
              << ")\n";
    return 1;
  }
  std::vector<std::uint8_t> bmp(portrait::kBmpSize);
  const portrait::DecodeStatus status = portrait::DecodePortrait(record, bmp);
  if (status != portrait::DecodeStatus::kOk) {
    std::cerr << "portrait-decode: " << argv[1] << ": " << portrait::DescribeStatus(status)
              << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
  // Closing flushes buffered bytes, so the test below catches a failed open, write or flush alike.
  out.close();
  if (!out) {
    std::cerr << "portrait-decode: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
