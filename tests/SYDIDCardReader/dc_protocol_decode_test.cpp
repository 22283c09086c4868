#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <variant>

#include "SYDIDCardReader/dc_crc16.h"
#include "SYDIDCardReader/dc_protocol.h"
#include "dc_test_support.h"

namespace {

const Bytes kPreamble = hexBytes("55 55 55 55 55 55 55 55 04");

Bytes frame(const Bytes& data, std::uint8_t module, std::uint8_t func) {
  return dc::encodeFrame(data, 0, module, func);
}

class SYDIDCardReaderDecode : public ::testing::Test {
 protected:
  void SetUp() override { p.setDelegate(&rec); }
  DCProtocol p;
  Recorder rec;
};

TEST_F(SYDIDCardReaderDecode, TwoFramesInOneBlockReportInOrderAndEmptyTheBuffer) {
  const Bytes a = frame({0x00}, 0x03, 0x0A);
  const Bytes b = frame(hexBytes("00 14 38 39 38 36"), 0x03, 0x0F);
  p.decode(cat({a, b}));
  ASSERT_EQ(rec.frames.size(), 2u);
  EXPECT_EQ(rec.frames[0], (Reported{0x03, 0x0A, {0x00}}));
  EXPECT_EQ(rec.frames[1], (Reported{0x03, 0x0F, hexBytes("00 14 38 39 38 36")}));
  EXPECT_TRUE(p.bufferData().empty());
}

TEST_F(SYDIDCardReaderDecode, EmptyInputAndAbsentDelegateAreHarmless) {
  p.decode({});
  EXPECT_TRUE(p.bufferData().empty());
  p.setDelegate(nullptr);
  p.decode(frame({0x01}, 0x00, 0x01));  // vanishes without report
  EXPECT_TRUE(p.bufferData().empty());
}

// Damaged bytes in front of a good frame: nothing is reported for them and the
// good frame that follows in the same block is still delivered.
struct Damaged {
  const char* name;
  Bytes bytes;
};

void PrintTo(const Damaged& d, std::ostream* os) { *os << d.name; }

Bytes corrupt(Bytes f, std::size_t at, std::uint8_t x) {
  f[at] ^= x;
  return f;
}

std::vector<Damaged> damagedInputs() {
  const Bytes good = frame(hexBytes("00 01 02 03 04 05"), 0x03, 0x0F);
  return {
      {"corrupted_data_byte", corrupt(good, 15, 0x01)},
      {"corrupted_crc_low", corrupt(good, good.size() - 3, 0x80)},
      {"corrupted_crc_high", corrupt(good, good.size() - 2, 0x01)},
      {"wrong_trailer", corrupt(good, good.size() - 1, 0x07)},
      {"corrupted_module", corrupt(good, 12, 0x02)},
      {"length_zero", cat({kPreamble, hexBytes("00 00 00 03 0F")})},
      {"length_four", cat({kPreamble, hexBytes("04 00 00 03 0F")})},
      {"length_max", cat({kPreamble, hexBytes("FF FF 00 03 0F 00 00")})},
      {"length_beyond_accepted", cat({kPreamble, hexBytes("F5 3F 00 03 0F")})},
      {"length_one_short", corrupt(good, 9, 0x01 | 0x02)},  // L 11 -> 8: CRC lands on data
      {"truncated_preamble", hexBytes("55 55 55 55 55 55 55 04 06 00 00 00 01 53 46 D4 06")},
      {"preamble_end_wrong", hexBytes("55 55 55 55 55 55 55 55 05 06 00 00 00 01 53 46 D4 06")},
      {"garbage", hexBytes("00 FF 13 7E 7F 06 04 55")},
      {"lone_preamble", kPreamble},
      {"frame_cut_short_then_new_frame", Bytes(good.begin(), good.begin() + 14)},
      {"many_preamble_bytes", Bytes(40, 0x55)},
      {"relay_start_damaged",
       corrupt(frame(hexBytes("7E 05 01 00 00 75 8B 7F"), 0x0D, 0x01), 16, 0x10)},
  };
}

class SYDIDCardReaderDamaged : public ::testing::TestWithParam<Damaged> {};

TEST_P(SYDIDCardReaderDamaged, SkippedAndTheNextGoodFrameIsFound) {
  const Bytes next = frame({0x00, 0x01}, 0x03, 0x0A);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{20}, std::size_t{4096}}) {
    DCProtocol p;
    Recorder rec;
    p.setDelegate(&rec);
    const Bytes stream = cat({GetParam().bytes, next});
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      p.decode(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
    ASSERT_EQ(rec.frames.size(), 1u) << "chunk " << chunk;
    EXPECT_EQ(rec.frames[0], (Reported{0x03, 0x0A, {0x00, 0x01}}));
    EXPECT_TRUE(rec.relays.empty());
    EXPECT_TRUE(p.bufferData().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SYDIDCardReaderDamaged, ::testing::ValuesIn(damagedInputs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SYDIDCardReaderDecode, CorruptedFrameFollowedByGoodFrameInOneBlock) {
  const Bytes bad = corrupt(frame(hexBytes("11 22 33"), 0x00, 0x02), 15, 0xFF);
  const Bytes good = frame(hexBytes("44 55"), 0x00, 0x02);
  p.decode(cat({hexBytes("DE AD"), bad, good, hexBytes("BE EF")}));
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_EQ(rec.frames[0].data, hexBytes("44 55"));
}

TEST_F(SYDIDCardReaderDecode, PlausibleWrongLengthWaitsThenResynchronises) {
  // A length field damaged to a larger plausible value swallows the bytes
  // behind it until that many have arrived; then the CRC fails and the scan
  // finds the good frames that were buffered behind the damaged one.
  Bytes bad = frame(hexBytes("01 02 03"), 0x03, 0x0A);
  bad[10] = 0x01;  // L 8 -> 264
  const Bytes good = frame({0x07}, 0x03, 0x0B);
  p.decode(cat({bad, good}));
  EXPECT_TRUE(rec.frames.empty());
  p.decode(Bytes(300, 0x00));
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_EQ(rec.frames[0], (Reported{0x03, 0x0B, {0x07}}));
}

TEST_F(SYDIDCardReaderDecode, NoiseNeverGrowsTheBuffer) {
  std::mt19937 rng(7);
  struct Noise {
    const char* name;
    std::function<std::uint8_t(std::size_t)> byte;
  };
  const std::vector<Noise> kinds = {
      {"random", [&](std::size_t) { return static_cast<std::uint8_t>(rng()); }},
      {"preamble bytes only", [](std::size_t) { return std::uint8_t{0x55}; }},
      {"repeated preambles", [](std::size_t k) { return kPreamble[k % 9]; }},
      // A preamble with a huge accepted length, over and over.
      {"long frames", [](std::size_t k) {
         static const Bytes pat = cat({kPreamble, hexBytes("F0 3F")});
         return pat[k % pat.size()];
       }},
  };
  for (const auto& kind : kinds) {
    DCProtocol q;
    q.setDelegate(&rec);
    std::size_t k = 0;
    for (int block = 0; block < 4000; ++block) {
      Bytes chunk(1 + rng() % 20);
      for (auto& b : chunk) b = kind.byte(k++);
      q.decode(chunk);
      ASSERT_LE(q.bufferData().size(), DCProtocol::kMaxAcceptedFrame) << kind.name;
    }
    // The stream recovers: a good frame after the noise is still delivered
    // (behind a pending long frame it needs that frame's bytes first).
    rec.frames.clear();
    q.decode(Bytes(DCProtocol::kMaxAcceptedFrame, 0x00));
    q.decode(frame({0x42}, 0x00, 0x01));
    ASSERT_EQ(rec.frames.size(), 1u) << kind.name;
    EXPECT_EQ(rec.frames[0].data, Bytes{0x42});
  }
}

TEST_F(SYDIDCardReaderDecode, PreambleSplitAcrossBlocksAfterGarbage) {
  const Bytes f = frame({0x00}, 0x00, 0x01);
  p.decode(cat({Bytes(500, 0x13), Bytes(f.begin(), f.begin() + 8)}));
  EXPECT_LE(p.bufferData().size(), 8u);  // only a possible preamble start is kept
  p.decode(Bytes(f.begin() + 8, f.end()));
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_EQ(rec.frames[0].data, Bytes{0x00});
}

TEST_F(SYDIDCardReaderDecode, ChunkingNeverChangesWhatIsReported) {
  // A stream of good, damaged and garbage pieces (no relay frames, which by
  // design stop the scan) reports the same frames however it is split.
  std::mt19937 rng(99);
  for (int round = 0; round < 30; ++round) {
    Bytes stream;
    std::vector<Reported> expected;
    for (int piece = 0; piece < 12; ++piece) {
      Bytes data(rng() % 40);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      const std::uint8_t module = static_cast<std::uint8_t>(rng() % 0x0D);
      Bytes f = frame(data, module, static_cast<std::uint8_t>(rng()));
      switch (rng() % 4) {
        case 0:  // damaged
          f[9 + 3 + rng() % (f.size() - 12)] ^= 0x5A;
          break;
        case 1: {  // garbage in front
          Bytes g(rng() % 10);
          for (auto& b : g) b = static_cast<std::uint8_t>(rng() % 0x50);
          stream.insert(stream.end(), g.begin(), g.end());
          [[fallthrough]];
        }
        default:
          expected.push_back({module, f[13], data});
      }
      stream.insert(stream.end(), f.begin(), f.end());
    }
    DCProtocol q;
    Recorder r;
    q.setDelegate(&r);
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 20, stream.size() - at);
      q.decode(std::span(stream).subspan(at, n));
      at += n;
    }
    ASSERT_EQ(r.frames, expected) << "round " << round;
  }
}

TEST_F(SYDIDCardReaderDecode, ReportsThatFeedMoreBytesOrResetAreSafe) {
  const Bytes a = frame({0x01}, 0x00, 0x01);
  const Bytes b = frame({0x02}, 0x00, 0x01);
  bool fed = false;
  rec.onFrame = [&](const Reported&) {
    if (!fed) {
      fed = true;
      p.decode(b);  // the reader's next reply arrives while the first is handled
    }
  };
  p.decode(a);
  ASSERT_EQ(rec.frames.size(), 2u);
  EXPECT_EQ(rec.frames[1].data, Bytes{0x02});

  rec.frames.clear();
  rec.onFrame = [&](const Reported&) { p.reset(); };
  p.decode(cat({a, b}));
  EXPECT_EQ(rec.frames.size(), 1u);  // reset dropped the second frame
  EXPECT_TRUE(p.bufferData().empty());
}

// ---- module 0x0D: the relay hand-off ----

const Bytes kRelayStart = hexBytes("7E 05 01 00 00 75 8B 7F");

TEST_F(SYDIDCardReaderDecode, RelayFrameGoesToTheSplitterNotToTheFrameReport) {
  p.decode(frame(kRelayStart, 0x0D, 0x01));
  EXPECT_TRUE(rec.frames.empty());
  ASSERT_EQ(rec.relays.size(), 1u);
  EXPECT_EQ(rec.relays[0], kRelayStart);
  EXPECT_TRUE(p.bufferData().empty());
  EXPECT_EQ(p.packetLen(), 0);
}

// Answers that arrive together: the relay frame is cut from its own data and
// the frame behind it is read too, whole in that block or once the rest comes.
TEST_F(SYDIDCardReaderDecode, AFrameBehindARelayFrameInOneBlockIsReadToo) {
  const Bytes next = frame({0x00}, 0x03, 0x0A);
  const Bytes head(next.begin(), next.begin() + 10);
  p.decode(cat({frame(kRelayStart, 0x0D, 0x01), head}));
  ASSERT_EQ(rec.relays.size(), 1u);
  EXPECT_EQ(rec.relays[0], kRelayStart);
  EXPECT_EQ(Bytes(p.bufferData().begin(), p.bufferData().end()), head);
  EXPECT_TRUE(rec.frames.empty());
  p.decode(Bytes(next.begin() + 10, next.end()));
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_EQ(rec.frames[0].data, Bytes{0x00});

  DCProtocol q;
  Recorder r;
  q.setDelegate(&r);
  q.decode(cat({frame(kRelayStart, 0x0D, 0x01), next, frame(kRelayStart, 0x0D, 0x01)}));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].module, 0x03);
  EXPECT_EQ(r.relays.size(), 2u);
  EXPECT_TRUE(q.bufferData().empty());
}

