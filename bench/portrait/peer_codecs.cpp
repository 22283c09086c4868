/*
 * Codes and decodes RGB pictures in memory with OpenJPEG and libjpeg. The OpenJPEG functions run
 * through callbacks over a MemoryStream, which either reads a span or grows a vector, and copy
 * between interleaved RGB and the library's separate component planes. The JPEG functions replace
 * libjpeg's exit on a fatal error with a longjmp back into the function that made the call, which
 * then reports failure by an empty vector or false. JpegDecoder holds one decompressor across
 * calls and must return it to its idle state after each picture, decoded or not.
 */
#include "bench/portrait/peer_codecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <openjpeg.h>

namespace portrait_bench {
namespace {

// A memory stream for OpenJPEG: reads from or appends to a byte vector.
struct MemoryStream {
  std::vector<std::uint8_t>* out = nullptr;
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
};

// OpenJPEG takes -1, not 0, as the end of the data. A request may be met in part: with 100 bytes
// left, a read of 1024 returns 100 and the next one -1.
OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  const std::size_t left = s->in.size() - s->at;
  if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
  const std::size_t k = n < left ? n : left;
  std::memcpy(buffer, s->in.data() + s->at, k);
  s->at += k;
  return k;
}

// Writes at the current position, which a seek may have moved back, so bytes are overwritten first
// and the vector grows only by what is missing: at 96 of 100 bytes, writing 8 makes it 104.
OPJ_SIZE_T StreamWrite(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  const auto* b = static_cast<const std::uint8_t*>(buffer);
  if (s->at + n > s->out->size()) s->out->resize(s->at + n);
  std::memcpy(s->out->data() + s->at, b, n);
  s->at += n;
  return n;
}

// A forward skip beyond the end fails on input, leaving the position alone, but extends an output
// vector with zero bytes.
OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  const std::size_t size = s->out != nullptr ? s->out->size() : s->in.size();
  if (n < 0 || s->at + static_cast<std::size_t>(n) > size) {
    if (s->out == nullptr) return -1;
    s->out->resize(s->at + static_cast<std::size_t>(n));
  }
  s->at += static_cast<std::size_t>(n);
  return n;
}

// Positions are absolute. The end itself is allowed, anything beyond it is refused, and a seek
// never grows the output.
OPJ_BOOL StreamSeek(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  const std::size_t size = s->out != nullptr ? s->out->size() : s->in.size();
  if (n < 0 || static_cast<std::size_t>(n) > size) return OPJ_FALSE;
  s->at = static_cast<std::size_t>(n);
  return OPJ_TRUE;
}

// The stream keeps a pointer to `m`, so `m` must outlive it. No free function is given, so
// destroying the stream leaves `m` alone.
opj_stream_t* MakeStream(MemoryStream& m, bool input) {
  // A reading stream's buffer needs to hold no more than the input.
  const std::size_t chunk = input ? std::max<std::size_t>(m.in.size(), 1) : OPJ_J2K_STREAM_CHUNK_SIZE;
  opj_stream_t* s = opj_stream_create(chunk, input ? OPJ_TRUE : OPJ_FALSE);
  opj_stream_set_user_data(s, &m, nullptr);
  if (input) {
    opj_stream_set_user_data_length(s, m.in.size());
    opj_stream_set_read_function(s, StreamRead);
  } else {
    opj_stream_set_write_function(s, StreamWrite);
  }
  opj_stream_set_skip_function(s, StreamSkip);
  opj_stream_set_seek_function(s, StreamSeek);
  return s;
}

// `mgr` must stay the first member: libjpeg knows only its address, and JpegErrorExit casts that
// back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that this handler does not return. The function that filled `jump` must still
// be running when it is called.
void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

}  // namespace

