// SRIDReadCardInfo: the result record of the SR facade's SIM operations. The
// facade hands it to delegates on background queues and reuses one record
// across readCardInfo calls, so every field is read and written under the
// record's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sr {

class SRIDReadCardInfo {
 public:
  // 0 blank, 1 already written (set next to CARDTYPE; nothing reads it).
  std::int32_t isWhiteCard() const { return get(isWhiteCard_); }
  void setIsWhiteCard(std::int32_t v) { set(isWhiteCard_, v); }
  // writeSimCard: 0 written, -1, -2 or -3.
  std::int32_t writeCardResult() const { return get(writeCardResult_); }
  void setWriteCardResult(std::int32_t v) { set(writeCardResult_, v); }
  // 20 characters, set only when read.
  std::optional<std::string> ICCID() const { return get(ICCID_); }
  void setICCID(std::optional<std::string> v) { set(ICCID_, std::move(v)); }
  // "0" blank, "1" already written (or IMSI not readable as blank).
  std::optional<std::string> CARDTYPE() const { return get(CARDTYPE_); }
  void setCARDTYPE(std::optional<std::string> v) { set(CARDTYPE_, std::move(v)); }
  // Nothing sets or reads it.
  std::int32_t* messageResult() const { return get(messageResult_); }
  void setMessageResult(std::int32_t* v) { set(messageResult_, v); }
  // readCardInfo: "0", "-1", "-2", "-3".
  std::optional<std::string> retCode() const { return get(retCode_); }
  void setRetCode(std::optional<std::string> v) { set(retCode_, std::move(v)); }
  // The IMSI last read.
  std::optional<std::string> imsi() const { return get(imsi_); }
  void setImsi(std::optional<std::string> v) { set(imsi_, std::move(v)); }

 private:
  template <class T>
  T get(const T& field) const {
    std::lock_guard lk(mu_);
    return field;
  }
  template <class T>
  void set(T& field, T value) {
    std::lock_guard lk(mu_);
    field = std::move(value);
  }

  mutable std::mutex mu_;
  std::int32_t isWhiteCard_ = 0;
  std::int32_t writeCardResult_ = 0;
  std::optional<std::string> ICCID_;
  std::optional<std::string> CARDTYPE_;
  std::int32_t* messageResult_ = nullptr;
  std::optional<std::string> retCode_;
  std::optional<std::string> imsi_;
};

}  // namespace sr
