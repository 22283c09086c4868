// The coefficient scan as first written: positions classified one at a time
// through a reach plane, the scan on the plain QmDecoder with growing lists.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "portrait/coefficients.h"
#include "portrait/qm_decoder.h"
#include "portrait/reference/plain_stages.h"
#include "portrait/scan_plan_steps.h"

namespace portrait::reference {
namespace {

// A position of a high band.
struct Node {
  std::uint32_t y;
  std::uint32_t x;
};

// What the scan of one pass looks at: the initial state bits, the LL
// positions of the pass and the level-L positions that may decode, in scan
// order.
class PlainScanPlan {
 public:
  PlainScanPlan(const std::int32_t* dmask, int pass, PlaneGeometry g, std::uint8_t* state)
      : g_(g), n_(static_cast<std::size_t>(g.width) * g.height), state_(state) {
    Classify(dmask, pass);
    BuildScanOrder();
  }

  const std::uint8_t* state() const { return state_; }
  const std::vector<std::uint32_t>& ll() const { return ll_; }
  const std::vector<Node>& top() const { return top_; }

 private:
  std::size_t At(int y, int x) const { return static_cast<std::size_t>(y) * g_.width + x; }

  // Marks the positions of this pass and the out-of-pass candidates. A
  // position with neither bit never decodes anything and neither does any of
  // its descendants, so the scan skips it.
  template <typename Value>
  void Classify(const Value* mask, int pass) {
    // Through plain pointers: stores into bytes could alias the vectors'
    // own members, which would keep the loops from being vectorised.
    std::uint8_t* const state = state_;
    const std::size_t n = n_;
    for (std::size_t i = 0; i < n; ++i) state[i] = mask[i] == pass ? kInPass : 0;
    // reach[pos]: pos or some descendant of pos is in the pass (1, else 0);
    // level 1 starts from the pass bits, each higher level ORs the four
    // children's bytes.
    std::vector<std::uint8_t> reach_plane(state, state + n_);
    std::uint8_t* const reach = reach_plane.data();
    for (int l = 2; l <= g_.levels; ++l) {
      const int w = g_.width >> l, h = g_.height >> l;
      for (int y = 0; y < 2 * h; ++y) {
        // Rows of the LL block of this level start after it.
        const int x0 = y < h ? w : 0;
        const std::uint8_t* const c0 = reach + At(2 * y, 0);
        const std::uint8_t* const c1 = reach + At(2 * y + 1, 0);
        std::uint8_t* const st = state + At(y, 0);
        std::uint8_t* const re = reach + At(y, 0);
        for (int x = x0; x < 2 * w; ++x) {
          const std::uint8_t any = c0[2 * x] | c0[2 * x + 1] | c1[2 * x] | c1[2 * x + 1];
          const std::uint8_t b = any != 0 ? 1 : 0;  // some descendant in the pass
          const std::uint8_t in_pass = st[x] & kInPass;
          st[x] = static_cast<std::uint8_t>(st[x] | (in_pass == 0 && b ? kOutOfPass : 0));
          re[x] = static_cast<std::uint8_t>(in_pass | b);
        }
      }
    }
  }

  // The LL band of the pass row by row, and the level-L bands in their scan
  // order: HL column by column, then LH and HH row by row. Positions that can
  // never decode a symbol (neither in the pass nor above one that is) are
  // left out. The lower levels are reached through their parents.
  void BuildScanOrder() {
    const int L = g_.levels;
    const int wl = g_.width >> L, hl = g_.height >> L;
    for (int y = 0; y < hl; ++y) {
      for (int x = 0; x < wl; ++x) {
        if (state_[At(y, x)] & kInPass) ll_.push_back(static_cast<std::uint32_t>(At(y, x)));
      }
    }
    if (L < 1) return;
    auto add = [&](int y, int x) {
      if (!(state_[At(y, x)] & (kInPass | kOutOfPass))) return;
      top_.push_back({static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x)});
    };
    for (int x = wl; x < 2 * wl; ++x)
      for (int y = 0; y < hl; ++y) add(y, x);
    for (int y = hl; y < 2 * hl; ++y)
      for (int x = 0; x < wl; ++x) add(y, x);
    for (int y = hl; y < 2 * hl; ++y)
      for (int x = wl; x < 2 * wl; ++x) add(y, x);
  }

  PlaneGeometry g_;
  std::size_t n_;
  std::uint8_t* state_;
  std::vector<std::uint32_t> ll_;
  std::vector<Node> top_;
};

// The scan of one component as first written, on QmDecoder.
class PlainComponentDecoder {
 public:
  PlainComponentDecoder(std::span<const std::uint8_t> section, std::int64_t budget, int top,
                   PlaneGeometry g, const PlainScanPlan& plan, std::span<std::int32_t> coef)
      : decoder_(section, budget > 0 ? static_cast<std::uint64_t>(budget) : 0),
        // A budget of 0 or less is never exhausted.
        exhausted_above_(budget > 0 ? static_cast<std::uint64_t>(budget) : UINT64_MAX),
        top_(top),
        g_(g),
        coef_(coef),
        n_(static_cast<std::size_t>(g.width) * g.height),
        state_(plan.state(), plan.state() + n_),
        ll_(plan.ll()),
        top_level_(plan.top()) {
    list_.reserve(n_);
    scratch_.reserve(n_);
    open_.reserve(n_ / 4 + 1);
    next_open_.reserve(n_ / 4 + 1);
  }