std::vector<std::uint8_t> OpenJpegEncode(std::span<const std::uint8_t> rgb, int width, int height,
                                         std::size_t target_bytes) {
  opj_image_cmptparm_t parms[3]{};
  for (auto& p : parms) {
    p.dx = p.dy = 1;
    p.w = static_cast<OPJ_UINT32>(width);
    p.h = static_cast<OPJ_UINT32>(height);
    p.prec = 8;
    p.sgnd = 0;
  }
  opj_image_t* image = opj_image_create(3, parms, OPJ_CLRSPC_SRGB);
  if (image == nullptr) return {};
  // opj_image_create sizes the components only; the picture's extent on the reference grid has to
  // be set separately.
  image->x1 = static_cast<OPJ_UINT32>(width);
  image->y1 = static_cast<OPJ_UINT32>(height);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    for (int c = 0; c < 3; ++c) image->comps[c].data[i] = rgb[i * 3 + c];
  }
  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  params.tcp_numlayers = 1;
  params.cp_disto_alloc = 1;
  // The rate is a compression ratio, not a size: 102 x 126 x 3 = 38556 bytes for a target of 1024
  // give about 37.7. cp_disto_alloc makes the encoder follow it.
  params.tcp_rates[0] = static_cast<float>(rgb.size()) / static_cast<float>(target_bytes);
  params.numresolution = 5;
  params.tcp_mct = 1;
  std::vector<std::uint8_t> out;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  MemoryStream m;
  m.out = &out;
  opj_stream_t* stream = MakeStream(m, false);
  // Stops at the first step that fails; the objects are released either way, and a partly written
  // code-stream is dropped.
  const bool ok = opj_setup_encoder(codec, &params, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) out.clear();
  return out;
}

bool OpenJpegDecode(std::span<const std::uint8_t> j2k, std::vector<std::uint8_t>& rgb) {
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  MemoryStream m;
  m.in = j2k;
  opj_stream_t* stream = MakeStream(m, true);
  opj_image_t* image = nullptr;
  bool ok = opj_setup_decoder(codec, &params) && opj_read_header(stream, codec, &image) &&
            opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
  if (ok && image->numcomps == 3) {
    const std::size_t n = static_cast<std::size_t>(image->comps[0].w) * image->comps[0].h;
    rgb.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        const OPJ_INT32 v = image->comps[c].data[i];
        // Lossy coding can overshoot the 8-bit range, so -3 becomes 0 and 260 becomes 255 instead
        // of wrapping round.
        rgb[i * 3 + c] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  } else {
    ok = false;
  }
  if (image != nullptr) opj_image_destroy(image);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return ok;
}

namespace {

std::vector<std::uint8_t> ArithJpegAtQuality(std::span<const std::uint8_t> rgb, int width, int height,
                                             int quality) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> bytes;
  jpeg_create_compress(&cinfo);
  // An error in any step below comes back here with 1 and skips to the clean-up. `bytes` is filled
  // only after the last step, so it is then still empty.
  if (setjmp(err.jump) == 0) {
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.arith_code = TRUE;
    cinfo.optimize_coding = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t{cinfo.next_scanline} * cinfo.image_width * 3);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    bytes.assign(out, out + size);
  }
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> ArithJpegEncode(std::span<const std::uint8_t> rgb, int width, int height,
                                          std::size_t target_bytes) {
  std::vector<std::uint8_t> best;
  // The sizes are unsigned, so the smaller is taken from the larger: 1100 and 1000 bytes are 76
  // and 24 away from 1024.
  auto distance = [&](const std::vector<std::uint8_t>& v) {
    return v.size() > target_bytes ? v.size() - target_bytes : target_bytes - v.size();
  };
  for (int quality = 1; quality <= 100; ++quality) {
    std::vector<std::uint8_t> jpeg = ArithJpegAtQuality(rgb, width, height, quality);
    if (!jpeg.empty() && (best.empty() || distance(jpeg) < distance(best))) best = std::move(jpeg);
  }
  return best;
}

// Lives on the heap at a fixed address, because `cinfo` points to `err` inside the same object.
struct JpegDecoder::State {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
};

JpegDecoder::JpegDecoder() : state_(std::make_unique<State>()) {
  state_->cinfo.err = jpeg_std_error(&state_->err.mgr);
  state_->err.mgr.error_exit = JpegErrorExit;
  jpeg_create_decompress(&state_->cinfo);
}

JpegDecoder::~JpegDecoder() { jpeg_destroy_decompress(&state_->cinfo); }

bool JpegDecoder::Decode(std::span<const std::uint8_t> jpeg, std::vector<std::uint8_t>& rgb) {
  jpeg_decompress_struct& cinfo = state_->cinfo;
  // Set anew in each call, as a jump buffer is valid only while the function that filled it is
  // running.
  if (setjmp(state_->err.jump)) {
    jpeg_abort_decompress(&cinfo);  // ready for the next picture
    return false;
  }
  // libjpeg reads straight from the caller's bytes, which must stay in place until the picture is
  // finished.
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_abort_decompress(&cinfo);
    return false;
  }
  // Belongs between the two calls: reading the header picks a default output colour space, and
  // starting the decompression fixes it along with the output size.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 3;
  rgb.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // Returns the decompressor to idle with its allocations for this picture released, ready for the
  // next call.
  jpeg_finish_decompress(&cinfo);
  return true;
}

}  // namespace portrait_bench
