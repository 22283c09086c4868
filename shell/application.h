// The application stand-in: creates the application delegate, runs the
// launch, then plays the page through the page host; the host's system-event
// lines reach the delegate through it.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/page_host.h"
#include "shell/app_delegate.h"

namespace shell {

class Application : public bridge::SystemEvents {
 public:
    explicit Application(AppDelegate& delegate) : delegate_(delegate) {}
    AppDelegate& delegate() const { return delegate_; }

    // SystemEvents: forwarded to the delegate's operations.
    bool openURL(const std::optional<std::string>& url) override;
    void memoryWarning() override;
    void registeredForRemoteNotifications(const std::string& tokenDescription) override;
    void failedToRegisterForRemoteNotifications(const std::string& error) override;
    void receivedLocalNotification(const nlohmann::json& notification) override;

 private:
    AppDelegate& delegate_;
};

// Options of the zizar command line (after the platform's own options).
struct Options {
    std::optional<std::string> configFile;  // --config FILE
    std::optional<std::string> bundleDir;   // --bundle DIR
    std::optional<std::string> script;      // SCRIPT, or "-" for stdin
    bool help = false;
};
// Parses arguments; nothing (and a message in *error) for a bad command line.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error);
const char* usage();
// What the command line alone decides, before anything starts: for --help the
// usage on out and 0; for a bad command line the problem and the usage on err
// and 2 (usageError); otherwise nothing, and the run goes on.
std::optional<int> commandLineEndsRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int usageError(const std::string& why, std::ostream& err);

// The bundled page script, relative to the bundle folder.
inline constexpr const char* kBundledPageScript = "www/page-script.jsonl";

// Hands the process arguments to the application: with no principal class
// and the delegate class name "AppDelegate", creates the delegate, runs the
// launch, then plays the page script (answers to out, errors to err).
// Returns the process's exit status.
int UIApplicationMain(int argc, char** argv, const char* principalClassName, const char* delegateClassName,
                      std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace shell
