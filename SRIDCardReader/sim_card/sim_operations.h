// The SR facade's SIM operations as flows over SimCardSlot, what they need
// from the facade and its session driver: the open step, card power and the
// APDU exchange. The facade runs each flow in its SIM turn (SimTurns) and
// sends the reports to its delegate; a report callback is called exactly
// once, at the point where the operation reports (before or after the card
// is powered off, as each operation does).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SRIDCardReader/sim_card/sim_card_reader.h"
#include "SRIDCardReader/sim_card/sr_id_read_card_info.h"

namespace sr {

class SimCardSlot {
 public:
  virtual ~SimCardSlot() = default;
  // The session driver's isReaderConnected.
  virtual bool isReaderConnected() = 0;
  // The facade's connectStatus (its currentDevice is a connected peripheral).
  virtual bool connectStatus() = 0;
  // The session driver's openReader: with the facade's currentDevice; 0 opened.
  virtual int openReader() = 0;
  // The session driver's cardPoweron:length:; negative on failure.
  virtual int cardPoweron() = 0;
  // 55 AA 02 00 19 00 19 through the command protocol; the reply is ignored.
  virtual void cardPoweroff() = 0;
  // The APDU exchange of the powered card.
  virtual std::shared_ptr<CardTransmitter> transmitter() = 0;
  // The facade's `imsi` (the IMSI queryImsi decoded last).
  virtual void setImsi(const std::string& imsi) = 0;
  virtual std::string imsi() = 0;
  // Replaces the facade's idReadCardInfo with a new record (the open step of
  // writeSimCard, writeIMSI and writeMSGNumber does).
  virtual void renewIdReadCardInfo() = 0;
};

using RecordReport = std::function<void(std::shared_ptr<SRIDReadCardInfo> record, const std::string& code)>;
using TextReport = std::function<void(const std::string& text, const std::string& code)>;

// The open step: when no reader is open, up to `tries` calls of openReader.
bool simOpenStep(SimCardSlot& slot, int tries);

// readSimICCID: "0", "1", "-1", "-3" with a new record.
void readSimICCIDFlow(SimCardSlot& slot, const RecordReport& report);

// writeSimCard:withNo: with the IMSI and the SMS-centre number (absent values
// fail). The report's code is "" (the outcome is the record's
// writeCardResult); bad values report -1 (SMS centre) or -2 (IMSI) before the
// open step, with nothing sent.
void writeSimCardFlow(SimCardSlot& slot, SimCardReader& runner, const std::optional<std::string>& imsi,
                      const std::optional<std::string>& smsCentre, const RecordReport& report);

// readCardInfo: on `record` (the facade's idReadCardInfo, replaced by a new
// one after an open step); returns it.
std::shared_ptr<SRIDReadCardInfo> readCardInfoFlow(SimCardSlot& slot, std::shared_ptr<SRIDReadCardInfo>& record,
                                                   const std::string& text);

// insertCard:iccid:imsi:number: the result code text. Bad IMSI "-1", bad or
// absent MSISDN "-13", checked before the reader is opened.
std::string insertCardFlow(SimCardSlot& slot, const std::optional<std::string>& script, const std::string& iccid,
                           const std::optional<std::string>& imsi, const std::optional<std::string>& number);

// Further reads and writes.
void readSimICCIDIMSIFlow(SimCardSlot& slot, const RecordReport& report);
void readIMSIFlow(SimCardSlot& slot, const RecordReport& report);
void readMobileCardSNFlow(SimCardSlot& slot, const TextReport& report);
void readMobileCardSNKxFlow(SimCardSlot& slot, const TextReport& report);
void readMobileCardInfoFlow(SimCardSlot& slot, const TextReport& report);
void readCardMSGNumberFlow(SimCardSlot& slot, const TextReport& report);
void readPhoneNumberFlow(SimCardSlot& slot, const TextReport& report);
void writeMobileCardFlow(SimCardSlot& slot, const std::string& userData, const TextReport& report);
// writeIMSI: / writeMSGNumber:number: (synchronous): a bad value 0 before
// anything opens; -4 not opened; 2 power-on failed; else the script
// runner's result. The card stays powered.
int writeIMSIFlow(SimCardSlot& slot, SimCardReader& runner, const std::optional<std::string>& imsi);
int writeMSGNumberFlow(SimCardSlot& slot, SimCardReader& runner, const std::optional<std::string>& number);

}  // namespace sr
