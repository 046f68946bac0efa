// The secure HTTP server: token, Host check, method and body rules, embedded assets.
#include "vartap/web.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "vartap/address.h"
#include "vartap/http_server.h"
#include "vartap/json_file.h"

namespace vartap::web {

namespace {

// The cast to unsigned char in the lambda matters: tolower is undefined for a negative char, and
// request headers can hold bytes above 0x7f.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A request path in a log line: printable ASCII as it is, every other byte as \xHH, at most
// 120 bytes of it.
std::string LogText(const std::string &bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // The limit counts input bytes. Each can grow to four characters, so the result is at most 480
    // characters and the dots.
    for (size_t i = 0; i < bytes.size() && i < 120; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped as well, so a path that literally contains \x0a logs as \x5cx0a
        // and differs from a real line feed. A line feed itself never reaches the log, so a
        // request cannot start a line of its own.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (bytes.size() > 120) out += "...";
    return out;
}

// Compares without stopping at the first difference, so the time taken tells nothing of the token.
bool SameSecret(const std::string &a, const std::string &b) {
    // The loop below indexes both strings by one size, so the sizes must match. RefusalReason cuts
    // a long path to the prefix's length first, which leaves only shorter ones to end here.
    if (a.size() != b.size()) return false;
    // Gathers the differing bits of all positions; it stays 0 only when every pair of bytes is
    // equal.
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Admit calls this before it decides, so its refusals carry these headers as well as the pages.
void Harden(httplib::Response &response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    // The page's own address contains the token; without this header a browser could pass it on in
    // Referer.
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                        "data: blob:; frame-ancestors 'none'; form-action 'none'");
}

} // namespace

ListenAddress ParseListenAddress(const std::string &text) {
    ListenAddress address;
    // ":PORT" keeps the loopback default; the rest is the one HOST:PORT grammar (AddressError is
    // an invalid_argument).
    const bool portOnly = !text.empty() && text[0] == ':';
    const HostPort parsed = ParseHostPort(portOnly ? "127.0.0.1" + text : text, "--listen", 0);
    if (!parsed.port) {
        throw std::invalid_argument("--listen: '" + LogText(text) +
                                    "' is not ADDRESS:PORT (an IPv6 address goes in [ ])");
    }
    address.host = parsed.host;
    address.port = *parsed.port;
    return address;
}

// Decides by the text alone, with no name lookup: another name that resolves to this machine gives
// false. The IPv6 form is matched without brackets.
bool IsLoopback(const std::string &host) {
    const std::string h = Lower(host);
    return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

// Four 32-bit words give 32 hex digits, 128 bits in all. Hex digits need no escaping in a URL or
// in the route patterns the token becomes part of.
std::string NewToken() {
    std::random_device source; // /dev/urandom on Linux
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        // Digits come out lowest first: 0x1234abcd adds "dcba4321".
        uint32_t word = source();
        for (int j = 0; j < 8; ++j, word >>= 4)
            token += hex[word & 15];
    }
    return token;
}

// Returns null to admit the request, else the reason, which Refuse puts in the log and not in the
// answer. The entries of allowedHosts must be lower case, since only the header is lowered here;
// an empty list refuses everything. The Host check stops a foreign site whose name has been
// pointed at this machine, because the browser still sends that site's name.
const char *RefusalReason(const std::string &method, const std::string &path,
                          const std::string &host, const std::string &contentType,
                          const std::string &token, const std::vector<std::string> &allowedHosts) {
    if (std::find(allowedHosts.begin(), allowedHosts.end(), Lower(host)) == allowedHosts.end())
        return "Host header is not this server's address";
    // With a 32-digit token the prefix has 34 characters. A path of 33 gets a slash added, and a
    // longer one such as "/TOKEN/app.js" is cut to its first 34 before the comparison.
    const std::string prefix = "/" + token + "/";
    // "/TOKEN" alone is the address without its last slash: answered with a redirect to it.
    const std::string given = path.size() + 1 == prefix.size()
                                  ? path + "/"
                                  : path.substr(0, std::min(path.size(), prefix.size()));
    if (!SameSecret(given, prefix)) return "wrong or missing token";
    if (method == "GET") return nullptr;
    if (method != "POST") return "method not allowed";
    // An HTML form cannot send this type, so a form on another site cannot cause a change.
    // Parameters may follow a semicolon: "application/json;charset=utf-8" passes and
    // "application/jsonp" does not.
    const std::string type = Lower(contentType);
    if (type != "application/json" && type.rfind("application/json;", 0) != 0)
        return "a change must be a POST with a JSON body";
    return nullptr;
}

SecureServer::SecureServer(ListenAddress address, std::ostream &log, const ServingLimits &limits)
    : server_(std::make_unique<BoundedServer>(limits)), address_(std::move(address)), log_(log),
      token_(NewToken()) {
    // The gate runs ahead of routing, so no handler sees a request Admit refused. The lambda holds
    // this, so the object must outlive the serving.
    server_->SetGate([this](const httplib::Request &request, httplib::Response &response) {
        return Admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                        : httplib::Server::HandlerResponse::Handled;
    });
    // Fills only empty bodies, so the texts set by Refuse or by a route stay.
    server_->set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (response.body.empty())
            response.set_content(std::to_string(response.status) + "\n", "text/plain");
    });
    // Takes what escapes a handler. The client gets a fixed text, and the exception's own message
    // is not sent.
    server_->set_exception_handler(
        [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
            response.status = 500;
            response.set_content("internal error\n", "text/plain");
        });
}

