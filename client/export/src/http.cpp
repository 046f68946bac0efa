// The exporter's HTTP routes over cpp-httplib: /metrics, /probe and /.
#include <atomic>
#include <thread>

#include <httplib.h>

#include "vartap/client.h"
#include "vartap/exporter.h"

namespace vartap::exporter {

struct HttpServer::Impl {
    explicit Impl(Exporter &e) : exporter(e) {}
    Exporter &exporter;
    httplib::Server server;
};

HttpServer::HttpServer(Exporter &exporter) : impl_(std::make_unique<Impl>(exporter)) {
    auto &server = impl_->server;
    Exporter &e = exporter;
    server.Get("/metrics", [&e](const httplib::Request &, httplib::Response &response) {
        response.set_content(Exposition(e.ScrapeConfigured()), kContentType);
    });
    server.Get("/probe", [&e](const httplib::Request &request, httplib::Response &response) {
        if (!e.config().probe) {
            response.status = 403;
            response.set_content("vartap export: /probe is turned off; /metrics serves the "
                                 "configured devices\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        Device device;
        try {
            device = ProbeDevice(request.params, e.config());
        } catch (const ConfigError &error) {
            // The reason names what the request sent, which may hold any bytes.
            response.status = 400;
            response.set_content("vartap export: bad probe: " + EscapeText(error.what()) + "\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        response.set_content(Exposition({e.Scrape(device)}), kContentType);
    });
    server.Get("/", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(
            "vartap export\n"
            "  /metrics                                   the configured devices\n"
            "  /probe?target=udp://HOST:PORT&entry=NAME   one device, the entries named\n",
            "text/plain; charset=utf-8");
    });
}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::Bind(const std::string &host, uint16_t port) {
    const int bound = port == 0 ? impl_->server.bind_to_any_port(host)
                                : (impl_->server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                                 " (the address is in use or not local)");
    return static_cast<uint16_t>(bound);
}

void HttpServer::Run(const std::function<bool()> &stop) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done && !stop())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        impl_->server.stop();
    });
    impl_->server.listen_after_bind();
    done = true;
    watcher.join();
}

} // namespace vartap::exporter
