/*
 * Runs the program from the command line: it reads the options, launches the application delegate
 * and plays a page script through the bridge. UIApplicationMain settles everything that can fail
 * first, namely class names, options, configuration and script, so a bad call ends before a window
 * or page exists. It then builds the delegate, the application and the page host in that order,
 * each relying on the ones before it. The Application methods are the way in for system events and
 * hand each one to the delegate.
 */
#include "shell/application.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "bridge/bundle.h"
#include "platform/log.h"

namespace shell {

// The delegate ignores the source application and the annotation, so empty values stand in for
// them. The result is false only when there is no URL.
bool Application::openURL(const std::optional<std::string>& url) {
    return delegate_.applicationOpenURLSourceApplicationAnnotation(*this, url, std::string(), nlohmann::json());
}

void Application::memoryWarning() { delegate_.applicationDidReceiveMemoryWarning(*this); }

void Application::registeredForRemoteNotifications(const std::string& token) {
    delegate_.applicationDidRegisterForRemoteNotificationsWithDeviceToken(*this, token);
}

void Application::failedToRegisterForRemoteNotifications(const std::string& error) {
    delegate_.applicationDidFailToRegisterForRemoteNotificationsWithError(*this, error);
}

void Application::receivedLocalNotification(const nlohmann::json& notification) {
    delegate_.applicationDidReceiveLocalNotification(*this, notification);
}

// One text for both uses: --help writes it to the normal output, and usageError puts it after the
// reason on the error output.
const char* usage() {
    return "usage: zizar [--config FILE] [--bundle DIR] [--data-dir DIR] [--settings FILE] [SCRIPT | -]\n"
           "  Plays a page script (one JSON object per line) through the plugin bridge and\n"
           "  prints the answers as JSON lines. Without SCRIPT it plays the bundled\n"
           "  www/page-script.jsonl; \"-\" reads the script from stdin.\n"
           "  --config FILE    bridge configuration (JSON) instead of the embedded one\n"
           "  --bundle DIR     folder holding www/ (default: found next to the program)\n"
           "  --data-dir DIR   application data folder (user defaults, Documents, caches,\n"
           "                   analytics, device identifier, SR server list); default\n"
           "                   $ZIZAR_DATA_DIR, else $XDG_DATA_HOME/zizar, else\n"
           "                   ~/.local/share/zizar\n"
           "  --settings FILE  settings file (servers, logins, keys, simulated peers);\n"
           "                   default $ZIZAR_SETTINGS, else <data folder>/settings.json\n"
           "  -h, --help       this text\n"
           "  Exit status: 0 the script was played (answers carry their own status),\n"
           "  2 a bad command line, settings file, bridge configuration or script.\n";
}

// Accepts an option's value as the next argument or after "=". Repeating an option replaces its
// value, while a second script is an error. Help does not stop the parsing, so a bad argument
// after it still fails. The error text is written only on failure, and the pointer may be null.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error) {
    Options o;
    auto fail = [&](const std::string& why) -> std::optional<Options> {
        if (error) *error = why;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto valueOf = [&](const std::string& name, std::optional<std::string>& slot) -> bool {
            if (a == name) {
                if (i + 1 >= args.size()) return false;
                // Takes the next argument whatever it looks like, so "--config --help" names a
                // file called "--help". The increment also keeps the loop from reading the value
                // again as an argument; a still refers to the option itself.
                slot = args[++i];
                return true;
            }
            // Skips the name and the "=": for "--config=x" the name has 8 characters, so the value
            // starts at 9. "--config=" gives an empty value, not an error.
            slot = a.substr(name.size() + 1);
            return true;
        };
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--config" || a.rfind("--config=", 0) == 0) {
            if (!valueOf("--config", o.configFile)) return fail("--config needs a file");
        } else if (a == "--bundle" || a.rfind("--bundle=", 0) == 0) {
            if (!valueOf("--bundle", o.bundleDir)) return fail("--bundle needs a folder");
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return fail("unknown option " + a);
        } else if (o.script) {
            return fail("only one page script may be given");
        } else {
            o.script = a;
        }
    }
    return o;
}

