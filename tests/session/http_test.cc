/*
 * Tests the client's HTTP layer in two ways: against a local TLS test appliance, and on in-memory
 * text. The fixture tests queue scripted answers on the appliance before they connect. Each case
 * then builds a request, sends it over a fresh TLS connection, and compares the request bytes the
 * appliance recorded with the answer that was parsed. The other tests call the header, cookie,
 * URL-encoding, header-end and wait helpers directly on strings, split streams and a socket pair.
 * These tests pin down exact edge-case behaviour, including the odd ways the header search
 * matches.
 */
#include "core/session/http.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/base/ossl_ptr.h"
#include "core/session/tls_channel.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

using cvtest::Exchange;
using cvtest::TestAppliance;

// An answer sent right after the handshake, for reads without a request.
Exchange unasked(std::string answer) {
  // Exchange::raw writes the text unchanged, and clearing readRequest makes the appliance send it
  // without waiting for a request, so the test can call httpResRead with no httpReqSend before it.
  Exchange e = Exchange::raw(std::move(answer));
  e.readRequest = false;
  return e;
}

// Owns a C string returned by the helpers that allocate with malloc (get_header_value, EncodeURL)
// and frees it at the end of the scope; free on a null p does nothing, so a failed lookup needs no
// separate path.
struct MallocText {
  char* p;
  ~MallocText() { free(p); }
};

class HttpExchange : public ::testing::Test {
 protected:
  // The ASSERT ends the test before any connect() if sslInit returned null; every connection in a
  // test shares this one context.
  void SetUp() override {
    cvtest::trustTestCa();
    ctx.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx);
  }
  // Opens a new TLS connection on each call; the tests queue one appliance exchange for each
  // connection they open, so the appliance's request(i) belongs to the i-th connection.
  SslConnPtr connect() { return SslConnPtr(get_ssl_conn(ctx.get(), appliance.destination().c_str())); }

  cvtest::HomeDir home;
  SslCtxPtr ctx;
  TestAppliance appliance;
};

TEST_F(HttpExchange, RequestIsWrittenExactlyAndTheAnswerReadToTheClose) {
  const std::string host = appliance.destination();
  // The part of the request shared by both cases, from the space after the path to the Host line;
  // each case puts its method and path in front and its own Content-Length, Cache-Control,
  // X-ZN-pda and Cookie lines after it.
  const std::string head =
      " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "User-Agent: Quenzor Corvantis for Linux 10.0.807\r\nHost: " +
      host + "\r\n";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    std::vector<std::pair<const char*, const char*>> cookies;
    std::string expected;
  };
  // The POST body "uName=bob&pass=x%20y" is 20 bytes, hence Content-Length: 20, and its cookies
  // are joined as name=value with "; " in the order they were added; the GET with a null body
  // still sends Content-Length: 0 and no Cookie line.
  const Case cases[] = {
      {"POST with body and two cookies",
       "POST",
       "/cgi-bin/userLogin",
       "uName=bob&pass=x%20y",
       {{"swap", "Zm9vYmFy"}, {"lang", "en"}},
       "POST /cgi-bin/userLogin" + head +
           "Content-Length: 20\r\nCache-Control: no-cache\r\nX-ZN-pda: true\r\nCookie: swap=Zm9vYmFy; lang=en\r\n\r\n"
           "uName=bob&pass=x%20y"},
      {"GET without body or cookies",
       "GET",
       "/cgi-bin/sslvpnclient?x=1",
       nullptr,
       {},
       "GET /cgi-bin/sslvpnclient?x=1" + head +
           "Content-Length: 0\r\nCache-Control: no-cache\r\nX-ZN-pda: true\r\n\r\n"},
  };
  const std::string answer = "HTTP/1.0 200 OK\r\nSet-Cookie: swap=abc; path=/\r\nX-ZN-tf: 1\r\n\r\n<html>done</html>";
  // All answers are queued before the first connection so that the order of cases matches the
  // order of recorded requests.
  for (size_t i = 0; i < std::size(cases); ++i) appliance.add(Exchange::raw(answer));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The arguments are method, host, path, initial cookie string (null here) and body.
    HttpReqPtr req(httpReqNew(c.method, host.c_str(), c.path, nullptr, c.body));
    ASSERT_TRUE(req);
    for (auto [name, value] : c.cookies) ASSERT_TRUE(httpReqAddCookie(req.get(), name, value));
    SslConnPtr conn = connect();
    ASSERT_TRUE(conn);
    HttpResPtr res(httpReqSend(req.get(), conn.get(), 5));
    ASSERT_TRUE(res);
    EXPECT_EQ(appliance.request(i).text(), c.expected);
    EXPECT_EQ(httpResGetStatusCode(res.get()), 200);
    // The content is the whole answer text, status line and headers included, so its first
    // length() bytes equal exactly what the appliance sent.
    EXPECT_EQ(std::string(httpResGetContent(res.get()), res->length()), answer);
  }
}

