// QM-coder decoder (INITDEC, BYTEIN, RENORMD, DECODE with the conditional
// exchanges) with adaptive multi-symbol trees ("symbol models") and n-bit numbers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "portrait/qm_table.h"

namespace portrait {

// One adaptive binary context. A new context has MPS 0, state 0, Qe 0x5A1D.
struct QmContext {
  std::uint8_t mps = 0;
  std::uint8_t state = 0;
  std::uint16_t qe = 0x5A1D;
};

// One entry of a tree node: a leaf carries a symbol, an inner entry the index
// of the node it leads to.
struct TreeEntry {
  std::uint16_t leaf = 0;   // 1 leaf, 0 inner node
  std::uint16_t value = 0;  // symbol of a leaf, node index of an inner node
  bool operator==(const TreeEntry&) const = default;
};

struct TreeNode {
  TreeEntry left;
  TreeEntry right;
  bool operator==(const TreeNode&) const = default;
};

// A symbol model of n symbols (n >= 2): n - 1 binary contexts, one per node
// of a balanced binary tree whose leaves are the symbols 0 .. n-1 from left
// to right (node 0 is the root, nodes numbered in pre-order).
class SymbolModel {
 public:
  explicit SymbolModel(int symbols);

  int symbols() const { return symbols_; }
  const std::vector<TreeNode>& tree() const { return tree_; }
  std::vector<QmContext>& contexts() { return contexts_; }
  const std::vector<QmContext>& contexts() const { return contexts_; }

 private:
  int symbols_;
  std::vector<TreeNode> tree_;
  std::vector<QmContext> contexts_;
};

// Decoder over one coded section. `section` holds the section's bytes as far
// as they exist; `limit` is the section length L. Byte 0 is skipped, bytes 1
// to L-2 are delivered in order and every later request yields 0 (so are
// bytes that lie beyond `section`). The decoder never reads outside `section`.
class QmDecoder {
 public:
  QmDecoder(std::span<const std::uint8_t> section, std::uint64_t limit);

  // One binary decision in context `cx` (the context adapts).
  [[gnu::always_inline]] inline int QmDecode(QmContext& cx);

  // A symbol through the model's tree.
  int DecodeSymbol(SymbolModel& model);
  // DecodeSymbol for a model of N = 2, 3 or 4 symbols, with the balanced
  // tree's walk written out: N = 2 is one decision in context 0; N = 3 takes
  // context 0 (1: symbol 2), then context 1; N = 4 takes context 0, then
  // context 1 (symbols 0, 1) or context 2 (symbols 2, 3). The same decisions
  // in the same contexts as DecodeSymbol, without the tree's table.
  template <int N>
  int DecodeSmallSymbol(SymbolModel& model);

  // The registers A, C and CT held in locals over a run of decisions (a loop
  // of the coefficient scan): a store into a context or a plane could
  // otherwise alias them, and every decision would reload them from the
  // decoder. Written back when the cursor goes out of scope; while a cursor
  // lives, only the cursor decodes.
  class Cursor {
   public:
    explicit Cursor(QmDecoder& d) : d_(d), a_(d.a_), c_(d.c_), ct_(d.ct_) {}
    ~Cursor() {
      d_.a_ = a_;
      d_.c_ = c_;
      d_.ct_ = ct_;
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    [[gnu::always_inline]] int QmDecode(QmContext& cx) { return Decide(d_, a_, c_, ct_, cx); }
    template <int N>
    [[gnu::always_inline]] int DecodeSmallSymbol(SymbolModel& model) {
      return SmallSymbol<N>(*this, model);
    }
    std::uint64_t count() const { return d_.count_; }

   private:
    QmDecoder& d_;
    std::uint32_t a_;
    std::uint32_t c_;
    std::uint32_t ct_;
  };

  // A symbol of the decoder's own default model (2 symbols, one context).
  int DecodeSymbol() { return DecodeSymbol(default_model_); }