// An empty result means the run goes on; otherwise the value is the exit status, 0 after help and
// 2 after a bad command line. The parsed options are not handed back, so the caller parses again.
std::optional<int> commandLineEndsRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string why;
    const std::optional<Options> options = parseOptions(args, &why);
    if (!options) return usageError(why, err);
    if (options->help) {
        out << usage();
        return 0;
    }
    return std::nullopt;
}

int usageError(const std::string& why, std::ostream& err) {
    err << "zizar: " << why << '\n' << usage();
    return 2;
}

int UIApplicationMain(int argc, char** argv, const char* principalClassName, const char* delegateClassName,
                      std::istream& in, std::ostream& out, std::ostream& err) {
    // Unsupported class names end with status 1, which keeps them apart from the 2 used for bad
    // user input.
    if (principalClassName != nullptr) {
        err << "zizar: principal class \"" << principalClassName << "\" is not supported\n";
        return 1;
    }
    if (delegateClassName == nullptr || std::strcmp(delegateClassName, "AppDelegate") != 0) {
        err << "zizar: no application delegate class \"" << (delegateClassName ? delegateClassName : "") << "\"\n";
        return 1;
    }
    // Leaves out the program name; with argc 0 there is none to skip and the list is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const std::optional<int> status = commandLineEndsRun(args, out, err)) return *status;
    std::string why;
    // Needs no test before it is used: the same arguments have just been parsed without error in
    // commandLineEndsRun.
    const std::optional<Options> options = parseOptions(args, &why);
    // Has to come before the bundled page script is looked up below, and before the launch reads
    // the version from the bundle.
    if (options->bundleDir) bridge::MainBundle::setBundleDirectory(*options->bundleDir);
    bridge::BridgeConfig config = bridge::BridgeConfig::defaults();
    if (options->configFile) {
        auto loaded = bridge::BridgeConfig::load(*options->configFile, &why);
        if (!loaded) {
            err << "zizar: bridge configuration: " << why << '\n';
            return 2;
        }
        config = std::move(*loaded);
    }

    // Declared outside the block because script may point at it until the run ends.
    std::ifstream file;
    std::istream* script = &in;
    if (!options->script || *options->script != "-") {
        const std::filesystem::path path =
            options->script ? std::filesystem::path(*options->script)
                            : bridge::MainBundle::pathForResource(kBundledPageScript);
        // A folder opens like a file but reads as an empty script: refuse it
        // instead of playing nothing and reporting success.
        std::error_code ec;
        // The error_code form does not throw. A path that does not exist counts as no folder,
        // fails to open and ends in the same message as a folder, which is never opened.
        if (!std::filesystem::is_directory(path, ec)) file.open(path);
        if (!file.is_open()) {
            err << "zizar: cannot open page script " << path.string() << '\n';
            return 2;
        }
        script = &file;
    }

    // The application delegate lives until the process ends (there is no stop
    // sequence): plugins may still have work in flight when the script ends.
    // They stay reachable from this list, which is never destroyed.
    struct Running {
        // Declared in the order they are built: the application is constructed from the delegate,
        // and the host from the delegate's controller and the application.
        std::unique_ptr<AppDelegate> delegate;
        std::unique_ptr<Application> application;
        std::unique_ptr<bridge::PageHost> host;
    };
    static auto* running = new std::vector<Running>();
    running->emplace_back();
    // The reference holds only until the list grows again, but the three objects keep their
    // addresses, since the list stores just pointers to them.
    Running& r = running->back();
    r.delegate = std::make_unique<AppDelegate>(std::move(config));
    r.application = std::make_unique<Application>(*r.delegate);
    // Must run before the host is built, because the controller that the host is given is created
    // in here and the pointer is null until then.
    r.delegate->applicationDidFinishLaunchingWithOptions(*r.application, nlohmann::json::object());
    // Page calls are served only from here on, after the launch returned.
    r.host = std::make_unique<bridge::PageHost>(*r.delegate->viewController(), r.application.get(), out, err);
    r.host->run(*script);
    // Answers that come after the script ended have no page to reach.
    r.delegate->viewController()->setPage(nullptr);
    return 0;
}

}  // namespace shell