  ComponentDecodeResult Run() {
    ComponentDecodeResult result;
    for (int bp = top_; bp >= 0; --bp) {
      result.last_bitplane = bp;
      bool ok = Dominant(bp);
      if (ok && bp > 0) ok = Refine(bp);
      if (!ok) {
        result.exhausted = true;
        break;
      }
      if (bp > 0) Reorder(bp);
    }
    result.consumed = decoder_.count();
    return result;
  }

 private:
  bool Exhausted() const { return decoder_.count() > exhausted_above_; }

  std::size_t At(std::uint32_t y, std::uint32_t x) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(g_.width) + x;
  }

  void MakeSignificant(std::size_t pos, int symbol, std::int32_t t) {
    coef_[pos] = symbol == 0 ? t : -t;
    state_[pos] |= kSignificant;
    list_.push_back(static_cast<std::uint32_t>(pos));
  }

  // One position of level l that is not in a zerotree. Appends it to `open`
  // when its children are not in a zerotree either (level 2 and above).
  // Returns false when the budget ran out (the last symbol is discarded).
  [[gnu::always_inline]] bool Visit(Node node, int l, std::int32_t t, std::vector<Node>& open,
                                    QmDecoder::Cursor& qm) {
    const std::size_t pos = At(node.y, node.x);
    const std::uint8_t st = state_[pos];
    int visit = -1;  // not visited
    if (st & kInPass) {
      if (!(st & kSignificant)) {
        visit = l == 1 ? qm.DecodeSmallSymbol<3>(finest_) : qm.DecodeSmallSymbol<4>(high_);
        if (Exhausted()) return false;
        if (visit == kVisitPositive || visit == kVisitNegative) MakeSignificant(pos, visit, t);
      }
    } else if (st & kOutOfPass) {
      visit = qm.DecodeSmallSymbol<2>(out_of_pass_) == 0 ? kVisitOutOfPassRoot : kVisitOutOfPass;
      if (Exhausted()) return false;
    } else {
      return true;  // nothing of the pass at or below it
    }
    if (l >= 2 && visit != kVisitZeroRoot && visit != kVisitOutOfPassRoot) open.push_back(node);
    return true;
  }