TEST_F(SYDIDCardReaderDecode, TwoRelayFramesInOneReaderFrame) {
  const Bytes second = hexBytes("7E 03 02 01 00 AA 12 34 7F");
  p.decode(frame(cat({kRelayStart, second}), 0x0D, 0x01));
  ASSERT_EQ(rec.relays.size(), 1u);
  EXPECT_EQ(rec.relays[0], kRelayStart);
  EXPECT_EQ(Bytes(p.bufferData().begin(), p.bufferData().end()), second);
  // The second waits undelivered and goes together with the next frame scanned.
  p.decode(frame({0x00}, 0x03, 0x0A));
  EXPECT_EQ(rec.relays.size(), 1u);
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_TRUE(p.bufferData().empty());
}

TEST_F(SYDIDCardReaderDecode, RelayPayloadsThatCannotBeReadSafely) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<Bytes> delivered;
  };
  const std::vector<Case> cases = {
      {"shorter than the relay header", hexBytes("7E 05 01"), {}},
      {"length 0x8000 never completes", hexBytes("7E 05 01 00 80 00 00 00 7F"), {}},
      {"length 0xFFF8 never completes", hexBytes("7E 05 01 F8 FF 00 00 00 7F"), {}},
      {"length 0xFFF9 cuts one byte", hexBytes("7E 05 01 F9 FF 00 00 00 7F"), {hexBytes("7E")}},
      {"length 0xFFFF cuts seven bytes", hexBytes("7E 05 01 FF FF 00 00 7F"),
       {hexBytes("7E 05 01 FF FF 00 00")}},
      {"length longer than the data waits", hexBytes("7E 05 01 10 00 01 02"), {}},
  };
  for (const auto& c : cases) {
    DCProtocol q;
    Recorder r;
    q.setDelegate(&r);
    q.decode(frame(c.payload, 0x0D, 0x01));
    EXPECT_EQ(r.relays, c.delivered) << c.name;
    EXPECT_TRUE(r.frames.empty()) << c.name;
    // The stream goes on: a later ordinary frame is still reported.
    q.decode(frame({0x00}, 0x00, 0x01));
    EXPECT_EQ(r.frames.size(), 1u) << c.name;
  }
}

