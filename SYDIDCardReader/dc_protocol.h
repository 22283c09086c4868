// DCProtocol: the codec of the DC reader frame. It builds request frames and
// cuts reply frames out of the byte stream a reader link delivers, skipping
// damaged frames and resynchronising on the next preamble. Free of I/O, clocks
// and threads; one instance serves the main thread.
//
// Decoded frames leave through DCProtocolDelegate: frames of every module but
// 0x0D as dcProtocolResultModuleFuncError, module 0x0D payloads through the
// relay splitter as dealReaderResultError.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SYDIDCardReader/dc_byte_queue.h"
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

namespace dc {
// The step counter of a server-decoded card read, shared by the adapter (which
// sets it to 1 at the read start and raises it after each reader message) and
// the server-frame encoder. One card read at a time uses it.
extern std::atomic<std::int32_t> stepCounter;

// The settings key of the client envelope's DES key (8 ASCII characters, secret).
inline constexpr const char* kEnvelopeKeySetting = "dc.envelopeKey";
inline constexpr const char* kEnvelopeKeyDefault = "Zr4dcK9e";

// The text "20011458" that stands in for a device id of the wrong length.
inline constexpr const char* kFallbackDeviceId = "20011458";

// The 16-digit device id text cut out of a 40-digit per-device identifier
// (shorter identifiers give what their digits allow, never reading past).
std::string deviceIdFromIdentifier(const std::string& identifier);

// Decides when a decoding-server reply is whole, by the bytes the app reads:
// 0 while under 24 bytes (or under 26 when byte 20 is 0); 24 when byte 20 is
// not 0; 26 when the inner length v (signed) is below 4; else 24 + v.
std::size_t serverReplyWholeLength(std::span<const std::uint8_t> reply);
}  // namespace dc

class DCProtocol {
 public:
  // Largest frame the receive side accepts. The wire allows up to 65547 bytes,
  // but nothing the readers answer comes near this (the largest reply is the
  // 1313-byte card read); a longer length field is treated as damaged so that
  // a corrupted length cannot stall the stream or hold a large buffer.
  static constexpr std::size_t kMaxAcceptedFrame = 16384;
  static constexpr std::size_t kInitialCapacity = 2048;

  DCProtocol();
  // With the per-device identifier given (tests); the default constructor
  // reads the platform's when the device id is first needed.
  explicit DCProtocol(const std::string& deviceIdentifier);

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

  // ---- Relay and decoding-server frames --------------------------------------
  // A relay frame (7E direction func m data CRC 7F) inside a reader frame of
  // module 0x0D, func 1; sets the comm flag to FF FF. Data too long for the
  // u16 length gives an empty result.
  std::vector<std::uint8_t> encode2DirectionFunc(std::span<const std::uint8_t> data,
                                                 std::uint8_t direction, std::uint8_t func);
  // The server request carrying one reader relay frame; at step 1 the frame
  // is rewritten first. Empty when a step-1 frame is under 9 bytes or the
  // payload does not fit the u16 length.
  std::vector<std::uint8_t> encodeToServer(std::span<const std::uint8_t> relayFrame);
  // One server reply: nothing when refused (byte 20 not 0) or malformed; the
  // card message (payload bytes 1 and 2 both 4) as it is; any other payload
  // wrapped as a module 0x0D reader frame. Keeps the reply's comm flag when
  // it accepts the reply.
  std::optional<std::vector<std::uint8_t>> decodeFromServer(std::span<const std::uint8_t> reply);

  // Pairs of hexadecimal digits to bytes; a last odd character is ignored.
  static std::vector<std::uint8_t> HexStringToHex(const std::string& text);
  // The local time as "yyyyMMddHHmmssmm" (minutes twice), 16 bytes.
  static std::vector<std::uint8_t> getTime();

  // The client envelope (nothing sends it): DES under the envelope key.
  // Empty when the key setting is not 8 characters or the lengths overflow.
  std::vector<std::uint8_t> encodeToServerClient(std::span<const std::uint8_t> data);
  // Empty for a step other than 1, 2 or 3.
  std::vector<std::uint8_t> encodeToServerClientWithStep(std::span<const std::uint8_t> data, int step);
  // An envelope reply's data: bytes 17 to the one before the last decrypted,
  // from plain byte 29 on; nothing when too short or not whole blocks.
  std::optional<std::vector<std::uint8_t>> encryDes(std::span<const std::uint8_t> reply);
  std::optional<std::vector<std::uint8_t>> encryDesWithStep(std::span<const std::uint8_t> reply,
                                                            int step);
  // The bytes a hexadecimal text spells, as text (logged).
  static std::string stringFromHexString(const std::string& text);
  static std::vector<std::uint8_t> serverToReader(std::vector<std::uint8_t> data) { return data; }

  // The device id text (16 hexadecimal digits, or "20011458").
  const std::string& imei();
  void setImei(const std::string& imei) {
    imei_ = imei;
    imeiLoaded_ = true;
  }
  std::array<std::uint8_t, 2> commFlag() const { return commFlag_; }
  std::span<const std::uint8_t> mtmpTime() const { return mtmpTime_; }

  DCProtocolDelegate* delegate() const { return delegate_; }
  // Not owned: the delegate must outlive its registration.
  void setDelegate(DCProtocolDelegate* d) { delegate_ = d; }

  // Bytes waiting in the receive buffer (for tests and the fuzzer).
  std::span<const std::uint8_t> bufferData() const { return bufferData_.view(); }
  std::int16_t packetLen() const { return packetLen_; }

 private:
  std::size_t size() const { return bufferData_.size(); }
  const std::uint8_t* data() const { return bufferData_.data(); }
  void consume(std::size_t n) {
    bufferData_.consume(n);
    waitingFor_ = 0;
  }

  dc::ByteQueue bufferData_;    // receive buffer
  dc::ByteQueue relayScratch_;  // holds a relay frame's data while the splitter cuts it
  // Length of the frame at the front of the buffer that still lacks bytes (0
  // when none): until that many bytes wait, a scan would find just that, so
  // a long frame arriving in many small blocks is not scanned again for each.
  std::size_t waitingFor_ = 0;
  std::int16_t packetLen_ = 0;            // data length of the relay frame being cut
  DCProtocolDelegate* delegate_ = nullptr;
  bool scanning_ = false;
  std::string imei_;
  bool imeiLoaded_ = false;
  std::array<std::uint8_t, 2> commFlag_{0xFF, 0xFF};
  std::vector<std::uint8_t> mtmpTime_;

  std::vector<std::uint8_t> deviceIdBytes(bool fixLength);
  std::vector<std::uint8_t> clientEnvelope(std::span<const std::uint8_t> data, std::uint8_t kind,
                                           bool firstStep);                 // a delegate fed us more bytes mid-scan
};
