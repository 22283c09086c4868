/*
 * Replays scripted position fixes to a tracker's delegate and answers address searches from the
 * same script. Starting or searching reads the settings at that moment and queues closures on the
 * main queue; when one runs, it locks the object's shared State, checks that the owner still
 * exists and a delegate is set, and calls that delegate. The closures hold the State weakly, so
 * queued work does not keep it alive. A delegate may be set after the start, but whatever falls
 * due without one is dropped.
 */
#include "platform/location.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace platform {

namespace {

constexpr const char* kFixesSetting = "sim.location.fixes";
constexpr const char* kFaultSetting = "sim.location.fault";
constexpr const char* kSearchDelaySetting = "sim.location.searchDelaySeconds";
constexpr std::size_t kMaxRecordedRequests = 256;

struct Keys {
    std::mutex mu;
    std::string position;
    std::string search;
};
Keys& keys() {
    static Keys* k = new Keys;
    return *k;
}

// The points differ by 0.01 degrees of latitude, which distanceMetres makes about 1112 m. That
// exceeds the default search radius of 1000, so a default search made at one point cannot pick the
// other.
nlohmann::json defaultFixes() {
    return nlohmann::json::array({
        {{"latitude", 39.9087}, {"longitude", 116.3975}, {"afterSeconds", 1}, {"province", "示例省"},
         {"city", "模拟市"}, {"district", "演示区"}, {"township", "样板街道"}},
        {{"latitude", 39.9187}, {"longitude", 116.3975}, {"afterSeconds", 3}, {"province", "示例省"},
         {"city", "模拟市"}, {"district", "测试区"}, {"township", "北苑街道"}},
    });
}

struct Fix {
    LatLonPoint point;
    double afterSeconds = 0;
    AddressComponent address;
};

std::string fault() {
    registerLocationSettings();
    const std::string f = settings().getString(kFaultSetting, "none");
    if (f != "none" && f != "noFixes" && f != "noResult" && f != "emptyComponents") {
        logWarn("location: unknown \"" + std::string(kFaultSetting) + "\" \"" + f + "\"; no fault");
        return "none";
    }
    return f;
}

// The scripted fixes; malformed entries are logged and skipped.
std::vector<Fix> scriptedFixes() {
    registerLocationSettings();
    const nlohmann::json all = settings().get(kFixesSetting);
    std::vector<Fix> fixes;
    if (!all.is_array()) {
        logWarn("location: setting \"" + std::string(kFixesSetting) + "\" must be an array of fixes");
        return fixes;
    }
    // A missing or non-string part of the address becomes an empty text and does not cost the
    // whole fix.
    auto text = [](const nlohmann::json& o, const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& f : all) {
        if (!f.is_object() || !f.contains("latitude") || !f["latitude"].is_number() || !f.contains("longitude") ||
            !f["longitude"].is_number()) {
            logWarn("location: a fix needs numbers \"latitude\" and \"longitude\"; skipped");
            continue;
        }
        Fix fix;
        fix.point = {f["latitude"].get<double>(), f["longitude"].get<double>()};
        // Out-of-range delays are not cut to the nearest bound: 90000 gives 0, not 86400.
        if (auto it = f.find("afterSeconds"); it != f.end()) {
            if (it->is_number() && it->get<double>() >= 0 && it->get<double>() <= 86400)
                fix.afterSeconds = it->get<double>();
            else
                logWarn("location: \"afterSeconds\" must be seconds from 0 to 86400; using 0");
        }
        fix.address = {text(f, "province"), text(f, "city"), text(f, "district"), text(f, "township")};
        fixes.push_back(std::move(fix));
    }
    return fixes;
}

// Declared, so the settings file's keys are known at start-up.
const SettingDeclaration kFixesDeclared{kFixesSetting, defaultFixes()};
const SettingDeclaration kFaultDeclared{kFaultSetting, "none"};
const SettingDeclaration kSearchDelayDeclared{kSearchDelaySetting, 0.2, {0, 3600}};

}  // namespace

