/*
 * Codes the coefficients of one component that belong to one pass into a QM-coded section, from
 * the top bit-plane down, and builds the values a decoder would hold after the same symbols. Each
 * plane first sends significance symbols from the LL band to the finest level, with zerotrees to
 * skip empty subtrees, then refines and reorders the list of significant positions. Significance,
 * list, reconstruction and adaptive models carry over from plane to plane, while the visit codes
 * and subtree flags are rebuilt for each. A symbol limit can end the scan at any symbol, and the
 * section is still finished.
 */
#include "tests/portrait/encoder/coefficient_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace portrait_enc {

namespace {

// Differs from the stored codes: 0 to 3 for symbols of this pass, 4 and 5 for positions outside
// it.
constexpr std::uint8_t kNotVisited = 0xFF;

struct Band {
  int y0, x0, h, w;
  bool column_major;
};

// The three high bands of level l in scan order: HL by columns, LH and HH by rows.
std::vector<Band> BandsOf(const Geometry& g, int l) {
  // Both the size and the offset of the bands at level l: with width 104 and height 128, HL of
  // level 1 covers columns 52..103 and rows 0..63.
  const int w = g.width >> l, h = g.height >> l;
  return {{0, w, h, w, true}, {h, 0, h, w, false}, {h, w, h, w, false}};
}

// The visiting order is the symbol order of the stream, so it must not change on one side alone.
// The callback cannot stop the loop, so BitPlane turns later calls into no-ops through its ok
// flag.
template <typename F>
void ForEachIn(const Band& b, F&& f) {
  if (b.column_major) {
    for (int x = b.x0; x < b.x0 + b.w; ++x)
      for (int y = b.y0; y < b.y0 + b.h; ++y) f(y, x);
  } else {
    for (int y = b.y0; y < b.y0 + b.h; ++y)
      for (int x = b.x0; x < b.x0 + b.w; ++x) f(y, x);
  }
}

// Holds references to the coefficients and the mask, so both must outlive it. Good for a single
// Run, which finishes the encoder and moves the reconstruction out.
class Scanner {
 public:
  Scanner(const std::vector<std::int32_t>& c, const Geometry& g, const std::vector<std::int32_t>& dm,
          int pass, const ScanOptions& opt)
      : c_(c), g_(g), dm_(dm), pass_(pass), opt_(opt), W_(static_cast<std::size_t>(g.width)),
        sig_(c.size(), 0), visit_(c.size(), kNotVisited), rec_(c.size(), 0) {}

  ComponentCode Run(int top) {
    bool going = true;
    for (int bp = top; bp >= 0 && going; --bp) {
      going = BitPlane(bp);
    }
    ComponentCode out;
    out.top_bitplane = top;
    out.section = enc_.Finish();
    out.reconstruction = std::move(rec_);
    out.symbols = symbols_;
    return out;
  }

 private:
  std::size_t At(int y, int x) const { return static_cast<std::size_t>(y) * W_ + static_cast<std::size_t>(x); }
  bool InPass(int y, int x) const { return dm_[At(y, x)] == pass_; }

  bool Emit(SymbolModelEnc& model, int symbol) {
    // Checked before coding, so a refused symbol touches neither the models nor the stream;
    // callers update their own state after success. A negative limit means none.
    if (opt_.max_symbols >= 0 && symbols_ >= opt_.max_symbols) return false;
    enc_.EncodeSymbol(model, symbol);
    enc_.Mark();
    ++symbols_;
    return true;
  }

  // The decoder's zerotree test: the nearest visited ancestor decides.
  bool InZerotree(int y, int x, int level) const {
    // With 3 levels, a level 1 position has two ancestors in the high bands, at (y >> 1, x >> 1)
    // and (y >> 2, x >> 2); kIntoLL adds a third in the LL band.
    int steps = g_.levels - level;
    if (opt_.walk == ZerotreeWalk::kIntoLL) ++steps;
    for (int k = 1; k <= steps; ++k) {
      const std::uint8_t v = visit_[At(y >> k, x >> k)];
      // Codes 2 and 4 announce an empty subtree. An ancestor found significant in an earlier plane
      // has no code in this one, so the walk goes on past it.
      if (v != kNotVisited) return v == 2 || v == 4;
    }
    return false;
  }

  // For every position of levels 2..L: does a strict descendant become
  // significant in this bit-plane, and does one belong to this pass.
  void PrepareSubtrees(std::int32_t t) {
    need_.assign(c_.size(), 0);
    has_pass_.assign(c_.size(), 0);
    // Runs from the finest level up, so a position's own flags are complete before they are passed
    // to its parent.
    for (int l = 1; l < g_.levels; ++l) {
      for (const Band& b : BandsOf(g_, l)) {
        ForEachIn(b, [&](int y, int x) {
          const std::size_t i = At(y, x);
          const bool self = InPass(y, x) && !sig_[i] && std::abs(c_[i]) >= t;
          const std::size_t parent = At(y >> 1, x >> 1);
          if (self || need_[i]) need_[parent] = 1;
          if (InPass(y, x) || has_pass_[i]) has_pass_[parent] = 1;
        });
      }
    }
  }

  // A significance symbol: applies it to the decoder's view.
  bool Significance(SymbolModelEnc& model, int y, int x, std::int32_t t, int insignificant_symbol,
                    bool store_visit) {
    const std::size_t i = At(y, x);
    int s = insignificant_symbol;
    if (std::abs(c_[i]) >= t) s = c_[i] > 0 ? 0 : 1;
    if (!Emit(model, s)) return false;
    if (store_visit) visit_[i] = static_cast<std::uint8_t>(s);
    if (s <= 1) {
      // The magnitude starts at the threshold, the one bit known so far; refinement adds the lower
      // bits.
      rec_[i] = s == 0 ? t : -t;
      sig_[i] = 1;
      list_.push_back({y, x});
    }
    return true;
  }

