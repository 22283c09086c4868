#include "portrait/shape.h"
#include "portrait/test_hooks.h"

#include <algorithm>
#include <cstring>

namespace portrait {

namespace {

constexpr std::size_t kPicturePixels =
    static_cast<std::size_t>(kPictureWidth) * kPictureHeight;

bool InsidePicture(int x, int y) {
  return x >= 0 && x < kPictureWidth && y >= 0 && y < kPictureHeight;
}

// XORs v into row[0..last_x]; `end` is the end of the buffer holding the
// row, so the last 1-7 bytes can go as one 8-byte word (XORed with 0 past
// last_x, which leaves those bytes as they are) when the word lies inside it.
void XorSpan(std::uint8_t* row, int last_x, std::uint8_t v, const std::uint8_t* end) {
  int x = 0;
  // 8 bytes at a time as one word (spans are short: 16-byte vectors measured
  // no faster), then the last few as one masked word or one by one.
  const std::uint64_t v8 = std::uint64_t{v} * 0x0101010101010101u;
  for (; x + 8 <= last_x + 1; x += 8) {
    std::uint64_t word;
    std::memcpy(&word, row + x, sizeof word);
    word ^= v8;
    std::memcpy(row + x, &word, sizeof word);
  }
  const int rest = last_x + 1 - x;  // 0 to 7
  if (rest > 0 && end - (row + x) >= 8) {
    std::uint64_t word;
    std::memcpy(&word, row + x, sizeof word);
    word ^= v8 & ((std::uint64_t{1} << (8 * rest)) - 1);
    std::memcpy(row + x, &word, sizeof word);
    return;
  }
  for (; x <= last_x; ++x) row[x] ^= v;
}

// A chain's points, start first, and its bounding box. Coordinates stay
// within 2000 steps of a 12-bit start, so they fit 16 bits.
struct ChainPoints {
  std::size_t count = 0;  // codes; count + 1 points
  int min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  std::array<std::int16_t, kMaxContourCodes + 1> xs, ys;
};

// Walks a chain of at most kMaxContourCodes codes once.
void WalkChain(const Contour& contour, ChainPoints& pts) {
  const std::size_t count = contour.codes.size();
  pts.count = count;
  int x = contour.x0, y = contour.y0;
  int min_x = x, max_x = x, min_y = y, max_y = y;
  pts.xs[0] = static_cast<std::int16_t>(x);
  pts.ys[0] = static_cast<std::int16_t>(y);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t code = contour.codes[k];
    x += kDirectionDx[code & 7];
    y += kDirectionDy[code & 7];
    pts.xs[k + 1] = static_cast<std::int16_t>(x);
    pts.ys[k + 1] = static_cast<std::int16_t>(y);
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  pts.min_x = min_x;
  pts.max_x = max_x;
  pts.min_y = min_y;
  pts.max_y = max_y;
}

// XOR span fill of the chain with v into the box whose top left is `origin`
// (rows `stride` bytes apart), then the outline ORed with v. Over a box of
// zeros this gives the values 0 and v; other bits of the box are left as they
// were, so several chains can share one plane, each with its own bit.
void FillChain(const ChainPoints& pts, std::uint8_t* origin, std::size_t stride, std::uint8_t v,
               const std::uint8_t* end) {
  // Every vertical step toggles the span left of the chain; p is the last
  // non-zero vertical step (never 0, so horizontal steps toggle nothing), and
  // a reversal toggles both rows of the turn.
  int p = -1;
  for (std::size_t k = 0; k < pts.count; ++k) {
    const int x = pts.xs[k] - pts.min_x, y = pts.ys[k] - pts.min_y;
    const int nx = pts.xs[k + 1] - pts.min_x, ny = pts.ys[k + 1] - pts.min_y;
    const int dy = ny - y;
    if (p == -dy) {
      XorSpan(origin + static_cast<std::size_t>(y) * stride, x, v, end);
      XorSpan(origin + static_cast<std::size_t>(ny) * stride, nx, v, end);
    } else if (p == dy) {
      XorSpan(origin + static_cast<std::size_t>(ny) * stride, nx, v, end);
    }
    if (dy != 0) p = dy;
  }
  // The outline belongs to the object.
  for (std::size_t k = 0; k <= pts.count; ++k) {
    origin[static_cast<std::size_t>(pts.ys[k] - pts.min_y) * stride + (pts.xs[k] - pts.min_x)] |= v;
  }
}

// Every non-zero byte of the picture-sized plane becomes 1.
void NormaliseToOnes(std::uint8_t* plane) {
  // The compiler vectorises this loop for whatever target it builds.
  for (std::size_t i = 0; i < kPicturePixels; ++i) plane[i] = plane[i] != 0 ? 1 : 0;
}

}  // namespace

FilledContour ContourFill(const Contour& contour, std::uint8_t v) {
  // Longer chains than the format allows could ask for a box of gigabytes.
  if (contour.codes.size() > static_cast<std::size_t>(kMaxContourCodes)) return {};
  ChainPoints pts;
  WalkChain(contour, pts);
  FilledContour f;
  f.min_x = pts.min_x;
  f.min_y = pts.min_y;
  f.width = pts.max_x - pts.min_x + 1;
  f.height = pts.max_y - pts.min_y + 1;
  f.image.assign(static_cast<std::size_t>(f.width) * f.height, 0);
  FillChain(pts, f.image.data(), static_cast<std::size_t>(f.width), v,
            f.image.data() + f.image.size());
  return f;
}

std::vector<std::uint8_t> BuildObjectMask(const std::vector<Contour>& contours,
                                          int shape_mode, int region_rows) {
  if (contours.empty() || shape_mode == 0) {
    return std::vector<std::uint8_t>(kPicturePixels, 1);
  }
  // M: union of the filled contours. Each chain gets a bit of its own and is
  // filled straight into M (its box lies inside the picture for every chain
  // the section decoder accepts): that bit is then 1 exactly where the
  // chain's own fill is 0xFF, so the union is "any bit set". After eight
  // chains M is reduced to 0 and 1 and bits 1-7 serve the next ones.
  std::vector<std::uint8_t> mask(kPicturePixels, 0);
  ChainPoints pts;
  int bit = 0;
  for (const Contour& contour : contours) {
    // A longer chain fills nothing (ContourFill gives an empty box).
    if (contour.codes.size() > static_cast<std::size_t>(kMaxContourCodes)) continue;
    if (bit == 8) {
      NormaliseToOnes(mask.data());
      bit = 1;
    }
    const auto v = static_cast<std::uint8_t>(1u << bit++);
    WalkChain(contour, pts);
    if (pts.min_x >= 0 && pts.max_x < kPictureWidth && pts.min_y >= 0 &&
        pts.max_y < kPictureHeight) {
      FillChain(pts,
                mask.data() + static_cast<std::size_t>(pts.min_y) * kPictureWidth + pts.min_x,
                kPictureWidth, v, mask.data() + mask.size());
      continue;
    }
    // A box leaving the picture is filled on its own and clipped.
    const FilledContour f = ContourFill(contour, 0xFF);
    const int x_begin = std::max(f.min_x, 0), x_end = std::min(f.min_x + f.width, kPictureWidth);
    const int y_begin = std::max(f.min_y, 0), y_end = std::min(f.min_y + f.height, kPictureHeight);
    for (int py = y_begin; py < y_end; ++py) {
      const std::uint8_t* from = f.image.data() + static_cast<std::size_t>(py - f.min_y) * f.width;
      std::uint8_t* to = mask.data() + static_cast<std::size_t>(py) * kPictureWidth;
      for (int px = x_begin; px < x_end; ++px) {
        to[px] |= from[px - f.min_x] == 0xFF ? v : std::uint8_t{0};
      }
    }
  }
  // One chain in bit 0 already gives 0 and 1.
  if (bit > 1) NormaliseToOnes(mask.data());
  // (Nothing changes when M's first row holds no 1.)
  if (shape_mode == 2 && region_rows > 0 &&
      std::memchr(mask.data(), 1, kPictureWidth) != nullptr) {
    // The first K rows take 2 where the first row of M is 1 (M's first row as
    // it was before these rows changed).
    const int rows = std::min(region_rows, kPictureHeight);
    std::array<std::uint8_t, kPictureWidth> first_row;
    std::copy(mask.begin(), mask.begin() + kPictureWidth, first_row.begin());
    for (int r = 0; r < rows; ++r) {
      std::uint8_t* row = mask.data() + static_cast<std::size_t>(r) * kPictureWidth;
      for (int x = 0; x < kPictureWidth; ++x) {
        if (first_row[static_cast<std::size_t>(x)] == 1) row[x] = 2;
      }
    }
  }
  return mask;
}

namespace {

// DecodeDirection, inlined into the section's loop.
[[gnu::always_inline]] inline int DirectionSymbol(QmDecoder& decoder, SymbolModel& directions) {
  // Nodes of the balanced 8-symbol tree in pre-order: root 0, then 1 (with 2
  // and 3 below it) on the left and 4 (with 5 and 6) on the right.
  QmContext* cx = directions.contexts().data();
  const int b0 = decoder.QmDecode(cx[0]);
  const int middle = 1 + 3 * b0;
  const int b1 = decoder.QmDecode(cx[middle]);
  const int b2 = decoder.QmDecode(cx[middle + 1 + b1]);
  return 4 * b0 + 2 * b1 + b2;
}

}  // namespace

int DecodeDirection(QmDecoder& decoder, SymbolModel& directions) {
  return DirectionSymbol(decoder, directions);
}

namespace {

// The section's numbers: bits decisions, most significant first, in the one
// context of a two-symbol model. `DecodeNumber` uses the decoder's own model;
// with `fresh` the decisions are written out on a context held here (no tree
// walk, no call per bit), the same while the decoder's model has decided
// nothing yet, as on a decoder made for the section.
struct Numbers {
  QmDecoder& decoder;
  bool fresh;
  QmContext context{};
  int operator()(int bits) {
    if (!fresh) return decoder.DecodeNumber(bits);
    std::uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      v = 2 * v + static_cast<std::uint32_t>(decoder.QmDecode(context));
    }
    return static_cast<int>(v);
  }
};

DecodeStatus ContourShapeDecodeWith(QmDecoder& decoder, bool fresh, ShapeResult& result) {
  Numbers number{decoder, fresh};
  SymbolModel directions(8);
  result = ShapeResult{};

  result.seed_flag = number(1);
  if (result.seed_flag == 0) {
    for (std::uint8_t& channel : result.background) {
      channel = static_cast<std::uint8_t>(number(8));
    }
  } else {
    for (SeedRecord& seed : result.seeds) {
      seed.a = number(9);
      seed.b = number(9);
      const int low = number(8);
      const int high = number(8);
      seed.c = low | high << 8;
      seed.d = number(8);
    }
  }

  const int count = number(8);
  if (count > kMaxContours) return DecodeStatus::kShapeOutOfBounds;
  result.contours.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Contour contour;
    const int codes = number(16);
    if (codes > kMaxContourCodes) return DecodeStatus::kShapeOutOfBounds;
    contour.x0 = number(12);
    contour.y0 = number(12);
    if (!InsidePicture(contour.x0, contour.y0)) return DecodeStatus::kShapeOutOfBounds;
    // A contour of n codes carries exactly n direction symbols: none for n = 0.
    contour.codes.reserve(static_cast<std::size_t>(codes));
    int x = contour.x0, y = contour.y0;
    int direction = 0;
    for (int k = 0; k < codes; ++k) {
      const int symbol = DirectionSymbol(decoder, directions);
      if (k == 0) {
        direction = symbol;
      } else {
        direction += kTurnMap[static_cast<std::size_t>(symbol)] - 4;
        if (direction < 0) direction += 8;
        if (direction > 7) direction -= 8;
      }
      x += kDirectionDx[static_cast<std::size_t>(direction)];
      y += kDirectionDy[static_cast<std::size_t>(direction)];
      if (!InsidePicture(x, y)) return DecodeStatus::kShapeOutOfBounds;
      contour.codes.push_back(static_cast<std::uint8_t>(direction));
    }
    result.contours.push_back(std::move(contour));
  }

