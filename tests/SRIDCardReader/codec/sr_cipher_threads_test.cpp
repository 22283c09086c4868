// Cipher contexts on several threads at once: each thread's key stays its
// own (the original kept triple-DES schedules process-wide).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "SRIDCardReader/codec/des3.h"
#include "SRIDCardReader/servers/idcard_msg.h"
#include "SRIDCardReader/codec/sm4.h"
#include "test_bytes.h"

namespace sr {
namespace {

TEST(SrCipherThreads, EachThreadKeepsItsOwnKeys) {
  // Per thread: a DES key from the published vectors and its expected block,
  // keyed once, then used many times while the other threads re-key theirs.
  struct Job {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Job jobs[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
  };
  std::vector<int> failures(std::size(jobs), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::size(jobs); ++t) {
    threads.emplace_back([&, t] {
      const Bytes key = test::hex(jobs[t].key), plain = test::hex(jobs[t].plain);
      const IdcardMsg codec(IdcardMsg::Key{static_cast<std::uint8_t>(t)});
      for (int i = 0; i < 300; ++i) {
        Des3Context ctx;
        if (des3SetEncKey(ctx, key.data(), 8) != 0) ++failures[t];
        Bytes out(8);
        des3CbcEncrypt(ctx, plain.data(), 8, out.data());
        if (test::toHex(out) != jobs[t].cipher) ++failures[t];
        const auto env = codec.packMsgInStep(plain, 1);
        if (!env || codec.unPackMsgInStep(*env, 1) != plain) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < std::size(jobs); ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace sr
