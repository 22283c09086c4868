// Writes the benchmark's arithmetic-coded JPEG fixture: the smooth portrait as
// our decoder renders it, coded by libjpeg with arith_code at the quality whose
// file comes nearest to 1 KB (the size of a portrait record).
//   make-arith-jpeg <out.jpg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "bench/portrait/bench_pictures.h"

namespace {

// Codes packed RGB rows, kPictureWidth x 3 bytes each, with a compressor of its own per call. The
// standard error manager prints a message and exits the process on a fatal error, so there is no
// failure result to check.
std::vector<unsigned char> Compress(const std::vector<std::uint8_t>& rgb, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates and enlarges the output itself. `out` and `size` are
  // final only after jpeg_finish_compress, and the buffer is left to the caller to free.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = portrait::kPictureWidth;
  cinfo.image_height = portrait::kPictureHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Has to follow jpeg_set_defaults, which would overwrite the quality tables.
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.arith_code = TRUE;
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + cinfo.next_scanline * cinfo.image_width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<unsigned char> bytes(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.jpg>\n", argv[0]);
    return 2;
  }
  const std::vector<std::uint8_t> rgb = portrait_bench::DecodedPortraitRgb();
  if (rgb.empty()) {
    std::fprintf(stderr, "the bench portrait does not decode\n");
    return 1;
  }
  std::vector<unsigned char> best;
  int best_quality = 0;
  // Tries every quality instead of searching, so file sizes need not rise steadily. The strict
  // comparison keeps the lower quality on a tie: 1000 and 1048 bytes are both 24 away from 1024.
  for (int q = 1; q <= 100; ++q) {
    std::vector<unsigned char> jpg = Compress(rgb, q);
    if (best.empty() || std::labs(static_cast<long>(jpg.size()) - 1024) <
                            std::labs(static_cast<long>(best.size()) - 1024)) {
      best = std::move(jpg);
      best_quality = q;
    }
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  // fclose counts as part of the write, because buffered bytes may fail to reach the disk only
  // then.
  if (f == nullptr || std::fwrite(best.data(), 1, best.size(), f) != best.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes, quality %d\n", argv[1], best.size(), best_quality);
  return 0;
}
