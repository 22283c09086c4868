// BlueToothDCAdapter: the working core of the DC reader driver. Towards the
// facade it serialises reader commands through a queue of BDCPackage objects
// with one current package (the handshake put in front while the reader has
// not been handshaken), matches each reader reply to the current package,
// parses it and hands the result to the package's callback, and stops
// everything on a failure. It also relays the server-decoded card read
// between the reader and the DC decoding server and decodes the card.
//
// Main thread only, except the photo request's report (a global queue).
//
// Settings (platform::settings()):
//   "dc.commandTimeoutSeconds"  40  a reader command's time-out from the moment
//        it is sent ("请求超时" -1); values of 30 or less are refused with a
//        warning (the facade's own 30 s time-out must come first)
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "SYDIDCardReader/bdc_package.h"
#include "SYDIDCardReader/dc_link_manager.h"
#include "SYDIDCardReader/dc_protocol.h"
#include "SYDIDCardReader/my_socket.h"
#include "records/id2_info.h"

// What a card read hands the facade: the card text dictionary, the portrait
// bitmap, the text "-4", or nothing.
using ReadResult = std::variant<std::monostate, records::TextDictionary, std::vector<std::uint8_t>,
                                std::string>;

class DevDelegate {
 public:
  virtual ~DevDelegate() = default;
  virtual void dcLinkManagerDidConnectDeviceError(DCLinkManager& manager,
                                                  BlueToothDev& device,
                                                  const DCError* error) {
    (void)manager, (void)device, (void)error;
  }
  // Called on the main thread, except the bitmap (a global queue).
  virtual void didReadIdCardResult(bool ok, const ReadResult& result) { (void)ok, (void)result; }
};

class BlueToothDCAdapter : public DCLinkManagerDelegate,
                           public DCLinkManagerDiscoverDelegate,
                           public DCLinkDevDelegate,
                           public DCProtocolDelegate,
                           public SocketDelegate {
 public:
  static constexpr const char* kCommandTimeoutSetting = "dc.commandTimeoutSeconds";
  static constexpr double kCommandTimeoutDefault = 40;

  // initWithDCLink:dcProtocol:linkDeviceSearchClass: (no device-search class).
  BlueToothDCAdapter(DCLinkManager& manager, DCProtocol& protocol);
  // init: with a link manager and a protocol engine of its own.
  BlueToothDCAdapter();
  ~BlueToothDCAdapter() override;
  BlueToothDCAdapter(const BlueToothDCAdapter&) = delete;
  BlueToothDCAdapter& operator=(const BlueToothDCAdapter&) = delete;

  void setDevDelegate(DevDelegate* delegate);
  DevDelegate* devDelegate() const;
  DCLinkManager& manager() { return manager_; }

  void searchBluettooth();

  // ---- Commands (answer YES) ----
  bool readICCID(DCCallback callback);
  bool checkSIM(DCCallback callback);
  bool writeIMSICallback(const std::string& imsi, DCCallback callback);
  bool writeSMSCallback(const std::string& number, DCCallback callback);

  // ---- Card-read relay ----
  bool readIdCard();
  // The relay start without a callback (the callback is not stored).
  bool readIdCard2(DCCallback callback);
  // Ends the running read: later reader relay frames and server messages
  // are dropped until the next readIdCard.
  void endRead();

  // A package's time-out: stop-all "请求超时" -1 when it is still current.
  void handleTimeOut(const BDCPackagePtr& package);

  // ---- Calls from the lower layers ----
  void dcLinkManagerDidUpdateState(DCLinkManager& manager, unsigned state) override;
  void dcLinkManagerConnectedDeviceError(DCLinkManager& manager,
                                         BlueToothDev& device,
                                         const DCError* error) override;
  void dcLinkManagerDisConnection(DCLinkManager& manager,
                                  BlueToothDev& device) override;
  void dcLinkManagerDiscoverDevice(DCLinkManager& manager,
                                   const std::vector<BlueToothDevPtr>& devices) override;
  void dcLinkDevDidDataRecv(BlueToothDev& device, const LinkBytes& data) override;
  void dcProtocolResultModuleFuncError(const std::vector<std::uint8_t>& data, std::uint8_t module,
                                       std::uint8_t func, const DCError* error) override;
  void dealReaderResultError(const std::vector<std::uint8_t>& frame, const DCError* error) override;
  void socketDidRecv(const std::vector<std::uint8_t>& data) override;

  // Hands a card message to the card decoding.
  void decodeIDCardInfo(std::span<const std::uint8_t> message);

  void stopAllRequestAndReportError(const DCError& error);
  // The selection moved to another reader: the commands queued for the one
  // before, or waiting for its reply, fail ("连接被终止" -200) rather than
  // reach the new reader, which is handshaken anew.
  void selectedReaderChanged();

  // ---- Inspection (tests) ----
  bool hasHandShake() const { return hasHandShake_; }
  std::size_t queued() const { return cmds_.size(); }
  const BDCPackagePtr& curPackage() const { return curPackage_; }
  enum class RelayState { Idle, WaitingReader, WaitingServer };
  RelayState relayState() const { return relay_; }
  // The command time-out in force (from the setting).
  static platform::Duration commandTimeout();

 private:
  struct PhotoTarget;  // the delegate as the photo thread sees it

  void work();
  bool hasHandShakeHelper(DCCallback callback, bool isSucceedNoti);
  bool queueCommand(std::uint8_t module, std::uint8_t func, const std::vector<std::uint8_t>& data,
                    DCCallback callback);
  void queueRelay(std::vector<std::uint8_t> data, std::uint8_t direction);
  // A reader command is queued or waits for its reply.
  bool commandWaiting() const;
  void clearAllCmd();
  void cancelTimer(BDCPackage& package);
  void becomeSelectedDeviceDelegate();
  void reportRead(bool ok, const ReadResult& result);
  void startPhotoRequest(std::vector<std::uint8_t> portrait);

  void setUp();

  std::unique_ptr<DCLinkManager> ownedManager_;  // init only
  std::unique_ptr<DCProtocol> ownedProtocol_;    // init only
  DCLinkManager& manager_;
  DCProtocol& dcProtocol_;
  bool hasHandShake_ = false;
  std::deque<BDCPackagePtr> cmds_;
  BDCPackagePtr curPackage_;
  RelayState relay_ = RelayState::Idle;
  std::shared_ptr<PhotoTarget> photoTarget_;
};
