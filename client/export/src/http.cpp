// The exporter's HTTP routes over cpp-httplib: /metrics, /probe and /.
#include <atomic>
#include <thread>

#include "vartap/client.h"
#include "vartap/exporter.h"
#include "vartap/http_server.h"

namespace vartap::exporter {

namespace {

bool IsLoopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

} // namespace

struct HttpServer::Impl {
    explicit Impl(Exporter &e) : exporter(e) {}

    // A web page open in the user's browser can send GETs to a loopback port (an <img> needs no
    // permission), and a Read of a function entry runs the function. Browsers mark such requests
    // with Origin or Sec-Fetch-Site, and a DNS name rebound to 127.0.0.1 shows in Host; Prometheus
    // and curl send neither. The reason, or empty when the request may go on.
    std::string Refusal(const httplib::Request &request) const {
        if (request.has_header("Origin")) return "requests from web pages are refused";
        if (request.has_header("Sec-Fetch-Site") &&
            request.get_header_value("Sec-Fetch-Site") != "none" &&
            request.get_header_value("Sec-Fetch-Site") != "same-origin")
            return "requests from other sites are refused";
        if (IsLoopback(host) && request.has_header("Host")) {
            const std::string given = request.get_header_value("Host");
            const std::string p = ":" + std::to_string(port);
            if (given != "127.0.0.1" + p && given != "localhost" + p && given != "[::1]" + p &&
                given != host + p)
                return "the Host header names another server";
        }
        return "";
    }

    Exporter &exporter;
    web::BoundedServer server; // deadlines, connection caps, backlog, TCP_NODELAY
    std::string host;
    uint16_t port = 0;
};

HttpServer::HttpServer(Exporter &exporter) : impl_(std::make_unique<Impl>(exporter)) {
    auto &server = impl_->server;
    Exporter &e = exporter;
    server.SetGate(
        [impl = impl_.get()](const httplib::Request &request, httplib::Response &response) {
            const std::string refusal = impl->Refusal(request);
            if (refusal.empty()) return httplib::Server::HandlerResponse::Unhandled;
            response.status = 403;
            response.set_content("vartap export: " + refusal + "\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        });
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
            // The reason names what the request sent, made visible where it is written.
            response.status = 400;
            response.set_content("vartap export: bad probe: " + std::string(error.what()) + "\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        try {
            response.set_content(Exposition({e.Scrape(device)}), kContentType);
        } catch (const ConfigError &error) {
            response.status = 400;
            response.set_content("vartap export: bad probe: " + std::string(error.what()) + "\n",
                                 "text/plain; charset=utf-8");
        } catch (const ProbeLimit &error) {
            // Probes of silent devices hold their HTTP worker for their timeout: past the bound
            // they are turned away at once.
            response.status = 503;
            response.set_header("Retry-After", "1");
            response.set_content("vartap export: busy: " + std::string(error.what()) + "\n",
                                 "text/plain; charset=utf-8");
        }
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
    const int bound = impl_->server.BindTo(host, port);
    if (bound <= 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                                 " (the address is in use or not local)");
    impl_->host = host;
    impl_->port = static_cast<uint16_t>(bound);
    return impl_->port;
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
