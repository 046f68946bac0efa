// `ui`: the live dashboard in the browser, served by this program on this machine until Ctrl-C.
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "tool.h"
#include "vartap/dashboard.h"
#include "vartap/web.h"

namespace {

using namespace vartap::tool;

// The initial values are the defaults that stand when an option is not given; the help texts below
// repeat some of them, so change both together.
struct UiArguments {
    std::string listen = "127.0.0.1:8080";
    double rate = 10;
    bool fast = false;
    std::string csv;
    std::vector<std::string> watch;
};

// Checks the arguments, binds the port, prints the address, then runs the server on a second
// thread while this one waits for the stop request. Bad input and a port that cannot be bound end
// it as a usage failure before the dashboard is started.
int Serve(Context &context, const UiArguments &args) {
    vartap::web::ListenAddress address;
    try {
        address = vartap::web::ParseListenAddress(args.listen);
    } catch (const std::invalid_argument &error) {
        throw Failure{kUsage, error.what()};
    }
    vartap::web::DashboardOptions options;
    options.rate = args.rate;
    options.fast = args.fast;
    options.timeout = std::chrono::milliseconds(context.globals().timeoutMs);
    options.retries = context.globals().retries;
    options.csvPath = args.csv;
    // Read (and refused when bad) before anything was sent; checked at each listing.
    if (!context.globals().profile.empty())
        options.profile = vartap::LoadProfile(context.globals().profile);

    vartap::web::SecureServer server(address, std::cerr);
    vartap::web::Dashboard dashboard(context.transport(), options, std::cerr);
    dashboard.Mount(server);
    try {
        // Binding comes before the address is printed: with port 0 the system picks the port at
        // this point, so Url() is asked for afterwards. It also means that a failed bind prints no
        // address.
        server.Bind();
    } catch (const std::runtime_error &error) {
        throw Failure{kUsage, std::string(error.what()) + ": choose another with --listen"};
    }
    if (!vartap::web::IsLoopback(address.host)) {
        std::cerr << "vartap ui: warning: listening on " << args.listen
                  << ", which is not loopback: anyone who reaches this address with the token "
                     "can change the device\n";
        // These two wildcard addresses mean every interface and are not names a browser would
        // normally send as Host, hence the extra note after the general warning.
        if (address.host == "0.0.0.0" || address.host == "::")
            std::cerr << "vartap ui: note: the page answers only a Host header of a loopback "
                         "name or the listen address: give --listen the address people will "
                         "open\n";
    }
    nlohmann::json object = {{"url", server.Url()}, {"device", context.Where()}};
    context.out().Result(object, "vartap ui: the dashboard of " + context.Where() + "; open\n  " +
                                     server.Url() +
                                     "\n(the address holds this run's token; Ctrl-C stops)");
    dashboard.Start();
    try {
        // The names are handed over after Start, so a refused name has to stop the dashboard again
        // before the failure leaves. The serving thread does not exist yet at this point, so there
        // is nothing to join.
        if (!args.watch.empty()) dashboard.Watch(args.watch);
    } catch (const std::invalid_argument &error) {
        dashboard.Stop();
        throw Failure{kUsage, "--watch: " + vartap::EscapeText(error.what())};
    }
    // Serving gets its own thread so that this one can poll the stop flag every 50 ms; a Ctrl-C is
    // therefore noticed after about that long at most.
    std::thread serving([&server] { server.Serve(); });
    while (!vartap::StopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The dashboard stops first, then the server, and the join waits until Serve has returned. The
    // thread must be joined before it goes out of scope, since destroying a joinable std::thread
    // terminates the program. The summary is taken last, when both have been stopped.
    dashboard.Stop();
    server.Stop();
    serving.join();
    std::cerr << dashboard.Summary() << "\n";
    return kOk;
}

// EndNormally goes with the loop in Serve, which treats the stop request as the regular way out
// and returns kOk.
const bool registered = RegisterCommand(
    {"ui", "[--listen ADDR:PORT] [--rate HZ | --fast] [--watch NAME]... [--csv FILE]",
     "the live dashboard: a page on this machine with the entries, Read/Write/Call, a live plot, "
     "the link's health and recording; runs until Ctrl-C",
     OnSignal::EndNormally,
     [](Parameters &app) {
         // Held by a shared pointer because the options are filled in after this setup function
         // has returned, and the run lambda reads them later.
         auto args = std::make_shared<UiArguments>();
         app.Add("--listen ADDR:PORT", args->listen,
                 "where the page is served (default 127.0.0.1:8080; port 0 picks one)");
         app.Add("--rate HZ", args->rate, "reads a second of each watched entry (default 10)")
             .Within(0.001, 100000.0);
         app.Flag("--fast", args->fast, "read as fast as the link answers");
         app.Add("--watch NAME", args->watch, "entries to watch from the start");
         app.Add("--csv FILE", args->csv,
                 "the file a recording goes to (default: a temporary file, gone at exit)");
         return [args](Context &context) { return Serve(context, *args); };
     },
     "Nothing is read until the page (or --watch) asks: a Read of a function entry runs it. "
     "The page listens on loopback unless --listen says otherwise, and answers only requests "
     "that carry the printed address's token, with a Host header naming this address or a "
     "loopback name."});

} // namespace
