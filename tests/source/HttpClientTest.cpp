// HTTP client: request texts, response-head parsing, redirects and failures, both over scripted
// bytes and against a loopback server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/HttpTestServer.h"
#include "common/ScriptedHttpClient.h"
#include "source/KVAHttpClient.h"

using namespace kva_audioplayer;
using kva_test::HttpPlan;
using kva_test::HttpRequest;
using kva_test::HttpTestServer;
using kva_test::ScriptedHttpClient;

namespace {

const char* const kOk5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

std::string Head(const std::string& statusLine, const std::string& headers) {
    return statusLine + "\r\n" + headers + "\r\n";
}

std::string ReadBody(CKVAHttpClient& c, size_t want) {
    std::string out;
    uint8_t buf[4096];
    for (int i = 0; i < 1000 && out.size() < want; ++i) {
        int32_t n = c.Read(buf, sizeof(buf));
        if (n < 0) break;
        out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

// ---- request texts ----

TEST(HttpClientRequest, TemplatesFollowRangePortAndExtraHeaders) {
    {
        ScriptedHttpClient c(kOk5);
        ASSERT_EQ(0, c.Exchange("http://media.example/a?b", 0));
        EXPECT_EQ("GET /a?b HTTP/1.1\r\nHost: media.example\r\nConnection: keep-alive\r\n"
                  "User-Agent: KVAAudioplayer Engine\r\n\r\n",
                  c.Sent());
    }
    {
        ScriptedHttpClient c(kOk5);
        ASSERT_EQ(0, c.Exchange("http://media.example:8080/a", 1));
        EXPECT_EQ("GET /a HTTP/1.1\r\nHost: media.example:8080\r\nRange: bytes=1-\r\n"
                  "Connection: keep-alive\r\nUser-Agent: KVAAudioplayer Engine\r\n\r\n",
                  c.Sent());
    }
    for (const char* url : {"http://media.example:443/a", "http://media.example:80/a"}) {
        ScriptedHttpClient c(kOk5);
        ASSERT_EQ(0, c.Exchange(url, 0));
        EXPECT_NE(std::string::npos, c.Sent().find("\r\nHost: media.example\r\n")) << url;
    }
    {
        ScriptedHttpClient c(kOk5);
        c.SetExtraHeaders("Cookie: a=1\r\n");
        ASSERT_EQ(0, c.Exchange("http://media.example:81/x", 7));
        EXPECT_EQ("GET /x HTTP/1.1\r\nCookie: a=1\r\nHost: media.example:81\r\nRange: bytes=7-\r\n"
                  "Connection: keep-alive\r\nUser-Agent: KVAAudioplayer Engine\r\n\r\n",
                  c.Sent());
    }
    {
        ScriptedHttpClient c(kOk5);
        c.SetExtraHeaders("Host: cdn.example");
        ASSERT_EQ(0, c.Exchange("http://media.example:81/x", 0));
        EXPECT_EQ("GET /x HTTP/1.1\r\nHost: cdn.example:81\r\nConnection: keep-alive\r\n"
                  "User-Agent: KVAAudioplayer Engine\r\n\r\n",
                  c.Sent());
        c.SetExtraHeaders(nullptr);
        c.SetResponse(kOk5);
        ASSERT_EQ(0, c.Exchange("http://media.example/y", 0));
        EXPECT_NE(std::string::npos, c.Sent().find("\r\nHost: media.example\r\n"));
    }
}

TEST(HttpClientRequest, MissingPathStillGivesAValidRequestTarget) {
    ScriptedHttpClient a(kOk5);
    ASSERT_EQ(0, a.Exchange("http://media.example", 0));
    EXPECT_EQ("", a.Path());
    EXPECT_EQ(0u, a.Sent().find("GET / HTTP/1.1\r\n"));

    ScriptedHttpClient b(kOk5);
    ASSERT_EQ(0, b.Exchange("http://media.example?x", 0));
    EXPECT_EQ("?x", b.Path());
    EXPECT_EQ(80, b.Port());
    EXPECT_EQ(0u, b.Sent().find("GET /?x HTTP/1.1\r\n"));
}

TEST(HttpClientRequest, SchemeCaseCredentialsAndFragments) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* requestLine;
        const char* authorization;  // the line sent, or null for none
    } cases[] = {
        {"HTTP://Media.example:8080/a#frag", "Media.example", 8080, "GET /a HTTP/1.1\r\n", nullptr},
        {"HTTPS://media.example/a?b#x", "media.example", 443, "GET /a?b HTTP/1.1\r\n", nullptr},
        {"http://media.example#only", "media.example", 80, "GET / HTTP/1.1\r\n", nullptr},
        {"http://user:p%40ss@media.example:81/a", "media.example", 81, "GET /a HTTP/1.1\r\n",
         "\r\nAuthorization: Basic dXNlcjpwQHNz\r\n"},
    };
    for (const Case& k : cases) {
        ScriptedHttpClient c(kOk5);
        c.Exchange(k.url, 0);
        EXPECT_EQ(k.host, c.Host()) << k.url;
        EXPECT_EQ(k.port, c.Port()) << k.url;
        EXPECT_EQ(0u, c.Sent().find(k.requestLine)) << c.Sent();
        EXPECT_EQ(std::string::npos, c.Sent().find('#')) << k.url;
        EXPECT_EQ(k.authorization != nullptr, c.Sent().find("Authorization:") != std::string::npos) << k.url;
        if (k.authorization) {
            EXPECT_NE(std::string::npos, c.Sent().find(k.authorization)) << c.Sent();
        }
    }
}

TEST(HttpClientRequest, UrlPartsAndRelativeLocations) {
    ScriptedHttpClient c(kOk5);
    ASSERT_EQ(0, c.Exchange("http://media.example:8080/a?b", 0));
    EXPECT_EQ("media.example", c.Host());
    EXPECT_EQ(8080, c.Port());
    EXPECT_EQ("/a?b", c.Path());

    c.SetResponse(kOk5);
    ASSERT_EQ(0, c.Exchange("http://[::1]:81/v6", 0));
    EXPECT_EQ("[::1]", c.Host());
    EXPECT_EQ(81, c.Port());

    c.SetResponse(kOk5);
    ASSERT_EQ(0, c.Exchange("http://[::1/odd", 0));  // no closing bracket: no port parsed
    EXPECT_EQ("[::1", c.Host());
    EXPECT_EQ(80, c.Port());

    // A location without a scheme keeps the host; the port goes back to the scheme's default.
    c.SetResponse(kOk5);
    ASSERT_EQ(0, c.Exchange("http://media.example:8080/a", 0));
    c.SetResponse(kOk5);
    ASSERT_EQ(0, c.Exchange("/other", 0));
    EXPECT_EQ("media.example", c.Host());
    EXPECT_EQ(80, c.Port());
    EXPECT_EQ("/other", c.Path());

    c.SetResponse(kOk5);
    c.Exchange("https://secure.example/a", 0);
    EXPECT_TRUE(c.IsHttps());
    EXPECT_EQ(443, c.Port());
    c.SetResponse(kOk5);
    c.Exchange("/b", 0);
    EXPECT_EQ(443, c.Port());
    EXPECT_EQ("secure.example", c.Host());
}

// ---- response heads ----

TEST(HttpClientResponse, StatusLineFaults) {
    struct Case {
        const char* response;
        int32_t result;
        uint32_t status;
    } cases[] = {
        {"HTTP/1.1200 OK\r\n\r\n", kHttpBadStatus, kHttpStatusBadStatusLine},
        {"HTTP/1.1 1000 Big\r\n\r\n", kHttpBadStatus, kHttpStatusBadStatusLine},
        {"HTTP/1.1 99999999999999999999999 Huge\r\n\r\n", kHttpBadStatus, kHttpStatusBadStatusLine},
        {"HTTP/1.1 OK 200\r\n\r\n", kHttpBadStatus, kHttpStatusBadStatusLine},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", kHttpBadStatus, 404},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", kHttpBadStatus, 403},
        {"HTTP/1.1 500 Oops\r\n\r\n", kHttpBadStatus, 500},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", kHttpBadStatus, 304},
        {"", kHttpPeerClosed, 0},
        {"HTTP/1.1 200 OK\r\nContent-Len", kHttpPeerClosed, 0},
    };
    for (const Case& k : cases) {
        ScriptedHttpClient c(k.response);
        EXPECT_EQ(k.result, c.Exchange("http://h.example/x", 0)) << k.response;
        EXPECT_EQ(k.status, c.GetStatusCode()) << k.response;
        EXPECT_EQ(kHttpClosed, c.GetConnectState()) << k.response;
    }
}

