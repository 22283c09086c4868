// DataPackage: the SR driver's frame on the reader link and on TCP.
//
//   55 AA | length (data length + 2, 16-bit little-endian) | cmd | status | data | check
//
// The check byte is the XOR of cmd, status and every data byte. Receivers
// never verify it (peers write other values there), so reading a frame back
// does not either.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "SRIDCardReader/codec/bytes.h"

namespace sr {

class DataPackage {
 public:
  // Bytes around the data: 55 AA, length, cmd, status before, check byte after.
  static constexpr std::size_t kOverhead = 7;
  // The most data a 16-bit length field (data length + 2) can announce.
  static constexpr std::size_t kMaxData = 0xFFFF - 2;

  const Bytes& datas() const { return datas_; }
  void setDatas(Bytes datas) { datas_ = std::move(datas); }
  std::uint8_t cmd() const { return cmd_; }
  void setCmd(std::uint8_t cmd) { cmd_ = cmd; }
  std::uint8_t status() const { return status_; }
  void setStatus(std::uint8_t status) { status_ = status; }
  std::uint8_t crc() const { return crc_; }
  void setCrc(std::uint8_t crc) { crc_ = crc; }
  std::int32_t dataslen() const { return dataslen_; }
  void setDataslen(std::int32_t dataslen) { dataslen_ = dataslen; }

  // Serialises the frame into a buffer the package owns (replaced on each
  // call) and stores the fresh check byte in crc. Data longer than a length
  // field can announce gives an empty frame rather than one whose length
  // field disagrees with its data.
  const Bytes& getAllDatas();

  // XOR of cmd, status and every data byte; also stored in crc.
  std::uint8_t calCRC();

  // Reads a received frame back. Fewer than 7 bytes, a length field below 2,
  // or a length field announcing more than was received (data plus check
  // byte) give no package.
  // Otherwise dataslen is the length field, the data its length - 2 bytes from
  // offset 6 and crc the last byte received; neither the 55 AA marker nor the
  // check byte is tested.
  static std::optional<DataPackage> readFrame(std::span<const std::uint8_t> frame);

 private:
  Bytes datas_;
  std::uint8_t cmd_ = 0;
  std::uint8_t status_ = 0;
  std::uint8_t crc_ = 0;
  std::int32_t dataslen_ = 0;
  Bytes allDatas_;
};

}  // namespace sr