SecureServer::SecureServer(ListenAddress address, std::ostream &log)
    : SecureServer(std::move(address), log, ServingLimits{}) {}

SecureServer::~SecureServer() = default;

// Runs on the connections' worker threads and reads the token and the host list without a lock, so
// both must be final before Serve.
bool SecureServer::Admit(const httplib::Request &request, httplib::Response &response) {
    Harden(response);
    const char *why =
        RefusalReason(request.method, request.path, request.get_header_value("Host"),
                      request.get_header_value("Content-Type"), token_, allowedHosts_);
    if (why == nullptr) return true;
    Refuse(request, response, why);
    return false;
}

// Each refusal looks the same to the client, whichever check failed; the reason goes to the log
// alone.
void SecureServer::Refuse(const httplib::Request &request, httplib::Response &response,
                          const char *why) {
    response.status = 403;
    response.set_content("forbidden\n", "text/plain");
    // The token is never logged, wherever it stands in the path ("GET http://host/TOKEN/...").
    std::string path = request.path;
    // The search resumes at the replaced spot and still ends, because "TOKEN" has no hex digits in
    // lower case to form a new match. Masking precedes LogText, whose cut at 120 bytes could leave
    // part of a token that no longer matches.
    for (size_t at = path.find(token_); at != std::string::npos; at = path.find(token_, at))
        path.replace(at, token_.size(), "TOKEN");
    // Several workers can refuse at once; the lock keeps each line whole.
    const std::lock_guard<std::mutex> lock(logMutex_);
    log_ << "vartap ui: refused " << LogText(request.method) << " " << LogText(path) << " from "
         << request.remote_addr << ": " << why << "\n";
    log_.flush();
}

void SecureServer::Get(const std::string &path, GetHandler handler) {
    // Registered before the catch-all of the assets, so these win.
    server_->Get("/" + token_ + "/" + path, std::move(handler));
}

// The handler gets a parsed object and returns the answer. It reports a failure by throwing
// HttpError, whose status and text go out as {"error": ...}; a JSON exception thrown inside it,
// such as a wrong type, becomes a 400.
void SecureServer::Post(const std::string &path, PostHandler handler) {
    server_->Post("/" + token_ + "/" + path, [handler = std::move(handler)](
                                                 const httplib::Request &request,
                                                 httplib::Response &response) {
        nlohmann::json answer;
        try {
            // Strict: a key given twice, a number out of range or text that is not UTF-8 is
            // refused, never taken one way or another.
            const nlohmann::json body = ParseStrictJson(request.body, "the request body");
            if (!body.is_object()) throw HttpError(400, "the body must be a JSON object");
            answer = handler(body);
        } catch (const JsonFileError &error) {
            response.status = 400;
            answer = {{"error", error.what()}};
        } catch (const nlohmann::json::exception &error) {
            response.status = 400;
            answer = {{"error", std::string("bad request body: ") + error.what()}};
        } catch (const HttpError &error) {
            response.status = error.status();
            answer = {{"error", error.what()}};
        }
        // This stands outside the try, so dump must not throw on text that is not UTF-8: the
        // replace mode puts U+FFFD in place of bad bytes.
        response.set_content(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "application/json");
    });
}

// Call it after the last Get and before Serve: the catch-all added here would take GET paths
// registered later. It also settles the port and the accepted Host values.
int SecureServer::Bind() {
    server_->Get("/" + token_, [this](const httplib::Request &, httplib::Response &response) {
        // With the final slash, relative links in the page resolve below the token.
        response.set_redirect("/" + token_ + "/");
    });
    // The page and its assets, only from what was built in; registered last, so the routes added
    // with Get win.
    server_->Get("/" + token_ + "/(.*)", [](const httplib::Request &request,
                                            httplib::Response &response) {
        std::string path = request.matches[1];
        if (path.empty()) path = "index.html";
        const Asset *asset = FindAsset(path);
        if (asset == nullptr) {
            response.status = 404;
            response.set_content("no such page\n", "text/plain");
            return;
        }
        response.set_content(reinterpret_cast<const char *>(asset->data), asset->size, asset->type);
    });
    const int port = server_->BindTo(address_.host, address_.port);
    if (port < 0)
        throw std::runtime_error("cannot listen on " +
                                 HostWithPort(address_.host, static_cast<unsigned>(address_.port)) +
                                 " (in use, or not an address of this machine)");
    // The port comes from the result, not from the request: port 0 asks the system for a free one.
    port_ = port;
    const std::string suffix = ":" + std::to_string(port_);
    // Every entry carries the port, so with port 8080 "localhost:8080" passes and "localhost:9090"
    // is refused.
    allowedHosts_ = {Lower(HostWithPort(address_.host, static_cast<unsigned>(port_))),
                     "localhost" + suffix, "127.0.0.1" + suffix, "[::1]" + suffix};
    return port_;
}

// Blocks until Stop is called, so Stop has to come from another thread.
void SecureServer::Serve() { server_->listen_after_bind(); }

void SecureServer::Stop() { server_->stop(); }

// Meaningful only after Bind has set the port. The result includes the token, so it is all a
// browser needs to get in.
std::string SecureServer::Url() const {
    return "http://" + HostWithPort(address_.host, static_cast<unsigned>(port_)) + "/" + token_ +
           "/";
}

} // namespace vartap::web
