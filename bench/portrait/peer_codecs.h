// The peer codecs the portrait benchmark times beside ours: OpenJPEG decoding
// a JPEG 2000 code-stream and libjpeg(-turbo) decoding a JPEG, both from memory
// into interleaved 8-bit RGB, and the encoders that make their inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace portrait_bench {

// A J2K code-stream of the RGB picture (width x height x 3 bytes), coded
// losslessly-reversible 5/3 with rate control at about `target_bytes`.
std::vector<std::uint8_t> OpenJpegEncode(std::span<const std::uint8_t> rgb, int width, int height,
                                         std::size_t target_bytes);
// Decodes a J2K code-stream into rgb (resized); false on failure. OpenJPEG
// lets a caller reuse neither a codec nor a stream once it has read an image,
// so both are made per call, the stream's buffer no larger than the input.
bool OpenJpegDecode(std::span<const std::uint8_t> j2k, std::vector<std::uint8_t>& rgb);

// An arithmetic-coded JPEG of the RGB picture (libjpeg's arith_code) at the
// quality whose file comes nearest to `target_bytes`; empty on failure.
std::vector<std::uint8_t> ArithJpegEncode(std::span<const std::uint8_t> rgb, int width, int height,
                                          std::size_t target_bytes);

// A JPEG decompressor made once and reused for every picture, as libjpeg
// lets a caller do.
class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  // Decodes a JPEG (any entropy coding the library supports) into rgb
  // (resized); false on failure.
  bool Decode(std::span<const std::uint8_t> jpeg, std::vector<std::uint8_t>& rgb);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace portrait_bench
