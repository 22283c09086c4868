#include "platform/bluetooth/backend.h"

#include <mutex>

namespace platform::ble {
namespace {

// The radio of a machine without Bluetooth: every central hears Unsupported
// and nothing is ever found.
class NoRadio final : public Backend {
 public:
  CentralId addCentral(std::weak_ptr<BackendEvents> events) override {
    if (auto e = events.lock()) e->stateChanged(CentralState::Unsupported);
    // Taken only after the event is raised, so no listener runs under the lock; it guards just the
    // id counter.
    std::lock_guard lk(mu_);
    return next_++;
  }
  void removeCentral(CentralId) override {}
  void startScan(CentralId, const std::vector<Uuid>&, const ScanOptions&) override {}
  void stopScan(CentralId) override {}
  void connect(CentralId, const Uuid&, const ConnectOptions&) override {}
  void cancelConnection(CentralId, const Uuid&) override {}
  std::vector<PeripheralInfo> connectedPeripherals(const std::vector<Uuid>&) override { return {}; }
  void discoverServices(CentralId, const Uuid&, const std::vector<Uuid>&) override {}
  void discoverCharacteristics(CentralId, const Uuid&, AttHandle, const std::vector<Uuid>&) override {}
  void readValue(CentralId, const Uuid&, AttHandle) override {}
  void writeValue(CentralId, const Uuid&, AttHandle, const Bytes&, WriteType) override {}
  void setNotify(CentralId, const Uuid&, AttHandle, bool) override {}
  void readRssi(CentralId, const Uuid&) override {}

 private:
  std::mutex mu_;
  CentralId next_ = 1;
};

std::mutex gMu;
std::shared_ptr<Backend> gBackend;

}  // namespace

std::shared_ptr<Backend> defaultBackend() {
  std::lock_guard lk(gMu);
  // Created on first use, and again on the first call after nullptr was installed, so callers get
  // a usable object. Centrals that already hold an earlier backend keep it.
  if (!gBackend) gBackend = std::make_shared<NoRadio>();
  return gBackend;
}

void setDefaultBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard lk(gMu);
  gBackend = std::move(backend);
}

}  // namespace platform::ble
