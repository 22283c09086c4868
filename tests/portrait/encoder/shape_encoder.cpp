/*
 * Converts an object mask into chain-coded outlines, codes these with the background or seed
 * values into a shape section, and predicts the mask a decoder rebuilds from them. TraceContours
 * yields one outline per 8-connected object; EncodeShapeSection sends it as a start point, a first
 * direction and then turns. PredictObjectMask fills the same outlines again, so its result shows
 * what the chain codes really carry rather than the input mask.
 */
#include "tests/portrait/encoder/shape_encoder.h"

#include <algorithm>
#include <stdexcept>

namespace portrait_enc {

namespace {

// Turn symbols: symbol s turns by kTurnOf[s] - 4.
constexpr int kTurnOf[8] = {4, 3, 5, 2, 6, 1, 7, 0};

// Points beyond the picture count as background, so an outline closes along the border.
bool Inside(const std::vector<std::uint8_t>& mask, int x, int y) {
  return x >= 0 && x < kPicW && y >= 0 && y < kPicH && mask[static_cast<std::size_t>(y) * kPicW + x] != 0;
}

// The start must be the object's first pixel in row order; this is what makes the assumed arrival
// direction valid.
ChainContour TraceOne(const std::vector<std::uint8_t>& mask, int sx, int sy) {
  ChainContour chain{sx, sy, {}};
  int x = sx, y = sy;
  int previous = 0;  // as if we arrived moving right: left and above are background
  int first = -1;
  // Upper bound on the chain length, so that the loop ends in any case.
  const std::size_t guard = static_cast<std::size_t>(kPicW) * kPicH * 8;
  while (chain.codes.size() < guard) {
    // Start the clockwise search just past the last neighbour known to be
    // background.
    const int start = (previous % 2 == 0) ? (previous + 7) % 8 : (previous + 6) % 8;
    int dir = -1;
    for (int k = 0; k < 8; ++k) {
      const int d = (start + k) % 8;
      if (Inside(mask, x + kDx[d], y + kDy[d])) {
        dir = d;
        break;
      }
    }
    if (dir < 0) break;  // isolated pixel
    // Being back at the start is not enough, because a thin object can pass through that pixel
    // several times. The outline is complete when the walk would also repeat its first move.
    if (x == sx && y == sy && dir == first) break;
    if (first < 0) first = dir;
    chain.codes.push_back(static_cast<std::uint8_t>(dir));
    x += kDx[dir];
    y += kDy[dir];
    previous = dir;
  }
  return chain;
}

// Span fill and outline of one contour, as the decoder rasterises it, OR-ed
// into a picture-sized image (points outside the picture are dropped).
void FillInto(const ChainContour& c, std::vector<std::uint8_t>& image) {
  // The first walk finds the bounding box, since a chain may leave the picture; clipping waits
  // until the copy at the end.
  int min_x = c.x0, max_x = c.x0, min_y = c.y0, max_y = c.y0;
  int x = c.x0, y = c.y0;
  for (std::uint8_t code : c.codes) {
    x += kDx[code];
    y += kDy[code];
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  const int bw = max_x - min_x + 1, bh = max_y - min_y + 1;
  std::vector<std::uint8_t> box(static_cast<std::size_t>(bw) * bh, 0);
  // Flips a row from its left edge up to a column. Two flips leave the span between them: up to 2
  // and up to 5 sets columns 3 to 5.
  auto toggle_row = [&](int row, int up_to) {
    for (int col = 0; col <= up_to; ++col) box[static_cast<std::size_t>(row) * bw + col] ^= 0xFF;
  };
  // Last vertical step, ignoring horizontal moves. It starts as upward, which suits a start point
  // in the top row of the contour.
  int p = -1;
  x = c.x0 - min_x;
  y = c.y0 - min_y;
  for (std::uint8_t code : c.codes) {
    const int nx = x + kDx[code], ny = y + kDy[code];
    // Where the outline turns from up to down or back, the turning row is crossed twice and needs
    // a flip for each side. In a 3 x 3 square the top row is flipped up to 2 here and up to 0 on
    // the way back.
    if (p == -kDy[code]) {
      toggle_row(y, x);
      toggle_row(ny, nx);
    }
    if (p == kDy[code]) toggle_row(ny, nx);
    if (kDy[code] != 0) p = kDy[code];
    x = nx;
    y = ny;
  }
  // The flips leave out the left edge of each span (column 0 in that square), so the outline is
  // drawn over the fill.
  x = c.x0 - min_x;
  y = c.y0 - min_y;
  box[static_cast<std::size_t>(y) * bw + x] = 0xFF;
  for (std::uint8_t code : c.codes) {
    x += kDx[code];
    y += kDy[code];
    box[static_cast<std::size_t>(y) * bw + x] = 0xFF;
  }
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      const int px = bx + min_x, py = by + min_y;
      if (box[static_cast<std::size_t>(by) * bw + bx] == 0xFF && px >= 0 && px < kPicW && py >= 0 &&
          py < kPicH) {
        image[static_cast<std::size_t>(py) * kPicW + px] = 1;
      }
    }
  }
}

}  // namespace