  // The positions of level l whose parent (level l + 1) is in `parents`, in
  // the scan order of level l. `parents` lists the open positions of level
  // l + 1 in their own scan order: HL by columns, then LH and HH by rows. The
  // children of one column of HL parents fill two columns of level l, each
  // walked top to bottom; those of one row of LH or HH parents fill two rows,
  // each walked left to right. So the children come in the order of the
  // band scan; every other position of level l lies in a zerotree.
  bool VisitChildren(int l, const std::vector<Node>& parents, std::int32_t t,
                     std::vector<Node>& open) {
    const std::uint32_t w = static_cast<std::uint32_t>(g_.width >> (l + 1));
    const std::uint32_t h = static_cast<std::uint32_t>(g_.height >> (l + 1));
    QmDecoder::Cursor qm(decoder_);
    std::size_t i = 0;
    while (i < parents.size()) {
      const Node first = parents[i];
      std::size_t end = i + 1;
      if (first.y < h) {  // HL: one column of parents
        while (end < parents.size() && parents[end].x == first.x && parents[end].y < h) ++end;
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          for (std::size_t k = i; k < end; ++k) {
            const std::uint32_t x = 2 * parents[k].x + dx, y = 2 * parents[k].y;
            if (!Visit({y, x}, l, t, open, qm) || !Visit({y + 1, x}, l, t, open, qm)) return false;
          }
        }
      } else {  // LH or HH: one row of parents of one band
        const bool hh = first.x >= w;
        while (end < parents.size() && parents[end].y == first.y &&
               (parents[end].x >= w) == hh) {
          ++end;
        }
        for (std::uint32_t dy = 0; dy < 2; ++dy) {
          for (std::size_t k = i; k < end; ++k) {
            const std::uint32_t x = 2 * parents[k].x, y = 2 * parents[k].y + dy;
            if (!Visit({y, x}, l, t, open, qm) || !Visit({y, x + 1}, l, t, open, qm)) return false;
          }
        }
      }
      i = end;
    }
    return true;
  }

  // Returns false when the budget ran out (the last symbol is discarded).
  // LL positions that became significant leave the LL list: they never
  // decode in a dominant pass again. The zerotree test is made through the
  // parents: level L is walked whole (the LL band is never an ancestor), each
  // lower level only below the positions of the level above whose visit was
  // not a zerotree root (2 or 4) and that were not themselves in a zerotree.
  bool Dominant(int bp) {
    const std::int32_t t = static_cast<std::int32_t>(std::uint32_t{1} << bp);
    std::size_t keep = 0;
    {
      QmDecoder::Cursor qm(decoder_);
      for (std::size_t i = 0; i < ll_.size(); ++i) {
        const std::uint32_t pos = ll_[i];
        const int s = qm.DecodeSmallSymbol<3>(ll_model_);
        if (Exhausted()) return false;
        if (s == 0 || s == 1) {
          MakeSignificant(pos, s, t);
        } else {
          coef_[pos] = 0;
          ll_[keep++] = pos;
        }
      }
    }
    ll_.resize(keep);

    const int L = g_.levels;
    if (L < 1) return true;
    open_.clear();
    {
      QmDecoder::Cursor qm(decoder_);
      for (const Node node : top_level_) {
        if (!Visit(node, L, t, open_, qm)) return false;
      }
    }
    for (int l = L - 1; l >= 1; --l) {
      next_open_.clear();
      if (!VisitChildren(l, open_, t, next_open_)) return false;
      std::swap(open_, next_open_);
    }
    return true;
  }

  static std::uint32_t Magnitude(std::int32_t c) {
    return c < 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c);
  }

  bool Refine(int bp) {
    const std::uint32_t bit = std::uint32_t{1} << (bp - 1);
    QmDecoder::Cursor qm(decoder_);
    for (std::uint32_t pos : list_) {
      // Every entry is significant and of this pass.
      const int s = qm.DecodeSmallSymbol<2>(refinement_);
      if (Exhausted()) return false;
      if (s == 1) {
        const std::int32_t c = coef_[pos];
        const std::uint32_t m = Magnitude(c) | bit;
        coef_[pos] = c < 0 ? static_cast<std::int32_t>(0u - m) : static_cast<std::int32_t>(m);
      }
    }
    return true;
  }

  // Within each run of entries whose magnitude bits bp and above agree, the
  // entries with bit bp-1 set move first, keeping their order (stable). The
  // magnitudes are read from the plane once, into `magnitude_`.
  void Reorder(int bp) {
    const std::uint32_t bit = std::uint32_t{1} << (bp - 1);
    const std::size_t size = list_.size();
    magnitude_.resize(size);
    for (std::size_t k = 0; k < size; ++k) magnitude_[k] = Magnitude(coef_[list_[k]]);
    std::size_t i = 0;
    while (i < size) {
      const std::uint32_t key = magnitude_[i] >> bp;
      std::size_t end = i + 1;
      while (end < size && (magnitude_[end] >> bp) == key) ++end;
      if (end - i == 1) {  // a single entry stays where it is
        i = end;
        continue;
      }
      scratch_.clear();
      for (std::size_t k = i; k < end; ++k) {
        if (magnitude_[k] & bit) scratch_.push_back(list_[k]);
      }
      for (std::size_t k = i; k < end; ++k) {
        if (!(magnitude_[k] & bit)) scratch_.push_back(list_[k]);
      }
      std::copy(scratch_.begin(), scratch_.end(), list_.begin() + static_cast<std::ptrdiff_t>(i));
      i = end;
    }
  }

  QmDecoder decoder_;
  std::uint64_t exhausted_above_;
  int top_;
  PlaneGeometry g_;
  std::span<std::int32_t> coef_;
  std::size_t n_;
  std::vector<std::uint8_t> state_;
  std::vector<std::uint32_t> list_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint32_t> magnitude_;  // of list_'s entries, in Reorder
  std::vector<std::uint32_t> ll_;
  const std::vector<Node>& top_level_;
  std::vector<Node> open_;       // open positions of the level just scanned
  std::vector<Node> next_open_;
  SymbolModel ll_model_{3};
  SymbolModel high_{4};
  SymbolModel finest_{3};
  SymbolModel refinement_{2};
  SymbolModel out_of_pass_{2};
};

bool ValidGeometry(PlaneGeometry g) {
  if (g.width <= 0 || g.height <= 0 || g.levels < 0 || g.levels > 15) return false;
  return ((g.width >> g.levels) << g.levels) == g.width &&
         ((g.height >> g.levels) << g.levels) == g.height;
}

}  // namespace

ComponentDecodeResult DecodeComponentPlain(std::span<const std::uint8_t> section,
                                           std::int64_t budget, int top_bitplane,
                                           PlaneGeometry geometry,
                                           std::span<const std::int32_t> decomposed_mask, int pass,
                                           std::span<std::int32_t> coefficients) {
  const std::size_t n = static_cast<std::size_t>(geometry.width) * geometry.height;
  if (!ValidGeometry(geometry) || top_bitplane < 0 || top_bitplane > kMaxTopBitPlane ||
      decomposed_mask.size() < n || coefficients.size() < n) {
    return {};
  }
  const std::unique_ptr<std::uint8_t[]> state = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  const PlainScanPlan plan(decomposed_mask.data(), pass, geometry, state.get());
  PlainComponentDecoder decoder(section, budget, top_bitplane, geometry, plan, coefficients);
  return decoder.Run();
}

}  // namespace portrait::reference