// Skips keys already present, which lets fault() and scriptedFixes() call it on every use. The
// defaults repeat those of the declarations above, so change both together.
void registerLocationSettings() {
    Settings& s = settings();
    if (!s.contains(kFixesSetting)) s.registerDefault(kFixesSetting, defaultFixes());
    if (!s.contains(kFaultSetting)) s.registerDefault(kFaultSetting, "none");
    if (!s.contains(kSearchDelaySetting)) s.registerDefault(kSearchDelaySetting, 0.2);
}

// Haversine formula on a sphere. Squaring the sines also copes with the 180 degree meridian: on
// the equator, longitudes 179 and -179 differ by -358 degrees, but the squared sine of half that
// equals the squared sine of 1 degree, giving about 222 km.
double distanceMetres(const LatLonPoint& a, const LatLonPoint& b) {
    constexpr double kEarthRadius = 6371000.0;
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double dLat = (b.latitude - a.latitude) * kRad;
    const double dLon = (b.longitude - a.longitude) * kRad;
    const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
    // Rounding can push h slightly past 1 for opposite points, where asin would return NaN, hence
    // the clamp.
    return 2 * kEarthRadius * std::asin(std::sqrt(std::min(1.0, std::max(0.0, h))));
}

void PositionService::setApiKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(keys().mu);
    keys().position = key;
}
bool PositionService::hasApiKey() {
    std::lock_guard<std::mutex> lock(keys().mu);
    return !keys().position.empty();
}
void PlaceSearchService::setApiKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(keys().mu);
    keys().search = key;
}
bool PlaceSearchService::hasApiKey() {
    std::lock_guard<std::mutex> lock(keys().mu);
    return !keys().search.empty();
}

// ---------------------------------------------------------------------------
// The tracker. Deliveries hold the state's lock while they call the delegate,
// so once the destructor has taken it no delivery is running or will run.

struct PositionTracker::State {
    // Recursive, because the delegate is called with it held and may stop, reconfigure or destroy
    // the tracker from inside that call on the same thread.
    std::recursive_mutex mu;
    PositionTracker* owner = nullptr;  // nullptr once destroyed
    PositionTrackerDelegate* delegate = nullptr;
    double distanceFilter = 0;
    double desiredAccuracy = 0;
    bool pauses = true;
    bool background = false;
    bool updating = false;
    uint64_t generation = 0;  // each start and stop begins a new one
    // Empty until the first report after a start, so that fix passes whatever the distance filter.
    std::optional<LatLonPoint> lastReported;
};

PositionTracker::PositionTracker() : state_(std::make_shared<State>()) { state_->owner = this; }

// Taking the lock waits for a delivery running on another thread. When the delegate destroys the
// tracker from inside its own callback, the running closure's shared_ptr keeps the State and its
// mutex alive until the closure ends.
PositionTracker::~PositionTracker() {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->owner = nullptr;
    state_->updating = false;
}

void PositionTracker::setDelegate(PositionTrackerDelegate* delegate) {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->delegate = delegate;
}
void PositionTracker::setDistanceFilter(double metres) {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->distanceFilter = metres;
}
void PositionTracker::setDesiredAccuracy(double metres) {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->desiredAccuracy = metres;
}
void PositionTracker::setPausesLocationUpdatesAutomatically(bool pauses) {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->pauses = pauses;
}
void PositionTracker::setAllowsBackgroundLocationUpdates(bool allows) {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->background = allows;
}
double PositionTracker::distanceFilter() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    return state_->distanceFilter;
}
double PositionTracker::desiredAccuracy() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    return state_->desiredAccuracy;
}
bool PositionTracker::pausesLocationUpdatesAutomatically() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    return state_->pauses;
}
bool PositionTracker::allowsBackgroundLocationUpdates() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    return state_->background;
}
bool PositionTracker::isUpdating() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    return state_->updating;
}

