// ISBLEDataPath: one reader peripheral's GATT session on the transparent-UART
// service. It discovers the service and Device Information, speaks the
// module's vendor commands on the air-patch characteristic, paces writes by
// the module's credits (ReliableBurstData), keeps the read buffer, and can
// change the module's connection parameters and advertised name.
//
// Threads: writes come from the thread of the reader command in progress; the
// peripheral callbacks arrive on the central's queue. One recursive lock
// guards the object and its transmit; it is released before any call to the
// delegate. Reports reach the delegate in order on the queue of the central
// that owns the peripheral (at once when made on it, else posted there), so a
// writer may hold locks its callbacks take while it writes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SRIDCardReader/transport/is_data_path.h"
#include "SRIDCardReader/transport/reliable_burst_data.h"
#include "platform/bluetooth/peripheral.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace sr {

// The 9-byte record of the connection-parameter characteristic, little-endian.
// (The record's own name begins with an underscore, which C++ reserves.)
struct CONNECTION_PARAMETER_FORMAT {
  std::uint8_t status = 0;  // 0 = in force (read); written as 0xFF
  std::uint16_t minInterval = 0;        // units of 1.25 ms
  std::uint16_t maxInterval = 0;        // units of 1.25 ms
  std::uint16_t latency = 0;            // connection events
  std::uint16_t connectionTimeout = 0;  // units of 10 ms

  static constexpr std::size_t kSize = 9;
  Bytes encode() const;
  // nullopt unless exactly 9 bytes.
  static std::optional<CONNECTION_PARAMETER_FORMAT> decode(const Bytes& value);
  friend bool operator==(const CONNECTION_PARAMETER_FORMAT&, const CONNECTION_PARAMETER_FORMAT&) = default;
};

// A block that would take the write buffer past kWriteBufferLimit bytes is
// refused with this error (accessoryDidFailToWriteDataError).
inline constexpr const char* kWriteBufferFullDomain = "ISBLEDataPath write buffer full";
inline constexpr long kWriteBufferFullCode = -5;
// Above the largest block the driver sends (relayed frames of 5000 bytes).
inline constexpr std::size_t kWriteBufferLimit = 16 * 1024;

// Error of a write made before the write characteristic was found.
inline constexpr const char* kNoWriteCharacteristicDomain = "transparentDataWriteChar not find";

