// Compiled once per Highway target through foreach_target.h.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "portrait/scan_plan_steps.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cassert>

#include "portrait/portable_target.h"
#include "portrait/scan_plan_steps.h"

HWY_BEFORE_NAMESPACE();
namespace portrait {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void MarkPassBytes(const std::uint8_t* HWY_RESTRICT mask, std::uint8_t value,
                   std::uint8_t* HWY_RESTRICT state, std::size_t n) {
  std::size_t i = 0;
  // The portable target takes the plain loop, which measured faster there.
#if !PORTRAIT_PORTABLE_TARGET
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t N = hn::Lanes(d);
  const auto v = hn::Set(d, value), in_pass = hn::Set(d, kInPass);
  for (; i + N <= n; i += N) {
    hn::StoreU(hn::IfThenElseZero(hn::Eq(hn::LoadU(d, mask + i), v), in_pass), d, state + i);
  }
#endif
  for (; i < n; ++i) state[i] = mask[i] == value ? kInPass : 0;
}

#if !PORTRAIT_PORTABLE_TARGET
// The new state bytes of positions x .. x + Lanes(d) - 1 of row st, whose
// children are in rows c0 and c1 (positions 2x ..): kOutOfPass is added
// where the position is not in the pass and some child reaches it (its state
// byte is not 0).
template <class D>
HWY_INLINE hn::Vec<D> ClassifyBlock(D d, const std::uint8_t* c0, const std::uint8_t* c1,
                                    const std::uint8_t* st, int x) {
  const int N = static_cast<int>(hn::Lanes(d));
  const auto lo = hn::Or(hn::LoadU(d, c0 + 2 * x), hn::LoadU(d, c1 + 2 * x));
  const auto hi = hn::Or(hn::LoadU(d, c0 + 2 * x + N), hn::LoadU(d, c1 + 2 * x + N));
  const auto one = hn::Set(d, 1);
  const auto reach = hn::Min(hn::Or(hn::ConcatEven(d, hi, lo), hn::ConcatOdd(d, hi, lo)), one);
  const auto s = hn::LoadU(d, st + x);
  const auto out = hn::AndNot(hn::And(s, one), reach);  // 1 where kOutOfPass is due
  return hn::Or(s, hn::Add(out, out));
}

// Positions x0 .. end - 1 (at least Lanes(d) of them) of one row. The block
// ending at `end` overlaps the one before when the count is not a multiple
// of the block; it is worked out first and stored last (loading bytes just
// stored would wait for the store); positions done twice come out the same,
// as their children do not change and a position's own kInPass bit decides.
template <class D>
HWY_INLINE void ClassifyRow(D d, const std::uint8_t* c0, const std::uint8_t* c1,
                            std::uint8_t* st, int x0, int end) {
  const int N = static_cast<int>(hn::Lanes(d));
  assert(end - x0 >= N);
  const auto last = ClassifyBlock(d, c0, c1, st, end - N);
  for (int x = x0; x + N <= end; x += N) hn::StoreU(ClassifyBlock(d, c0, c1, st, x), d, st + x);
  hn::StoreU(last, d, st + end - N);
}
#endif  // !PORTRAIT_PORTABLE_TARGET

// Positions x0 .. end - 1 one by one.
inline void ClassifyPlain(const std::uint8_t* c0, const std::uint8_t* c1, std::uint8_t* st, int x0,
                          int end) {
  for (int x = x0; x < end; ++x) {
    const bool any = (c0[2 * x] | c0[2 * x + 1] | c1[2 * x] | c1[2 * x + 1]) != 0;
    st[x] = static_cast<std::uint8_t>(st[x] | (st[x] == 0 && any ? kOutOfPass : 0));
  }
}

void ClassifyLevelsBytes(std::uint8_t* state, PlaneGeometry g) {
#if !PORTRAIT_PORTABLE_TARGET
  const hn::ScalableTag<std::uint8_t> d;
  const hn::CappedTag<std::uint8_t, 16> d16;
#endif
  const std::size_t W = static_cast<std::size_t>(g.width);
  for (int l = 2; l <= g.levels; ++l) {
    const int w = g.width >> l, h = g.height >> l;
    for (int y = 0; y < 2 * h; ++y) {
      // The rows read (2y, 2y + 1) hold no position written at this level,
      // and reads stay below 4w <= W.
      const int x0 = y < h ? w : 0;
      const std::uint8_t* const c0 = state + static_cast<std::size_t>(2 * y) * W;
      const std::uint8_t* const c1 = c0 + W;
      std::uint8_t* const st = state + static_cast<std::size_t>(y) * W;
      const int count = 2 * w - x0;
      // The portable target takes the plain loop, which measured faster
      // there.
#if PORTRAIT_PORTABLE_TARGET
      (void)count;
      ClassifyPlain(c0, c1, st, x0, 2 * w);
#else
      if (count >= static_cast<int>(hn::Lanes(d))) {
        ClassifyRow(d, c0, c1, st, x0, 2 * w);
      } else if (count >= static_cast<int>(hn::Lanes(d16))) {
        ClassifyRow(d16, c0, c1, st, x0, 2 * w);
      } else {
        ClassifyPlain(c0, c1, st, x0, 2 * w);
      }
#endif
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace portrait
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace portrait {

HWY_EXPORT(MarkPassBytes);
HWY_EXPORT(ClassifyLevelsBytes);

void MarkPassBytes(const std::uint8_t* mask, std::uint8_t value, std::uint8_t* state,
                   std::size_t n) {
  HWY_DYNAMIC_DISPATCH(MarkPassBytes)(mask, value, state, n);
}

void ClassifyLevelsBytes(std::uint8_t* state, PlaneGeometry g) {
  HWY_DYNAMIC_DISPATCH(ClassifyLevelsBytes)(state, g);
}

}  // namespace portrait
#endif  // HWY_ONCE
