#include <gtest/gtest.h>

#include <random>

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

}  // namespace
