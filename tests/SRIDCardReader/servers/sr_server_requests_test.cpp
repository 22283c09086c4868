// The server requests and reply handlers, the sealed block, the signature,
// the server list file, the refresh stamp rule and the server rotation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "SRIDCardReader/servers/sam_card_record.h"
#include "SRIDCardReader/servers/sealed_block.h"
#include "SRIDCardReader/servers/server_list_file.h"
#include "SRIDCardReader/servers/server_requests.h"
#include "SRIDCardReader/servers/server_rotation.h"
#include "SRIDCardReader/servers/sr_card_text.h"
#include "records/id2txt.h"
#include "records/text.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "tests/SRIDCardReader/codec/test_bytes.h"

namespace sr {
namespace {

using test::hex;

// The optional is dereferenced without a check, so h must be hex that loginKeyFromBytes accepts.
// The literals used here have 32 digits, which makes 16 bytes.
LoginKey key(std::string_view h) { return *loginKeyFromBytes(hex(h)); }

Bytes textBytes(std::string_view t) { return Bytes(t.begin(), t.end()); }

// Wraps the text in a complete frame through DataPackage, so the handlers under test parse the
// frame as well as the body. The text is not parsed here, which lets a case send broken JSON.
Bytes jsonReply(std::uint8_t cmd, std::uint8_t status, const std::string& json) {
  DataPackage p;
  p.setCmd(cmd);
  p.setStatus(status);
  p.setDatas(textBytes(json));
  return p.getAllDatas();
}

// ---------------------------------------------------------------- sealing

TEST(SealedBlock, SealsTheStandardVectorAfterItsLength) {
  // Key and plain text are both the sample value of the SM4 standard. The output starts with the
  // plain length as four big-endian bytes, 00000010 for 16, and a full block of plain text gains
  // no extra padding block.
  const LoginKey k = key("0123456789abcdeffedcba9876543210");
  auto block = sealBlock(k, hex("0123456789abcdeffedcba9876543210"));
  ASSERT_TRUE(block);
  EXPECT_EQ(upperHex(*block), "00000010681EDF34D206965E86B3E94F536E4246");
}

// Sizes are in hex digits: 8 for the length, then 32 for each 16-byte cipher block. So 11 and 16
// characters both give 8 + 32 = 40, 17 characters need a second block and give 72, and empty text
// is the length alone.
TEST(SealedBlock, PasswordLengthsGiveTheirBlockSizes) {
  const LoginKey k = key("9F17B4E2C80A6D35F1E94B7C02A8D6F3");
  EXPECT_EQ(*sealTextHex(k, ""), "00000000");
  const auto sixteen = *sealTextHex(k, "abcdefghijklmnop");
  EXPECT_EQ(sixteen.size(), 40u);
  EXPECT_EQ(sixteen.substr(0, 8), "00000010");
  const auto eleven = *sealTextHex(k, "kod47Pzr-ex");
  EXPECT_EQ(eleven.size(), 40u);
  EXPECT_EQ(eleven.substr(0, 8), "0000000B");
  EXPECT_EQ(sealTextHex(k, std::string(17, 'x'))->size(), 8u + 64u);
}

TEST(SealedBlock, OpensWhatItSealedForEveryLength) {
  const LoginKey k = key("A04B7C91E3D5F26B8C17E0A94D3B52C6");
  // Lengths 0 to 70 cover empty input, partial blocks and the exact multiples 16, 32, 48 and 64.
  // Comparing whole buffers shows that the padding is cut off again by the stored length.
  for (std::size_t n = 0; n <= 70; ++n) {
    const Bytes plain = test::counting(n, 7);
    auto block = sealBlock(k, plain);
    ASSERT_TRUE(block);
    auto opened = openSealedBlock(k, *block);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain) << n;
  }
}

TEST(SealedBlock, RefusesBlocksItCannotOpen) {
  const LoginKey k = key("A04B7C91E3D5F26B8C17E0A94D3B52C6");
  // Twenty plain bytes give 4 length bytes and two cipher blocks, 36 bytes in all. The damaged
  // cases below are measured against these sizes.
  const Bytes good = *sealBlock(k, test::counting(20));
  struct Case {
    const char* what;
    Bytes block;
  } cases[] = {
      {"empty", {}},
      {"under 4 bytes", {0, 0, 0}},
      {"cipher not whole blocks", Bytes(good.begin(), good.end() - 1)},
      {"plain length beyond the cipher", [&] {
         // Byte 3 is the low byte of the length. The cipher holds 32 bytes, so 33 is the smallest
         // length that cannot fit.
         Bytes b = good;
         b[3] = 33;
         return b;
       }()},
      {"huge plain length", [&] {
         // Turns the length into 0xFF000014. That is negative if read as a signed 32-bit number,
         // so a plain signed comparison with the cipher size would let it through.
         Bytes b = good;
         b[0] = 0xFF;
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(openSealedBlock(k, c.block)) << c.what;
  // A zero length with no cipher is valid. It must open to an empty buffer, which differs from the
  // empty optional that reports a failure.
  EXPECT_EQ(openSealedBlock(k, Bytes{0, 0, 0, 0}), Bytes{});
}

TEST(Signature, IsTheDigestOfAppIdSequenceAndKeyText) {
  const LoginKey k = key("9F17B4E2C80A6D35F1E94B7C02A8D6F3");
  // The signature hashes this text and not the raw key bytes, so the lower case, the groups of
  // four bytes and the angle brackets all affect the digest.
  EXPECT_EQ(loginKeyText(k), "<9f17b4e2 c80a6d35 f1e94b7c 02a8d6f3>");
  // Worked out by hand: SHA-1 of
  // "com.zizar.app6F9619FF-8B86-D011-B42D-00C04FC964FF<9f17b4e2 c80a6d35 f1e94b7c 02a8d6f3>".
  EXPECT_EQ(signatureFor("com.zizar.app", "6F9619FF-8B86-D011-B42D-00C04FC964FF", k),
            "B17DD122A28F07FD954336D892398F44443E757E");
  // Without a key the result is empty text, not a digest of the remaining parts.
  EXPECT_EQ(signatureFor("com.zizar.app", "X", std::nullopt), "");
  // The published SHA-1 sample tests the digest by itself. If it passes while the signature above
  // fails, the joined text is wrong and not the hashing.
  EXPECT_EQ(getSha1String("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// ---------------------------------------------------------------- bodies

LoginIdentity identity(bool withKey) {
  LoginIdentity who;
  who.account = "zudizarerur";
  who.password = "kod47Pzr-ex";
  // When this is skipped the key stays unset, and the sealed password and the signature are then
  // expected to be empty.
  if (withKey) who.key = key("9F17B4E2C80A6D35F1E94B7C02A8D6F3");
  who.deviceSn = "SR-4711";
  who.appId = "com.zizar.app";
  return who;
}

TEST(RequestBodies, AuthenticationCarriesEveryMember) {
  ReaderDescription reader{"SR", "V2.1", "4", "1520", "4123456789"};
  AuthenticationValues values;
  values.sequence = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  values.netDelayMs = 12.5;
  values.terminal = "zizar";
  values.terminalVersion = "6.1";
  std::string signature;
  const auto j = authenticationRequestJson(identity(true), reader, values, &signature);
  // The reference is const, so operator[] below cannot insert a missing member. In nlohmann::json
  // the key must then exist, or the behaviour is undefined.
  const auto& b = j.at("BODY");
  // Fourteen members are compared by name below. The other seven are held only by this count, so
  // adding or removing a member means changing it.
  EXPECT_EQ(b.size(), 21u);
  EXPECT_EQ(b["ACCESS_ACCOUNT"], "zudizarerur");
  EXPECT_EQ(b["ACCESS_PASSWORD"],
            *sealTextHex(key("9F17B4E2C80A6D35F1E94B7C02A8D6F3"), "kod47Pzr-ex"));
  EXPECT_EQ(b["DEVICE_SN"], "SR-4711");
  EXPECT_EQ(b["DEVICE_CONNECT_METHOD"], "5");
  EXPECT_EQ(b["SEQUENCE"], values.sequence);
  EXPECT_EQ(b["NET_DELAY"], 12.5);
  // The member must be an empty array, which is a different JSON value from empty text or null.
  EXPECT_EQ(b["SERVER_NET_DELAY"], nlohmann::json::array());
  EXPECT_EQ(b["DRIVER_VERSION"], "3.4") << "the text getSDKVersion answers, quoted";
  EXPECT_EQ(b["FACTORY_NAME"], "SR");
  EXPECT_EQ(b["READER_SN"], "4123456789");
  EXPECT_EQ(b["CRM_SN"], "");
  EXPECT_EQ(b["TOKEN"], "");
  EXPECT_EQ(b["REDIS_SERVER"], "");
  // App id, sequence and key are the same as in the Signature test, so the digest is the same too.
  // The out parameter must return exactly what the body carries.
  EXPECT_EQ(b["SIGNATURE"], "B17DD122A28F07FD954336D892398F44443E757E");
  EXPECT_EQ(signature, "B17DD122A28F07FD954336D892398F44443E757E");
  const auto bytes = dicToJsonData(j);
  ASSERT_TRUE(bytes);
  // Pins the indented layout of two spaces per level. Searching for a fragment leaves the order
  // and content of the other members open.
  EXPECT_NE(std::string(bytes->begin(), bytes->end()).find("\n  \"BODY\": {\n"), std::string::npos);
  EXPECT_NE(std::string(bytes->begin(), bytes->end()).find("\"DRIVER_VERSION\": \"3.4\""),
            std::string::npos);
}

TEST(RequestBodies, WithoutLoginKeyPasswordAndSignatureAreEmpty) {
  // Default reader and values are enough here, and the signature out parameter may be left out.
  const auto j = authenticationRequestJson(identity(false), {}, {});
  EXPECT_EQ(j["BODY"]["ACCESS_PASSWORD"], "");
  EXPECT_EQ(j["BODY"]["SIGNATURE"], "");
  const auto list = serverListRequestJson(identity(false));
  EXPECT_EQ(list["BODY"].size(), 6u);
  EXPECT_EQ(list["BODY"]["ACCESS_PASSWORD"], "");
}

TEST(RequestBodies, TheJsonLogWithholdsThePassword) {
  // The sink has to exist before the first dicToJsonData call, because the lines that call logs
  // are what the test inspects.
  platform::CapturingLogSink logs;
  const auto j = serverListRequestJson(identity(true));
  // Both forms of the password must be looked for: the server list request carries it sealed,
  // while the log upload request carries it as plain text.
  const std::string sealed = j["BODY"]["ACCESS_PASSWORD"];
  ASSERT_TRUE(dicToJsonData(j));
  ASSERT_TRUE(dicToJsonData(logUploadRequestJson(identity(true), {"20261217", 9000, "t", "6"})));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(sealed), std::string::npos) << line;
    EXPECT_EQ(line.find("kod47Pzr-ex"), std::string::npos) << line;
  }
  // Without this the test would also pass if nothing were logged, since the loop above would then
  // have no lines to look at.
  EXPECT_TRUE(logs.contains("ACCESS_ACCOUNT"));
}

TEST(RequestBodies, LogUploadNamesTheDay) {
  const auto j = logUploadRequestJson(identity(true), {"20261217", 7001, "zizar", "6.1"});
  // The day goes in as eight digits and comes out with dashes, 20261217 as 2026-12-17.
  EXPECT_EQ(j["BODY"]["FILE_DATE"], "2026-12-17");
  EXPECT_EQ(j["BODY"]["FILE_SIZE"], 7001);
  EXPECT_EQ(j["BODY"]["ACCESS_PASSWORD"], "kod47Pzr-ex");
  // Only an object is accepted at the top level, so even an empty array yields no bytes.
  EXPECT_FALSE(dicToJsonData(nlohmann::json::array()));
  // The byte 0xFF never occurs in valid UTF-8, so this text cannot be written as JSON. The failure
  // must arrive as an empty result.
  EXPECT_FALSE(dicToJsonData(nlohmann::json{{"x", std::string("\xFF")}}));
}

// ---------------------------------------------------------------- replies

TEST(ServerListReply, ReadsServicesOrRefuses) {
  // Refused stands for trouble in the frame: command 0 or 0xFF, too few bytes, or a length that
  // runs past the end. NoServices means the frame was good but its body holds no SERVICES array.
  // An empty array still counts as Services.
  struct Case {
    const char* what;
    Bytes reply;
    ServerListReplyKind kind;
    std::size_t count;
  } cases[] = {
      {"list", jsonReply(2, 0, R"({"BODY":{"SERVICES":[{"IP":"10.0.0.1","PORT":"6000"}]}})"),
       ServerListReplyKind::Services, 1},
      {"status not looked at", jsonReply(2, 9, R"({"BODY":{"SERVICES":[]}})"),
       ServerListReplyKind::Services, 0},
      {"refused 0xFF", jsonReply(0xFF, 0, R"({"BODY":{"SERVICES":[{}]}})"),
       ServerListReplyKind::Refused, 0},
      {"command 0", jsonReply(0, 0, "{}"), ServerListReplyKind::Refused, 0},
      {"six bytes", hex("55 AA 02 00 02 00"), ServerListReplyKind::Refused, 0},
      {"length beyond", hex("55 AA 40 00 02 00 7B 7D 00"), ServerListReplyKind::Refused, 0},
      {"no SERVICES", jsonReply(2, 0, R"({"BODY":{}})"), ServerListReplyKind::NoServices, 0},
      {"SERVICES not an array", jsonReply(2, 0, R"({"BODY":{"SERVICES":{"IP":"x"}}})"),
       ServerListReplyKind::NoServices, 0},
      {"BODY not an object", jsonReply(2, 0, R"({"BODY":[1]})"), ServerListReplyKind::NoServices, 0},
      {"not JSON", jsonReply(2, 0, "<xml/>"), ServerListReplyKind::NoServices, 0},
      {"a fragment", jsonReply(2, 0, "42"), ServerListReplyKind::NoServices, 0},
  };
  for (const auto& c : cases) {
    auto r = handleServerListReply(c.reply);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    // The count matters only for Services; in the other rows its 0 is a filler.
    if (c.kind == ServerListReplyKind::Services) EXPECT_EQ(r.services.size(), c.count) << c.what;
  }
}

TEST(AuthenticationReply, CodesAndDisconnects) {
  // CODE may be a number or numeric text, and a fraction is cut toward zero, so -9.7 gives -9. A
  // HEAD without CODE counts as 0, but a null, unreadable or too large CODE gives -11, as does a
  // bad frame or body. In this table disconnect is true exactly when the code is not 0.
  struct Case {
    const char* what;
    Bytes reply;
    int code;
    bool disconnect;
  } cases[] = {
      {"CODE 0", jsonReply(1, 0, R"({"HEAD":{"CODE":0}})"), 0, false},
      {"CODE text 0", jsonReply(1, 0, R"({"HEAD":{"CODE":"0"}})"), 0, false},
      {"HEAD without CODE", jsonReply(1, 0, R"({"HEAD":{"MSG":"x"}})"), 0, false},
      {"refused", jsonReply(1, 0, R"({"HEAD":{"CODE":1003}})"), 1003, true},
      {"refused as text", jsonReply(1, 0, R"({"HEAD":{"CODE":"-20"}})"), -20, true},
      {"fraction cut", jsonReply(1, 0, R"({"HEAD":{"CODE":-9.7}})"), -9, true},
      {"CODE without integer", jsonReply(1, 0, R"({"HEAD":{"CODE":"abc"}})"), -11, true},
      {"CODE null", jsonReply(1, 0, R"({"HEAD":{"CODE":null}})"), -11, true},
      {"CODE too large", jsonReply(1, 0, R"({"HEAD":{"CODE":99999999999}})"), -11, true},
      {"no HEAD", jsonReply(1, 0, R"({"BODY":{}})"), -11, true},
      {"HEAD not an object", jsonReply(1, 0, R"({"HEAD":3})"), -11, true},
      {"command not 1", jsonReply(7, 0, R"({"HEAD":{"CODE":0}})"), -11, true},
      {"six bytes", hex("55 AA 02 00 01 00"), -11, true},
      {"length below 2", hex("55 AA 01 00 01 00 00"), -11, true},
      {"not JSON", jsonReply(1, 0, "{"), -11, true},
  };
  for (const auto& c : cases) {
    auto r = handleAuthenticationReply(c.reply);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.disconnect, c.disconnect) << c.what;
  }
}

TEST(ReaderKeyReply, TakesSixteenBytesOfAGoodReply) {
  DataPackage p;
  p.setCmd(11);
  // Four bytes more than a key needs: the handler must take the first 16 and ignore the rest.
  p.setDatas(test::counting(20, 1));
  auto key = handleReaderKeyReply(p.getAllDatas());
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()), test::counting(16, 1));
  // The package is reused and keeps its command, so only the data changes. Fifteen bytes are one
  // too few for a key.
  p.setDatas(test::counting(15));
  EXPECT_FALSE(handleReaderKeyReply(p.getAllDatas()));
  // The data is long enough again, which leaves the nonzero status as the only reason to refuse.
  p.setDatas(test::counting(16));
  p.setStatus(1);
  EXPECT_FALSE(handleReaderKeyReply(p.getAllDatas()));
  EXPECT_FALSE(handleReaderKeyReply({}));
}

// ---------------------------------------------------------------- list file and stamp

class ServerListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-srlist-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(ServerListFileTest, RoundTripsTheListAsAPropertyList) {
  const auto file = dir_ / kServerListFileName;
  // The entries mix a text port, a numeric port, a fraction and a null, so several value types
  // pass through the file.
  const auto list = nlohmann::json::parse(
      R"([{"IP":"10.1.2.3","PORT":"6000"},{"IP":"10.1.2.4","PORT":6001,"W":1.5,"X":null}])");
  ASSERT_TRUE(writeServerListFile(file, list));
  std::string text;
  ASSERT_TRUE(platform::readFile(file, text));
  EXPECT_NE(text.find("<plist"), std::string::npos);
  auto back = readServerListFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(serverEntryAt(*back, 0), (ServerAddress{"10.1.2.3", 6000}));
  EXPECT_EQ(serverEntryAt(*back, 1), (ServerAddress{"10.1.2.4", 6001}));
  // Property lists have no null value, so the member is dropped on writing and does not come back.
  EXPECT_FALSE((*back)[1].contains("X"));
  EXPECT_FALSE(readServerListFile(dir_ / "missing"));
  ASSERT_TRUE(platform::writeFileAtomically(dir_ / "bad", std::string_view("not a plist")));
  EXPECT_FALSE(readServerListFile(dir_ / "bad"));
}

TEST(ServerEntries, MistypedMembersGiveNoHostOrPortZero) {
  // Text ports are read by their leading integer: "6000x" gives 6000 and " 42" gives 42. A number
  // as IP gives an empty host, an array or 1e300 as PORT gives 0, and an entry that is not an
  // object gives both defaults.
  const auto list = nlohmann::json::parse(
      R"([{"IP":"h","PORT":"6000x"},{"IP":7,"PORT":[1]},"text",{"PORT":" 42"},{"IP":"h","PORT":1e300}])");
  EXPECT_EQ(serverEntryAt(list, 0), (ServerAddress{"h", 6000}));
  EXPECT_EQ(serverEntryAt(list, 1), (ServerAddress{"", 0}));
  EXPECT_EQ(serverEntryAt(list, 2), (ServerAddress{"", 0}));
  EXPECT_EQ(serverEntryAt(list, 3), (ServerAddress{"", 42}));
  EXPECT_EQ(serverEntryAt(list, 4), (ServerAddress{"h", 0}));
  // Index 5 is one past the last entry. It, a negative index and a value that is no list yield the
  // default address and no error.
  EXPECT_EQ(serverEntryAt(list, 5), (ServerAddress{}));
  EXPECT_EQ(serverEntryAt(list, -1), (ServerAddress{}));
  EXPECT_EQ(serverEntryAt(nlohmann::json::object(), 0), (ServerAddress{}));
}

TEST(RefreshStamp, IsDayAndTwelveHourClock) {
  // The stamp is day * 100 plus the hour on a twelve-hour clock: 15 * 100 + 9 = 1509. Hours 9 and
  // 21 therefore share a stamp, and midnight and noon both count as 12, so 00:30 on the 1st is
  // 112. Minutes play no part.
  EXPECT_EQ(refreshStamp({2026, 12, 15, 9, 0, 0, 0}), 1509);
  EXPECT_EQ(refreshStamp({2026, 12, 15, 21, 0, 0, 0}), 1509);
  EXPECT_EQ(refreshStamp({2026, 12, 1, 0, 30, 0, 0}), 112);
  EXPECT_EQ(refreshStamp({2026, 12, 31, 12, 0, 0, 0}), 3112);
}

TEST(RefreshStamp, DecidesWhenToFetch) {
  // With a usable list, a stamp 100 above the stored one is due (1609 after 1509), while 99 above
  // is not (1608). No usable list makes a refresh due at once, and the rows with isEnable false
  // are not due whatever the rest says.
  struct Case {
    int stamp, stored;
    bool hasEntries, isEnable, due;
  } cases[] = {
      {1511, 1509, true, true, false},   // same day, two hours later
      {1511, 1509, false, true, true},   // ... but no usable list
      {1511, 1509, false, false, false}, // ... refreshes disabled
      {1609, 1509, true, true, true},    // next day, same hour
      {1608, 1509, true, true, false},   // next day, an hour earlier
      {1609, 1509, true, false, false},
      {1509, 0, true, true, true},       // never stored
      {101, 3111, true, true, true},     // a new month: counted as due
      {101, 3111, true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listRefreshDue(c.stamp, c.stored, c.hasEntries, c.isEnable), c.due)
        << c.stamp << " after " << c.stored;
}

// ---------------------------------------------------------------- card record

TEST(SamCardRecord, TextPortraitAndDn) {
  Bytes text;
  // 128 UTF-16 units of the letter A in little-endian order, 256 bytes, which fill the text part
  // completely.
  for (int i = 0; i < 128; ++i) text.insert(text.end(), {0x41, 0x00});
  const Bytes portrait = test::counting(40);
  const Bytes dn = test::counting(16, 0xA0);
  auto r = parseSamCardRecord(buildSamCardRecord(text, portrait, dn));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->portrait, portrait);
  ASSERT_TRUE(r->dn);
  const std::string t = samCardText(*r);
  // 128 characters from the card text, then the 16 DN bytes as 32 hex digits.
  EXPECT_EQ(t.size(), 128u + 32u);
  EXPECT_EQ(t.substr(128), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");

  Bytes exact = buildSamCardRecord(text, portrait, std::nullopt);
  // 262 is the 256 text bytes plus the 6 other bytes before the portrait. At 262 + 40 = 302 the
  // record ends with the portrait, which is how a record without a DN looks.
  exact.resize(262 + 40);
  r = parseSamCardRecord(exact);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->dn);
  EXPECT_EQ(samCardText(*r).size(), 128u);
  // One byte less cuts into the portrait, and 261 bytes do not even reach its start. Both must be
  // refused, not read in part.
  EXPECT_FALSE(parseSamCardRecord(Bytes(exact.begin(), exact.end() - 1)));
  EXPECT_FALSE(parseSamCardRecord(Bytes(261, 0)));
}

// ---------------------------------------------------------------- rotation

struct Try {
  std::string host;
  std::int32_t port;
};

// What one rotateServers call did: its tries in order, the index numbers it stored and its result.
struct RotationRun {
  std::vector<Try> tries;
  std::vector<std::int64_t> stored;
  RotationResult result;
};

RotationRun rotate(RotationState& state, const std::vector<ServerAddress>& list, std::int64_t index,
                   std::vector<int> codes, int reportAfter = -1) {
  RotationRun run;
  std::size_t next = 0;
  RotationHooks hooks;
  hooks.tryRead = [&](const std::string& host, std::int32_t port) {
    run.tries.push_back({host, port});
    // The codes answer the tries one by one, and the last one repeats when they run out, so {-9}
    // makes every try fail. The vector must not be empty, because back() would then be undefined.
    return next < codes.size() ? codes[next++] : codes.back();
  };
  hooks.storeNumber = [&](std::int64_t i) { run.stored.push_back(i); };
  // Becomes true once reportAfter tries have been made. The default of -1 never reports.
  hooks.reported = [&] { return reportAfter >= 0 && static_cast<int>(run.tries.size()) >= reportAfter; };
  // The fall-back servers are fixed as A and B, so they are easy to spot in the host text. The
  // state is the caller's, and its changes carry over to the next call.
  run.result = rotateServers(state, list, index, {"A", 6000}, {"B", 6000}, hooks);
  return run;
}

// Each host is followed by a blank, also the last, and an empty host shows as a dash. Expected
// texts must keep that trailing blank.
std::string hosts(const RotationRun& r) {
  std::string s;
  for (const auto& t : r.tries) s += (t.host.empty() ? "-" : t.host) + " ";
  return s;
}

TEST(Rotation, ServerPerTryCodeAndNumberAfter) {
  const std::vector<ServerAddress> three = {{"s0", 1}, {"s1", 2}, {"s2", 3}};
  // Each server gets two tries before the next has its turn: three list servers and two fall-backs
  // give ten tries when all fail. In these rows -9, -5 and -3 move on to the next server, while -4
  // stops after the second try. A code of 0 or 1003 ends the read.
  struct Case {
    const char* what;
    std::vector<ServerAddress> list;
    std::int64_t index;
    std::vector<int> codes;
    std::string hosts;
    int code;
    std::int64_t numberAfter;
  } cases[] = {
      {"no list, all -9", {}, 0, {-9}, "A A B B ", -9, 1},
      // After the last entry's turn the index wraps to 0 during the fall-backs.
      {"three, from 0, all -5", three, 0, {-5}, "s0 s0 s1 s1 s2 s2 A A B B ", -5, 0},
      {"wraps from the stored index", three, 2, {-3}, "s2 s2 s0 s0 s1 s1 A A B B ", -3, 1},
      {"index beyond the list is 0", three, 7, {-9, -9, 0}, "s0 s0 s1 ", 0, 1},
      {"negative index is 0", three, -4, {-9, 0}, "s0 s0 ", 0, 0},
      {"no card: two tries then report", three, 1, {-4}, "s1 s1 ", -4, 1},
      {"refused login stops the turn", three, 0, {-9, 1003}, "s0 s0 ", 1003, 0},
      {"second try succeeds", three, 0, {-9, 0}, "s0 s0 ", 0, 0},
      {"next server succeeds", three, 0, {-9, -9, -9, 0}, "s0 s0 s1 s1 ", 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, because a rotation changes it and the rows would otherwise
    // depend on their order.
    RotationState state;
    auto run = rotate(state, c.list, c.index, c.codes);
    EXPECT_EQ(hosts(run), c.hosts) << c.what;
    EXPECT_EQ(run.result.code, c.code) << c.what;
    // This has to be an ASSERT: back() below is undefined on an empty vector.
    ASSERT_FALSE(run.stored.empty()) << c.what;
    EXPECT_EQ(run.stored.back(), c.numberAfter) << c.what;
    // One index is stored per try, also for tries that repeat the same server.
    EXPECT_EQ(run.stored.size(), run.tries.size()) << c.what;
  }
}

TEST(Rotation, SetServersTakeOneTurnAndAreForgotten) {
  const std::vector<ServerAddress> two = {{"s0", 1}, {"s1", 2}};
  RotationState state;
  state.gServerIP = "g";
  state.gPort = 7;
  state.sndServerIp = "n";
  state.sndServerPort = 8;
  auto run = rotate(state, two, 0, {-9});
  // The two set servers come first, with two tries each, and then the fall-backs. The list servers
  // s0 and s1 get no turn in this read.
  EXPECT_EQ(hosts(run), "g g n n A A B B ");
  EXPECT_EQ(run.tries[0].port, 7);
  // Both are cleared by the read itself, so a caller must set them again before another read can
  // use them.
  EXPECT_TRUE(state.gServerIP.empty());
  EXPECT_TRUE(state.sndServerIp.empty());
  EXPECT_EQ(state.sndServerPort, 0);
}

TEST(Rotation, ListOutOfUseCarriesToTheNextRead) {
  const std::vector<ServerAddress> one = {{"s0", 1}};
  RotationState state;
  // The read ends on fall-back A's second try with a code that stops it.
  auto run = rotate(state, one, 0, {-9, -9, -9, -4});
  // The first two -9 use up s0, the third fails A once and -4 ends the read, so B is not reached.
  EXPECT_EQ(hosts(run), "s0 s0 A A ");
  EXPECT_FALSE(state.isDefaultServer);
  // Same state and same index as before, yet s0 is skipped and the read starts at A, because the
  // state still marks the list as out of use.
  auto next = rotate(state, one, 0, {-4});
  EXPECT_EQ(hosts(next), "A A ");
}

TEST(Rotation, AutomaticChoiceOffRepeatsThePreviousServer) {
  RotationState state;
  state.isEnable = false;
  auto run = rotate(state, {{"s0", 1}}, 0, {-9});
  // A new state has no previous server, so each try gets an empty host and port 0. There are still
  // six tries, and neither the list nor the fall-backs are used.
  EXPECT_EQ(hosts(run), "- - - - - - ");
  EXPECT_EQ(run.tries[0].port, 0);
}

TEST(Rotation, NoTryAfterTheReadWasReported) {
  const std::vector<ServerAddress> three = {{"s0", 1}, {"s1", 2}, {"s2", 3}};
  RotationState state;
  auto run = rotate(state, three, 0, {-9}, /*reportAfter=*/3);
  // The report arrives after the third try, so even the second try on s1 is not made.
  EXPECT_EQ(hosts(run), "s0 s0 s1 ");
  EXPECT_TRUE(run.result.stoppedByReport);
  EXPECT_EQ(run.stored.back(), 1);  // the index of the last try actually made
}

}  // namespace
}  // namespace sr

namespace sr {
namespace {

// Gives the form the parser takes: the fixed-size record turned into UTF-8, with the DN text, if
// there is one, right behind it.
std::string cardText(records::Id2Txt t, const std::string& dn = "") {
  return records::utf16leToUtf8(records::buildId2Txt(t)) + dn;
}

records::Id2Txt sampleCard() {
  // The blanks inside the name, address and authority are deliberate input: the parsed texts are
  // expected without them.
  records::Id2Txt t{.name = "柯 文 澜", .sexCode = "1", .nationCode = "01", .birthYear = "1990",
                    .birthMonth = "07", .birthDay = "15", .address = "示例省 样本市 演示路8号",
                    .idNumber = "99010119900715002X", .authority = "样本市公安局 虚构分局",
                    .validFrom = "20150301", .validTo = "长期"};
  return t;
}

TEST(CardText, FieldsByCodeUnitPosition) {
  // Positions count UTF-16 units, not UTF-8 bytes. A Chinese character here takes three bytes but
  // one unit, so byte offsets would shift every field after the name.
  const auto d = srCardTextDictionary(cardText(sampleCard(), "0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_EQ(d.at("Name"), "柯文澜");
  EXPECT_EQ(d.at("Sex"), "男");
  EXPECT_EQ(d.at("Nation"), "汉族");
  EXPECT_EQ(d.at("Born"), "19900715");
  EXPECT_EQ(d.at("Address"), "示例省样本市演示路8号");
  EXPECT_EQ(d.at("CardNo"), "99010119900715002X");
  EXPECT_EQ(d.at("IssuedAt"), "样本市公安局虚构分局");
  EXPECT_EQ(d.at("EffectedDate"), "20150301");
  EXPECT_EQ(d.at("ExpiredDate"), "长期      ");  // a short validity keeps its blanks
  EXPECT_EQ(d.at("Dn"), "0123456789ABCDEF0123456789ABCDEF");
}

TEST(CardText, SexAndNationCodes) {
  // Code 1 gives the male text, while both 2 and 9 give the female one. Nation 00 and the
  // unreadable xx give empty text, 57 gives its own text for others, and 58 and 99 give the
  // foreign one.
  struct Case {
    const char* sex;
    const char* nation;
    const char* sexText;
    const char* nationText;
  } cases[] = {
      {"1", "00", "男", ""},         {"2", "57", "女", "其它"},
      {"9", "58", "女", "外国国籍"}, {"2", "99", "女", "外国国籍"},
      {"1", "36", "男", "毛南族"},   {"1", "46", "男", "德昂族"},
      {"1", "xx", "男", ""},
  };
  for (const auto& c : cases) {
    auto t = sampleCard();
    t.sexCode = c.sex;
    t.nationCode = c.nation;
    const auto d = srCardTextDictionary(cardText(t));
    EXPECT_EQ(d.at("Sex"), c.sexText) << c.sex;
    EXPECT_EQ(d.at("Nation"), c.nationText) << c.nation;
  }
  // A negative code falls in the same group as 58 and above.
  EXPECT_EQ(srNationName(-1), "外国国籍");
}

TEST(CardText, WithoutDnTheRecordsOwnLastUnitsAndShortTextsStayShort) {
  const std::string text = cardText(sampleCard());
  // Dn is the last 32 units of whatever text is given. Without an appended DN these are 6 digits
  // of the start date, the 2 units of the end date and 24 blanks.
  const auto d = srCardTextDictionary(text);
  // Units 96-127: the end of valid-from, valid-to and the reserved blanks.
  EXPECT_EQ(d.at("Dn"), "150301长期" + std::string(24, ' '));
  // Two units are far less than a record. The name takes what is there, a field that starts past
  // the end is empty, and Dn is the whole text because it has fewer than 32 units.
  const auto shortOne = srCardTextDictionary("AB");
  EXPECT_EQ(shortOne.at("Name"), "AB");
  EXPECT_EQ(shortOne.at("CardNo"), "");
  EXPECT_EQ(shortOne.at("Dn"), "AB");
}

}  // namespace
}  // namespace sr
