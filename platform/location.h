// Stand-ins for the closed location SDK (PositionService, PositionTracker) and
// map-search SDK (PlaceSearchService, PlaceSearch). Fixes and addresses are
// scripted in the settings; every callback runs on the main queue, and a
// tracker or search that was stopped, replaced or destroyed delivers nothing
// more. API keys are kept, never logged.
//
// Settings (platform::settings()):
//   "sim.location.fixes"  array of {"latitude", "longitude", "afterSeconds"
//                         (after startUpdatingLocation), "province", "city",
//                         "district", "township"}; default: two fixes 1 s and
//                         3 s after the start, about 1.1 km apart
//   "sim.location.fault"  "none" (default) | "noFixes" | "noResult" (searches
//                         find nothing) | "emptyComponents" (addresses with
//                         empty texts)
//   "sim.location.searchDelaySeconds"  0.2
// A search answers with the address of the scripted fix nearest its point
// within its radius; none there: no result.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace platform {

struct LatLonPoint {
    double latitude = 0;
    double longitude = 0;
};

struct Location {
    LatLonPoint coordinate;
    TimePoint timestamp{};
};

// Distance in metres between two points (great circle).
double distanceMetres(const LatLonPoint& a, const LatLonPoint& b);

class PositionService {
 public:
    static void setApiKey(const std::string& key);
    static bool hasApiKey();
};

class PlaceSearchService {
 public:
    static void setApiKey(const std::string& key);
    static bool hasApiKey();
};

class PositionTracker;

class PositionTrackerDelegate {
 public:
    virtual ~PositionTrackerDelegate() = default;
    virtual void onPositionUpdate(PositionTracker& tracker, const Location& location) = 0;
};

class PositionTracker {
 public:
    PositionTracker();
    ~PositionTracker();
    PositionTracker(const PositionTracker&) = delete;
    PositionTracker& operator=(const PositionTracker&) = delete;

    // Held without ownership.
    void setDelegate(PositionTrackerDelegate* delegate);
    // A fix closer than this to the last reported one is not reported (0: every fix).
    void setDistanceFilter(double metres);
    void setDesiredAccuracy(double metres);
    void setPausesLocationUpdatesAutomatically(bool pauses);
    void setAllowsBackgroundLocationUpdates(bool allows);
    double distanceFilter() const;
    double desiredAccuracy() const;
    bool pausesLocationUpdatesAutomatically() const;
    bool allowsBackgroundLocationUpdates() const;

    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool isUpdating() const;

    struct State;

 private:
    std::shared_ptr<State> state_;
};

struct ReverseGeocodeRequest {
    LatLonPoint location;
    double radius = 1000;
    bool requireExtension = false;
};

struct AddressComponent {
    std::string province;
    std::string city;
    std::string district;
    std::string township;
};

struct ReverseGeocode {
    AddressComponent addressComponent;
};

struct ReverseGeocodeResponse {
    std::optional<ReverseGeocode> regeocode;
};

class PlaceSearch;

class PlaceSearchDelegate {
 public:
    virtual ~PlaceSearchDelegate() = default;
    virtual void onReverseGeocodeDone(PlaceSearch& search, const ReverseGeocodeRequest& request,
                                      const ReverseGeocodeResponse& response) = 0;
};

class PlaceSearch {
 public:
    PlaceSearch();
    ~PlaceSearch();
    PlaceSearch(const PlaceSearch&) = delete;
    PlaceSearch& operator=(const PlaceSearch&) = delete;

    void setDelegate(PlaceSearchDelegate* delegate);
    void reverseGeocodeSearch(const ReverseGeocodeRequest& request);
    // The requests made so far (tests).
    std::vector<ReverseGeocodeRequest> requests() const;

    struct State;

 private:
    std::shared_ptr<State> state_;
};

void registerLocationSettings();

}  // namespace platform