// Wraps the difference into -4 to 3: from 7 to 1 is a turn of 2, symbol 4. The table holds each
// turn once, so the throw is not reached for any pair of directions.
int TurnSymbol(int from, int to) {
  int turn = ((to - from) % 8 + 8) % 8;
  if (turn >= 4) turn -= 8;  // -4 .. 3
  for (int s = 0; s < 8; ++s) {
    if (kTurnOf[s] - 4 == turn) return s;
  }
  throw std::logic_error("no turn symbol");
}

CodedSection EncodeShapeSection(const ShapeSpec& spec, std::uint8_t first_byte) {
  QmEncoder enc;
  SymbolModelEnc directions(8);
  enc.EncodeNumber(1, static_cast<std::uint32_t>(spec.seed_flag));
  if (spec.seed_flag == 0) {
    for (std::uint8_t channel : spec.background) enc.EncodeNumber(8, channel);
  } else {
    for (const SeedValues& s : spec.seeds) {
      enc.EncodeNumber(9, static_cast<std::uint32_t>(s.a));
      enc.EncodeNumber(9, static_cast<std::uint32_t>(s.b));
      // The value goes out as two bytes, low byte first.
      enc.EncodeNumber(8, static_cast<std::uint32_t>(s.c & 0xFF));
      enc.EncodeNumber(8, static_cast<std::uint32_t>((s.c >> 8) & 0xFF));
      enc.EncodeNumber(8, static_cast<std::uint32_t>(s.d));
    }
  }
  enc.EncodeNumber(8, static_cast<std::uint32_t>(spec.contours.size()));
  for (const ChainContour& c : spec.contours) {
    enc.EncodeNumber(16, static_cast<std::uint32_t>(c.codes.size()));
    enc.EncodeNumber(12, static_cast<std::uint32_t>(c.x0));
    enc.EncodeNumber(12, static_cast<std::uint32_t>(c.y0));
    for (std::size_t k = 0; k < c.codes.size(); ++k) {
      // The first code has no predecessor and is sent as a plain direction. Both kinds share one
      // tree, whose contexts keep adapting from contour to contour.
      const int symbol = k == 0 ? c.codes[0] : TurnSymbol(c.codes[k - 1], c.codes[k]);
      enc.EncodeSymbol(directions, symbol);
    }
  }
  // Without contours the section ends here, and no region flag is sent.
  if (!spec.contours.empty()) {
    enc.EncodeNumber(1, static_cast<std::uint32_t>(spec.region_flag));
    if (spec.region_flag == 1) enc.EncodeNumber(15, static_cast<std::uint32_t>(spec.region_rows));
  }
  return enc.Finish(first_byte);
}

// Only outer outlines are traced, so a hole inside an object is filled again by PredictObjectMask.
// The mask must cover the whole picture.
std::vector<ChainContour> TraceContours(const std::vector<std::uint8_t>& mask) {
  std::vector<ChainContour> out;
  std::vector<std::uint8_t> seen(mask.size(), 0);
  for (int y = 0; y < kPicH; ++y) {
    for (int x = 0; x < kPicW; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kPicW + x;
      if (mask[i] == 0 || seen[i]) continue;
      out.push_back(TraceOne(mask, x, y));
      // Mark the whole 8-connected object so it is traced once.
      std::vector<std::pair<int, int>> stack{{x, y}};
      seen[i] = 1;
      while (!stack.empty()) {
        const auto [cx, cy] = stack.back();
        stack.pop_back();
        for (int d = 0; d < 8; ++d) {
          const int nx = cx + kDx[d], ny = cy + kDy[d];
          if (!Inside(mask, nx, ny)) continue;
          const std::size_t n = static_cast<std::size_t>(ny) * kPicW + nx;
          if (!seen[n]) {
            // Marked when pushed, so a pixel enters the stack once.
            seen[n] = 1;
            stack.push_back({nx, ny});
          }
        }
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> PredictObjectMask(const std::vector<ChainContour>& contours, int shape_mode,
                                            int region_rows) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(kPicW) * kPicH, 0);
  if (contours.empty()) {
    std::fill(mask.begin(), mask.end(), 1);
    return mask;
  }
  for (const ChainContour& c : contours) FillInto(c, mask);
  if (shape_mode == 2) {
    // A copy is needed because the first round of the loop turns the 1s of row 0 into 2s, and the
    // later rows still test for 1.
    const std::vector<std::uint8_t> first_row(mask.begin(), mask.begin() + kPicW);
    for (int r = 0; r < std::min(region_rows, kPicH); ++r) {
      for (int x = 0; x < kPicW; ++x) {
        // Whole columns are marked, even where the pixel was background: with 3 region rows and a
        // first row set at columns 10 to 12, nine pixels become 2.
        if (first_row[static_cast<std::size_t>(x)] == 1) mask[static_cast<std::size_t>(r) * kPicW + x] = 2;
      }
    }
  }
  return mask;
}

}  // namespace portrait_enc