TEST(HttpClientResponse, ContentLengthFromLengthOrRange) {
    {
        ScriptedHttpClient c(Head("HTTP/1.1 206 Partial", "Content-Range: bytes 100-199/5000\r\n"));
        ASSERT_EQ(0, c.Exchange("http://h.example/x", 100));
        EXPECT_EQ(5000, c.ContentLength());
    }
    {
        ScriptedHttpClient c(Head("HTTP/1.1 206 Partial", "Content-Range: bytes 100-199/*\r\n"));
        EXPECT_EQ(kHttpBadLength, c.Exchange("http://h.example/x", 100));
        EXPECT_EQ(kHttpStatusBadLength, c.GetStatusCode());
    }
    {
        ScriptedHttpClient c(Head("HTTP/1.1 206 Partial", "Content-Range: 5000\r\n"));
        EXPECT_EQ(kHttpBadLength, c.Exchange("http://h.example/x", 0));
    }
    {
        // A range that starts after the byte asked for would put bytes in the wrong place.
        ScriptedHttpClient c(Head("HTTP/1.1 206 Partial", "Content-Range: bytes 200-299/5000\r\n"));
        EXPECT_EQ(kHttpBadLength, c.Exchange("http://h.example/x", 100));
    }
    {
        ScriptedHttpClient c(Head("HTTP/1.1 200 OK", "Content-Type: text/html\r\n"));
        EXPECT_EQ(kHttpHeaderNotFound, c.Exchange("http://h.example/x", 0));
    }
    {
        ScriptedHttpClient c(Head("HTTP/1.1 200 OK", "content-type: audio/mpeg\r\n"));
        ASSERT_EQ(0, c.Exchange("http://h.example/x", 0));
        EXPECT_EQ(0, c.ContentLength());
    }
    {
        ScriptedHttpClient c(
            Head("HTTP/1.1 200 OK", "Content-Length: 10\r\nTransfer-Encoding: gzip\r\n"));
        ASSERT_EQ(0, c.Exchange("http://h.example/x", 0));
        EXPECT_TRUE(c.IsTransferBlock());
        EXPECT_EQ(0, c.ContentLength());
    }
    for (const char* bad : {"12abc", "-5", "", "1 2", "99999999999999999999999"}) {
        ScriptedHttpClient c(Head("HTTP/1.1 200 OK", std::string("Content-Length: ") + bad + "\r\n"));
        EXPECT_EQ(kHttpBadLength, c.Exchange("http://h.example/x", 0)) << bad;
    }
    {
        // Beyond 32 bits, for lossless media over 2 GiB.
        ScriptedHttpClient c(Head("HTTP/1.1 200 OK", "  Content-Length  :   3000000000  \r\n"));
        ASSERT_EQ(0, c.Exchange("http://h.example/x", 0));
        EXPECT_EQ(3000000000LL, c.ContentLength());
    }
    {
        // Another header that only begins with the name asked for is not it.
        ScriptedHttpClient c(Head("HTTP/1.1 200 OK", "Content-Length-Extra: 9\r\n"));
        EXPECT_EQ(kHttpHeaderNotFound, c.Exchange("http://h.example/x", 0));
    }
}