// ---- the scan against a plain rendering of it ----

// The preamble search against trying every offset: random bytes, bytes drawn
// from 0x55/0x04 only (runs of every length, preambles overlapping and
// touching), and preambles planted at every position of short buffers.
TEST(SYDIDCardReaderPreambleSearch, FindsWhatTryingEveryOffsetFinds) {
  std::mt19937 rng(5);
  const auto check = [](const Bytes& b) {
    ASSERT_EQ(dc::findPreamble(b), dc::findPreamblePlain(b)) << ::testing::PrintToString(b);
  };
  for (int round = 0; round < 3000; ++round) {
    Bytes b(rng() % 64);
    const int kind = round % 3;
    for (auto& x : b) {
      const unsigned r = rng();
      x = kind == 0 ? static_cast<std::uint8_t>(r) : kind == 1 ? (r % 6 == 0 ? 0x04 : 0x55)
                                                               : (r % 10 == 0 ? 0x04 : r % 10 == 1 ? 0x13 : 0x55);
    }
    check(b);
  }
  for (std::size_t n = 0; n < 30; ++n) {
    for (std::size_t at = 0; at + 9 <= n; ++at) {
      Bytes b(n, 0x04);
      std::copy(kPreamble.begin(), kPreamble.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
      check(b);
      Bytes c(n, 0x55);
      c[at + 8] = 0x04;
      if (at + 9 < n) c[at + 9] = 0x04;
      check(c);
    }
  }
}

// The frame scan as it reads most plainly: the buffer a vector whose consumed
// bytes are erased at once, every offset tried for a preamble, a relay
// frame's data cut apart from the bytes behind it and put back in front of
// them. The decoder must report the same, in the same order, and keep the
// same bytes after every block.
class PlainScan {
 public:
  struct Relay {
    Bytes frame;
    bool operator==(const Relay&) const = default;
  };
  using Event = std::variant<Reported, Relay>;
  std::vector<Event> events;
  Bytes buf;

  void decode(const Bytes& in) {
    if (in.empty()) return;
    buf.insert(buf.end(), in.begin(), in.end());
    scan();
  }

 private:
  std::int16_t packetLen_ = 0;

  void drop(std::size_t n) { buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(n, buf.size()))); }

  void scan() {
    while (!buf.empty()) {
      const std::size_t i = dc::findPreamblePlain(buf);
      if (i == buf.size()) {
        drop(buf.size() - std::min<std::size_t>(buf.size(), 8));
        return;
      }
      drop(i);
      if (buf.size() < 11) return;
      const std::size_t l = buf[9] | buf[10] << 8;
      if (l < 5 || l + 12 > DCProtocol::kMaxAcceptedFrame) {
        drop(2);
        continue;
      }
      if (l + 12 > buf.size()) return;
      const std::uint16_t crc = dc::crc16(0, std::span(buf).subspan(9, l));
      if (buf[11 + l] != 0x06 || crc != (buf[9 + l] | buf[10 + l] << 8)) {
        drop(9);
        continue;
      }
      const Reported r{buf[12], buf[13], Bytes(buf.begin() + 14, buf.begin() + static_cast<std::ptrdiff_t>(l + 9))};
      drop(l + 12);
      if (r.module != 0x0D) {
        events.emplace_back(r);
        continue;
      }
      Bytes behind;
      behind.swap(buf);
      buf = r.data;
      split();
      if (behind.empty()) return;
      buf.insert(buf.end(), behind.begin(), behind.end());
    }
  }

  void split() {
    if (buf.empty()) return;
    if (buf[0] == 0x7E) {
      if (buf.size() < 5) return;
      packetLen_ = static_cast<std::int16_t>(buf[3] | buf[4] << 8);
    }
    const int need = packetLen_ + 8;
    if (need <= 0 || buf.size() < static_cast<std::size_t>(need)) return;
    events.emplace_back(Relay{Bytes(buf.begin(), buf.begin() + need)});
    drop(static_cast<std::size_t>(need));
  }
};

