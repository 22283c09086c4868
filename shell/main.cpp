// zizar: the application. Plays a page script through the plugin bridge.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bridge/bundle.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "shell/application.h"

#ifdef ZIZAR_HAVE_SIM_RADIO
#include "sim/radio/default_devices.h"
#endif
#ifdef ZIZAR_HAVE_SIM_SERVICES
#include "sim/servers/service_simulations.h"
#endif
#ifdef ZIZAR_HAVE_SIM_DC_SERVER
#include "sim/servers/dc_decoding_server.h"
#endif
#ifdef ZIZAR_HAVE_SIM_PHOTO
#include "sim/servers/photo_service.h"
#endif
#ifdef ZIZAR_HAVE_SIM_SR_SERVERS
#include "sim/servers/sr_servers_for_run.h"
#endif
#ifdef ZIZAR_HAVE_SIM_DC
#include "bridge/page_host.h"
#include "sim/dc/dc_readers.h"
#endif
#ifdef ZIZAR_HAVE_SIM_SR_CARD_READBACK
#include "bridge/page_host.h"
#include "sim/sr/engine_reader.h"
#include "sim/sr/sim_card_readback.h"
#endif

int main(int argc, char** argv) {
    bridge::setExecutablePath(argc > 0 ? argv[0] : "zizar");
    // The command line first: --help and a bad option end the run here,
    // before any simulated peer starts or logs.
    std::string why;
    if (!platform::consumePlatformOptions(argc, argv, &why)) return shell::usageError(why, std::cerr);
    if (const auto status = shell::commandLineEndsRun({argv + 1, argv + argc}, std::cout, std::cerr)) return *status;
    // A settings file that was named but is missing, or any that cannot be
    // used, stops start-up before anything reads a setting: a mistyped path
    // must not leave the run on the default servers.
    if (const auto problem = platform::settings().loadFileInUse()) {
        std::cerr << "zizar: " << *problem << '\n';
        return 2;
    }
#ifdef ZIZAR_HAVE_SIM_SR_CARD_READBACK
    // The simulated SR readers (and the SIM card in their slot) behind every
    // "sr" device the radio builds.
    sim::sr::installEngineReaders();
#endif
#ifdef ZIZAR_HAVE_SIM_RADIO
    // The radio the readers are found on: simulated readers unless the
    // settings say otherwise ("bluetooth.backend").
    static const auto radio = sim::radio::installFromSettings();
#endif
#if defined(ZIZAR_HAVE_SIM_SR_CARD_READBACK) && defined(ZIZAR_HAVE_SIM_RADIO)
    // {"host":"simCard","reader":"<address or name>"}: prints the SIM card
    // files of that simulated SR reader (no "reader": the first), decoded.
    bridge::PageHost::registerHostEvent("simCard", [](const nlohmann::json& line) {
        const auto reader = line.contains("reader") && line["reader"].is_string() ? line["reader"].get<std::string>()
                                                                                   : std::string();
        return radio ? sim::sr::simCardReadBack(*radio, reader) : nlohmann::ordered_json{{"simCard", nullptr}};
    });
#endif
#if defined(ZIZAR_HAVE_SIM_DC) && defined(ZIZAR_HAVE_SIM_RADIO)
    // {"host":"dcSimCards"}: prints each simulated DC reader's SIM card and
    // the SIM commands that reached it.
    bridge::PageHost::registerHostEvent("dcSimCards", [](const nlohmann::json&) {
        return radio ? sim::dc::dcSimCardsReadBack(*radio) : nlohmann::ordered_json{{"dcSimCards", nullptr}};
    });
#endif
#ifdef ZIZAR_HAVE_SIM_SERVICES
    // The update server on loopback and the payment and location simulations,
    // unless the settings name other services.
    static const auto services = sim::servers::startServiceSimulations();
#endif
#ifdef ZIZAR_HAVE_SIM_DC_SERVER
    // The DC decoding server: the simulated one unless the settings name one.
    static const auto dcServer = sim::servers::startDcDecodingServerForRun();
#endif
#ifdef ZIZAR_HAVE_SIM_PHOTO
    // The photo decoding service, and the RUV plugin pointed at the simulated
    // DC decoding server, unless the settings name other services.
    bool dcServerSimulated = false;
#ifdef ZIZAR_HAVE_SIM_DC_SERVER
    dcServerSimulated = dcServer != nullptr;
#endif
    static const auto ruvSimulations = sim::servers::startRuvSimulationsForRun(dcServerSimulated);
#endif
#ifdef ZIZAR_HAVE_SIM_SR_SERVERS
    // The SR manager and SAM servers, unless "sim.srServers.enabled" is off.
    sim::servers::startSrServersForRun();
#endif
    // Every setting is declared or registered by now: say which keys of the
    // settings file nothing reads, and which values have the wrong type.
    platform::settings().checkFileKeys();
    const int status = shell::UIApplicationMain(argc, argv, nullptr, "AppDelegate", std::cin, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Leave without running destructors: plugin work may still be in flight on
    // other threads, and the application has no stop sequence.
    std::_Exit(status);
}
