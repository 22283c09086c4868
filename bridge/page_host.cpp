/*
 * Plays the page over text streams: input lines become plugin calls or host events, and answers,
 * scripts and opened URLs go out as JSON lines. run() feeds lines to handleLine(), which checks
 * them and returns a Step telling the loop to go on, wait or stop. Lines are handled on the main
 * thread, so plugin actions run there too, while a mutex shared by writeLine() and error() keeps
 * output from different threads from mixing.
 */
#include "bridge/page_host.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <thread>

#include "platform/dispatch.h"
#include "platform/json_nesting.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace bridge {

// The indent of -1 keeps the text on one line, which the line-based output depends on; line breaks
// inside strings come out as escapes. The default error handler would throw on invalid UTF-8.
std::string dumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJson(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Both handlers capture this, and the ones they displace are kept for the destructor to put back.
// Hosts that overlap in time must therefore be destroyed in reverse order of creation.
PageHost::PageHost(WebShellController& controller, SystemEvents* events, std::ostream& out, std::ostream& err)
    : controller_(controller), events_(events), out_(out), err_(err) {
    controller_.setPage(this);
    // URLs the application opens in the system's handlers become lines; URLs
    // another application opens it with reach the application.
    previousSystemURLHandler_ = platform::setSystemURLHandler([this](const std::string& url) {
        nlohmann::ordered_json line;
        line["openURL"] = url;
        writeLine(line);
    });
    previousApplicationURLHandler_ = platform::setApplicationURLHandler([this](const std::string& url) {
        if (events_ != nullptr) events_->openURL(url);
    });
}

PageHost::~PageHost() {
    platform::setSystemURLHandler(std::move(previousSystemURLHandler_));
    platform::setApplicationURLHandler(std::move(previousApplicationURLHandler_));
    // Another host may have become the controller's page since, and it must stay attached.
    if (controller_.page() == this) controller_.setPage(nullptr);
}

void PageHost::writeLine(const nlohmann::ordered_json& object) {
    std::lock_guard<std::mutex> lock(outMu_);
    out_ << dumpJson(object) << '\n';
    // Flushed per line so that a program reading the other end of a pipe gets the answer without
    // waiting for a full buffer.
    out_.flush();
}

void PageHost::error(const std::string& message) {
    ++errors_;
    std::lock_guard<std::mutex> lock(outMu_);
    err_ << "zizar: line " << lineNumber_ << ": " << message << '\n';
    err_.flush();
}

void PageHost::deliverResult(const std::string& callbackId, const BridgeResult& result) {
    writeLine(result.toJson(callbackId));
}

// The script travels as a JSON string, so a script of several lines still takes one output line.
void PageHost::evaluateScript(const std::string& script) {
    nlohmann::ordered_json line;
    line["evaluateScript"] = script;
    writeLine(line);
}

namespace {

// Returns a view into the caller's text, valid as long as that text is. Dropping '\r' lets input
// with CRLF line ends work, since getline removes just the '\n'.
std::string_view trim(std::string_view s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

PageHost::Step PageHost::handleLine(std::string_view raw) {
    // Counted before blank and comment lines are skipped, so the number in an error message
    // matches the position in the input, starting at 1.
    ++lineNumber_;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') return {};
    // Tested on the raw text, before a JSON tree is built from it.
    if (platform::jsonNestsDeeperThan(line, kMaxNestingDepth)) {
        error("nested deeper than " + std::to_string(kMaxNestingDepth) + " levels; line refused");
        return {};
    }
    // With exceptions turned off, a syntax error gives a discarded value, which the next test
    // catches.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
        error("not valid JSON: " + excerpt(line));
        return {};
    }
    if (!j.is_object()) {
        error("expected a JSON object, got: " + excerpt(line));
        return {};
    }
    // The "host" key decides the kind of line: one that also has "service" is still taken as a
    // host event.
    if (j.contains("host")) {
        if (!j["host"].is_string()) {
            error("\"host\" must be a text");
            return {};
        }
        return handleHostLine(j);
    }
    // Reads one text field into out. A missing or null optional field leaves out unchanged and
    // counts as success; a required one must be present and non-empty. Failure has already been
    // reported when this returns false.
    auto text = [&](const char* key, bool required, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            if (required) error(std::string("a page call needs \"") + key + "\"");
            return !required;
        }
        if (!it->is_string() || (required && it->get<std::string>().empty())) {
            error(std::string("\"") + key + "\" must be a " + (required ? "non-empty " : "") + "text");
            return false;
        }
        out = it->get<std::string>();
        return true;
    };
    std::string service, action, callbackId;
    // Stops at the first bad field, so a faulty call yields one error line, not three.
    if (!text("service", true, service) || !text("action", true, action) || !text("callbackId", false, callbackId))
        return {};
    // A call without "args" gets an empty array. An explicit null is refused, unlike a null
    // "callbackId".
    nlohmann::json args = nlohmann::json::array();
    if (auto it = j.find("args"); it != j.end()) {
        if (!it->is_array()) {
            error("\"args\" must be an array");
            return {};
        }
        args = std::move(*it);
    }
    controller_.execute(BridgeCommand(callbackId, service, action, std::move(args)));
    return {};
}

namespace {
std::mutex gHostEventsMu;
// Built on first use, so handlers can be registered from static initialisers in other source
// files.
std::map<std::string, PageHost::HostEventHandler>& hostEvents() {
    static std::map<std::string, PageHost::HostEventHandler> events;
    return events;
}
// Returns a copy, so the handler runs without the lock held and may itself call
// registerHostEvent(). An unknown name gives an empty function, which tests as false.
PageHost::HostEventHandler addedHostEvent(const std::string& name) {
    std::lock_guard<std::mutex> lk(gHostEventsMu);
    auto it = hostEvents().find(name);
    return it == hostEvents().end() ? PageHost::HostEventHandler() : it->second;
}
}  // namespace

void PageHost::registerHostEvent(const std::string& name, HostEventHandler handler) {
    // Must list the names handled in handleHostLine(): added handlers are looked up before most of
    // the built-in branches there and would otherwise hide them.
    static const char* const builtIn[] = {"quit", "wait", "openURL", "memoryWarning", "deviceToken",
                                          "registerFailed", "localNotification"};
    for (const char* b : builtIn) {
        if (name == b) {
            platform::logWarn("host event \"" + name + "\" is built in; not replaced");
            return;
        }
    }
    std::lock_guard<std::mutex> lk(gHostEventsMu);
    // Registering the same name again replaces the earlier handler.
    hostEvents()[name] = std::move(handler);
}

PageHost::Step PageHost::handleHostLine(const nlohmann::json& j) {
    const std::string event = j["host"].get<std::string>();
    if (event == "quit") return {Step::Quit, {}};
    if (event == "wait") {
        auto it = j.find("seconds");
        // Both limits are accepted: 0 and 86400 pass, -1 and 86401 are refused. The type test
        // comes first because get<double>() throws on a value such as a text.
        if (it == j.end() || !it->is_number() || it->get<double>() < 0 || it->get<double>() > kMaxWaitSeconds) {
            error("\"wait\" needs \"seconds\": a number from 0 to 86400");
            return {};
        }
        return {Step::Wait, platform::secondsF(it->get<double>())};
    }
    if (auto handler = addedHostEvent(event)) {
        writeLine(handler(j));
        return {};
    }
    // "quit", "wait" and added events work without an application; the branches below use events_
    // unchecked and rely on this test.
    if (events_ == nullptr) {
        error("no application to take the event \"" + event + "\"");
        return {};
    }
    if (event == "openURL") {
        auto it = j.find("url");
        // A missing or null "url" reaches the application as no URL, while "" reaches it as an
        // empty text.
        std::optional<std::string> url;
        if (it != j.end() && !it->is_null()) {
            if (!it->is_string()) {
                error("\"url\" must be a text");
                return {};
            }
            url = it->get<std::string>();
        }
        const bool handled = events_->openURL(url);
        platform::logInfo(std::string("host: openURL answered ") + (handled ? "YES" : "NO"));
        return {};
    }
    if (event == "memoryWarning") {
        events_->memoryWarning();
        return {};
    }
    if (event == "deviceToken") {
        auto it = j.find("token");
        if (it == j.end() || !it->is_string()) {
            error("\"deviceToken\" needs \"token\": a text");
            return {};
        }
        events_->registeredForRemoteNotifications(it->get<std::string>());
        return {};
    }
    if (event == "registerFailed") {
        auto it = j.find("error");
        events_->failedToRegisterForRemoteNotifications(it != j.end() && it->is_string() ? it->get<std::string>()
                                                                                           : std::string());
        return {};
    }
    if (event == "localNotification") {
        auto it = j.find("notification");
        events_->receivedLocalNotification(it != j.end() ? *it : nlohmann::json::object());
        return {};
    }
    error("unknown host event \"" + event + "\"");
    return {};
}

// After an ordinary line, runs the main loop until runOnce() reports no more work, so queued
// answers come out before the next line is read. A quit line returns at once, without that
// draining.
void PageHost::runOnMainThread(std::istream& in) {
    platform::RunLoop& loop = platform::RunLoop::main();
    std::string line;
    while (std::getline(in, line)) {
        const Step step = handleLine(line);
        if (step.kind == Step::Quit) return;
        if (step.kind == Step::Wait)
            loop.runFor(step.wait);
        else
            while (loop.runOnce()) {
            }
    }
}

void PageHost::run(std::istream& in) {
    if (platform::clock().isVirtual()) {
        runOnMainThread(in);
        return;
    }
    // The reader thread and the main loop hand each line over one at a time:
    // the reader reads a line only after the main loop has finished the last.
    struct Handoff {
        std::mutex mu;
        std::condition_variable_any cv;
        bool ready = false;
        bool quit = false;
    };
    // Shared, because copies of release sit in queued blocks and timers and need the handoff for
    // as long as they exist.
    auto handoff = std::make_shared<Handoff>();
    // Written and read on the main thread alone, so a plain bool is enough.
    bool finished = false;
    // Lets the reader continue. The flag stays set until the reader clears it, so a release that
    // comes before the reader starts waiting is not lost. Once quit is set, a later release(false)
    // cannot undo it.
    auto release = [handoff](bool quit) {
        std::lock_guard<std::mutex> lock(handoff->mu);
        handoff->ready = true;
        handoff->quit = handoff->quit || quit;
        handoff->cv.notify_all();
    };
    std::thread reader([this, handoff, &in, &finished, release] {
        std::string line;
        for (;;) {
            // Blocks on this thread, leaving the main loop free for timers and answers while no
            // input arrives.
            const bool eof = !std::getline(in, line);
            platform::mainQueue().async([this, eof, line, &finished, release] {
                if (eof) {
                    finished = true;
                    release(true);
                    return;
                }
                const Step step = handleLine(line);
                if (step.kind == Step::Quit) {
                    finished = true;
                    release(true);
                } else if (step.kind == Step::Wait) {
                    // The reader stays blocked until the timer fires: with "seconds" 2, the next
                    // line is read about two seconds later, and the main loop keeps running
                    // meanwhile.
                    platform::RunLoop::main().addTimer(step.wait, [release] { release(false); });
                } else {
                    release(false);
                }
            });
            std::unique_lock<std::mutex> lock(handoff->mu);
            platform::clock().wait(handoff->cv, lock, [&] { return handoff->ready || handoff->quit; });
            if (handoff->quit) return;
            handoff->ready = false;
        }
    });
    platform::RunLoop::main().runUntil(platform::kForever, [&] { return finished; });
    // The block that set finished also released the reader with quit, so the join ends. It must
    // come before finished and the captured references go out of scope.
    reader.join();
}

}  // namespace bridge
