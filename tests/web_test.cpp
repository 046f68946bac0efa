// The dashboard's HTTP rules as pure functions: which requests are refused and why, the listen
// address, the token, and CSV quoting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vartap/dashboard.h"
#include "vartap/dashboard/hub.h"
#include "vartap/dashboard/recorder.h"
#include "vartap/dashboard/sample.h"
#include "vartap/http_server.h"
#include "vartap/web.h"

namespace {

using vartap::web::RefusalReason;

// Thirty-two hex digits, the same shape the Token test demands of NewToken. The paths below are
// cut from it, so it has to stand before them: globals in one file are initialized from top to
// bottom.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::vector<std::string> kHosts = {"127.0.0.1:8080", "localhost:8080", "[::1]:8080"};

// The fields are plain pointers, so a path built from a std::string must come from one that lives
// until the tests run. The namespace-scope strings below do; a temporary's c_str() would dangle.
struct RefusalCase {
    const char *what;
    const char *method, *path, *host, *type;
    const char *reason; // nullptr: admitted
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, Table) {
    const RefusalCase &c = GetParam();
    const char *got = RefusalReason(c.method, c.path, c.host, c.type, kToken, kHosts);
    if (c.reason == nullptr) {
        EXPECT_EQ(got, nullptr) << c.what << ": " << got;
    } else {
        // ASSERT rather than EXPECT, because building a std::string from a null pointer on the
        // next line is undefined.
        ASSERT_NE(got, nullptr) << c.what;
        EXPECT_EQ(std::string(got), c.reason) << c.what;
    }
}

const std::string kPage = "/" + kToken + "/";
const std::string kWrite = "/" + kToken + "/api/write";
// The token with nothing after it. The table admits this form, while the same form one digit short
// is refused.
const std::string kBare = "/" + kToken;
const std::string kBareShort = "/" + kToken.substr(0, 31);
const std::string kShortToken = "/" + kToken.substr(0, 31) + "/api/state";
// The whole real token is a prefix of this path's first segment, so a check that only compared the
// first 32 characters would wrongly admit it.
const std::string kLongToken = "/" + kToken + "0/api/state";
// Has the right length and differs from the real token in its first digit only, f in place of 0.
const std::string kOtherToken = "/f" + kToken.substr(1) + "/api/state";

// A row that spoils the token keeps a listed host, and a row that spoils the host keeps the right
// token. The expected reason therefore doesn't depend on which of the two checks runs first. The
// host row in capitals shows that host names are compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Requests, Refusal,
    testing::Values(
        RefusalCase{"the page", "GET", kPage.c_str(), "127.0.0.1:8080", "", nullptr},
        RefusalCase{"a loopback name", "GET", kPage.c_str(), "LOCALHOST:8080", "", nullptr},
        RefusalCase{"IPv6 loopback", "GET", kPage.c_str(), "[::1]:8080", "", nullptr},
        RefusalCase{"a JSON change", "POST", kWrite.c_str(), "127.0.0.1:8080", "application/json",
                    nullptr},
        RefusalCase{"JSON with a charset", "POST", kWrite.c_str(), "127.0.0.1:8080",
                    "application/json; charset=utf-8", nullptr},
        RefusalCase{"no token", "GET", "/api/state", "127.0.0.1:8080", "",
                    "wrong or missing token"},
        RefusalCase{"the root", "GET", "/", "127.0.0.1:8080", "", "wrong or missing token"},
        RefusalCase{"the token without its slash", "GET", kBare.c_str(), "127.0.0.1:8080", "",
                    nullptr},
        RefusalCase{"a token one digit short, without its slash", "GET", kBareShort.c_str(),
                    "127.0.0.1:8080", "", "wrong or missing token"},
        RefusalCase{"a token one digit short", "GET", kShortToken.c_str(), "127.0.0.1:8080", "",
                    "wrong or missing token"},
        RefusalCase{"a token one digit long", "GET", kLongToken.c_str(), "127.0.0.1:8080", "",
                    "wrong or missing token"},
        RefusalCase{"another token", "GET", kOtherToken.c_str(), "127.0.0.1:8080", "",
                    "wrong or missing token"},
        RefusalCase{"DNS rebinding", "GET", kPage.c_str(), "attacker.example:8080", "",
                    "Host header is not this server's address"},
        RefusalCase{"another port", "GET", kPage.c_str(), "127.0.0.1:8081", "",
                    "Host header is not this server's address"},
        RefusalCase{"no port", "GET", kPage.c_str(), "127.0.0.1", "",
                    "Host header is not this server's address"},
        RefusalCase{"no Host", "GET", kPage.c_str(), "", "",
                    "Host header is not this server's address"},
        RefusalCase{"a form post", "POST", kWrite.c_str(), "127.0.0.1:8080",
                    "application/x-www-form-urlencoded",
                    "a change must be a POST with a JSON body"},
        RefusalCase{"text/plain (no preflight)", "POST", kWrite.c_str(), "127.0.0.1:8080",
                    "text/plain", "a change must be a POST with a JSON body"},
        RefusalCase{"PUT", "PUT", kWrite.c_str(), "127.0.0.1:8080", "application/json",
                    "method not allowed"},
        RefusalCase{"OPTIONS (a preflight)", "OPTIONS", kWrite.c_str(), "127.0.0.1:8080", "",
                    "method not allowed"}));