class ISBLEDataPath : public ISDataPath,
                      public platform::ble::PeripheralDelegate,
                      public ReliableBurstDataDelegate {
 public:
  static std::shared_ptr<ISBLEDataPath> create();
  ~ISBLEDataPath() override;

  // Keeps the peripheral (becoming its delegate when it is a new one) and the name.
  void setPeripheralWithAdvName(const platform::ble::PeripheralPtr& peripheral,
                                const std::optional<std::string>& advName);

  // ---- ISDataPath ----------------------------------------------------------------
  bool openSession() override;
  void closeSession() override;
  void writeData(const std::optional<Bytes>& data) override;
  void cancelWriteData() override;
  unsigned readBytesAvailable() override;
  std::optional<Bytes> readData(std::size_t n) override;
  std::optional<std::string> name() const override;
  std::optional<std::string> hardwareRevision() const override;
  std::optional<std::string> firmwareRevision() const override;
  std::optional<std::string> manufacturer() const override;
  std::optional<std::string> modelNumber() const override;
  std::optional<std::string> serialNumber() const override;

  std::optional<std::string> UUID() const;
  std::string description() const;
  // The peripheral's own state: 0 disconnected, 1 connecting, 2 connected
  // (3 disconnecting); 0 without a peripheral.
  int state() const;

  // ---- Device Information reads ------------------------------------------------
  void readManufactureName();
  void readModelNumber();
  void readSerialNumber();
  void readHardwareRevision();
  void readFirmwareRevision();
  void readSoftwareRevison();
  void readSystemID();
  void readCertificationData();

  void setTransDataNotification(bool on);

  // ---- Air patch -----------------------------------------------------------------
  void sendVendorMPEnable();
  void writeMemoryValueLengthData(std::uint16_t address, std::uint8_t length, const Bytes& data);
  void readMemoryValueLength(std::uint16_t address, std::uint8_t length);
  void checkQueuedTask();
  void updateAirPatchEvent(const Bytes& event);

  // ---- Connection parameters ---------------------------------------------------------
  // Interval and time-out in ms; nullopt when the request was sent.
  std::optional<Error> setMaxConnectionIntervalConnectionTimeoutConnectionLatency(
      std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency);
  void readConnectionParameters();
  void checkConnectionParameterStatus();
  void checkIsAllowUpdateConnectionParameter();
  CONNECTION_PARAMETER_FORMAT retrieveBackupConnectionParameter() const;
  bool compareBackupConnectionParameter(const CONNECTION_PARAMETER_FORMAT& record) const;
  void updateBackupConnectionParameter(const CONNECTION_PARAMETER_FORMAT& record);
  // A connection-parameter value as it arrives (ignored unless 9 bytes).
  void connectionParameterValueArrived(const Bytes& value);

  // ---- Name change -----------------------------------------------------------------
  void changePeripheralName(const std::string& name);
  void changePeripheralNameMemory(const std::string& name);

  // ---- Accessors -------------------------------------------------------------------
  platform::ble::PeripheralPtr peripheral() const;
  std::optional<std::string> advName() const;
  bool connecting() const;
  void setConnecting(bool on);
  bool canSendData() const;
  void setCanSendData(bool on);
  bool vendorMPEnable() const;
  bool isPatch() const;
  std::int16_t airPatchAction() const;
  std::int32_t updateConnectionParameterStep() const;
  ReliableBurstData& transmit() { return *transmit_; }
  CONNECTION_PARAMETER_FORMAT connectionParameter() const;
  CONNECTION_PARAMETER_FORMAT backupConnectionParameter() const;
  std::string deviceName() const;
  std::size_t writeBufferLength() const;
  platform::ble::CharacteristicPtr transparentDataWriteChar() const;
  platform::ble::CharacteristicPtr transparentDataReadChar() const;
  platform::ble::CharacteristicPtr airPatchChar() const;
  platform::ble::CharacteristicPtr connectionParameterChar() const;

  // ---- Session state -----------------------------------------------------------------
  // What a session changes as it runs: the write and read buffers, credits
  // and MTU, the memory patch, the name change and the connection
  // parameters. A fuzz harness takes it once a session is ready and puts it
  // back (with nothing in flight on the link) so that every input starts
  // from the same point without a new connection.
  struct SessionState {
    std::optional<Bytes> writeData;
    Bytes readData;
    bool isPatch = false;
    std::array<char, 16> deviceName{};
    std::deque<std::function<void()>> queuedTask;
    bool vendorMPEnable = false;
    std::int16_t airPatchAction = 0;
    std::int32_t updateConnectionParameterStep = 0;
    CONNECTION_PARAMETER_FORMAT connectionParameter{};
    CONNECTION_PARAMETER_FORMAT backupConnectionParameter{};
    // Bytes of the current write confirmed so far (acknowledged, credit-paced).
    unsigned ackBytes = 0;
    unsigned creditBytes = 0;
    // Length of the chunk at the head of the write buffer that has gone out
    // and is not yet known to have arrived (0: none).
    std::size_t sentChunk = 0;
    // A failed write is being wound up: the transmit's completion sends nothing.
    bool failing = false;
    // A credit burst is in its sending loop; the transmit marks each chunk gone.
    bool inBurst = false;
    bool burstChunkGone = false;
    // The pending write retry (at most one).
    bool retryPending = false;
    bool retrying = false;  // the retry's own write is under way
  };
  struct SavedSession {
    SessionState state;
    ReliableBurstData transmit;  // its credits, MTU and mode (bound to this path)
  };
  SavedSession saveSession() const;
  // Puts back what saveSession() of this path gave; a pending write retry is
  // cancelled.
  void restoreSession(const SavedSession& saved);

  // ---- platform::ble::PeripheralDelegate -----------------------------------------------
  void peripheralDidDiscoverServices(const platform::ble::PeripheralPtr& peripheral,
                                     const platform::ble::OptionalError& error) override;
  void peripheralDidDiscoverCharacteristicsForServiceError(
      const platform::ble::PeripheralPtr& peripheral, const platform::ble::ServicePtr& service,
      const platform::ble::OptionalError& error) override;
  void peripheralDidUpdateValueForCharacteristicError(
      const platform::ble::PeripheralPtr& peripheral,
      const platform::ble::CharacteristicPtr& characteristic,
      const platform::ble::OptionalError& error) override;
  void peripheralDidWriteValueForCharacteristicError(
      const platform::ble::PeripheralPtr& peripheral,
      const platform::ble::CharacteristicPtr& characteristic,
      const platform::ble::OptionalError& error) override;

  // ---- ReliableBurstDataDelegate -----------------------------------------------------------
  void reliableBurstDataDidSendDataWithCharacteristic(
      ReliableBurstData& transmit, const platform::ble::CharacteristicPtr& characteristic) override;
  void reliableBurstDataDidGrantCredit(ReliableBurstData& transmit) override;

 protected:
  ISBLEDataPath();
  void internalInit() override;

 private:
  class Section;
  platform::Queue* callbackQueueLocked() const;
  void dispatchReports(std::vector<std::function<void()>> reports, platform::Queue* queue);
  void drainReports();
  // Reports to the delegate, run after the lock is released.
  void report(std::function<void(ISDataPathDelegate&, const ISDataPathPtr&)> fn);
  void sendChunkLocked(bool acknowledged);
  void chunkSentLocked(unsigned& counter, bool viaTransmit);
  bool finishChunkLocked(unsigned& counter);
  void failWriteLocked(const Error& error);
  void scheduleRetryLocked();
  void cancelRetryLocked();
  void scheduleParameterReadLocked();
  void deviceInformationArrivedLocked();
  void memoryValueArrivedLocked(std::uint16_t address, std::uint16_t value);
  void checkReadyLocked();
  void commonEventStepLocked(std::uint8_t status);
  void writeAirPatchLocked(const Bytes& command);
  void changePeripheralNameLocked(const std::string& name);
  void changePeripheralNameMemoryLocked(const std::string& name);

  const std::shared_ptr<std::recursive_mutex> lock_ = std::make_shared<std::recursive_mutex>();
  std::vector<std::function<void()>>* reports_ = nullptr;  // of the thread holding the lock
  std::mutex reportMu_;
  std::deque<std::function<void()>> outbox_;  // reports not yet delivered, in order
  bool draining_ = false;

  std::optional<std::string> hardwareRevision_, firmwareRevision_, manufacturer_, modelNumber_,
      serialNumber_;
  bool connecting_ = false;
  bool canSendData_ = false;
  platform::ble::PeripheralPtr peripheral_;
  std::optional<std::string> advName_;
  platform::ble::CharacteristicPtr manufactureNameChar, modelNumberChar, serialNumberChar,
      hardwareRevisionChar, firmwareRevisionChar, softwareRevisionChar, systemIDChar,
      certDataListChar, specificChar1, specificChar2, airPatchChar_, transparentDataWriteChar_,
      transparentDataReadChar_, connectionParameterChar_;
  std::unique_ptr<ReliableBurstData> transmit_;
  SessionState session_;
  // A new generation cancels the pending write retry. It only grows (a
  // restored session keeps it), so a retry of before never runs again.
  std::uint64_t retryGeneration_ = 0;
  std::weak_ptr<platform::RunLoop> parameterReadLoop_;
  platform::TimerId parameterReadTimer_ = 0;
};

}  // namespace sr