  // An n-bit number, most significant bit first, each bit a symbol of the
  // default model; -1 (and nothing decoded) for n below 1.
  std::int32_t DecodeNumber(int bits);

  // Section bytes consumed so far, the skipped first byte included; it keeps
  // counting requests past the end of the section.
  std::uint64_t count() const { return count_; }
  std::uint64_t limit() const { return limit_; }

  // The tests read the registers (test_hooks.h).
  friend struct QmRegisters;

 private:
  std::uint8_t NextByte();
  // BYTEIN: reads the next byte(s) and returns what they add to C. Called
  // once per 8 shifts, so kept out of the decision loops.
  std::uint32_t ByteInAddend();
  void ByteIn() { c_ += ByteInAddend(); }
  // DECODE (with RENORMD) on the registers given: the decoder's own or a
  // cursor's copies.
  [[gnu::always_inline]] static inline int Decide(QmDecoder& d, std::uint32_t& a,
                                                  std::uint32_t& c, std::uint32_t& ct,
                                                  QmContext& cx);
  template <int N, typename Decoder>
  [[gnu::always_inline]] static inline int SmallSymbol(Decoder& decoder, SymbolModel& model);

 public:
  // The written-out walk of DecodeSmallSymbol on any decoder with QmDecode.
  template <int N, typename Decoder>
  [[gnu::always_inline]] static int SmallSymbolOf(Decoder& decoder, SymbolModel& model) {
    return SmallSymbol<N>(decoder, model);
  }

 private:

  std::span<const std::uint8_t> section_;
  std::uint64_t limit_;
  std::uint64_t count_ = 1;
  std::uint32_t a_ = 0;
  std::uint32_t c_ = 0;
  std::uint32_t ct_ = 0;
  std::uint8_t b_ = 0;
  SymbolModel default_model_{2};
};


// The decoder of QmDecoder over a byte stream prepared once per section: it
// makes the same decisions, with the same A, C, CT and byte count.
//
// - The cooked stream: BYTEIN's rules applied ahead, one byte per BYTEIN
//   (0xFF 0x00 gives 0xFF, 0xFF and any other byte give 0, requests at or past
//   the limit give 0), with the count of section bytes consumed after each.
// - C in 64 bits: its top 32 bits are QmDecoder's C. BYTEIN adds a byte below
//   the 16 bits that DECODE compares and subtracts, where C is zero, and only
//   shifts ever move it up; so the cooked bits can be placed below the live
//   bits ahead of time, several bytes at once, and a subtraction never reaches
//   them.
// - RENORMD shifts A left until A >= 0x8000: one shift by the leading zeros of
//   A (see below). With S the total number of shifts,
//   QmDecoder has done 2 + ceil(S / 8) BYTEINs; CT = -S mod 8, and the byte
//   count is the raw count after cooked byte 2 + ceil(S / 8).
// - Exhaustion (count above a bound E) happens at the first S with
//   2 + ceil(S / 8) >= M, M the first number of cooked bytes whose raw count
//   exceeds E, so it is one compare of the number of bits left in C.
// - A in 64 bits too, at the same place as Chigh (A << 48), so the compare,
//   the subtraction and the exchange are on whole registers, and a
//   renormalised A has bit 63 set: the shift is the leading zeros. The
//   initial A of 0x10000 is 0 there (2^64), and A - Qe still comes out right
//   modulo 2^64; A is never 0x10000 again.
// - Contexts as 64-bit words (kQmStepWord's layout): Qe in place to subtract
//   from A; below it the byte offset of the context's two next words (from
//   the state and the MPS) and the MPS.
inline std::uint64_t QmContextWord(const QmContext& cx) {
  return static_cast<std::uint64_t>(cx.qe) << kWordQeShift |
         static_cast<std::uint64_t>(2 * cx.state + cx.mps) << kWordRowShift | cx.mps;
}
inline QmContext QmWordContext(std::uint64_t word) {
  return {static_cast<std::uint8_t>(word & 1),
          static_cast<std::uint8_t>(((word & kWordRowMask) >> kWordRowShift) / 2),
          static_cast<std::uint16_t>(word >> kWordQeShift)};
}

class QmWideDecoder {
 public:
  static constexpr std::uint64_t kNeverExhausted = UINT64_MAX;

