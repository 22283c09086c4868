// DCProtocol: construction and the request encoders.
#include "SYDIDCardReader/dc_protocol.h"

#include "SYDIDCardReader/dc_crc16.h"

DCProtocol::DCProtocol() : bufferData_(kInitialCapacity) {}

// Marks the id as loaded, so imei() never asks the platform for its identifier on this instance.
DCProtocol::DCProtocol(const std::string& deviceIdentifier) : DCProtocol() {
  imei_ = dc::deviceIdFromIdentifier(deviceIdentifier);
  imeiLoaded_ = true;
}

std::uint16_t DCProtocol::CalcCrc16PInDataNInLen(std::int16_t seed, const std::uint8_t* pInData,
                                                 int nInLen) {
  // A negative length must stop here, because the cast to size_t below would turn it into a huge
  // span. With no bytes the CRC is the seed itself.
  if (pInData == nullptr || nInLen <= 0) return static_cast<std::uint16_t>(seed);
  return dc::crc16(static_cast<std::uint16_t>(seed),
                   std::span(pInData, static_cast<std::size_t>(nInLen)));
}

std::vector<std::uint8_t> DCProtocol::encodeEncryModuleFunc(std::span<const std::uint8_t> data,
                                                            std::uint8_t encry, std::uint8_t module,
                                                            std::uint8_t func) const {
  return dc::encodeFrame(data, encry, module, func);
}

std::vector<std::uint8_t> DCProtocol::encodeToPrintEncryModuleFunc(
    std::span<const std::uint8_t> tail, std::uint8_t encry, std::uint8_t module,
    std::uint8_t func) const {
  std::vector<std::uint8_t> out;
  out.reserve(dc::kPreambleSize + 5 + tail.size());
  out.insert(out.end(), 8, dc::kPreambleByte);
  out.push_back(dc::kPreambleEnd);
  // The receive side takes a frame as this length plus 12, so 140 means 152 bytes; the 14 written
  // here leave 138 for the caller's tail.
  out.push_back(0x8C);  // the receipt's fixed length field, 140
  out.push_back(0x00);
  out.push_back(encry);
  out.push_back(module);
  out.push_back(func);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