  if (count >= 1) {
    const int region_flag = number(1);
    result.shape_mode = region_flag == 1 ? 2 : 1;
    if (region_flag == 1) {
      result.region_rows = number(15);
      if (result.region_rows > kPictureHeight) return DecodeStatus::kShapeOutOfBounds;
    }
  } else {
    result.shape_mode = 0;
  }
  result.mask = BuildObjectMask(result.contours, result.shape_mode, result.region_rows);
  return DecodeStatus::kOk;
}

}  // namespace

DecodeStatus ContourShapeDecode(QmDecoder& decoder, ShapeResult& result) {
  return ContourShapeDecodeWith(decoder, false, result);
}

DecodeStatus ShapeStage(PreparedRecord& record, int header_shape_mode, ShapeResult& result) {
  if (header_shape_mode == 0) {
    result = ShapeResult{};
    result.mask.assign(kPicturePixels, 1);
    return DecodeStatus::kOk;
  }
  const std::uint32_t length = record.ReadU32();
  const std::span<const std::uint8_t> section = record.ReadSection(length);
  QmDecoder decoder(section, length);
  // A fresh decoder: its numbers can take the written-out form.
  const DecodeStatus status = ContourShapeDecodeWith(decoder, true, result);
  if (status != DecodeStatus::kOk) return status;
  if (result.shape_mode == 0) {
    result.mask.assign(kPicturePixels, 1);
    result.seed_flag = 0;
  }
  return DecodeStatus::kOk;
}