  // `section` and `limit` as for QmDecoder; exhausted() is true once count()
  // is above `exhausted_above`.
  QmWideDecoder(std::span<const std::uint8_t> section, std::uint64_t limit,
                std::uint64_t exhausted_above = kNeverExhausted);

  // The decision registers. `avail` is the number of valid bits of `c` from
  // its top bit down. The next load starts at cooked byte `next`, so
  // S = 8 next - avail; `exhausted_below` is 8 (next - M + 3), and
  // exhausted() is avail < exhausted_below, which is S > 8 (M - 3).
  struct Registers {
    std::uint64_t c = 0;
    std::uint64_t a = 0;  // A << 48; 0 stands for the initial 0x10000
    std::int32_t avail = 0;
    std::int64_t next = 0;
    std::int64_t exhausted_below = 0;
  };

  // The registers a decision works on, C, A and the valid bits of C, in
  // locals over a loop of the scan (as QmDecoder::Cursor), written back when
  // the cursor goes out of scope. The others (the next cooked byte and the
  // exhaustion bound, which only the refill changes) stay in the decoder:
  // fewer registers for the loop to hold.
  class Cursor {
   public:
    explicit Cursor(QmWideDecoder& d) : d_(d), r_{d.r_.c, d.r_.a, d.r_.avail} {}
    ~Cursor() {
      d_.r_.c = r_.c;
      d_.r_.a = r_.a;
      d_.r_.avail = r_.avail;
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    [[gnu::always_inline]] int QmDecode(QmContext& cx) { return d_.DecideContext(r_, cx); }
    // A decision on a context held as a word (see QmContextWord).
    [[gnu::always_inline]] int Decode(std::uint64_t& word) { return d_.Decide(r_, word); }
    template <int N>
    [[gnu::always_inline]] int DecodeSmallSymbol(SymbolModel& model) {
      return QmDecoder::SmallSymbolOf<N>(*this, model);
    }
    [[gnu::always_inline]] bool exhausted() const { return r_.avail < d_.r_.exhausted_below; }

   private:
    struct Hot {
      std::uint64_t c;
      std::uint64_t a;
      std::int32_t avail;
    };
    QmWideDecoder& d_;
    Hot r_;
  };

  int QmDecode(QmContext& cx) { return DecideContext(r_, cx); }
  template <int N>
  int DecodeSmallSymbol(SymbolModel& model) {
    return QmDecoder::SmallSymbolOf<N>(*this, model);
  }
  bool exhausted() const { return r_.avail < r_.exhausted_below; }

  // As QmDecoder's.
  std::uint64_t count() const;
  // The tests read the registers as QmDecoder's (test_hooks.h).
  friend struct QmRegisters;
  // S, the shifts of RENORMD so far.
  std::uint64_t shifts() const { return static_cast<std::uint64_t>(8 * r_.next - r_.avail); }

