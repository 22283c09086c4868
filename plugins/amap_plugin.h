// AMapPlugin: follows the device's location for the page. configure sets up
// the location and place-search stand-ins (platform/location.h), start runs
// the tracker; each fix is turned into an address by a reverse-geocode search
// and fired into the page as the document event "AMap.updateLocation"; every
// such result also answers the latest start call (no keep-callback: the page
// takes the first).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge_plugin.h"
#include "platform/location.h"

class AMapPlugin : public bridge::BridgePlugin,
                   public platform::PositionTrackerDelegate,
                   public platform::PlaceSearchDelegate {
 public:
    static constexpr const char* kLocationEvent = "AMap.updateLocation";
    static constexpr double kDesiredAccuracy = 100;
    static constexpr double kSearchRadius = 10000;

    AMapPlugin();
    ~AMapPlugin() override;

    void configure(const bridge::BridgeCommand& command);
    void start(const bridge::BridgeCommand& command);
    void stop(const bridge::BridgeCommand& command);
    void getLocationWithReGeocode(const bridge::BridgeCommand& command);

    // An OK result for a value: a text %-escaped, an integer (or boolean) as an
    // integer, another number as a double, arrays and dictionaries as they
    // are, a null as no message; an absent value is logged and gives nothing.
    static std::optional<bridge::BridgeResult> pluginResultForValue(const nlohmann::json* value);
    void succeedWithPluginResultWithCallbackID(const bridge::BridgeResult& result, const std::string& callbackId);
    void failWithCallbackID(const std::string& callbackId);

    // The event object of a search result: latitude and longitude of the
    // request (single precision), the joined address and the city.
    static nlohmann::ordered_json locationEventObject(const platform::ReverseGeocodeRequest& request,
                                                      const platform::AddressComponent& address);

    // PositionTrackerDelegate, PlaceSearchDelegate (main queue).
    void onPositionUpdate(platform::PositionTracker& tracker, const platform::Location& location) override;
    void onReverseGeocodeDone(platform::PlaceSearch& search, const platform::ReverseGeocodeRequest& request,
                              const platform::ReverseGeocodeResponse& response) override;

    // The current tracker and search (tests).
    std::shared_ptr<platform::PositionTracker> locationManager() const;
    std::shared_ptr<platform::PlaceSearch> searchAPI() const;
    std::string startCallbackId() const;

 private:
    // Work queued on the worker runs only while the plugin lives.
    struct Life {
        std::mutex mu;
        bool alive = true;
    };
    void onWorker(std::function<void()> work);

    mutable std::mutex mu_;
    std::shared_ptr<platform::PositionTracker> locationManager_;
    std::shared_ptr<platform::PlaceSearch> searchAPI_;
    std::string startCallbackId_;
    std::shared_ptr<Life> life_;
};