void WritePaddedMask(std::span<const std::uint8_t> picture_mask, PaddedSize padded,
                     std::span<std::int32_t> out) {
  const std::size_t W = static_cast<std::size_t>(std::max(padded.width, 0));
  const std::size_t H = static_cast<std::size_t>(std::max(padded.height, 0));
  if (out.size() < W * H) return;
  const std::size_t rows = std::min<std::size_t>(H, kPictureHeight);
  const std::size_t columns = std::min<std::size_t>(W, kPictureWidth);
  const bool whole = picture_mask.size() >= kPicturePixels;
  for (std::size_t y = 0; y < H; ++y) {
    std::int32_t* to = out.data() + y * W;
    std::size_t x = 0;
    if (whole && y < rows) {
      const std::uint8_t* from = picture_mask.data() + y * kPictureWidth;
      for (; x < columns; ++x) to[x] = from[x];
    }
    for (; x < W; ++x) to[x] = 0;
  }
}

DecodeStatus ShapeStage(PreparedRecord& record, int header_shape_mode, PaddedSize padded,
                        ShapeResult& result, std::vector<std::int32_t>& object_mask) {
  const DecodeStatus status = ShapeStage(record, header_shape_mode, result);
  if (status != DecodeStatus::kOk) return status;
  object_mask.resize(static_cast<std::size_t>(std::max(padded.width, 0)) *
                     static_cast<std::size_t>(std::max(padded.height, 0)));
  WritePaddedMask(result.mask, padded, object_mask);
  return DecodeStatus::kOk;
}

}  // namespace portrait
