// The SR facade's callback interface towards the SR reader plugins, its
// failure error, its reader list entry and its SIM result record.
//
// The facade calls an operation only when the delegate says it implements it
// (implements(op), the responds-to test); every operation has an empty
// default so a delegate overrides only what it implements.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "SRIDCardReader/codec/bytes.h"
#include "SRIDCardReader/sim_card/sr_id_read_card_info.h"
#include "platform/bluetooth/peripheral.h"
#include "records/id2_info.h"

namespace sr {

// The facade's failure error: the Chinese message as domain, the code, and
// the user information {"delay": samDelay}.
struct SRError {
  std::string domain;
  int code = 0;
  std::int64_t delay = 0;
  std::string description() const;
};

// What a success call carries: the card text dictionary, the portrait, a text.
using SRResultData = std::variant<std::monostate, records::TextDictionary, Bytes, std::string>;

// A reader list entry: the Bluetooth name the plugins set, and a MAC nothing sets.
class SRMyPeripheral {
 public:
  const std::string& advName() const { return advName_; }
  void setAdvName(std::string v) { advName_ = std::move(v); }
  const std::string& mac() const { return mac_; }
  void setMac(std::string v) { mac_ = std::move(v); }

 private:
  std::string advName_;
  std::string mac_;
};

enum class SRDelegateOp {
  readerStateBack = 1,
  centralManagerState,
  readPhoneNumberSuccessBackWithData,
  readCardMSGNumberSuccessBackWithData,
  readMobileCardSNSuccessBackWithData,
  readMobileCardSN_kxSuccessBackWithData,
  readMobileCardInfoSuccessBackWithData,
  writeMobileCardSuccessBackWithData,
  SRfailedBackWithError,
  SRsuccessBackWithData,
  failedBackWithError,
  successBackWithData,
  ReadICCIDsuccessBackWithData,
  ReadIMSIsuccessBackWithData,
  ReadICCIDIMSIsuccessBackWithData,
  writeCardResultBackWithData,
  idCardInfoJsonStr,
  idResponSuccessBack,
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class SRIDCardReaderDelegate {
 public:
  virtual ~SRIDCardReaderDelegate() = default;
  // The responds-to test: true for the operations this delegate implements.
  virtual bool implements(SRDelegateOp op) const = 0;

  virtual void readerStateBack(const std::string& state) {}        // "true" / "false"
  virtual void centralManagerState(const std::string& state) {}    // "on" / "off"
  virtual void readPhoneNumberSuccessBackWithData(const std::string& text, const SRResultData& data) {}
  virtual void readCardMSGNumberSuccessBackWithData(const std::string& text, const SRResultData& data) {}
  virtual void readMobileCardSNSuccessBackWithData(const std::string& text, const SRResultData& data) {}
  virtual void readMobileCardSN_kxSuccessBackWithData(const std::string& text, const SRResultData& data) {}
  virtual void readMobileCardInfoSuccessBackWithData(const std::string& text, const SRResultData& data) {}
  virtual void writeMobileCardSuccessBackWithData(const std::string& text, const SRResultData& data) {}
  virtual void SRfailedBackWithError(const platform::ble::PeripheralPtr& peripheral, const SRError& error) {}
  virtual void SRsuccessBackWithData(const platform::ble::PeripheralPtr& peripheral, const SRResultData& data) {}
  virtual void failedBackWithError(const platform::ble::PeripheralPtr& peripheral, const SRError& error) {}
  virtual void successBackWithData(const platform::ble::PeripheralPtr& peripheral, const SRResultData& data) {}
  virtual void ReadICCIDsuccessBackWithData(const SRIDReadCardInfo& info, const SRResultData& data) {}
  virtual void ReadIMSIsuccessBackWithData(const SRIDReadCardInfo& info, const SRResultData& data) {}
  virtual void ReadICCIDIMSIsuccessBackWithData(const SRIDReadCardInfo& info, const SRResultData& data) {}
  virtual void writeCardResultBackWithData(const SRIDReadCardInfo& info, const SRResultData& data) {}
  virtual void idCardInfoJsonStr(const std::string& text) {}
  virtual void idResponSuccessBack(const Bytes& data) {}
};
#pragma GCC diagnostic pop

}  // namespace sr