class EventRecorder : public DCProtocolDelegate {
 public:
  std::vector<PlainScan::Event> events;
  std::function<void()> onRelay;
  void dcProtocolResultModuleFuncError(const Bytes& data, std::uint8_t module, std::uint8_t func,
                                       const DCError*) override {
    events.emplace_back(Reported{module, func, data});
  }
  void dealReaderResultError(const Bytes& frame, const DCError*) override {
    events.emplace_back(PlainScan::Relay{frame});
    if (onRelay) onRelay();
  }
};

// Random streams of good, damaged and relay frames (one or several relay
// frames, cut short, with odd lengths), long announced lengths, preamble
// fragments and noise, cut into blocks of every size from one byte to many
// frames (so that many relay frames arrive in one block with bytes behind).
TEST(SYDIDCardReaderScanReference, ReportsAndKeepsWhatThePlainScanDoes) {
  std::mt19937 rng(31337);
  const auto randomBytes = [&](std::size_t n, unsigned mod) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % mod);
    return b;
  };
  const auto relayFrame = [&] {
    Bytes data = randomBytes(rng() % 12, 256);
    const std::uint16_t len = static_cast<std::uint16_t>(rng() % 4 == 0 ? rng() % 24 : data.size());
    Bytes f = cat({hexBytes("7E 05"), {static_cast<std::uint8_t>(rng())}, {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)}, data, hexBytes("00 00 7F")});
    if (rng() % 5 == 0) f.resize(rng() % f.size());  // cut short
    return f;
  };
  for (int round = 0; round < 300; ++round) {
    Bytes stream;
    const int pieces = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < pieces; ++k) {
      Bytes piece;
      switch (rng() % 8) {
        case 0:
        case 1:
          piece = frame(randomBytes(rng() % 30, 256), static_cast<std::uint8_t>(rng() % 0x0D), static_cast<std::uint8_t>(rng()));
          break;
        case 2:
        case 3: {
          Bytes relays;
          for (unsigned r = 1 + rng() % 3; r > 0; --r) relays = cat({relays, relayFrame()});
          if (rng() % 4 == 0) relays = cat({relays, randomBytes(rng() % 6, 256)});
          piece = frame(relays, 0x0D, 0x01);
          break;
        }
        case 4: {  // damaged somewhere past the preamble
          piece = frame(randomBytes(1 + rng() % 20, 256), static_cast<std::uint8_t>(rng() % 0x0E), 0x01);
          piece[9 + rng() % (piece.size() - 9)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
          break;
        }
        case 5: {  // a long announced length, then bytes
          const std::uint16_t l = static_cast<std::uint16_t>(5 + rng() % 300);
          piece = cat({kPreamble, {static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8)}, randomBytes(rng() % 40, 256)});
          break;
        }
        case 6:
          piece = Bytes(kPreamble.begin(), kPreamble.begin() + static_cast<std::ptrdiff_t>(rng() % 10));
          break;
        default:
          piece = randomBytes(rng() % 20, rng() % 2 == 0 ? 256 : 0x60);
      }
      stream = cat({stream, piece});
    }
    DCProtocol p;
    EventRecorder rec;
    p.setDelegate(&rec);
    PlainScan plain;
    const std::size_t maxBlock = std::size_t{1} << (rng() % 10);
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % maxBlock, stream.size() - at);
      const Bytes block(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (rng() % 64 == 0) {  // the link drops and the buffer is emptied
        p.reset();
        plain.buf.clear();
      }
      p.decode(block);
      plain.decode(block);
      at += n;
      ASSERT_EQ(rec.events, plain.events) << "round " << round << " at " << at;
      ASSERT_EQ(Bytes(p.bufferData().begin(), p.bufferData().end()), plain.buf) << "round " << round << " at " << at;
    }
  }
}