 private:
  // Raw byte count after the first m cooked bytes (m >= 1).
  std::uint64_t RawAfter(std::uint64_t m) const;
  // Loads whole cooked bytes below the valid bits while they fit (at least 6
  // bytes when fewer than 16 bits are left). Inline, so the registers stay
  // in machine registers (a call would take their address).
  // `r` holds C, A and the valid bits (the decoder's own registers or a
  // cursor's); the next byte and the bound are the decoder's.
  template <typename R>
  [[gnu::always_inline]] void Refill(R& r) {
    // Past the stored part every cooked byte is 0: read the zeros after it.
    const std::int64_t next = r_.next;
    const std::size_t at =
        next < static_cast<std::int64_t>(stored_) ? static_cast<std::size_t>(next) : stored_;
    std::uint64_t v;
    std::memcpy(&v, cooked_ + at, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    r.c |= v >> r.avail;
    const std::int32_t bytes = (63 - r.avail) >> 3;
    r_.next = next + bytes;
    r.avail += 8 * bytes;
    r_.exhausted_below += 8 * bytes;
  }
  template <typename R>
  [[gnu::always_inline]] inline int Decide(R& r, std::uint64_t& word);
  template <typename R>
  [[gnu::always_inline]] int DecideContext(R& r, QmContext& cx) {
    std::uint64_t word = QmContextWord(cx);
    const int bit = Decide(r, word);
    cx = QmWordContext(word);
    return bit;
  }

  // One allocation, not filled ahead: the raw count after each stored
  // cooked byte (one per section byte at most), then the cooked bytes
  // (stored_ of them, then 8 zeros).
  std::unique_ptr<std::uint32_t[]> store_;
  const std::uint32_t* raw_ = nullptr;
  const std::uint8_t* cooked_ = nullptr;
  std::size_t stored_ = 0;            // past these, cooked bytes are 0, one raw byte each
  Registers r_;
};

// The decoding steps are defined here so the coefficient scan's loops can
// inline them: they run once per decision.
namespace qm_detail {

inline void TakeLpsPath(QmContext& cx) {
  const QmTableRow& row = kQmTable[cx.state];
  if (row.switch_mps == 1) cx.mps = static_cast<std::uint8_t>(1 - cx.mps);
  cx.state = static_cast<std::uint8_t>(row.next_lps);
  cx.qe = static_cast<std::uint16_t>(kQmTable[cx.state].qe);
}

inline void TakeMpsPath(QmContext& cx) {
  cx.state = static_cast<std::uint8_t>(kQmTable[cx.state].next_mps);
  cx.qe = static_cast<std::uint16_t>(kQmTable[cx.state].qe);
}

}  // namespace qm_detail

inline int QmDecoder::Decide(QmDecoder& d, std::uint32_t& a, std::uint32_t& c,
                            std::uint32_t& ct, QmContext& cx) {
  // RENORMD.
  auto renorm = [&] {
    do {
      if (ct == 0) {
        c += d.ByteInAddend();
        ct = 8;
      }
      a <<= 1;
      c <<= 1;
      --ct;
    } while (a < 0x8000);
  };
  const std::uint32_t qe = cx.qe;
  int bit;
  a -= qe;
  if ((c >> 16) < a) {
    if (a < 0x8000) {
      // MPS exchange.
      if (a < qe) {
        bit = 1 - cx.mps;
        qm_detail::TakeLpsPath(cx);
      } else {
        bit = cx.mps;
        qm_detail::TakeMpsPath(cx);
      }
      renorm();
    } else {
      bit = cx.mps;
    }
  } else {
    // LPS exchange.
    c -= a << 16;
    if (a < qe) {
      bit = cx.mps;
      qm_detail::TakeMpsPath(cx);
    } else {
      bit = 1 - cx.mps;
      qm_detail::TakeLpsPath(cx);
    }
    a = qe;
    renorm();
  }
  return bit;
}

inline int QmDecoder::QmDecode(QmContext& cx) { return Decide(*this, a_, c_, ct_, cx); }

inline int QmDecoder::DecodeSymbol(SymbolModel& model) {
  const std::vector<TreeNode>& tree = model.tree();
  std::vector<QmContext>& contexts = model.contexts();
  std::size_t node = 0;
  for (;;) {
    const int bit = QmDecode(contexts[node]);
    const TreeEntry& entry = bit == 0 ? tree[node].left : tree[node].right;
    if (entry.leaf) return entry.value;
    node = entry.value;
  }
}

template <int N, typename Decoder>
inline int QmDecoder::SmallSymbol(Decoder& decoder, SymbolModel& model) {
  static_assert(N >= 2 && N <= 4, "written out for 2 to 4 symbols");
  QmContext* cx = model.contexts().data();
  if constexpr (N == 2) {
    return decoder.QmDecode(cx[0]);
  } else if constexpr (N == 3) {
    if (decoder.QmDecode(cx[0]) != 0) return 2;
    return decoder.QmDecode(cx[1]);
  } else {
    if (decoder.QmDecode(cx[0]) == 0) return decoder.QmDecode(cx[1]);
    return 2 + decoder.QmDecode(cx[2]);
  }
}

template <int N>
inline int QmDecoder::DecodeSmallSymbol(SymbolModel& model) {
  return SmallSymbol<N>(*this, model);
}

template <typename R>
inline int QmWideDecoder::Decide(R& r, std::uint64_t& word) {
  // DECODE without branches (random data would mispredict them): every case
  // of QmDecoder::Decide is a selection.
  // - No renormalisation (Chigh < A - Qe, A - Qe >= 0x8000): MPS, context kept.
  // - MPS exchange (Chigh < A - Qe < 0x8000): A - Qe < Qe takes the LPS path.
  // - LPS exchange (Chigh >= A - Qe): A - Qe < Qe takes the MPS path, A = Qe.
  // So the LPS path is taken exactly when (LPS exchange) XOR (A - Qe < Qe),
  // the bit is MPS XOR (renormalising and LPS path), and a renormalising
  // decision moves the context to the table's word for (state, MPS, path).
  const std::uint64_t now = word;
  // Bits 12-47 of a word are 0, so clearing the low 12 bits leaves Qe in
  // place (a mask that fits an instruction's 32-bit immediate).
  const std::uint64_t qe = now & ~kWordLowMask;
  const std::uint64_t a = r.a - qe;  // A - Qe, in place
  // Chigh >= A - Qe, on whole registers: the low 48 bits of A - Qe are 0.
  const bool lps = r.c >= a;
  const std::uint32_t path = (lps ? 1u : 0u) ^ (a < qe ? 1u : 0u);  // 1: the LPS path
  const std::uint64_t c_lps = r.c - a;
  r.c = lps ? c_lps : r.c;
  r.a = lps ? qe : a;
  // A (>= 1) has bits at 48-63 only, so the leading zeros (0 once
  // renormalised) are at most 15 and leave at least one valid bit in C
  // before the refill.
  const int shift = __builtin_clzll(r.a);
  r.a <<= shift;
  r.c <<= shift;
  r.avail -= shift;
  // Renormalising (an LPS exchange, or A - Qe below 0x8000) is exactly a
  // shift: the new A is below 0x8000 then, and A - Qe >= 0x8000 otherwise.
  const bool renorm = shift != 0;
  const std::uint64_t mps = now & 1;
  // Both next words of the context are loaded before the path is known, then
  // one is picked (a selection between the loads could become a load from a
  // selected address, which would wait for the path). The masked word is
  // their byte offset.
  const unsigned char* const pair =
      reinterpret_cast<const unsigned char*>(kQmStepWord.data()) + (now & kWordRowMask);
  std::uint64_t after_mps, after_lps;
  std::memcpy(&after_mps, pair, sizeof after_mps);
  std::memcpy(&after_lps, pair + sizeof after_mps, sizeof after_lps);
#if defined(__GNUC__)
  // Hides where the two words came from, so the compiler keeps two loads.
  asm("" : "+r"(after_mps), "+r"(after_lps));
#endif
  const std::uint64_t moved = path ? after_lps : after_mps;
  word = renorm ? moved : now;
  if (r.avail < 16) [[unlikely]] Refill(r);
  // The LPS path renormalises (its A is Qe, or A - Qe below Qe and so below
  // 0x8000), so renorm AND path is path.
  return static_cast<int>(mps ^ path);
}

}  // namespace portrait