TEST(HttpClientResponse, LongLinesAndEndlessHeadsAreRefused) {
    std::string line4094(4093, 'a');  // 4093 + ":" = 4094 characters, CR included: 4095
    {
        ScriptedHttpClient c("HTTP/1.1 200 OK\r\nX" + line4094.substr(1) + ":\r\nContent-Length: 1\r\n\r\nz");
        EXPECT_EQ(0, c.Exchange("http://h.example/x", 0));
    }
    {
        std::string line(4095, 'b');  // 4095 characters and the CR: one too many
        ScriptedHttpClient c("HTTP/1.1 200 OK\r\n" + line + "\r\nContent-Length: 1\r\n\r\nz");
        EXPECT_EQ(kHttpLineTooLong, c.Exchange("http://h.example/x", 0));
    }
    {
        std::string status(5000, 'c');
        ScriptedHttpClient c("HTTP/1.1 200 " + status + "\r\n\r\n");
        EXPECT_EQ(kHttpLineTooLong, c.Exchange("http://h.example/x", 0));
    }
    {
        std::string many;
        for (int i = 0; i < 20000; ++i) many += "X-Filler: " + std::to_string(i) + "\r\n";
        ScriptedHttpClient c("HTTP/1.1 200 OK\r\n" + many + "Content-Length: 1\r\n\r\nz");
        EXPECT_EQ(kHttpLineTooLong, c.Exchange("http://h.example/x", 0));
        EXPECT_LE(c.ResponseHeaderText().size(), static_cast<size_t>(CKVAHttpClient::kHeaderTextSize));
    }
}

