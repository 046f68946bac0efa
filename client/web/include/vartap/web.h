// The HTTP layer of the tools that listen (`vartap ui`): one server on one address that answers
// only requests carrying its token, from a Host it knows, with the assets built into the program.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace vartap::web {

class BoundedServer;
struct ServingLimits;

// A file of the page, built into the program by the build (client/web/embed.cmake).
struct Asset {
    const char *path; // as requested below the token, "index.html", "uPlot.esm.js"
    const char *type; // the Content-Type
    const unsigned char *data;
    size_t size;
};
// The asset at `path`, or nullptr: nothing else is ever served.
const Asset *FindAsset(const std::string &path);

// Where to listen: "ADDR:PORT", "[V6ADDR]:PORT" or ":PORT" (loopback). Port 0 picks a free one.
struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 8080;
};
// Throws std::invalid_argument with a one-line reason.
ListenAddress ParseListenAddress(const std::string &text);
// 127.0.0.0/8, ::1, "localhost".
bool IsLoopback(const std::string &host);

// 32 lower-case hex digits from the system's random source, fresh at every call.
std::string NewToken();

// Why the server refused a request, or nullptr when it may go on. Pure, for the tests: `token`
// is the server's, `allowedHosts` the Host header values it answers (lower case).
const char *RefusalReason(const std::string &method, const std::string &path,
                          const std::string &host, const std::string &contentType,
                          const std::string &token, const std::vector<std::string> &allowedHosts);

class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string &message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// The server. Every route lives below "/TOKEN/"; a request with another path, a Host header that
// is neither the listen address nor a loopback name, a method other than GET and POST, or a POST
// without a JSON body gets a plain 403, logged as one line on `log`. No cross-origin headers are
// ever sent. Handlers run on the server's threads.
class SecureServer {
  public:
    using GetHandler = std::function<void(const httplib::Request &, httplib::Response &)>;
    // Returns the JSON answer; throws HttpError for a 4xx/5xx answer with a message.
    using PostHandler = std::function<nlohmann::json(const nlohmann::json &body)>;

    // `limits` bound what clients can hold of the server (vartap/http_server.h).
    SecureServer(ListenAddress address, std::ostream &log, const ServingLimits &limits);
    explicit SecureServer(ListenAddress address, std::ostream &log);
    ~SecureServer();
    SecureServer(const SecureServer &) = delete;
    SecureServer &operator=(const SecureServer &) = delete;

    // `path` is below the token: "api/entries". GET "" and "index.html" serve the page, and every
    // embedded asset is served at its own path without being added here.
    void Get(const std::string &path, GetHandler handler);
    void Post(const std::string &path, PostHandler handler);

    // Binds (throws std::runtime_error when it cannot) and returns the port.
    int Bind();
    // Serves until Stop(); returns then.
    void Serve();
    void Stop();

    // "http://127.0.0.1:8080/TOKEN/"
    std::string Url() const;
    const std::string &token() const { return token_; }
    int port() const { return port_; }

  private:
    bool Admit(const httplib::Request &request, httplib::Response &response);
    void Refuse(const httplib::Request &request, httplib::Response &response, const char *why);

    std::unique_ptr<BoundedServer> server_;
    ListenAddress address_;
    std::ostream &log_;
    std::mutex logMutex_;
    std::string token_;
    std::vector<std::string> allowedHosts_;
    int port_ = 0;
};

} // namespace vartap::web