// An empty host means loopback, not every interface, so ":0" gives 127.0.0.1. Port 0 is kept as it
// is, and Served below relies on it to get a free port. The brackets around an IPv6 address belong
// to the text form and are dropped from the host.
TEST(ListenAddress, TakesAddressesAndPorts) {
    EXPECT_EQ(vartap::web::ParseListenAddress("0.0.0.0:9000").host, "0.0.0.0");
    EXPECT_EQ(vartap::web::ParseListenAddress("0.0.0.0:9000").port, 9000);
    EXPECT_EQ(vartap::web::ParseListenAddress(":0").host, "127.0.0.1");
    EXPECT_EQ(vartap::web::ParseListenAddress(":0").port, 0);
    EXPECT_EQ(vartap::web::ParseListenAddress("[::1]:8080").host, "::1");
    EXPECT_EQ(vartap::web::ParseListenAddress("[::1]:8080").port, 8080);
}

TEST(ListenAddress, RefusesWhatIsNotAnAddressAndPort) {
    // 65536 is one past the largest port, and the eleven-digit number doesn't fit in 32 bits. Both
    // must still surface as invalid_argument: std::out_of_range, which std::stoi throws on
    // overflow, is not derived from it and would fail the test. An IPv6 address without brackets
    // is refused because its last colon could belong to the address or to the port.
    for (const char *text :
         {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:65536", "127.0.0.1:99999999999",
          "::1:8080", "[::1]8080", "[::1:8080", "127.0.0.1:80 ", "127.0.0.1:-1"})
        EXPECT_THROW(vartap::web::ParseListenAddress(text), std::invalid_argument) << text;
}

TEST(ListenAddress, Loopback) {
    for (const char *host : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "LocalHost"})
        EXPECT_TRUE(vartap::web::IsLoopback(host)) << host;
    for (const char *host : {"0.0.0.0", "192.168.1.5", "::", "128.0.0.1", "localhost.example"})
        EXPECT_FALSE(vartap::web::IsLoopback(host)) << host;
}

TEST(Token, FreshHexEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string token = vartap::web::NewToken();
        ASSERT_EQ(token.size(), 32u);
        ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        // The set drops duplicates, so a final size below 100 means that some token came twice.
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Assets, OnlyThePageIsBuiltIn) {
    for (const char *path :
         {"index.html", "app.js", "plot.js", "style.css", "uPlot.esm.js", "uPlot.min.css"}) {
        const vartap::web::Asset *asset = vartap::web::FindAsset(path);
        ASSERT_NE(asset, nullptr) << path;
        // The size bound catches an asset that was built in empty or cut to a stub, which a null
        // check alone would let through.
        EXPECT_GT(asset->size, 100u) << path;
    }
    // Names must match exactly: a leading or trailing slash, a parent directory or a file that
    // merely exists in the source tree finds nothing.
    for (const char *path :
         {"", "../index.html", "/index.html", "index.html/", "CMakeLists.txt", "etc/passwd"})
        EXPECT_EQ(vartap::web::FindAsset(path), nullptr) << path;
    // The pointer needs no check here, since the first loop's ASSERT has already left the test if
    // app.js was not found.
    EXPECT_STREQ(vartap::web::FindAsset("app.js")->type, "text/javascript; charset=utf-8");
}