TEST(HttpClientResponse, BodyStartsRightAfterTheHeadWhateverThePieceSize) {
    for (size_t piece : {1, 3, 4096}) {
        ScriptedHttpClient c("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", piece);
        ASSERT_EQ(0, c.Exchange("http://h.example/x", 0)) << piece;
        EXPECT_EQ(11, c.ContentLength());
        EXPECT_EQ("hello world", ReadBody(c, 11)) << piece;
        EXPECT_NE(std::string::npos, c.ResponseHeaderText().find("Content-Length: 11\r\n"));
    }
}

TEST(HttpClientResponse, ChunkedAndStreamMetadataFramingIsRemoved) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n";
    const std::string icy = std::string("ICY 200 OK\r\nicy-metaint: 4\r\n\r\nabcd\x01StreamTitle='T';efgh") +
                            '\0' + "ijkl";
    for (size_t piece : {1, 3, 4096}) {
        ScriptedHttpClient c(chunked, piece);
        ASSERT_EQ(0, c.Exchange("http://h.example/x", 0));
        EXPECT_EQ("hello world", ReadBody(c, 100)) << piece;
        EXPECT_TRUE(c.ResponseComplete());

        ScriptedHttpClient s(icy, piece);
        s.SetIcyMetadata(true);
        ASSERT_EQ(0, s.Exchange("http://h.example/x", 0));
        EXPECT_NE(std::string::npos, s.Sent().find("\r\nIcy-MetaData: 1\r\n"));
        EXPECT_EQ("abcdefghijkl", ReadBody(s, 100)) << piece;
        std::string title;
        EXPECT_TRUE(s.TakeStreamTitle(&title));
        EXPECT_EQ("T", title);
        EXPECT_FALSE(s.TakeStreamTitle(&title));  // unchanged since
    }
}

TEST(HttpClientResponse, IgnoredRangeDropsTheBytesBeforeTheOffset) {
    ScriptedHttpClient c("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4);
    ASSERT_EQ(0, c.Exchange("http://h.example/x", 6));
    EXPECT_EQ(10, c.ContentLength());
    EXPECT_EQ("6789", ReadBody(c, 4));

    ScriptedHttpClient d("HTTP/1.1 206 P\r\nContent-Range: bytes 2-9/10\r\n\r\n23456789");
    ASSERT_EQ(0, d.Exchange("http://h.example/x", 5));
    EXPECT_EQ("56789", ReadBody(d, 5));
}

TEST(HttpClientResponse, RedirectsKeepTheOffsetAndResolveRelativeTargets) {
    struct Case {
        const char* location;
        const char* expected;
    } cases[] = {
        {"http://other.example/b.mp3", "http://other.example/b.mp3"},
        {"/root.mp3", "http://h.example:8000/root.mp3"},
        {"sibling.mp3", "http://h.example:8000/dir/sibling.mp3"},
        {"//cdn.example/c.mp3", "http://cdn.example/c.mp3"},
    };
    for (int status : {301, 302, 303, 307, 308}) {
        for (const Case& k : cases) {
            ScriptedHttpClient c("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " +
                                 k.location + "\r\n\r\n");
            EXPECT_EQ(kHttpConnectFailed, c.Exchange("http://h.example:8000/dir/a.mp3?q=1", 4321));
            ASSERT_EQ(1u, c.Redirects().size());
            EXPECT_EQ(k.expected, c.Redirects()[0]) << status << " " << k.location;
            EXPECT_EQ(4321, c.RedirectOffsets()[0]);
        }
    }
    ScriptedHttpClient none("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(kHttpConnectFailed, none.Exchange("http://h.example/a", 0));
    EXPECT_TRUE(none.Redirects().empty());
}

// ---- against a loopback server ----

class HttpClientNet : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    HttpTestServer server;
};

TEST_F(HttpClientNet, RangedRequestReportsTheWholeLength) {
    server.Serve("/f.bin", HttpPlan::Pattern(100000));
    CKVAHttpClient c;
    ASSERT_EQ(0, c.Connect(server.Url("/f.bin").c_str(), 60000, false));
    EXPECT_EQ(100000, c.ContentLength());
    EXPECT_EQ(kHttpConnected, c.GetConnectState());
    EXPECT_EQ("127.0.0.1", std::string(c.GetIP()));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), c.GetIPv4Address());
    EXPECT_EQ(kva_test::PatternBytes(60000, 40000), ReadBody(c, 40000));
    auto reqs = server.RequestsFor("/f.bin");
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(60000, reqs[0].rangeStart);
    EXPECT_NE(std::string::npos,
              reqs[0].head.find("Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"));
    c.Disconnect();
    EXPECT_EQ(kHttpClosed, c.GetConnectState());
    c.Disconnect();  // a second one is harmless
}