// A long frame arriving in small blocks is scanned once it is whole, not for
// every block; a reset while it waits lets the next frame be read at once.
TEST_F(SYDIDCardReaderDecode, LongFrameInSmallBlocksAndAResetWhileItWaits) {
  Bytes data(1300);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7);
  const Bytes card = frame(data, 0x0A, 0x04);
  for (std::size_t at = 0; at < card.size(); at += 20) {
    EXPECT_TRUE(rec.frames.empty());
    p.decode(std::span(card).subspan(at, std::min<std::size_t>(20, card.size() - at)));
  }
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_EQ(rec.frames[0], (Reported{0x0A, 0x04, data}));

  p.decode(Bytes(card.begin(), card.begin() + 600));
  p.reset();
  p.decode(frame({0x00}, 0x03, 0x0A));  // far shorter than the frame that was waiting
  ASSERT_EQ(rec.frames.size(), 2u);
  EXPECT_EQ(rec.frames[1], (Reported{0x03, 0x0A, {0x00}}));
  EXPECT_TRUE(p.bufferData().empty());
}

// A relay report that feeds the reader's next answer, or resets the buffer,
// acts on the relay data only: bytes that arrived behind the relay frame in
// the same block stay behind what was fed and survive the reset.
TEST(SYDIDCardReaderScanReference, RelayReportsThatFeedOrResetLeaveTheBytesBehind) {
  const Bytes relay = frame(kRelayStart, 0x0D, 0x01);
  const Bytes behind = frame({0x0B}, 0x03, 0x0B);
  const Bytes fed = frame({0x0C}, 0x03, 0x0C);
  {
    DCProtocol p;
    EventRecorder rec;
    p.setDelegate(&rec);
    bool once = true;
    rec.onRelay = [&] {
      if (std::exchange(once, false)) p.decode(fed);
    };
    p.decode(cat({relay, behind}));
    const std::vector<PlainScan::Event> expected = {PlainScan::Relay{kRelayStart},
                                                    Reported{0x03, 0x0C, {0x0C}},
                                                    Reported{0x03, 0x0B, {0x0B}}};
    EXPECT_EQ(rec.events, expected);
    EXPECT_TRUE(p.bufferData().empty());
  }
  {
    // Two relay frames in the data and a reset at the first: the second goes,
    // the frame behind is still read.
    DCProtocol p;
    EventRecorder rec;
    p.setDelegate(&rec);
    rec.onRelay = [&] { p.reset(); };
    p.decode(cat({frame(cat({kRelayStart, kRelayStart}), 0x0D, 0x01), behind, Bytes(3, 0x55)}));
    const std::vector<PlainScan::Event> expected = {PlainScan::Relay{kRelayStart},
                                                    Reported{0x03, 0x0B, {0x0B}}};
    EXPECT_EQ(rec.events, expected);
    EXPECT_EQ(Bytes(p.bufferData().begin(), p.bufferData().end()), Bytes(3, 0x55));
  }
}

}  // namespace