// ---- The dashboard's parts: the sample row, the hub, the recorder. ----

struct RowCase {
    const char *what;
    std::string name;
    vartap::Sample sample;
    const char *expected;
};
// gtest would print the record's bytes, padding and all (which valgrind reports).
void PrintTo(const RowCase &c, std::ostream *out) { *out << c.what; }

class SampleRow : public testing::TestWithParam<RowCase> {};

// Two layers of escaping are checked apart. The exact text pins both, and parsing the row undoes
// only the JSON layer, so what remains must equal EscapeText of the original. Elements 0 and 3 of
// the array are the name and the value.
TEST_P(SampleRow, OneShapeEscapedAndValidJson) {
    const RowCase &c = GetParam();
    std::string row;
    vartap::web::AppendSampleRow(row, vartap::web::QuotedName(c.name), c.sample);
    EXPECT_EQ(row, c.expected) << c.what;
    const auto parsed = nlohmann::json::parse(row); // throws on anything but valid JSON
    EXPECT_EQ(parsed[0].get<std::string>(), vartap::EscapeText(c.name)) << c.what;
    EXPECT_EQ(parsed[3].get<std::string>(), vartap::EscapeText(c.sample.value)) << c.what;
}

using Outcome = vartap::Sample::Outcome;
// A carriage return first becomes the four characters \x0d, and JSON then doubles the backslash,
// giving \\x0d in the row. A literal backslash is doubled by both layers and ends up as four,
// whereas a quote is touched by the JSON layer alone. In the last row byte c3 is escaped because
// the "(" after it doesn't continue a UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(
    Samples, SampleRow,
    testing::Values(RowCase{"a value",
                            "count",
                            {0, Outcome::Value, "42", 1.5, 0.000123},
                            R"(["count",1.5,"value","42",0.000123])"},
                    RowCase{"a timeout",
                            "count",
                            {0, Outcome::Timeout, "no answer within 5 ms", 2, 0.005},
                            R"(["count",2,"timeout","no answer within 5 ms",0.005])"},
                    RowCase{"CR and TAB in a name",
                            "cr\rtab\t",
                            {0, Outcome::Value, "1", 0, 0},
                            R"(["cr\\x0dtab\\x09",0,"value","1",0])"},
                    RowCase{"a backslash and a quote",
                            "back\\sl\"ash",
                            {0, Outcome::DeviceError, "a\"b", 0, 0},
                            R"(["back\\\\sl\"ash",0,"error","a\"b",0])"},
                    RowCase{"bytes that are not UTF-8",
                            std::string("n\xffn"),
                            {0, Outcome::Corrupt, std::string("\xc3\x28"), 0, 0},
                            R"(["n\\xffn",0,"corrupt","\\xc3(",0])"}));

// The hub keeps three samples and five are published, so 0 and 1 are gone before the stream first
// reads. It is told of 2 skipped, gets 2 and 3 because of the limit of two per call, and finds 4
// still waiting on the next call.
TEST(SampleHub, AStreamThatFallsBehindSkipsAheadAndCountsIt) {
    vartap::web::SampleHub hub(3);
    auto names = std::make_shared<vartap::web::WatchNames>();
    names->raw = {"a"};
    // The two vectors run in parallel: a sample's first field is an index that picks the same
    // watch in both.
    names->quoted = {vartap::web::QuotedName("a")};
    // Subscribing has to come before publishing, since a cursor starts at the next sample and
    // would otherwise see none of the five.
    auto cursor = hub.Subscribe();
    for (int i = 0; i < 5; ++i)
        hub.Publish({0, Outcome::Value, std::to_string(i), double(i), 0}, names);
    std::string out;
    ASSERT_TRUE(hub.NextEvent(cursor, out, std::chrono::milliseconds(0), 2));
    EXPECT_EQ(cursor.skipped, 2u);
    EXPECT_EQ(cursor.sent, 2u);
    // The quotes are part of the search. The sample's time is also 2 but is written without
    // quotes, so only the value can match.
    EXPECT_NE(out.find(R"("2")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("3")"), std::string::npos) << out;
    EXPECT_EQ(out.find(R"("4")"), std::string::npos) << out;
    // Cleared so that the next search sees only what the following call wrote.
    out.clear();
    ASSERT_TRUE(hub.NextEvent(cursor, out, std::chrono::milliseconds(0), 100));
    EXPECT_NE(out.find(R"("4")"), std::string::npos) << out;
    out.clear();
    // With a wait of zero an empty queue returns false at once, so the test never blocks.
    EXPECT_FALSE(hub.NextEvent(cursor, out, std::chrono::milliseconds(0), 100));
    // A new stream starts at what comes next.
    auto late = hub.Subscribe();
    EXPECT_FALSE(hub.NextEvent(late, out, std::chrono::milliseconds(0), 100));
    EXPECT_EQ(out, "");
}