TEST_F(HttpClientNet, RedirectChainsAndLoops) {
    server.Serve("/final.bin", HttpPlan::Pattern(5000));
    const int codes[] = {301, 302, 303, 307};
    for (int i = 0; i < 4; ++i) {
        HttpPlan hop;
        hop.status = codes[i];
        hop.location = i == 3 ? "final.bin" : "/hop" + std::to_string(i + 1);
        server.Serve("/hop" + std::to_string(i), hop);
    }
    CKVAHttpClient c;
    ASSERT_EQ(0, c.Connect(server.Url("/hop0").c_str(), 1234, false));
    EXPECT_EQ(5000, c.ContentLength());
    EXPECT_EQ(server.Url("/final.bin"), std::string(c.GetRedirectUrl()));
    auto fin = server.RequestsFor("/final.bin");
    ASSERT_EQ(1u, fin.size());
    EXPECT_EQ(1234, fin[0].rangeStart);
    EXPECT_EQ(kva_test::PatternBytes(1234, 100), ReadBody(c, 100).substr(0, 100));
    c.Disconnect();

    HttpPlan loop;
    loop.status = 302;
    loop.location = "/loop";
    server.Serve("/loop", loop);
    EXPECT_EQ(kHttpTooManyRedirects, c.Connect(server.Url("/loop").c_str(), 0, false));
    EXPECT_EQ(11u, server.RequestsFor("/loop").size());  // the eleventh redirect is not followed

    // A fresh, non-redirect connect starts counting again.
    EXPECT_EQ(0, c.Connect(server.Url("/final.bin").c_str(), 0, false));
}

TEST_F(HttpClientNet, ServerFaultsEndInTheirCodes) {
    for (int status : {403, 404, 500}) {
        HttpPlan p;
        p.status = status;
        server.Serve("/s" + std::to_string(status), p);
        CKVAHttpClient c;
        EXPECT_EQ(kHttpBadStatus, c.Connect(server.Url("/s" + std::to_string(status)).c_str(), 0, false));
        EXPECT_EQ(static_cast<uint32_t>(status), c.GetStatusCode());
        EXPECT_EQ(kHttpClosed, c.GetConnectState());
    }
    server.Serve("/garbage", HttpPlan::Raw("ICY200OK\r\n\r\n"));
    server.Serve("/long",
                 HttpPlan::Raw("HTTP/1.1 200 OK\r\nX-Long: " + std::string(10000, 'x') + "\r\n\r\n"));
    HttpPlan closed;
    closed.rawResponse = "HTTP/1.1 200";  // then the connection closes
    server.Serve("/closed", closed);
    HttpPlan chunked;
    chunked.patternSize = 3000;
    chunked.chunked = true;
    server.Serve("/chunked", chunked);
    HttpPlan slowHead;
    slowHead.patternSize = 10;
    slowHead.headByteDelayMs = 2;
    server.Serve("/slowhead", slowHead);

    CKVAHttpClient c;
    EXPECT_EQ(kHttpBadStatus, c.Connect(server.Url("/garbage").c_str(), 0, false));
    EXPECT_EQ(kHttpStatusBadStatusLine, c.GetStatusCode());
    EXPECT_EQ(kHttpLineTooLong, c.Connect(server.Url("/long").c_str(), 0, false));
    EXPECT_EQ(kHttpPeerClosed, c.Connect(server.Url("/closed").c_str(), 0, false));
    EXPECT_EQ(0, c.Connect(server.Url("/chunked").c_str(), 0, false));
    EXPECT_TRUE(c.IsTransferBlock());
    ASSERT_EQ(0, c.Connect(server.Url("/slowhead").c_str(), 0, false));
    EXPECT_EQ(10, c.ContentLength());
    EXPECT_EQ(kva_test::PatternBytes(0, 10), ReadBody(c, 10));
}

