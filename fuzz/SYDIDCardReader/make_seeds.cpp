// Makes the seeds of the DC driver's harnesses (see fuzz/seed_files.h) with
// the driver's frame and card-message builders and the simulated decoding
// server's relay frames.
#include <cstdint>
#include <string>
#include <vector>

#include "SYDIDCardReader/bs_security.h"
#include "SYDIDCardReader/convertion.h"
#include "SYDIDCardReader/dc_card_message.h"
#include "SYDIDCardReader/dc_frame.h"
#include "SYDIDCardReader/dc_protocol.h"
#include "SYDIDCardReader/photo_client.h"
#include "fuzz/seed_files.h"
#include "platform/log.h"
#include "records/id2txt.h"
#include "sim/dc/dc_reader_core.h"
#include "sim/serialgatt/card_reply.h"
#include "sim/servers/dc_decoding_server.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  platform::setLogLevel(platform::LogLevel::Off);
  fuzzseeds::SeedFiles seeds(argc, argv);
  const Bytes text = records::buildId2Txt(sim::serialgatt::defaultCard());
  const Bytes portrait = sim::dc::defaultPortraitRecord();
  const Bytes card = dccard::buildCardMessage(0x00, text, portrait);
  DCProtocol proto{std::string("00112233445566778899aabbccddeeff00112233")};

  // Reader frames (after the chunking byte): a handshake reply, a SIM reply,
  // a relay frame, and two frames back to back.
  const Bytes handshake = dc::encodeFrame(Bytes{0x00}, 0, dc::kModuleSystem, dc::kFuncHandshake);
  const Bytes iccid = dc::encodeFrame(Bytes{'8', '9', '8', '6', 0x90, 0x00}, 0, dc::kModuleSim, dc::kFuncSimIccid);
  const Bytes hello = sim::servers::dialogue::relayFrame(sim::servers::dialogue::kReaderDirection,
                                                    sim::servers::dialogue::kHelloFunc, Bytes(12, 0x31));
  const Bytes relay = proto.encode2DirectionFunc(Bytes(12, 0x31), sim::servers::dialogue::kReaderDirection,
                                                 sim::servers::dialogue::kHelloFunc);
  seeds.add("fuzz_dc_reader_frame", "handshake", Bytes{0x11}, handshake);
  seeds.add("fuzz_dc_reader_frame", "relay", Bytes{0x07}, relay);
  seeds.add("fuzz_dc_reader_frame", "two-frames", Bytes{0x23}, cat(iccid, handshake));

  // Replies: module and function, then the payload.
  seeds.add("fuzz_dc_replies", "card-message", Bytes{dc::kModuleIdCard, dc::kFuncReaderDecodedRead}, card);
  seeds.add("fuzz_dc_replies", "sim-iccid", Bytes{dc::kModuleSim, dc::kFuncSimIccid},
            Bytes{'8', '9', '8', '6', '0', '0', 0x90, 0x00});
  seeds.add("fuzz_dc_replies", "handshake", Bytes{dc::kModuleSystem, dc::kFuncHandshake}, Bytes{0x00});

  // Server requests: the step, then a reader relay frame.
  seeds.add("fuzz_dc_server_request", "hello-step-1", Bytes{1}, hello);
  seeds.add("fuzz_dc_server_request", "slice-step-3", Bytes{3},
            sim::servers::dialogue::relayFrame(sim::servers::dialogue::kReaderDirection, sim::servers::dialogue::kSliceFunc,
                                          Bytes(text.begin(), text.begin() + 64)));

  // Server replies as the simulated decoding server lays them out: 7E, total
  // length, device id, 01, comm flag, two request bytes, four zeros, status
  // "0000", inner length (payload + 4), two request bytes, payload, 7F.
  auto serverReply = [](const Bytes& payload) {
    Bytes out{0x7E, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), {'0', '0', '0', '0'});
    const std::size_t v = payload.size() + 4;
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.insert(out.end(), {0, 0});
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0x7F);
    out[1] = static_cast<std::uint8_t>(out.size() & 0xFF);
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
  };
  seeds.add("fuzz_dc_server_reply", "slice-request",
            serverReply(sim::servers::dialogue::relayFrame(sim::servers::dialogue::kServerDirection,
                                                      sim::servers::dialogue::kRequestFunc, {1, 6})));
  seeds.add("fuzz_dc_server_reply", "card", serverReply(cat(Bytes{0x7E, 0x04, 0x04}, card)));

  // Texts of the conversions.
  seeds.add("fuzz_dc_parsers", "hex", "0A1B2C3D4E5F");
  seeds.add("fuzz_dc_parsers", "base64", "QUJDREVGR0g=");
  seeds.add("fuzz_dc_parsers", "format", "%@-%@,a;b;c");

  // Photo replies: the first byte picks bare (odd) or wrapped in the reply
  // envelope (even); the data is hexadecimal DES under the service's key.
  {
    const std::string key = photo::kKeyDefault;
    const Bytes keyBytes(key.begin(), key.end());
    Bytes bmp{'B', 'M'};
    bmp.resize(64, 0x20);
    const std::string hex = NSDataConvertion::hexStr(*BSSecurity::desEncryptRawData(keyBytes, bmp));
    seeds.add("fuzz_dc_photo_reply", "wrapped", Bytes{0x00},
              std::span(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()));
    const std::string whole =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"urn:SmsWBS\"><SOAP-ENV:Body>"
        "<ns:GetBmpResponse><Data>" + hex + "</Data><Desc>ok</Desc><Result>0</Result></ns:GetBmpResponse>"
        "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    seeds.add("fuzz_dc_photo_reply", "envelope", Bytes{0x01},
              std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
  }
  return seeds.result();
}
