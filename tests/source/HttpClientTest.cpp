// HTTP client over scripted bytes: request texts, proxy settings, response heads, bodies and
// redirects. Against real servers it is tested through the reader.
#include <gtest/gtest.h>

#include "common/ScriptedHttpClient.h"

using namespace kva_audioplayer;
using kva_test::ScriptedHttpClient;

namespace {

std::string Head(const std::string& status, const std::string& fields) { return status + "\r\n" + fields + "\r\n"; }

std::string ReadBody(CKVAHttpClient& c) {
    std::string out;
    uint8_t buf[4096];
    for (int i = 0; i < 1000 && out.size() < 100; ++i) {
        int32_t n = c.Read(buf, sizeof(buf));
        if (n < 0) break;
        out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

TEST(HttpClientRequest, UrlsBecomeTheRequestsTheySay) {
    const std::string tail = "Connection: keep-alive\r\nUser-Agent: KVAAudioplayer Engine\r\n\r\n";
    struct Case { const char* url; int64_t offset; const char* host; int port; std::string head; } cases[] = {
        {"http://media.example/a?b", 0, "media.example", 80, "GET /a?b HTTP/1.1\r\nHost: media.example\r\n"},
        {"http://media.example:8080/a", 1, "media.example", 8080,
         "GET /a HTTP/1.1\r\nHost: media.example:8080\r\nRange: bytes=1-\r\n"},
        {"http://media.example:443/a", 0, "media.example", 443, "GET /a HTTP/1.1\r\nHost: media.example\r\n"},
        {"http://media.example", 0, "media.example", 80, "GET / HTTP/1.1\r\nHost: media.example\r\n"},
        {"http://media.example?x", 0, "media.example", 80, "GET /?x HTTP/1.1\r\nHost: media.example\r\n"},
        {"HTTP://Media.example:8080/a#frag", 0, "Media.example", 8080,
         "GET /a HTTP/1.1\r\nHost: Media.example:8080\r\n"},
        {"HTTPS://media.example/a?b#x", 0, "media.example", 443, "GET /a?b HTTP/1.1\r\nHost: media.example\r\n"},
        {"http://user:p%40ss@media.example:81/a", 7, "media.example", 81,
         "GET /a HTTP/1.1\r\nHost: media.example:81\r\nAuthorization: Basic dXNlcjpwQHNz\r\nRange: bytes=7-\r\n"},
        {"http://[::1]:81/v6", 0, "[::1]", 81, "GET /v6 HTTP/1.1\r\nHost: [::1]:81\r\n"},
        {"http://[::1/odd", 0, "[::1", 80, "GET /odd HTTP/1.1\r\nHost: [::1\r\n"},  // no port parsed
    };
    for (const Case& k : cases) {
        ScriptedHttpClient c("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        ASSERT_EQ(0, c.Exchange(k.url, k.offset)) << k.url;
        EXPECT_EQ(k.host, c.Host()) << k.url;
        EXPECT_EQ(k.port, c.Port()) << k.url;
        EXPECT_EQ(k.head + tail, c.Sent()) << k.url;
    }
}

TEST(HttpClientRequest, ProxySettingsAndNoProxyLists) {
    // Host, port and authorization as "host:port auth"; empty: refused (TLS to a proxy is not spoken).
    const std::pair<const char*, const char*> routes[] = {
        {"proxy.example", "proxy.example:80 "}, {"HTTP://u@[::1]:3128/", "::1:3128 Basic dTo="},
        {"https://proxy.example", ""}, {"http://proxy.example:0", ""}, {"http://proxy.example:31x", ""},
        {"http://u:p@", ""}, {"http://[]:3128", ""},
    };
    for (const auto& k : routes) {
        ProxyRoute r;
        const bool parsed = ParseProxyUrl(k.first, &r);
        EXPECT_EQ(k.second, parsed ? r.host + ":" + std::to_string(r.port) + " " + r.authorization : "") << k.first;
    }
    struct Case { const char* list; const char* host; int port; bool covered; } cases[] = {
        {"*", "any.example", 80, true}, {"a.example, *", "b.example", 80, true},
        {"example.com", "EXAMPLE.com", 80, true}, {"example.com", "media.example.com.", 80, true},
        {".example.com", "example.com", 80, true}, {"*.example.com", "a.b.example.com", 80, true},
        {"example.com", "badexample.com", 80, false}, {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false}, {"10.0.0.0/8", "10.200.3.4", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false}, {"192.168.1.128/25", "192.168.1.200", 80, true},
        {"192.168.1.128/25", "192.168.1.100", 80, false}, {"0.0.0.0/0", "8.8.8.8", 80, true},
        {"10.0.0.0/8", "[::ffff:10.1.1.1]", 80, true},  // the same host, IPv4-mapped
        {"10.0.0.0/8", "ten.example", 80, false},        // networks cover literals, never names
        {"10.0.0.0/33", "10.0.0.1", 80, false}, {"10.0.0.0/x", "10.0.0.1", 80, false},
        {"0.0.1", "127.0.0.1", 80, false},  // an address is never a name suffix
        {".127.0.0.1", "127.0.0.1", 80, true}, {"::1/128", "[::1]", 80, true},
        {"::1", "[0:0:0:0:0:0:0:1]", 80, true}, {"fe80::/10", "[fe80::1234]", 80, true},
        {"fe80::/10", "[fec0::1]", 80, false}, {"::/0", "10.0.0.1", 80, false},  // families never mix
        {"[::1]:8080", "[::1]", 8080, true}, {"[::1]:8080", "[::1]", 80, false},
        {" , ,example.com", "example.com", 80, true}, {"", "example.com", 80, false}};
    for (const Case& k : cases)
        EXPECT_EQ(k.covered, NoProxyCovers(k.list, k.host, static_cast<uint16_t>(k.port)))
            << "'" << k.list << "' " << k.host << ":" << k.port;
    EXPECT_FALSE(NoProxyCovers(nullptr, "example.com", 80));
}

TEST(HttpClientResponse, HeadFaultsAndLengths) {
    const std::string filler(4092, 'a');  // with "X" and ":" 4094 characters, 4095 with the CR
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "X-Filler: " + std::to_string(i) + "\r\n";
    // length -1: never known
    struct Case { std::string response; int64_t offset; int32_t result; uint32_t status; int64_t length; } cases[] = {
        {"HTTP/1.1200 OK\r\n\r\n", 0, kHttpBadStatus, kHttpStatusBadStatusLine, -1},
        {"HTTP/1.1 1000 Big\r\n\r\n", 0, kHttpBadStatus, kHttpStatusBadStatusLine, -1},
        {"HTTP/1.1 OK 200\r\n\r\n", 0, kHttpBadStatus, kHttpStatusBadStatusLine, -1},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, kHttpBadStatus, 404, -1},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", 0, kHttpBadStatus, 304, -1},
        {"", 0, kHttpPeerClosed, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Len", 0, kHttpPeerClosed, 0, -1},
        {Head("HTTP/1.1 206 P", "Content-Range: bytes 100-199/5000\r\n"), 100, 0, 0, 5000},
        {Head("HTTP/1.1 206 P", "Content-Range: bytes 100-199/*\r\n"), 100, kHttpBadLength, kHttpStatusBadLength, -1},
        {Head("HTTP/1.1 206 P", "Content-Range: 5000\r\n"), 0, kHttpBadLength, kHttpStatusBadLength, -1},
        // A range that starts after the byte asked for would put bytes in the wrong place.
        {Head("HTTP/1.1 206 P", "Content-Range: bytes 200-299/5000\r\n"), 100, kHttpBadLength, kHttpStatusBadLength, -1},
        {Head("HTTP/1.1 200 OK", "Content-Type: text/html\r\n"), 0, kHttpHeaderNotFound, 0, -1},
        {Head("HTTP/1.1 200 OK", "content-type: audio/mpeg\r\n"), 0, 0, 0, 0},
        {Head("HTTP/1.1 200 OK", "Content-Length: 10\r\nTransfer-Encoding: gzip\r\n"), 0, 0, 0, 0},
        {Head("HTTP/1.1 200 OK", "  Content-Length  :   3000000000  \r\n"), 0, 0, 0, 3000000000LL},
        {Head("HTTP/1.1 200 OK", "Content-Length-Extra: 9\r\n"), 0, kHttpHeaderNotFound, 0, -1},
        {Head("HTTP/1.1 200 OK", "Content-Length: 12abc\r\n"), 0, kHttpBadLength, kHttpStatusBadLength, -1},
        {Head("HTTP/1.1 200 OK", "Content-Length: -5\r\n"), 0, kHttpBadLength, kHttpStatusBadLength, -1},
        {Head("HTTP/1.1 200 OK", "Content-Length: 99999999999999999999999\r\n"), 0, kHttpBadLength,
         kHttpStatusBadLength, -1},
        {"HTTP/1.1 200 OK\r\nX" + filler + ":\r\nContent-Length: 1\r\n\r\nz", 0, 0, 0, 1},
        {"HTTP/1.1 200 OK\r\nX" + filler + "b:\r\nContent-Length: 1\r\n\r\nz", 0, kHttpLineTooLong, 0, -1},
        {"HTTP/1.1 200 " + std::string(5000, 'c') + "\r\n\r\n", 0, kHttpLineTooLong, 0, -1},
        {"HTTP/1.1 200 OK\r\n" + many + "Content-Length: 1\r\n\r\nz", 0, kHttpLineTooLong, 0, -1}};
    for (const Case& k : cases) {
        const std::string what = k.response.substr(0, 80);
        ScriptedHttpClient c(k.response);
        EXPECT_EQ(k.result, c.Exchange("http://h.example/x", k.offset)) << what;
        EXPECT_EQ(k.status, c.GetStatusCode()) << what;
        EXPECT_EQ(k.length, c.ContentLength()) << what;
        EXPECT_EQ(k.result == 0, c.GetConnectState() != kHttpClosed) << what;
        EXPECT_LE(c.ResponseHeaderText().size(), static_cast<size_t>(CKVAHttpClient::kHeaderTextSize));
    }
}

TEST(HttpClientResponse, BodiesAsSentWhateverThePieceSize) {
    struct Case { std::string response; int64_t offset; bool icy; const char* body; } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 0, false, "hello world"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n",
         0, false, "hello world"},
        {std::string("ICY 200 OK\r\nicy-metaint: 4\r\n\r\nabcd\x01StreamTitle='T';efgh") + '\0' + "ijkl", 0,
         true, "abcdefghijkl"},
        // A server that ignored the range: the bytes before the offset are dropped.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 6, false, "6789"},
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 2-9/10\r\n\r\n23456789", 5, false, "56789"}};
    for (size_t piece : {1, 3, 4096}) {
        for (const Case& k : cases) {
            ScriptedHttpClient c(k.response, piece);
            c.SetIcyMetadata(k.icy);
            ASSERT_EQ(0, c.Exchange("http://h.example/x", k.offset)) << k.body;
            EXPECT_EQ(k.body, ReadBody(c)) << piece;
            EXPECT_EQ(!k.icy, c.ResponseComplete()) << k.body;  // a stream has no end of its own
            EXPECT_EQ(k.icy, c.Sent().find("\r\nIcy-MetaData: 1\r\n") != std::string::npos);
            std::string title;
            EXPECT_EQ(k.icy, c.TakeStreamTitle(&title)) << k.body;
            EXPECT_EQ(k.icy ? "T" : "", title);
            EXPECT_FALSE(c.TakeStreamTitle(&title));  // unchanged since
        }
    }
}

TEST(HttpClientResponse, RedirectsKeepTheOffsetAndResolveRelativeTargets) {
    const std::pair<const char*, const char*> cases[] = {  // Location, where it leads
        {"http://other.example/b.mp3", "http://other.example/b.mp3"},
        {"/root.mp3", "http://h.example:8000/root.mp3"},
        {"sibling.mp3", "http://h.example:8000/dir/sibling.mp3"},
        {"//cdn.example/c.mp3", "http://cdn.example/c.mp3"},
    };
    ScriptedHttpClient secure("HTTP/1.1 302 Found\r\nLocation: b.mp3\r\n\r\n");
    secure.Exchange("https://h.example:8443/dir/a.mp3", 0);  // stays on the secure origin
    EXPECT_EQ("https://h.example:8443/dir/b.mp3", secure.Redirects().at(0));
    for (int status : {301, 302, 303, 307, 308}) {
        for (const auto& k : cases) {
            ScriptedHttpClient c("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " +
                                 k.first + "\r\n\r\n");
            EXPECT_EQ(kHttpConnectFailed, c.Exchange("http://h.example:8000/dir/a.mp3?q=1", 4321));
            ASSERT_EQ(1u, c.Redirects().size());
            EXPECT_EQ(k.second, c.Redirects()[0]) << status << " " << k.first;
            EXPECT_EQ(4321, c.RedirectOffsets()[0]);
        }
    }
    for (const char* head : {"Content-Length: 0", "Location: "}) {  // nowhere to go
        ScriptedHttpClient none(std::string("HTTP/1.1 302 Found\r\n") + head + "\r\n\r\n");
        EXPECT_EQ(kHttpConnectFailed, none.Exchange("http://h.example/a", 0));
        EXPECT_TRUE(none.Redirects().empty()) << head;
    }
}
