/*
 * Converts between a command frame's fields and its wire bytes. getAllDatas computes the length
 * and check byte afresh from the fields, while readFrame keeps the received values as they came.
 */
#include "SRIDCardReader/servers/data_package.h"

namespace sr {

std::uint8_t DataPackage::calCRC() {
  std::uint8_t c = cmd_ ^ status_;
  for (std::uint8_t b : datas_) c ^= b;
  crc_ = c;
  return c;
}

const Bytes& DataPackage::getAllDatas() {
  allDatas_.clear();
  if (datas_.size() > kMaxData) return allDatas_;
  // Counts cmd and status with the data: 3 data bytes give 5, sent as 05 00, in a frame of 10
  // bytes.
  const std::size_t len = datas_.size() + 2;
  allDatas_.reserve(datas_.size() + kOverhead);
  allDatas_.push_back(0x55);
  allDatas_.push_back(0xAA);
  allDatas_.push_back(static_cast<std::uint8_t>(len & 0xFF));
  allDatas_.push_back(static_cast<std::uint8_t>(len >> 8));
  allDatas_.push_back(cmd_);
  allDatas_.push_back(status_);
  allDatas_.insert(allDatas_.end(), datas_.begin(), datas_.end());
  allDatas_.push_back(calCRC());
  return allDatas_;
}

std::optional<DataPackage> DataPackage::readFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kOverhead) return std::nullopt;
  const std::size_t len = frame[2] | (static_cast<std::size_t>(frame[3]) << 8);
  if (len < 2) return std::nullopt;
  // The test above keeps this subtraction from wrapping. Bytes beyond the announced frame are
  // accepted but left out of the data.
  const std::size_t dataLen = len - 2;
  if (kOverhead + dataLen > frame.size()) return std::nullopt;  // data and check byte
  DataPackage p;
  p.dataslen_ = static_cast<std::int32_t>(len);
  p.cmd_ = frame[4];
  p.status_ = frame[5];
  p.datas_.assign(frame.begin() + 6, frame.begin() + 6 + static_cast<std::ptrdiff_t>(dataLen));
  p.crc_ = frame.back();
  return p;
}

}  // namespace sr