TEST_F(HttpClientNet, RefusedConnectAndTheNameCache) {
    server.Serve("/n", HttpPlan::Pattern(10));
    CKVAHttpClient::DnsCacheRemove("localhost");
    CKVAHttpClient c;
    std::string byName = "http://localhost:" + std::to_string(server.Port()) + "/n";
    ASSERT_EQ(0, c.Connect(byName.c_str(), 0, false));
    sockaddr_storage cached;
    EXPECT_TRUE(CKVAHttpClient::DnsCacheLookup("localhost", &cached));
    c.Disconnect();
    server.Stop();
    // Nothing listens now: the connect fails and the stale address is forgotten.
    EXPECT_EQ(kHttpConnectFailed, c.Connect(byName.c_str(), 0, false));
    EXPECT_EQ(kHttpStatusSocketBase + ECONNREFUSED, c.GetStatusCode());
    EXPECT_FALSE(CKVAHttpClient::DnsCacheLookup("localhost", &cached));
    EXPECT_FALSE(c.LastFailWasAbort());

    // An https URL to a port where nothing listens fails like any other connect.
    EXPECT_EQ(kHttpConnectFailed, c.Connect("https://127.0.0.1:1/x", 0, false));
    EXPECT_TRUE(c.IsHttps());
    EXPECT_EQ(1, c.Port());
    EXPECT_EQ(kHttpStatusSocketBase + ECONNREFUSED, c.GetStatusCode());
}

TEST(HttpClientNetV6, BracketedLiteralConnectsWithoutTheResolver) {
    HttpTestServer server(true);
    if (!server.Start()) GTEST_SKIP() << "no IPv6 loopback";
    server.Serve("/v6", HttpPlan::Pattern(64));
    CKVAHttpClient c;
    ASSERT_EQ(0, c.Connect(server.Url("/v6").c_str(), 0, false));
    EXPECT_EQ("::1", std::string(c.GetIP()));
    EXPECT_EQ("[::1]", c.Host());
    EXPECT_EQ(kva_test::PatternBytes(0, 64), ReadBody(c, 64));
}

// ---- cancellation from another thread ----

TEST(HttpClientConcurrency, CancelEndsABlockedConnect) {
    kva_test::BlockedListener blocked;
    ASSERT_TRUE(blocked.Ok());
    CKVAHttpClient c;
    std::atomic<int32_t> result{1};
    std::string url = "http://127.0.0.1:" + std::to_string(blocked.Port()) + "/x";
    std::thread t([&] { result = c.Connect(url.c_str(), 0, false); });
    for (int i = 0; i < 200 && c.GetConnectState() != kHttpSocketCreated; ++i) usleep(5000);
    ASSERT_EQ(kHttpSocketCreated, c.GetConnectState());
    usleep(250000);  // well inside the connect waits
    c.Cancel();
    t.join();
    EXPECT_EQ(kHttpConnectFailed, result.load());
    EXPECT_TRUE(c.LastFailWasAbort());
    EXPECT_TRUE(c.IsCancelled());
    EXPECT_NE(kHttpStatusConnectTimeout, c.GetStatusCode());  // ended by the cancel, not the clock
    EXPECT_EQ(kHttpClosed, c.GetConnectState());
}

TEST(HttpClientConcurrency, CancelEndsABlockedBodyRead) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    HttpPlan plan;
    plan.patternSize = 1 << 20;
    plan.stallAfter = 1000;
    server.Serve("/stall", plan);
    CKVAHttpClient c;
    ASSERT_EQ(0, c.Connect(server.Url("/stall").c_str(), 0, false));
    EXPECT_EQ(kva_test::PatternBytes(0, 1000), ReadBody(c, 1000));
    std::atomic<int32_t> last{0};
    std::thread t([&] {
        uint8_t buf[4096];
        for (int i = 0; i < 10000; ++i) {
            int32_t n = c.Read(buf, sizeof(buf));
            if (n < 0) {
                last = n;
                return;
            }
        }
    });
    usleep(100000);
    c.Cancel();
    t.join();
    EXPECT_LT(last.load(), 0);
    EXPECT_TRUE(c.LastFailWasAbort());
    c.Disconnect();
}
