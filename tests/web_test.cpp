// The dashboard's HTTP rules as pure functions: which requests are refused and why, the listen
// address, the token, and CSV quoting.
#include <set>

#include <gtest/gtest.h>

#include "vartap/dashboard.h"
#include "vartap/web.h"

namespace {

using vartap::web::RefusalReason;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::vector<std::string> kHosts = {"127.0.0.1:8080", "localhost:8080", "[::1]:8080"};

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
        ASSERT_NE(got, nullptr) << c.what;
        EXPECT_EQ(std::string(got), c.reason) << c.what;
    }
}

const std::string kPage = "/" + kToken + "/";
const std::string kWrite = "/" + kToken + "/api/write";
const std::string kBare = "/" + kToken;
const std::string kBareShort = "/" + kToken.substr(0, 31);
const std::string kShortToken = "/" + kToken.substr(0, 31) + "/api/state";
const std::string kLongToken = "/" + kToken + "0/api/state";
const std::string kOtherToken = "/f" + kToken.substr(1) + "/api/state";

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

TEST(ListenAddress, TakesAddressesAndPorts) {
    EXPECT_EQ(vartap::web::ParseListenAddress("0.0.0.0:9000").host, "0.0.0.0");
    EXPECT_EQ(vartap::web::ParseListenAddress("0.0.0.0:9000").port, 9000);
    EXPECT_EQ(vartap::web::ParseListenAddress(":0").host, "127.0.0.1");
    EXPECT_EQ(vartap::web::ParseListenAddress(":0").port, 0);
    EXPECT_EQ(vartap::web::ParseListenAddress("[::1]:8080").host, "::1");
    EXPECT_EQ(vartap::web::ParseListenAddress("[::1]:8080").port, 8080);
}

TEST(ListenAddress, RefusesWhatIsNotAnAddressAndPort) {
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
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Assets, OnlyThePageIsBuiltIn) {
    for (const char *path :
         {"index.html", "app.js", "plot.js", "style.css", "uPlot.esm.js", "uPlot.min.css"}) {
        const vartap::web::Asset *asset = vartap::web::FindAsset(path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_GT(asset->size, 100u) << path;
    }
    for (const char *path :
         {"", "../index.html", "/index.html", "index.html/", "CMakeLists.txt", "etc/passwd"})
        EXPECT_EQ(vartap::web::FindAsset(path), nullptr) << path;
    EXPECT_STREQ(vartap::web::FindAsset("app.js")->type, "text/javascript; charset=utf-8");
}

} // namespace