TEST_F(HttpExchange, AnswersThatDoNotEndProperlyAreFailures) {
  struct Case {
    const char* name;
    Exchange exchange;
    int timeout;
    std::string printed;  // expected start of standard output
  };
  // The answer is complete, but the connection ends with a TCP close without a TLS close, which
  // httpResRead reports as an SSL error and not as a successful read.
  Exchange tcpOnly = Exchange::reply(200, "OK", {}, "complete body");
  tcpOnly.end = Exchange::End::TcpClose;
  // The answer is held back past the 1-second time-out given to this case, so the wait prints its
  // no-response message.
  Exchange late = Exchange::tooLate(Exchange::reply(200, "OK"));
  const Case cases[] = {
      {"TCP close without TLS close", tcpOnly, 5, "httpResRead: SSL Error - Unknown ("},
      {"no answer within the time-out", late, 1, "no response from remote site for authentication request\n\n"},
  };
  for (const Case& c : cases) appliance.add(c.exchange);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReqPtr req(httpReqNew("GET", "localhost", "/", nullptr, nullptr));
    SslConnPtr conn = connect();
    ASSERT_TRUE(conn);
    // Failures are reported by printing; only the start of the output is compared, because the SSL
    // error text goes on with detail from the TLS library.
    testing::internal::CaptureStdout();
    HttpResPtr res(httpReqSend(req.get(), conn.get(), c.timeout));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(res);
    EXPECT_TRUE(out.starts_with(c.printed)) << out;
  }
}

TEST_F(HttpExchange, AnswerWithoutStatusLineHasStatusZero) {
  // Text with no status line is still a response: its status is 0 and its content is kept as
  // received.
  appliance.add(unasked("garbage"));
  SslConnPtr conn = connect();
  HttpResPtr res(httpResRead(conn.get(), 5));
  ASSERT_TRUE(res);
  EXPECT_EQ(httpResGetStatusCode(res.get()), 0);
  EXPECT_STREQ(httpResGetContent(res.get()), "garbage");
  // A null response also reads as status 0, not as an error.
  EXPECT_EQ(httpResGetStatusCode(nullptr), 0);
}

// An appliance that never stops talking must not take the client's memory with it.
TEST_F(HttpExchange, AnswerSizeIsBounded) {
  // Both answers count the head towards the limit: the first is exactly kHttpMaxAnswerSize bytes
  // in total and the second is one byte more.
  std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  appliance.add(unasked(head + std::string(kHttpMaxAnswerSize - head.size(), 'a')));
  appliance.add(unasked(head + std::string(kHttpMaxAnswerSize - head.size() + 1, 'a')));
  {
    // Scoped so that the first connection and its response are released before the second
    // connection opens.
    SslConnPtr conn = connect();
    HttpResPtr res(httpResRead(conn.get(), 5));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->length(), kHttpMaxAnswerSize);
    EXPECT_EQ(res->status, 200);
  }
  SslConnPtr conn = connect();
  testing::internal::CaptureStdout();
  HttpResPtr res(httpResRead(conn.get(), 5));
  std::string out = testing::internal::GetCapturedStdout();
  // One byte over the limit makes the read fail as a whole, with a printed "answer larger than"
  // message, not a truncated answer.
  EXPECT_FALSE(res);
  EXPECT_NE(out.find("answer larger than"), std::string::npos) << out;
}