TEST(Recorder, RowsComeFromTheOneCsvFormatAcrossWatchChanges) {
    const std::string path = testing::TempDir() + "web_test_recording.csv";
    std::ostringstream log;
    vartap::web::Recorder recorder(path, "udp://127.0.0.1:1,x", log);
    auto first = std::make_shared<vartap::web::WatchNames>();
    first->generation = 1;
    first->raw = {"a,b", "c"};
    // Under the second list index 0 means "c", under the first it meant "a,b". Record gets the
    // list along with the sample because an index alone would be ambiguous once the watches
    // change.
    auto second = std::make_shared<vartap::web::WatchNames>();
    second->generation = 2;
    second->raw = {"c"};
    recorder.Start(10);
    recorder.Record({0, Outcome::Value, "1", 9.5, 0.001}, *first); // sent before the start
    recorder.Record({0, Outcome::Value, "2", 10.25, 0.001}, *first);
    recorder.Record({1, Outcome::Timeout, "", 10.5, 0.001}, *first); // not a value
    recorder.Record({0, Outcome::Value, "3", 11, 0.002}, *second);
    recorder.Stop();
    recorder.Record({0, Outcome::Value, "4", 12, 0.002}, *second); // after the stop
    const std::string text = recorder.Text();
    const size_t body = text.find("time_s,name,value,round_trip_s\n");
    ASSERT_NE(body, std::string::npos) << text;
    // The comma in the source address stays unquoted on this line, unlike the one in the name
    // "a,b" in the rows.
    EXPECT_NE(text.find("from udp://127.0.0.1:1,x\n"), std::string::npos) << text;
    // The header line is 31 characters long with its line feed, so the substring starts at the
    // first row.
    EXPECT_EQ(text.substr(body + 31), "0.250000,\"a,b\",2,0.001000\n1.000000,c,3,0.002000\n");
    EXPECT_EQ(recorder.State().rows, 2u);
    std::remove(path.c_str());
}

// ---- The HTTP layer under attack: a real server on loopback, raw sockets as the clients. ----

