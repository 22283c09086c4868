// DCProtocol: the codec of the DC reader frame. It builds request frames and
// cuts reply frames out of the byte stream a reader link delivers, skipping
// damaged frames and resynchronising on the next preamble. Free of I/O, clocks
// and threads; one instance serves the main thread.
//
// Decoded frames leave through DCProtocolDelegate: frames of every module but
// 0x0D as dcProtocolResultModuleFuncError, module 0x0D payloads through the
// relay splitter as dealReaderResultError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "SYDIDCardReader/dc_frame.h"

// The error object the DC stack hands around: a code and a message (the
// message travels in the domain, as the driver's callers expect).
struct DCError {
  int code = 0;
  std::string domain;
};

class DCProtocolDelegate {
 public:
  virtual ~DCProtocolDelegate() = default;
  // A frame of a module other than 0x0D; `error` is always null.
  virtual void dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>& data,
                                               std::uint8_t module, std::uint8_t func,
                                               const DCError* error) {
    (void)data, (void)module, (void)func, (void)error;
  }
  // One relay frame cut off the receive buffer (0x7E .. 0x7F, unchecked).
  virtual void dealReaderResultError(const std::vector<std::uint8_t>& frame, const DCError* error) {
    (void)frame, (void)error;
  }
  // Declared for completeness; the codec never sends it.
  virtual void dealServerResultError(const std::vector<std::uint8_t>& data, const DCError* error) {
    (void)data, (void)error;
  }
};

class DCProtocol {
 public:
  // Largest frame the receive side accepts. The wire allows up to 65547 bytes,
  // but nothing the readers answer comes near this (the largest reply is the
  // 1313-byte card read); a longer length field is treated as damaged so that
  // a corrupted length cannot stall the stream or hold a large buffer.
  static constexpr std::size_t kMaxAcceptedFrame = 16384;
  static constexpr std::size_t kInitialCapacity = 2048;

  DCProtocol();

  // CRC-16/XMODEM from `seed` over `nInLen` bytes (a negative length counts as 0).
  static std::uint16_t CalcCrc16PInDataNInLen(std::int16_t seed, const std::uint8_t* pInData,
                                              int nInLen);

  // A complete frame around `data` (empty data allowed). Data too long for the
  // length field yields an empty result.
  std::vector<std::uint8_t> encodeEncryModuleFunc(std::span<const std::uint8_t> data,
                                                  std::uint8_t encry, std::uint8_t module,
                                                  std::uint8_t func) const;

  // Receipt print: preamble, the fixed length 140, encry, module, func and the
  // caller's prebuilt tail (which carries its own CRC and trailer) unchanged.
  std::vector<std::uint8_t> encodeToPrintEncryModuleFunc(std::span<const std::uint8_t> tail,
                                                         std::uint8_t encry, std::uint8_t module,
                                                         std::uint8_t func) const;

  // Bytes just received from the reader link; empty input is ignored.
  void decode(std::span<const std::uint8_t> bytes);

  // Steps of the receive side, public for the DC adapter and the tests.
  void doDecode();
  // Index of the first preamble, or the buffer length when there is none.
  std::size_t getHeaderIndex() const;
  // Frame length (L + 12) at preamble `index`; 0 after dropping a bad length;
  // buffer length + 1 when too few bytes are buffered to read the length.
  std::size_t calcPacketLength(std::size_t index);
  // Trailer and CRC test of the frame at preamble `index` (the length
  // argument is not used; the frame's own length field is).
  bool packetCheckPacketLen(std::size_t index, std::size_t packetLen) const;
  // The relay splitter: cuts one relay frame off the front of the buffer.
  void doDecode2();

  // Empties the receive buffer.
  void reset();

  DCProtocolDelegate* delegate() const { return delegate_; }
  // Not owned: the delegate must outlive its registration.
  void setDelegate(DCProtocolDelegate* d) { delegate_ = d; }

  // Bytes waiting in the receive buffer (for tests and the fuzzer).
  std::span<const std::uint8_t> bufferData() const {
    return std::span(bufferData_).subspan(head_);
  }
  std::int16_t packetLen() const { return packetLen_; }

 private:
  std::size_t size() const { return bufferData_.size() - head_; }
  const std::uint8_t* data() const { return bufferData_.data() + head_; }
  void consume(std::size_t n);
  void compact();

  std::vector<std::uint8_t> bufferData_;  // receive buffer; bytes before head_ are consumed
  std::size_t head_ = 0;
  std::vector<std::uint8_t> tmpBuffer_;   // relay assembly buffer
  std::int16_t packetLen_ = 0;            // data length of the relay frame being cut
  DCProtocolDelegate* delegate_ = nullptr;
  bool scanning_ = false;                 // a delegate fed us more bytes mid-scan
};