TEST(HttpRequest, HostRuleAndMembers) {
  struct Case {
    const char* in;
    const char* stored;
  };
  // As these cases show, only the unbracketed IPv6 literal gains brackets; host:port, bracketed
  // forms with or without a port, and names are stored unchanged.
  const Case cases[] = {
      {"fe80::1", "[fe80::1]"},   {"10.0.0.1:4433", "10.0.0.1:4433"},     {"[fe80::1]:443", "[fe80::1]:443"},
      {"[fe80::1]", "[fe80::1]"}, {"vpn.example.com", "vpn.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    HttpReqPtr req(httpReqNew("GET", c.in, "/", nullptr, nullptr));
    ASSERT_TRUE(req && req->host);
    EXPECT_EQ(req->host->view(), c.stored);
    // Each request gets the default user agent, and with null cookies and body those members stay
    // null.
    EXPECT_EQ(req->userAgent->view(), kCvUserAgent);
    EXPECT_FALSE(req->cookies);
    EXPECT_FALSE(req->body);
  }
}

TEST(HttpRequest, MissingPartsAreRefused) {
  // The fourth argument seeds the cookie string, so "a=1" is present before any cookie is added.
  HttpReqPtr req(httpReqNew("GET", "vpn", "/", "a=1", nullptr));
  errno = 0;
  // A null value is refused with EINVAL and a null request is refused too; neither changes the
  // cookie string, and the next valid add appends with "; ".
  EXPECT_FALSE(httpReqAddCookie(req.get(), "b", nullptr));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(httpReqAddCookie(nullptr, "b", "2"));
  EXPECT_EQ(req->cookies->view(), "a=1");
  ASSERT_TRUE(httpReqAddCookie(req.get(), "b", "2"));
  EXPECT_EQ(req->cookies->view(), "a=1; b=2");

  HttpReqPtr noPath(httpReqNew("GET", "vpn", nullptr, nullptr, nullptr));
  errno = 0;
  // A request without a path is refused with EINVAL; the connection passed is null, so the refusal
  // must come before the connection is used.
  EXPECT_EQ(httpReqSend(noPath.get(), nullptr, 1), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

struct HeaderCase {
  const char* name;
  std::string text;
  const char* header;
  const char* value;  // null: the lookup fails
};

// Each case is checked against both lookups, which must agree. The match is a case-sensitive
// substring search up to the first NUL. It is not bound to a line start or to the head, the first
// hit wins, and a trailing colon in the name is accepted. The value starts two characters after
// the colon and must end in CRLF. An empty value is a miss: in "X-ZN-tf:1" the '1' is skipped and
// nothing is left.
const HeaderCase kHeaderCases[] = {
    {"plain", "HTTP/1.0 200 OK\r\nX-ZN-tf: 1\r\n\r\n", "X-ZN-tf", "1"},
    {"name given with its colon", "HTTP/1.0 200 OK\r\nX-ZN-tf: 1\r\n\r\n", "X-ZN-tf:", "1"},
    {"no space after the colon: the value's first character is skipped", "X-ZN-tf:1\r\n", "X-ZN-tf", nullptr},
    {"no space, longer value", "X-ZN-message:Hello\r\n", "X-ZN-message", "ello"},
    {"found in the body when the header is absent", "HTTP/1.0 200 OK\r\n\r\nX-ZN-message: in body\r\n", "X-ZN-message",
     "in body"},
    {"not bound to the start of a line", "X-Other: aX-ZN-tf: 5\r\n", "X-ZN-tf", "5"},
    {"suffix of a longer header name", "X-ZN-tf: 7\r\n", "ZN-tf", "7"},
    {"case-sensitive", "x-zn-tf: 1\r\n", "X-ZN-tf", nullptr},
    {"first occurrence wins", "X-ZN-tf: 1\r\nX-ZN-tf: 2\r\n", "X-ZN-tf", "1"},
    {"no line end after the value", "HTTP/1.0 200 OK\r\nX-ZN-tf: 1", "X-ZN-tf", nullptr},
    {"name at the very end of the text", "HTTP/1.0 200 OK\r\nX-ZN-tf:", "X-ZN-tf", nullptr},
    {"missing", "HTTP/1.0 200 OK\r\n\r\n", "X-ZN-tf", nullptr},
    {"text after a NUL byte is not searched", std::string("A: 1\r\n\0X-ZN-tf: 1\r\n", 19), "X-ZN-tf", nullptr},
};

TEST(HeaderLookup, QuirksTable) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    HttpRes res;
    res.content.assign(c.text);
    char out[64];
    bool found = httpResGetHeaderStr(&res, c.header, out, sizeof out);
    // The malloc'd copy is freed by MallocText whether or not the lookup found anything.
    MallocText copy{get_header_value(res.content.c_str(), c.header)};
    if (c.value) {
      ASSERT_TRUE(found);
      EXPECT_STREQ(out, c.value);
      ASSERT_NE(copy.p, nullptr);
      EXPECT_STREQ(copy.p, c.value);
    } else {
      EXPECT_FALSE(found);
      EXPECT_EQ(copy.p, nullptr);
    }
  }
}

TEST(HeaderLookup, NameLengthAndOutputBounds) {
  // A name of up to 126 characters is searched, and a trailing colon does not count towards that
  // limit; at 127 characters the lookup returns NameTooLong without searching.
  std::string name126(126, 'N');
  std::string text = name126 + ": v\r\n";
  EXPECT_EQ(http::findHeader(text, name126).status, http::HeaderStatus::Found);
  EXPECT_EQ(http::findHeader(text, name126 + ":").status, http::HeaderStatus::Found);
  EXPECT_EQ(http::findHeader(text, name126 + "N").status, http::HeaderStatus::NameTooLong);

  HttpRes res;
  res.content.assign("X-ZN-message: abcdef\r\n");
  // A 4-byte buffer holds 3 value characters plus the terminator, so "abcdef" is cut to "abc" and
  // still counts as found; a zero-size buffer is refused with EINVAL.
  char small[4];
  ASSERT_TRUE(httpResGetHeaderStr(&res, "X-ZN-message", small, sizeof small));
  EXPECT_STREQ(small, "abc");
  errno = 0;
  EXPECT_FALSE(httpResGetHeaderStr(&res, "X-ZN-message", small, 0));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(get_header_value(nullptr, "X"), nullptr);
  EXPECT_EQ(get_header_value("X: 1\r\n", nullptr), nullptr);
}

TEST(HeaderLookup, IntegerAndFlagWithDefaults) {
  HttpRes res;
  res.content.assign("HTTP/1.0 200 OK\r\nX-ZN-count: 42\r\nX-ZN-off: 0\r\nX-ZN-on: 7\r\n\r\n");
  // The bool argument decides whether the default is stored when the header is missing: with true,
  // n becomes 9; with false, n keeps -1. Either way the lookup returns false.
  int n = -1;
  EXPECT_TRUE(httpResGetHeaderInt(&res, "X-ZN-count", &n, false, 0));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(httpResGetHeaderInt(&res, "X-ZN-missing", &n, true, 9));
  EXPECT_EQ(n, 9);
  n = -1;
  EXPECT_FALSE(httpResGetHeaderInt(&res, "X-ZN-missing", &n, false, 9));
  EXPECT_EQ(n, -1);

  // Any nonzero header value reads as 1 and "0" reads as 0; starting from 5 shows that the output
  // is really written.
  unsigned char flag = 5;
  EXPECT_TRUE(httpResGetHeaderBool(&res, "X-ZN-off", &flag, false, 1));
  EXPECT_EQ(flag, 0);
  EXPECT_TRUE(httpResGetHeaderBool(&res, "X-ZN-on", &flag, false, 0));
  EXPECT_EQ(flag, 1);
  EXPECT_FALSE(httpResGetHeaderBool(&res, "X-ZN-missing", &flag, true, 3));
  EXPECT_EQ(flag, 3);
  // A null response fails even when a default is requested; this line does not check what happens
  // to flag.
  EXPECT_FALSE(httpResGetHeaderBool(nullptr, "X-ZN-on", &flag, true, 4));
}

TEST(HeaderLookup, CookieFromTheFirstSetCookieOnly) {
  struct Case {
    const char* name;
    const char* text;
    const char* cookie;
    const char* value;
  };
  // Only the first Set-Cookie line is searched. The cookie name is found by plain substring, so
  // "xswap=1" matches "swap". The value ends at ';' or at the line end, and an empty value is a
  // miss.
  const Case cases[] = {
      {"among others", "Set-Cookie: a=1; swap=xyz; path=/\r\n", "swap", "xyz"},
      {"last in the line", "Set-Cookie: swap=xyz\r\n", "swap", "xyz"},
      {"only in the second Set-Cookie", "Set-Cookie: a=1\r\nSet-Cookie: swap=xyz\r\n", "swap", nullptr},
      {"nothing after the equals sign", "Set-Cookie: a=1; swap=\r\n", "swap", nullptr},
      {"plain substring search", "Set-Cookie: xswap=1\r\n", "swap", "1"},
      {"no Set-Cookie", "X-ZN-tf: 1\r\n", "swap", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRes res;
    res.content.assign(c.text);
    char out[32];
    bool found = httpResGetCookieStr(&res, c.cookie, out, sizeof out);
    EXPECT_EQ(found, c.value != nullptr);
    // The value is compared only when both the case and the lookup found one; a mismatch in found
    // has already been reported above.
    if (c.value && found) {
      EXPECT_STREQ(out, c.value);
    }
  }
}

// Wherever the pieces of the stream are cut, the body starts right after the first blank line,
// including a blank line cut as "\r\n" + "\r" + "\n" over three pieces.
TEST(HeaderEnd, FoundAcrossAnyThreeWaySplit) {
  // Every pair of cuts i <= j splits a stream into three pieces, some possibly empty, which are
  // fed in order. The third stream has lone '\r' decoys. The fourth ends in "\r\n\r" and so never
  // completes a blank line.
  const std::string streams[] = {
      "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore",
      "\r\n\r\n",
      "x\r\r\n\r\r\n\r\ny",
      "HTTP/1.0 200 OK\r\nno blank line\r\n\r",
  };
  for (const std::string& stream : streams) {
    const size_t blank = stream.find("\r\n\r\n");
    // The body starts 4 bytes after the first "\r\n\r\n"; with none, the expected result is npos.
    const size_t want = blank == std::string::npos ? std::string::npos : blank + 4;
    for (size_t i = 0; i <= stream.size(); ++i) {
      for (size_t j = i; j <= stream.size(); ++j) {
        SCOPED_TRACE(testing::PrintToString(stream) + " cut at " + std::to_string(i) + ", " + std::to_string(j));
        http::HeaderEnd finder;
        size_t got = std::string::npos;
        size_t start = 0;
        for (size_t end : {i, j, stream.size()}) {
          // feed returns an offset within the current piece, so start is added to get the stream
          // offset. Example: "\r\n\r\n" cut at 2 and 3 gives "\r\n", "\r" and "\n"; the third
          // piece returns 1, and 3 + 1 = 4.
          size_t at = finder.feed(std::string_view(stream).substr(start, end - start));
          if (at != std::string::npos) {
            got = start + at;
            break;
          }
          start = end;
        }
        ASSERT_EQ(got, want);
      }
    }
  }
}

TEST(EncodeUrl, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Letters and digits pass through unchanged. Every other byte, including '.', '@', space, '+'
  // and bytes above 0x7F, becomes '%' plus two upper-case hex digits. An empty input gives an
  // empty result that is not null, and only a null input gives null.
  const Case cases[] = {
      {"abc", "abc"}, {"a@b c.d", "a%40b%20c%2Ed"}, {"", ""}, {"Az09", "Az09"}, {"\xff+", "%FF%2B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    MallocText got{EncodeURL(c.in)};
    ASSERT_NE(got.p, nullptr);
    EXPECT_STREQ(got.p, c.out);
  }
  EXPECT_EQ(EncodeURL(nullptr), nullptr);
}

// An empty handler: once it is installed, SIGUSR2 interrupts a blocking call in this thread
// instead of ending the process.
void noteSignal(int) {}

TEST(WaitResponse, ReadyTimeOutAndSignals) {
  int pair[2];
  // Nothing is written at first, so a 1-second wait returns 0 and prints the no-response message.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  testing::internal::CaptureStdout();
  EXPECT_EQ(wait_sslvpn_response(pair[0], 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no response from remote site for authentication request\n\n");

  // A signal in the middle of the wait does not end it.
  struct sigaction sa {};
  // sa_flags stays zero (no SA_RESTART), so the signal interrupts the wait's blocking call; the
  // test expects the wait to go on with the rest of its time.
  sa.sa_handler = noteSignal;
  sigaction(SIGUSR2, &sa, nullptr);
  // pthread_kill sends the signal to this thread, the one blocked in the wait, and not to
  // whichever thread the process would pick.
  pthread_t waiter = pthread_self();
  // The timeline is a signal at about 200 ms and the byte at about 500 ms, both well inside the
  // 5-second wait, which must then return 1.
  std::thread poker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(waiter, SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!write(pair[1], "x", 1);
  });
  EXPECT_EQ(wait_sslvpn_response(pair[0], 5), 1);
  poker.join();
  // The byte is never read, so a zero time-out still finds the socket readable.
  EXPECT_EQ(wait_sslvpn_response(pair[0], 0), 1);  // still readable
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