namespace attack {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TCP connection to 127.0.0.1:port from `from` (any 127.x.y.z address).
class Connection {
  public:
    // The port of the local address is left at zero, so the kernel picks one. Binding to a chosen
    // 127.x.y.z address makes the server see that address as the peer, which lets one machine play
    // many clients against the per-address limit.
    Connection(int port, const char *from = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) Fail("bind");
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0)
            Fail("connect");
        const int on = 1;
        // Lets single bytes leave at once. With Nagle's algorithm on, small writes would wait for
        // earlier ones to be acknowledged and blur both the trickling and the timings.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() { close(fd_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool Send(const std::string &bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it
        // SIGPIPE would end the test program. A partial write also counts as failure.
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Up to the end of one reply's headers and its Content-Length body, or what came until the
    // connection closed or `wait` passed.
    std::string Reply(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        std::string got;
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            // The whole text is searched again after every read, because the blank line may be
            // split across two reads. With the blank line at 100 and a Content-Length of 5, the
            // reply is complete at 109 bytes. Without that header the body counts as empty and the
            // reply ends with its headers.
            const size_t head = got.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t length = got.find("Content-Length: ");
                const size_t body = length != std::string::npos && length < head
                                        ? std::stoul(got.substr(length + 16))
                                        : 0;
                if (got.size() >= head + 4 + body) return got;
            }
            pollfd entry{fd_, POLLIN, 0};
            // The short poll keeps the loop coming back to its deadline even when nothing arrives.
            if (poll(&entry, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the server closed the connection within `wait` (reading and dropping what came).
    bool ClosedWithin(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            char buffer[4096];
            // A reset counts as closed just like an orderly end, since recv gives a negative
            // result for the one and zero for the other.
            if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
        }
        return false;
    }

  private:
    static void Fail(const char *what) { throw std::runtime_error(what); }
    int fd_ = -1;
};

// A SecureServer on a free loopback port, serving on its own thread; nothing mounted but the
// page's assets.
class Served {
  public:
    explicit Served(const vartap::web::ServingLimits &limits = {})
        : server_({"127.0.0.1", 0}, log_, limits) {
        // Binding happens before the thread starts, so port_ is set before anyone can ask for it
        // and is not written again.
        port_ = server_.Bind();
        thread_ = std::thread([this] { server_.Serve(); });
    }
    ~Served() {
        // Stop makes Serve return, and only then can the join finish. Destroying a thread that is
        // still joinable would terminate the program.
        server_.Stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string Get(const std::string &below) const {
        // The Host header carries the real port because the host check compares name and port
        // together. Nothing asks for the connection to be closed, so under HTTP/1.1 it can carry
        // further requests.
        return "GET /" + server_.token() + "/" + below +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    }
    const std::string &token() const { return server_.token(); }
    // Read once the refusal's reply has come (the line is written before it).
    std::string Log() const { return log_.str(); }

  private:
    // Declared before server_, whose constructor takes it: members are built in declaration order
    // and destroyed in reverse.
    std::ostringstream log_;
    vartap::web::SecureServer server_;
    int port_ = 0;
    std::thread thread_;
};

bool IsStatus(const std::string &reply, int status) {
    // A prefix test. The trailing space ends the number, and an empty reply, as after a timeout,
    // matches no status.
    return reply.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0;
}

// Clients that send one header byte at a time, slowly, and never finish, each on its own
// connection from `from`; until the object goes.
class SlowClients {
  public:
    // The connections are opened here, before the thread starts, so the vector doesn't change
    // while the thread walks it, and a failed connect throws in the test itself.
    SlowClients(int port, int count, const char *from) {
        for (int i = 0; i < count; ++i)
            connections_.push_back(std::make_unique<Connection>(port, from));
        thread_ = std::thread([this] {
            const std::string line = "GET / HTTP/1.1\r\nX-Slow: ";
            for (size_t at = 0; !stop_.load(); ++at) {
                // After the 24 characters of the line, the header value goes on as an endless run
                // of 'a', so the blank line that ends the headers never comes. The result of Send
                // is ignored: a client that was refused simply has no further effect.
                for (auto &c : connections_)
                    c->Send(std::string(1, at < line.size() ? line[at] : 'a'));
                // The pause of about 200 ms is cut into slices of 10 ms so that the destructor
                // doesn't wait for a whole one.
                for (int i = 0; i < 20 && !stop_.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~SlowClients() {
        stop_ = true;
        thread_.join();
    }
    SlowClients(const SlowClients &) = delete;
    SlowClients &operator=(const SlowClients &) = delete;

  private:
    std::vector<std::unique_ptr<Connection>> connections_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Under valgrind every step is many times slower, so a test that measures the server's deadlines
// or its answer time against an attack has nothing to measure there.
#define SKIP_WHEN_TIMING_MEANS_NOTHING()                                                           \
    do {                                                                                           \
        if (std::getenv("VARTAP_UNDER_VALGRIND") != nullptr)                                       \
            GTEST_SKIP() << "timing means nothing under valgrind";                                 \
    } while (false)

// The user's request on a fresh connection: its status and how long the answer took.
std::pair<bool, double> UserRequest(const Served &served, const char *from = "127.0.0.1") {
    // The clock starts before the connect, so time spent waiting to be accepted counts as part of
    // the answer time. A request that gets no answer returns false after about 3 seconds.
    const auto start = Clock::now();
    Connection user(served.port(), from);
    user.Send(served.Get("index.html"));
    const std::string reply = user.Reply(std::chrono::milliseconds(3000));
    return {IsStatus(reply, 200), Since(start)};
}

TEST(HttpUnderAttack, SlowClientsFromAnotherAddressLeaveTheUserAnsweredWithinASecond) {
    // GTEST_SKIP returns from the function it stands in, which is why this is a macro and comes
    // before the server is started.
    SKIP_WHEN_TIMING_MEANS_NOTHING();
    Served served;
    SlowClients attack(served.port(), 40, "127.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every one has started
    for (int i = 0; i < 5; ++i) {
        const auto [ok, seconds] = UserRequest(served);
        EXPECT_TRUE(ok) << "request " << i;
        EXPECT_LT(seconds, 1.0) << "request " << i;
    }
}

TEST(HttpUnderAttack, SlowClientsFromManyAddressesCannotTakeEveryWorker) {
    SKIP_WHEN_TIMING_MEANS_NOTHING();
    vartap::web::ServingLimits limits;
    // At 4 admitted from each address, six addresses are enough to fill the 24 places, and the
    // clients of the remaining four find none.
    limits.connections = 24;
    limits.connectionsPerAddress = 4;
    limits.spareWorkers = 4;
    Served served(limits);
    // 10 addresses of 8 each: 4 admitted from each until the cap of all, the rest refused.
    std::vector<std::unique_ptr<SlowClients>> attacks;
    std::vector<std::string> from;
    for (int i = 0; i < 10; ++i)
        from.push_back("127.0.1." + std::to_string(i + 1));
    for (const auto &address : from)
        attacks.push_back(std::make_unique<SlowClients>(served.port(), 8, address.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The cap of all is reached: a newcomer is told so at once, never left waiting.
    const auto start = Clock::now();
    // This address has used none of its own share, so only the total cap can be the ground for
    // refusing it.
    Connection late(served.port(), "127.0.2.1");
    late.Send(served.Get("index.html"));
    const std::string reply = late.Reply(std::chrono::milliseconds(3000));
    // An empty reply is accepted too, because a reset can discard the 503 before it is read. The
    // time check below tells that apart from a server that never answered, which would take the
    // full 3 seconds.
    EXPECT_TRUE(IsStatus(reply, 503) || reply.empty()) << reply;
    EXPECT_LT(Since(start), 1.0);
}

TEST(HttpUnderAttack, OneAddressPastItsShareIsRefusedAtOnce) {
    SKIP_WHEN_TIMING_MEANS_NOTHING();
    vartap::web::ServingLimits limits;
    limits.connectionsPerAddress = 4;
    Served served(limits);
    SlowClients attack(served.port(), 4, "127.0.0.3");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    // Same address as the four slow clients, which already hold its whole share of 4.
    Connection fifth(served.port(), "127.0.0.3");
    fifth.Send(served.Get("index.html"));
    EXPECT_TRUE(IsStatus(fifth.Reply(std::chrono::milliseconds(3000)), 503));
    EXPECT_LT(Since(start), 1.0);
    // Another address is served.
    EXPECT_TRUE(UserRequest(served).first);
}

struct DeadlineCase {
    const char *what;
    std::string first;    // sent at once
    std::string trickled; // then a byte every 50 ms
};

// gtest would print the record's bytes, padding and all (which valgrind reports).
void PrintTo(const DeadlineCase &c, std::ostream *out) { *out << c.what; }

class HttpDeadline : public testing::TestWithParam<DeadlineCase> {};

// The three limits are all set to 300 ms so that whichever one applies to a case gives the same
// deadline. Trickling 60 bytes at 50 ms each takes 3 seconds, so a server that restarted its clock
// at every byte would miss the bound of 1.5 seconds.
TEST_P(HttpDeadline, ASlowRequestIsClosedAtItsDeadline) {
    SKIP_WHEN_TIMING_MEANS_NOTHING();
    vartap::web::ServingLimits limits;
    limits.headerTime = std::chrono::milliseconds(300);
    limits.bodyTime = std::chrono::milliseconds(300);
    limits.idleTime = std::chrono::milliseconds(300);
    Served served(limits);
    Connection slow(served.port());
    std::string first = GetParam().first;
    // The token and the port are known only once the server is up, so the cases carry
    // placeholders. Only the first occurrence of each is replaced.
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"TOKEN", served.token()},
                                   {"PORT", std::to_string(served.port())}}) {
        const size_t at = first.find(from);
        if (at != std::string::npos) first.replace(at, from.size(), to);
    }
    const auto start = Clock::now();
    slow.Send(first);
    bool closed = false;
    for (char c : GetParam().trickled) {
        // Doubles as the 50 ms pause between bytes, and ends early if the server closes meanwhile.
        if (slow.ClosedWithin(std::chrono::milliseconds(50))) {
            closed = true;
            break;
        }
        if (!slow.Send(std::string(1, c))) {
            closed = true;
            break;
        }
    }
    // The case that sends nothing has no bytes to trickle and does its whole waiting here.
    closed = closed || slow.ClosedWithin(std::chrono::milliseconds(2000));
    EXPECT_TRUE(closed) << GetParam().what;
    EXPECT_LT(Since(start), 1.5) << GetParam().what;
}

// None of the requests can complete: the header never gets its blank line, and the body stops at
// 59 of the 60 bytes it declares. A close can therefore not be the normal end of an answered
// request.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpDeadline,
    testing::Values(DeadlineCase{"a header a byte at a time", "GET / HTTP/1.1\r\n",
                                 std::string(60, 'a')},
                    DeadlineCase{"a body a byte at a time",
                                 "POST /TOKEN/api/x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                                 "Content-Type: application/json\r\n"
                                 "Content-Length: 60\r\n\r\n",
                                 std::string(59, ' ')},
                    DeadlineCase{"nothing at all", "", ""}));

TEST(HttpUnderAttack, AHugeContentLengthIs413WithoutReadingTheBody) {
    SKIP_WHEN_TIMING_MEANS_NOTHING();
    Served served;
    Connection client(served.port());
    // Only the headers are sent. A server that waited for the ten million bytes before judging
    // their number would give no 413 within the second.
    client.Send("POST /" + served.token() +
                "/api/write HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) +
                "\r\nContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n");
    const auto start = Clock::now();
    const std::string reply = client.Reply(std::chrono::milliseconds(3000));
    EXPECT_TRUE(IsStatus(reply, 413)) << reply;
    EXPECT_LT(Since(start), 1.0);
    // The connection can't be kept, since the server would have to read past the announced body to
    // find the next request.
    EXPECT_TRUE(client.ClosedWithin(std::chrono::milliseconds(1000)));
}

TEST(HttpUnderAttack, ARefusedBodyIsNeverReadAsTheNextRequest) {
    Served served;
    Connection client(served.port());
    // A form post is refused before its body is read; the body must not become a request.
    client.Send("POST /" + served.token() +
                "/api/write HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) +
                "\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n\r\n" +
                "GET /x HTTP/1.1\r\n\r\n");
    const std::string reply = client.Reply();
    EXPECT_TRUE(IsStatus(reply, 403)) << reply;
    // Closing is what keeps the unread body from being parsed as a request, and the header tells
    // the client not to send another one here.
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_TRUE(client.ClosedWithin(std::chrono::milliseconds(1000)));
}

TEST(HttpUnderAttack, KeptAliveRequestsAreNotHeldBackByDelayedAcknowledgements) {
    SKIP_WHEN_TIMING_MEANS_NOTHING();
    Served served;
    // One connection serves the six requests, because the delay in question shows only from the
    // second request on.
    Connection client(served.port());
    std::vector<double> times;
    for (int i = 0; i < 6; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(client.Send(served.Get("style.css")));
        ASSERT_TRUE(IsStatus(client.Reply(), 200)) << i;
        times.push_back(Since(start));
    }
    // Without TCP_NODELAY the second and later take about 40 ms each (the header and the body
    // go as two writes).
    std::sort(times.begin() + 1, times.end());
    EXPECT_LT(times[3], 0.020) << "the median of the kept-alive requests";
}

TEST(HttpUnderAttack, AnAbsoluteUriIsRefusedAndLoggedWithoutTheToken) {
    Served served;
    Connection client(served.port());
    // The path part holds the right token and the Host header is valid, so the absolute form of
    // the target is what gets the request refused.
    client.Send("GET http://other.example/" + served.token() +
                "/api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) +
                "\r\n\r\n");
    EXPECT_TRUE(IsStatus(client.Reply(), 403));
    // Read after the reply, because the log line is written before the reply is sent.
    const std::string log = served.Log();
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(log.find(served.token()), std::string::npos) << log;
    // The path is still logged, with the word TOKEN in place of the real one, so a refusal can be
    // traced without the log giving access to the dashboard.
    EXPECT_NE(log.find("/TOKEN/api/state"), std::string::npos) << log;
}

} // namespace attack

} // namespace