  bool BitPlane(int bp) {
    const std::int32_t t = std::int32_t{1} << bp;
    std::fill(visit_.begin(), visit_.end(), kNotVisited);
    PrepareSubtrees(t);

    const int llw = g_.width >> g_.levels, llh = g_.height >> g_.levels;
    for (int y = 0; y < llh; ++y) {
      for (int x = 0; x < llw; ++x) {
        if (!InPass(y, x) || sig_[At(y, x)]) continue;
        if (!Significance(ll_, y, x, t, 2, true)) return false;
      }
    }
    // Coarse to fine, because InZerotree reads the codes that the coarser levels have just stored.
    for (int l = g_.levels; l >= 1; --l) {
      bool ok = true;
      for (const Band& b : BandsOf(g_, l)) {
        ForEachIn(b, [&](int y, int x) {
          if (!ok) return;
          const std::size_t i = At(y, x);
          const bool zt = InZerotree(y, x, l);
          if (InPass(y, x)) {
            if (zt || sig_[i]) return;
            int insignificant = 2;
            // Symbol 3 keeps the subtree open, symbol 2 closes it. Level 1 has no descendants, so
            // its model does without symbol 3.
            if (l > 1 && (need_[i] || !opt_.use_zerotrees)) insignificant = 3;
            ok = Significance(l == 1 ? finest_ : high_, y, x, t, insignificant, true);
          } else if (l > 1 && !zt && has_pass_[i]) {
            // A position outside the pass carries no value here, but one symbol tells whether its
            // subtree must be scanned. It is sent just when that subtree holds positions of this
            // pass.
            const int s = (need_[i] || !opt_.use_zerotrees) ? 1 : 0;
            ok = Emit(out_of_pass_, s);
            if (ok) visit_[i] = static_cast<std::uint8_t>(4 + s);
          }
        });
        if (!ok) return false;
      }
    }
    if (bp == 0) return true;

    // Includes positions found in this very plane. For magnitude 200 found at plane 7, bit 6 is
    // sent at once and the reconstruction goes from 128 to 192.
    for (const auto& [y, x] : list_) {
      const std::size_t i = At(y, x);
      const int bit = (std::abs(c_[i]) >> (bp - 1)) & 1;
      if (!Emit(refine_, bit)) return false;
      // The bit is set in the magnitude and the sign put back, since an OR on a negative two's
      // complement number would not enlarge its magnitude.
      if (bit) rec_[i] = rec_[i] > 0 ? rec_[i] | (1 << (bp - 1)) : -(-rec_[i] | (1 << (bp - 1)));
    }

    // Stable partition of each group of equal magnitude bits bp and above.
    auto mag = [&](const std::pair<int, int>& e) { return std::abs(rec_[At(e.first, e.second)]); };
    // Groups are contiguous because new entries have 1 in the bits from bp up and older ones at
    // least 2. Magnitudes 4, 6, 4, 6 at bp 2 form one group and become 6, 6, 4, 4. Comparing
    // reconstructed values keeps the order reproducible by a decoder.
    for (std::size_t s = 0; s < list_.size();) {
      std::size_t e = s + 1;
      while (e < list_.size() && (mag(list_[e]) >> bp) == (mag(list_[s]) >> bp)) ++e;
      std::stable_partition(list_.begin() + static_cast<std::ptrdiff_t>(s),
                            list_.begin() + static_cast<std::ptrdiff_t>(e),
                            [&](const std::pair<int, int>& p) { return ((mag(p) >> (bp - 1)) & 1) != 0; });
      s = e;
    }
    return true;
  }

  const std::vector<std::int32_t>& c_;
  Geometry g_;
  const std::vector<std::int32_t>& dm_;
  int pass_;
  ScanOptions opt_;
  std::size_t W_;
  std::vector<std::uint8_t> sig_, visit_, need_, has_pass_;
  std::vector<std::int32_t> rec_;
  std::vector<std::pair<int, int>> list_;
  QmEncoder enc_;
  SymbolModelEnc ll_{3}, high_{4}, finest_{3}, refine_{2}, out_of_pass_{2};
  std::int64_t symbols_ = 0;
};

}  // namespace

int TopBitplane(const std::vector<std::int32_t>& coefficients,
                const std::vector<std::int32_t>& decomposed_mask, int pass) {
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    // Widened to 64 bits so that the smallest int32 has a magnitude; it gives top 31, which
    // EncodeComponent rejects.
    if (decomposed_mask[i] == pass) largest = std::max<std::int64_t>(largest, std::llabs(coefficients[i]));
  }
  // A largest magnitude of 200 gives 7, as 200 >> 8 is 0. With no coefficient in the pass, or just
  // zeros, the result is 0 and one plane is still coded.
  int top = 0;
  while ((largest >> (top + 1)) != 0) ++top;
  return top;
}

ComponentCode EncodeComponent(const std::vector<std::int32_t>& coefficients, const Geometry& g,
                              const std::vector<std::int32_t>& decomposed_mask, int pass,
                              int top_bitplane, const ScanOptions& options) {
  const int top = top_bitplane < 0 ? TopBitplane(coefficients, decomposed_mask, pass) : top_bitplane;
  // The threshold 1 << top must fit in an int32, which makes 30 the highest plane.
  if (top > 30) throw std::invalid_argument("top bit-plane above 30");
  Scanner scanner(coefficients, g, decomposed_mask, pass, options);
  return scanner.Run(top);
}

}  // namespace portrait_enc