void PositionTracker::startUpdatingLocation() {
    uint64_t generation;
    {
        std::lock_guard<std::recursive_mutex> lock(state_->mu);
        if (state_->updating) return;
        state_->updating = true;
        // Tells this run's fixes from those of an earlier one. Start, stop and start again give 1,
        // 2 and 3: a fix still queued from the first start carries 1 and is dropped, although
        // updating is true again.
        generation = ++state_->generation;
        state_->lastReported.reset();
    }
    // The tracker still counts as updating here; it just has nothing to report until it is
    // stopped.
    if (fault() == "noFixes") return;
    std::weak_ptr<State> weak = state_;
    for (const Fix& fix : scriptedFixes()) {
        const LatLonPoint point = fix.point;
        mainQueue().asyncAfter(secondsF(fix.afterSeconds), [weak, generation, point] {
            const std::shared_ptr<State> s = weak.lock();
            if (!s) return;
            std::lock_guard<std::recursive_mutex> lock(s->mu);
            if (s->owner == nullptr || !s->updating || s->generation != generation || s->delegate == nullptr) return;
            // Measured from the last reported fix, not the last scripted one, so small steps add
            // up. With a filter of 1000 and fixes at 0, 600 and 1200 m along a line, the second is
            // dropped and the third reported.
            if (s->lastReported && s->distanceFilter > 0 && distanceMetres(*s->lastReported, point) < s->distanceFilter)
                return;
            // Stored before the call: a delegate that stops and restarts the tracker resets this,
            // and a later store would undo the reset.
            s->lastReported = point;
            s->delegate->onPositionUpdate(*s->owner, Location{point, clock().now()});
        });
    }
}

void PositionTracker::stopUpdatingLocation() {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->updating = false;
    ++state_->generation;
}

// ---------------------------------------------------------------------------
// The search.

struct PlaceSearch::State {
    std::recursive_mutex mu;
    PlaceSearch* owner = nullptr;
    PlaceSearchDelegate* delegate = nullptr;
    std::vector<ReverseGeocodeRequest> requests;
};

PlaceSearch::PlaceSearch() : state_(std::make_shared<State>()) { state_->owner = this; }

PlaceSearch::~PlaceSearch() {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->owner = nullptr;
}

void PlaceSearch::setDelegate(PlaceSearchDelegate* delegate) {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->delegate = delegate;
}

std::vector<ReverseGeocodeRequest> PlaceSearch::requests() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    return state_->requests;
}

// The answer is worked out now and only delivered after the delay, so settings changed in between
// do not affect it. A new search does not cancel earlier ones; each delivers its own request and
// response.
void PlaceSearch::reverseGeocodeSearch(const ReverseGeocodeRequest& request) {
    {
        std::lock_guard<std::recursive_mutex> lock(state_->mu);
        if (state_->requests.size() >= kMaxRecordedRequests) state_->requests.erase(state_->requests.begin());
        state_->requests.push_back(request);
    }
    const std::string f = fault();
    ReverseGeocodeResponse response;
    if (f != "noResult") {
        const Fix* nearest = nullptr;
        // Starting from the radius makes one comparison serve as both range check and nearest
        // search. With radius 1000 and fixes 300 m and 812 m away, the first lowers best to 300
        // and the second fails. A fix exactly at the radius counts.
        double best = request.radius;
        // Kept in a local because nearest points into it.
        const std::vector<Fix> fixes = scriptedFixes();
        for (const Fix& fix : fixes) {
            const double d = distanceMetres(fix.point, request.location);
            if (d <= best) {
                best = d;
                nearest = &fix;
            }
        }
        // Delegates see two kinds of empty answer: no regeocode at all when nothing was found, and
        // a regeocode whose texts are all empty under "emptyComponents".
        if (nearest != nullptr) {
            response.regeocode.emplace();
            if (f != "emptyComponents") response.regeocode->addressComponent = nearest->address;
        }
    }
    const Duration delay = secondsF(settings().getDouble(kSearchDelaySetting, 0.2));
    std::weak_ptr<State> weak = state_;
    mainQueue().asyncAfter(delay, [weak, request, response] {
        const std::shared_ptr<State> s = weak.lock();
        if (!s) return;
        std::lock_guard<std::recursive_mutex> lock(s->mu);
        if (s->owner == nullptr || s->delegate == nullptr) return;
        s->delegate->onReverseGeocodeDone(*s->owner, request, response);
    });
}

}  // namespace platform
