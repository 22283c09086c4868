// The page host: plays the page. It reads one JSON object per line and writes
// one JSON object per line:
//
//   in:  {"callbackId":"c1","service":"SsReader","action":"goRead","args":["<uuid>"]}
//   in:  {"host":"openURL","url":"zizar://x"}    {"host":"memoryWarning"}
//        {"host":"deviceToken","token":"<0a1b 2c3d>"}
//        {"host":"registerFailed","error":"no network"}
//        {"host":"localNotification","notification":{...}}
//        {"host":"wait","seconds":2}            {"host":"quit"}
//   out: {"callbackId":"c1","status":1,"message":"...","keepCallback":false}
//   out: {"evaluateScript":"..."}
//   out: {"openURL":"https://..."}   (a URL the application opened in the system)
//
// Blank lines and lines starting with "#" are skipped. A malformed line, or
// one nested deeper than kMaxNestingDepth, gets an error on the error stream
// and the host goes on.
#pragma once

#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/web_shell_controller.h"
#include "platform/clock.h"
#include "platform/url_opener.h"

namespace bridge {

// The application's side of the host lines that carry system events.
class SystemEvents {
 public:
    virtual ~SystemEvents() = default;
    // The application was opened with url (nothing: no URL). Returns YES/NO.
    virtual bool openURL(const std::optional<std::string>& url) = 0;
    virtual void memoryWarning() = 0;
    // The platform's text description of a device token, e.g. "<0a1b 2c3d>".
    virtual void registeredForRemoteNotifications(const std::string& tokenDescription) = 0;
    virtual void failedToRegisterForRemoteNotifications(const std::string& error) = 0;
    virtual void receivedLocalNotification(const nlohmann::json& notification) = 0;
};

class PageHost : public Page {
 public:
    // out receives the JSON answer lines; err the host's own error lines.
    PageHost(WebShellController& controller, SystemEvents* events, std::ostream& out, std::ostream& err);
    ~PageHost() override;

    // What a line asks of the input loop.
    struct Step {
        enum Kind { Continue, Wait, Quit } kind = Continue;
        platform::Duration wait{};
    };
    // Handles one line on the main thread: a page call, a host event, or an
    // error message for a malformed line.
    Step handleLine(std::string_view line);
    std::size_t lineNumber() const { return lineNumber_; }
    std::size_t errorCount() const { return errors_; }

    // Plays the whole input. Under a virtual clock (tests) the lines are read
    // on the main thread and time passes only at wait lines. Otherwise a reader thread hands the lines one at a time to
    // the main run loop, which keeps running (timers, answers from other
    // threads) between and during lines; a wait line holds the next line back
    // for its time. Returns at a quit line or at the end of the input.
    // Main thread only.
    void run(std::istream& in);

    // Page
    void deliverResult(const std::string& callbackId, const BridgeResult& result) override;
    void evaluateScript(const std::string& script) override;

    // Host events the program adds (say a simulated peer's read-back line):
    // {"host":"<name>",...} writes the handler's object as one output line.
    // The built-in events keep their meaning; register before run().
    using HostEventHandler = std::function<nlohmann::ordered_json(const nlohmann::json& line)>;
    static void registerHostEvent(const std::string& name, HostEventHandler handler);

    // Deepest nesting of arrays and objects a line may have: deeper lines are
    // refused with an error (their parse, copy and dump would recurse that deep).
    static constexpr std::size_t kMaxNestingDepth = 64;
    // Longest wait a line may ask for (a day): larger values are refused.
    static constexpr double kMaxWaitSeconds = 86400;

 private:
    void writeLine(const nlohmann::ordered_json& object);
    void error(const std::string& message);
    Step handleHostLine(const nlohmann::json& line);
    void runOnMainThread(std::istream& in);

    WebShellController& controller_;
    SystemEvents* events_;
    std::ostream& out_;
    std::ostream& err_;
    std::mutex outMu_;
    std::size_t lineNumber_ = 0;
    std::size_t errors_ = 0;
    platform::URLHandler previousSystemURLHandler_;
    platform::URLHandler previousApplicationURLHandler_;
};

// JSON text of a value, invalid UTF-8 replaced rather than thrown on.
std::string dumpJson(const nlohmann::json& value);
std::string dumpJson(const nlohmann::ordered_json& value);

}  // namespace bridge
