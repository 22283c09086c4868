// btreader: its own card-read loop over a TCP connection of its own. It
// opens the card, forwards the reader's frames to a SAM server in a fixed
// order and hands the card text and portrait of the F2 frame to its delegate
// on the main thread.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "SRIDCardReader/protocol/btreader.h"
#include "SRIDCardReader/sockets/frame_exchange.h"
#include "SRIDCardReader/sockets/socket_connect.h"
#include "SRIDCardReader/sockets/socket_settings.h"
#include "platform/run_loop.h"
#include "records/text.h"

namespace sr {

namespace {

constexpr std::size_t kBuf = 4096;
constexpr std::int64_t kConnectTimeoutSeconds = 5000;
// The loop's frames: header of 4 bytes read whole, total = length field + 5,
// no pause before the read.
constexpr ReplyShape kOwnReply{4, 2, 5, platform::Duration::zero()};

struct Frame {
  std::uint8_t b[kBuf];
  std::uint16_t len = 0;
  std::uint8_t cmd() const { return len > 4 ? b[4] : 0; }
  std::uint8_t status() const { return len > 5 ? b[5] : 0xFF; }
};

}  // namespace

std::optional<F2Card> parseF2(const std::uint8_t* frame, std::size_t length) {
  if (length < 268 || frame[4] != 0xF2 || frame[5] != 0) return std::nullopt;
  const std::size_t plen = frame[266] | static_cast<std::size_t>(frame[267]) << 8;
  if (268 + plen > length) return std::nullopt;
  return F2Card{Bytes(frame + 9, frame + 9 + 256), Bytes(frame + 268, frame + 268 + plen)};
}

bool btreader::connectToServer(std::int64_t timeout, const std::string& host,
                               const std::string& port) {
  const int old = srvSocket_.exchange(-1);
  if (old >= 0) ::close(old);
  const int fd = connectToServerDescriptor(timeout, host, port);
  if (fd < 0) return false;
  srvSocket_.store(fd);
  return true;
}

int btreader::send_to_samSendlenResponseResponse_len(const std::uint8_t* request,
                                                     std::uint16_t sendlen,
                                                     std::span<std::uint8_t> response,
                                                     std::uint16_t* response_len) {
  const int fd = srvSocket_.load();
  if (fd < 0) return -1;
  constexpr std::uint16_t kUntouched = 0xFFFF;
  std::uint16_t len = kUntouched;
  const int rc = exchangeFrame(fd, request, sendlen, response, &len, kOwnReply,
                               socketReceiveTimeout());
  if (rc == 0) {
    *response_len = len;
    return 0;
  }
  if (len == kUntouched) return -1;  // the write or the header failed
  *response_len = 0;                  // the body failed or would not fit
  return -7;
}

void btreader::closeOwnSocket(int expected) {
  int fd = expected;
  if (fd >= 0 && srvSocket_.compare_exchange_strong(fd, -1)) ::close(expected);
}

std::int32_t btreader::readidPortRetry(const std::string& host, std::int32_t port,
                                       std::int32_t retry) {
  {
    std::lock_guard<std::mutex> my(mylock);
    srvAddr_ = host;
    srvPort_ = port;
  }
  const int old = srvSocket_.exchange(-1);
  if (old >= 1) ::close(old);
  retryCount_.store(retry);
  startReadIDThread();
  return readidState_.load();
}

void btreader::startReadIDThread() {
  std::lock_guard<std::mutex> my(mylock);
  readReaderIDInBackgroundThread();
}

void btreader::readReaderIDInBackgroundThread() {
  srvSocket_.store(-1);
  auto R = std::make_unique<Frame>();
  auto S = std::make_unique<Frame>();
  const std::span<std::uint8_t> rbuf(R->b, kBuf);
  const std::span<std::uint8_t> sbuf(S->b, kBuf);
  std::int32_t result = readidState_.load();
  bool lastFailed = true;

  // One server exchange of R into S: 1 accepted, 0 try again, -1 the server said 0xFF.
  const auto exchange = [&]() -> int {
    const int rc = send_to_samSendlenResponseResponse_len(R->b, R->len, sbuf, &S->len);
    if (rc != 0) return 0;
    if (S->len >= 7 && S->cmd() == 0xFF) return -1;
    return S->len >= 7 && S->status() == 0 ? 1 : 0;
  };

  for (int pass = 0; pass < 4; ++pass) {
    lastFailed = true;
    bool opened = false;
    for (int i = 0; i < 3 && !opened; ++i) opened = openidResponse_len(rbuf, &R->len) == 0;
    if (!opened) {
      result = -2;
      goto end;
    }
    if (srvSocket_.load() < 0) {
      // srvAddr_ and srvPort_ are read under mylock, which the caller holds.
      if (!connectToServer(kConnectTimeoutSeconds, srvAddr_, std::to_string(srvPort_))) {
        // The run ends here: the card stays open and the delegate hears nothing.
        readidState_.store(-7);
        return;
      }
    }
    if (srvSocket_.load() < 0) {
      result = -7;
      goto end;
    }
    int x = exchange();
    if (x < 0) {
      result = -7;
      goto end;
    }
    if (x == 0) continue;
    if (authidPara_lenResponseResponse_len(S->b, S->len, rbuf, &R->len) != 0 || R->status() != 0)
      continue;
    x = exchange();
    if (x < 0) {
      result = -7;
      goto end;
    }
    if (x == 0) continue;
    if (readinfoPara_lenResponseResponse_len(S->b, S->len, rbuf, &R->len) != 0) continue;
    lastFailed = false;
    break;
  }

  if (lastFailed || R->status() != 0 || S->status() != 0 || S->cmd() == 0xFF) {
    result = -5;
    goto end;
  }
  if (exchange() != 1) {
    result = -8;
    goto end;
  }
  for (std::int32_t i = 0; i < retryCount_.load(); ++i) {
    if (S->cmd() != 0xA4 || S->status() != 0) continue;  // only counts a repetition
    if (authidPara_lenResponseResponse_len(S->b, S->len, rbuf, &R->len) != 0) {
      result = -4;
      goto end;
    }
    const int rc = send_to_samSendlenResponseResponse_len(R->b, R->len, sbuf, &S->len);
    if (rc != 0) {
      result = -8;
      goto end;
    }
    if (S->cmd() == 0xF2 && S->status() == 0) break;
    if (S->cmd() == 0xFF) {
      result = -8;
      goto end;
    }
  }
  if (auto card = parseF2(S->b, S->len)) {
    platform::performOnMain([this, text = std::move(card->text)] { setIDInfo(text); }, false);
    platform::performOnMain([this, image = std::move(card->image)] { setIDImage(image); }, false);
    result = 0;
  } else {
    result = -8;  // no F2 frame after the repetition, or one shorter than its card
  }

end:
  closeOwnSocket(srvSocket_.load());
  closeidResponse_len(rbuf, &R->len);
  readidState_.store(result);
  // The report carries this run's result; the run's socket is closed already.
  platform::performOnMain(
      [this, result] {
        if (auto* d = delegate_.load()) d->id_readState(result);
      },
      false);
}

void btreader::setIDInfo(const Bytes& text256) {
  Bytes units(256, 0);
  std::memcpy(units.data(), text256.data(), std::min<std::size_t>(256, text256.size()));
  if (auto* d = delegate_.load()) d->idName(records::utf16leToUtf8(units));
}

void btreader::setIDImage(const Bytes& image) {
  Bytes copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(kBuf, image.size())));
  if (auto* d = delegate_.load()) d->idImage(copy);
}

void btreader::setIDState() {
  if (auto* d = delegate_.load()) d->id_readState(readidState_.load());
}

}  // namespace sr
