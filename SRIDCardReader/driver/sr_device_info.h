// SRDeviceInfo: the SR driver's description of a reader, six texts.
#pragma once

#include <string>

namespace sr {

// Carries what the driver tells about a reader as plain strings: getters hand out references,
// setters take their argument by value and move it in. Nothing is checked or parsed. A newly made
// object holds only empty texts, so driverDefaults fills each one before returning it.
class SRDeviceInfo {
 public:
  // The description the session driver fills in at its creation.
  static SRDeviceInfo driverDefaults() {
    SRDeviceInfo d;
    // The first literal is wrapped because two bare literals cannot be added; the result is 16
    // characters, 6 zeros and 10 F.
    d.setId(std::string("000000") + "FFFFFFFFFF");
    d.setFactoryNo("06");
    d.setUseFlg("1");
    d.setDeviceType("SR-10000-011");
    d.setSoftVersion("V2.0");
    d.setHardwareVersion("V2.0");
    return d;
  }

  const std::string& Id() const { return id_; }
  void setId(std::string v) { id_ = std::move(v); }
  const std::string& factoryNo() const { return factoryNo_; }
  void setFactoryNo(std::string v) { factoryNo_ = std::move(v); }
  const std::string& useFlg() const { return useFlg_; }
  void setUseFlg(std::string v) { useFlg_ = std::move(v); }
  const std::string& deviceType() const { return deviceType_; }
  void setDeviceType(std::string v) { deviceType_ = std::move(v); }
  const std::string& softVersion() const { return softVersion_; }
  void setSoftVersion(std::string v) { softVersion_ = std::move(v); }
  const std::string& hardwareVersion() const { return hardwareVersion_; }
  void setHardwareVersion(std::string v) { hardwareVersion_ = std::move(v); }

 private:
  std::string id_;
  std::string factoryNo_;
  std::string useFlg_;
  std::string deviceType_;
  std::string softVersion_;
  std::string hardwareVersion_;
};

}  // namespace sr
