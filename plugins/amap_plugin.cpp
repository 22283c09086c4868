/*
 * Turns the device's position into addresses for the page. The bridge commands copy what they need
 * and queue their work through onWorker; configure builds a tracker and a search with this plugin
 * as delegate, and start sets the tracker running. A position update then becomes a
 * reverse-geocode request, and its reply becomes both a page event and an answer to the id that
 * start stored. mu_ guards the tracker, the search and that id, since worker and delegate
 * callbacks share them; life_ keeps queued work from touching a destroyed plugin. Until configure
 * has run, start stores its id but has no tracker to run.
 */
#include "plugins/amap_plugin.h"

#include "bridge/document_event.h"
#include "platform/log.h"

ZIZAR_BRIDGE_PLUGIN(AMapPlugin, {"configure", &AMapPlugin::configure}, {"start", &AMapPlugin::start},
                    {"stop", &AMapPlugin::stop}, {"getLocationWithReGeocode", &AMapPlugin::getLocationWithReGeocode})

namespace {

// The escaping of the platform's legacy "percent escapes for a URL": every
// byte that may not stand in a URL, and "%" itself.
std::string urlEscaped(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Reading bytes as unsigned keeps those from 0x80 up positive, so the range test and the hex
    // indexes below work on UTF-8 text.
    for (unsigned char c : text) {
        // A blank (0x20) becomes "%20", and a character of three UTF-8 bytes becomes three
        // escapes, nine characters in all.
        if (c <= 0x20 || c >= 0x7f || std::string_view("\"%<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The integer value of an argument: numbers truncated, texts by their leading
// digits; anything else 0.
int64_t integerValue(const nlohmann::json* v) {
    if (v == nullptr) return 0;
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // NaN gives 0. The limits lie just inside the 64-bit range (about 9.223e18), because
        // casting a double beyond that range is undefined.
        return d != d ? 0 : d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        std::size_t i = s.find_first_not_of(" \t\n\r");
        if (i == std::string::npos) return 0;
        bool negative = false;
        if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
        int64_t n = 0;
        // Stopping at INT32_MAX keeps n from overflowing: the last step starts from 2147483646 at
        // most and so gives 21474836469 at most. " -12.7m" reads as -12.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && n < INT32_MAX; ++i) n = n * 10 + (s[i] - '0');
        return negative ? -n : n;
    }
    return 0;
}

}  // namespace

AMapPlugin::AMapPlugin() : life_(std::make_shared<Life>()) {}

// Waits for work that is running, because onWorker holds the same mutex throughout; work still
// queued then finds alive false and does nothing. The destructor must therefore not run from
// inside such work, which would lock the mutex twice.
AMapPlugin::~AMapPlugin() {
    std::lock_guard<std::mutex> lock(life_->mu);
    life_->alive = false;
}

void AMapPlugin::onWorker(std::function<void()> work) {
    // The queued task shares ownership of the mutex and the flag, so both still exist if it runs
    // after the plugin is gone. Holding the mutex also makes the queued commands run one at a
    // time.
    std::shared_ptr<Life> life = life_;
    commandDelegate()->runOnWorker([life, work = std::move(work)] {
        std::lock_guard<std::mutex> lock(life->mu);
        if (life->alive) work();
    });
}

// Returns a shared copy, so the caller's tracker stays alive even if configure replaces it
// meanwhile.
std::shared_ptr<platform::PositionTracker> AMapPlugin::locationManager() const {
    std::lock_guard<std::mutex> lock(mu_);
    return locationManager_;
}

std::shared_ptr<platform::PlaceSearch> AMapPlugin::searchAPI() const {
    std::lock_guard<std::mutex> lock(mu_);
    return searchAPI_;
}

std::string AMapPlugin::startCallbackId() const {
    std::lock_guard<std::mutex> lock(mu_);
    return startCallbackId_;
}

void AMapPlugin::configure(const bridge::BridgeCommand& command) {
    const std::optional<std::string> key = command.stringArgument(0);
    // A missing filter argument gives 0, and a text such as "50m" gives 50.
    const int64_t filter = integerValue(command.argument(1));
    const std::string callbackId = command.callbackId();
    onWorker([this, key, filter, callbackId] {
        // The key is a credential: it goes to the SDKs only, never to a log.
        platform::PositionService::setApiKey(key.value_or(std::string()));
        platform::PlaceSearchService::setApiKey(key.value_or(std::string()));
        auto search = std::make_shared<platform::PlaceSearch>();
        search->setDelegate(this);
        auto tracker = std::make_shared<platform::PositionTracker>();
        // The new tracker gets all its settings before it is published below, so start cannot run
        // a half-configured one.
        tracker->setDelegate(this);
        tracker->setDistanceFilter(static_cast<double>(filter));
        tracker->setDesiredAccuracy(kDesiredAccuracy);
        tracker->setPausesLocationUpdatesAutomatically(false);
        tracker->setAllowsBackgroundLocationUpdates(true);
        {
            // Both pointers change under one lock, so a position update cannot pair the old
            // tracker with the new search.
            std::lock_guard<std::mutex> lock(mu_);
            std::swap(searchAPI_, search);
            std::swap(locationManager_, tracker);
        }
        // The replaced ones go here, outside the lock: their destructors wait
        // for a delivery in progress, which may need the lock.
        search.reset();
        tracker.reset();
        // Answered after the swap: a page that waits for this before calling start finds the
        // tracker in place.
        sendResult(bridge::BridgeResult::ok(), callbackId);
    });
}

// Sends no answer itself. The id is stored for onReverseGeocodeDone, and a later start replaces
// it, so results then go to the newer call.
void AMapPlugin::start(const bridge::BridgeCommand& command) {
    const std::string callbackId = command.callbackId();
    onWorker([this, callbackId] {
        std::shared_ptr<platform::PositionTracker> tracker;
        {
            std::lock_guard<std::mutex> lock(mu_);
            tracker = locationManager_;
            startCallbackId_ = callbackId;
        }
        // Called on a local copy without mu_, which the delegate callbacks need to take.
        if (tracker) tracker->startUpdatingLocation();
    });
}

// Keeps the tracker and the stored start id: a later start works without a new configure, and a
// search already under way can still report its address.
void AMapPlugin::stop(const bridge::BridgeCommand& command) {
    const std::string callbackId = command.callbackId();
    onWorker([this, callbackId] {
        if (auto tracker = locationManager()) tracker->stopUpdatingLocation();
        sendResult(bridge::BridgeResult::ok(), callbackId);
    });
}

void AMapPlugin::getLocationWithReGeocode(const bridge::BridgeCommand&) {
    onWorker([] { platform::logInfo("AMapPlugin: getLocationWithReGeocode"); });
}

void AMapPlugin::onPositionUpdate(platform::PositionTracker& tracker, const platform::Location& location) {
    std::shared_ptr<platform::PlaceSearch> search;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A tracker that configure has replaced may still deliver an update; it is dropped here.
        if (&tracker != locationManager_.get()) return;
        search = searchAPI_;
    }
    if (!search) return;
    platform::ReverseGeocodeRequest request;
    request.location = location.coordinate;
    request.radius = kSearchRadius;
    request.requireExtension = true;
    // The local pointer keeps the search alive for this call, which is made outside the lock.
    search->reverseGeocodeSearch(request);
}

nlohmann::ordered_json AMapPlugin::locationEventObject(const platform::ReverseGeocodeRequest& request,
                                                       const platform::AddressComponent& a) {
    // The ordered type keeps the keys as inserted: latitude, longitude, address, city.
    nlohmann::ordered_json event;
    event["latitude"] = bridge::singlePrecisionNumber(static_cast<float>(request.location.latitude));
    event["longitude"] = bridge::singlePrecisionNumber(static_cast<float>(request.location.longitude));
    event["address"] = a.province + a.city + a.district + a.township;
    event["city"] = a.city;
    return event;
}

void AMapPlugin::onReverseGeocodeDone(platform::PlaceSearch& search, const platform::ReverseGeocodeRequest& request,
                                      const platform::ReverseGeocodeResponse& response) {
    // A reply without an address produces neither an event nor an answer; the stored id waits for
    // the next one.
    if (!response.regeocode) return;
    std::string callbackId;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Replies to a replaced search are dropped, as updates from a replaced tracker are.
        if (&search != searchAPI_.get()) return;
        callbackId = startCallbackId_;
    }
    const nlohmann::ordered_json event = locationEventObject(request, response.regeocode->addressComponent);
    commandDelegate()->evaluateScript(bridge::documentEventScript(kLocationEvent, event));
    // Writing and parsing again turns the ordered object into the plain JSON type that
    // pluginResultForValue takes; its keys are then sorted by name.
    const nlohmann::json dictionary = nlohmann::json::parse(event.dump());
    if (auto result = pluginResultForValue(&dictionary)) succeedWithPluginResultWithCallbackID(*result, callbackId);
}

std::optional<bridge::BridgeResult> AMapPlugin::pluginResultForValue(const nlohmann::json* value) {
    if (value == nullptr) {
        platform::logWarn("AMapPlugin: no result for an absent value");
        return std::nullopt;
    }
    if (value->is_string()) return bridge::BridgeResult::ok(urlEscaped(value->get<std::string>()));
    // JSON booleans are a kind of their own, so true is sent as the number 1 and false as 0.
    if (value->is_boolean()) return bridge::BridgeResult::ok(value->get<bool>() ? 1 : 0);
    // Also true for unsigned integers. The JSON value itself is passed on, so a large one is not
    // narrowed here.
    if (value->is_number_integer()) return bridge::BridgeResult::ok(*value);
    if (value->is_number_float()) return bridge::BridgeResult::ok(value->get<double>());
    if (value->is_array() || value->is_object()) return bridge::BridgeResult::ok(*value);
    if (value->is_null()) return bridge::BridgeResult::ok();
    // Reached by the remaining JSON kinds, binary and discarded values.
    platform::logWarn("AMapPlugin: no result for a value of this kind");
    return std::nullopt;
}

void AMapPlugin::succeedWithPluginResultWithCallbackID(const bridge::BridgeResult& result,
                                                       const std::string& callbackId) {
    sendResult(result, callbackId);
}

void AMapPlugin::failWithCallbackID(const std::string& callbackId) {
    sendResult(bridge::BridgeResult::error(), callbackId);
}
