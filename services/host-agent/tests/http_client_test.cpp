#include "http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "fakes.hpp"
#include "http_parsers.hpp"
#include "logging.hpp"
#include "loopback.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using test::Headers;
using test::LoopbackProxy;
using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;
using test::ServerOptions;
using test::TempDir;

// The head a request of the profile must have, byte for byte.
std::string expected_head(const std::string& request_line, const std::vector<std::string>& header_lines) {
  std::string head = request_line + "\r\n";
  for (const auto& line : header_lines) head += line + "\r\n";
  return head + "\r\n";
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Waits for all work, so a client that leaves anything behind (a timer, a
  // watched socket) hangs the test instead of passing.
  ~HttpClientTest() override { pool_.join(); }

  std::unique_ptr<HttpClient> build(std::chrono::milliseconds timeout = HTTP_REQUEST_TIMEOUT) {
    return build(env_, timeout);
  }
  std::unique_ptr<HttpClient> build(const test::FakeEnvironment& environment,
                                    std::chrono::milliseconds timeout = HTTP_REQUEST_TIMEOUT) {
    return build_http_client(pool_.get_executor(), environment.lookup(), timeout);
  }

  HttpResponse post(HttpClient& client, const std::string& url, Headers headers = {}, std::string body = "{}",
                    BodyPolicy policy = {}) {
    return asio::co_spawn(pool_, client.post_json(url, std::move(headers), std::move(body), policy),
                          asio::use_future)
        .get();
  }

  // The error the request fails with; a request that succeeds fails the test.
  Error post_error(HttpClient& client, const std::string& url, Headers headers = {}, std::string body = "{}",
                   BodyPolicy policy = {}) {
    try {
      const HttpResponse response = post(client, url, std::move(headers), std::move(body), policy);
      ADD_FAILURE() << "request to " << url << " succeeded with status " << response.status;
    } catch (const Error& error) {
      return error;
    }
    return Error("");
  }

  TempDir dir_;
  // The variables the client is built with: none unless a test sets them.
  test::FakeEnvironment env_;
  asio::thread_pool pool_{2};
};

// ---------------------------------------------------------------------------
// Status codes

TEST(ReasonPhrase, RegisteredCodesHavePhrasesOthersNone) {
  const std::vector<std::pair<int, std::optional<std::string_view>>> cases = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {308, "Permanent Redirect"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {0, std::nullopt},
      {99, std::nullopt},
      {199, std::nullopt},
      {306, std::nullopt},  // reserved, unused
      {418, std::nullopt},  // reserved, unused
      {509, std::nullopt},
      {599, std::nullopt},
      {1000, std::nullopt},
  };
  for (const auto& [status, phrase] : cases) {
    EXPECT_EQ(reason_phrase(status), phrase) << status;
  }
}

TEST(ReasonPhrase, StatusTextJoinsCodeAndPhrase) {
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpRequestTimeout, IsThirtySeconds) { EXPECT_EQ(HTTP_REQUEST_TIMEOUT, std::chrono::seconds(30)); }

// ---------------------------------------------------------------------------
// The request on the wire

TEST_F(HttpClientTest, EveryRequestCarriesExactlyTheProfileHeaders) {
  struct Case {
    std::string name;
    std::string path;
    Headers headers;
    std::string body;
    std::string target;
    std::vector<std::string> extra_lines;  // after accept, content-type, content-length
    std::optional<std::string> content_type;
  };
  const std::string big(2 * 1024 * 1024 + 3, 'x');
  const std::vector<Case> cases = {
      {"plain", "/agent/enroll", {}, R"({"a":1})", "/agent/enroll", {}, {}},
      {"bearer",
       "/ingest",
       {{"authorization", "Bearer tok"}},
       "{}",
       "/ingest",
       {"authorization: Bearer tok"},
       {}},
      {"empty token",
       "/ingest",
       {{"authorization", "Bearer "}},
       "{}",
       "/ingest",
       {"authorization: Bearer "},
       {}},
      {"names lowered", "/", {{"X-Trace-Id", "7"}}, "{}", "/", {"x-trace-id: 7"}, {}},
      {"tab and high bytes kept",
       "/",
       {{"x-note", "a\tb \xC3\xA4"}},
       "{}",
       "/",
       {"x-note: a\tb \xC3\xA4"},
       {}},
      {"own content type",
       "/",
       {{"content-type", "application/x-ndjson"}},
       "{}",
       "/",
       {"content-type: application/x-ndjson"},
       "none"},
      {"normalised target", "/a/./b/../c?x=1 2#frag", {}, "{}", "/a/c?x=1%202", {}, {}},
      {"empty body", "/", {}, "", "/", {}, {}},
      // Above 1 MiB curl would announce "Expect: 100-continue" and wait.
      {"large body", "/big", {}, big, "/big", {}, {}},
  };
  LoopbackServer server;
  auto client = build();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(*client, server.url(c.path), c.headers, c.body).status, 200);
    ASSERT_TRUE(server.wait_for_requests(i + 1));
    const RecordedRequest request = server.requests()[i];
    std::vector<std::string> lines = {"host: " + server.authority(), "accept: */*"};
    if (!c.content_type) lines.push_back("content-type: application/json");
    lines.push_back("content-length: " + std::to_string(c.body.size()));
    lines.insert(lines.end(), c.extra_lines.begin(), c.extra_lines.end());
    EXPECT_EQ(request.head, expected_head("POST " + c.target + " HTTP/1.1", lines));
    EXPECT_TRUE(request.body == c.body) << "body of " << request.body.size() << " bytes";
  }
}

TEST_F(HttpClientTest, ConnectionIsKeptAliveBetweenRequests) {
  LoopbackServer server;
  auto client = build();
  EXPECT_EQ(post(*client, server.url("/one")).status, 200);
  EXPECT_EQ(post(*client, server.url("/two")).status, 200);
  ASSERT_TRUE(server.wait_for_requests(2));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, ConnectionClosedByTheServerIsReplacedForTheNextRequest) {
  const std::vector<Reply> closing = {
      Reply{.close = true},                                          // announced
      Reply{.raw = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"},  // not announced
  };
  for (const auto& reply : closing) {
    LoopbackServer server({reply});
    auto client = build();
    EXPECT_EQ(post(*client, server.url("/one")).status, 200);
    // Closed before the next request starts; a close that crosses a request
    // on the way fails that request (it is not sent twice).
    ASSERT_TRUE(server.wait_for_closed(1));
    EXPECT_EQ(post(*client, server.url("/two")).status, 200);
    ASSERT_TRUE(server.wait_for_requests(2));
    const auto requests = server.requests();
    EXPECT_EQ(requests.back().target, "/two");
    EXPECT_NE(requests.front().connection, requests.back().connection);
  }
}

TEST_F(HttpClientTest, KeptAliveConnectionClosedUnderARequestFailsItWithoutASecondAttempt) {
  // The server reads the second request and closes the connection without an
  // answer, as one does that closes an idle connection just as the next
  // request arrives: the request may have been taken, so it is not sent again.
  LoopbackServer server({Reply{}, Reply{.raw = ""}});
  auto client = build();
  EXPECT_EQ(post(*client, server.url("/one")).status, 200);
  const Error error = post_error(*client, server.url("/two"), {}, R"({"samples":[]})");
  EXPECT_EQ(error.message(), "error sending request for url (" + server.url("/two") + ")");
  EXPECT_EQ(error.causes().size(), 1u);
  EXPECT_FALSE(server.wait_for_requests(3, std::chrono::milliseconds(300)));
  EXPECT_EQ(server.connections(), 1u);
  // The next request goes out once, on a fresh connection.
  EXPECT_EQ(post(*client, server.url("/three")).status, 200);
  ASSERT_TRUE(server.wait_for_requests(3));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/two");
  EXPECT_EQ(requests[2].target, "/three");
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(HttpClientTest, SocketNumbersUsedAgainForNewConnectionsAreWatchedAfresh) {
  // Every reply closes its connection, so each request opens a socket that
  // usually gets the number of the one just closed; a kept-alive connection
  // to a second server runs in between.
  LoopbackServer closing;
  closing.set_fallback(Reply{.close = true});
  LoopbackServer kept;
  auto client = build(std::chrono::seconds(10));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(post(*client, closing.url("/closing/" + std::to_string(i))).status, 200);
    EXPECT_EQ(post(*client, kept.url("/kept/" + std::to_string(i))).status, 200);
  }
  ASSERT_TRUE(closing.wait_for_requests(6));
  ASSERT_TRUE(kept.wait_for_requests(6));
  EXPECT_EQ(closing.connections(), 6u);
  EXPECT_EQ(kept.connections(), 1u);
}

TEST_F(HttpClientTest, TimeLimitHoldsForARequestThatFollowsQuickOnes) {
  // The earlier requests leave the client's timer set for their own, earlier
  // limits; the request that never gets an answer must still end at its own.
  LoopbackServer quick;
  LoopbackServer silent({}, ServerOptions{.silent = true});
  auto client = build(std::chrono::seconds(1));
  EXPECT_EQ(post(*client, quick.url("/one")).status, 200);
  EXPECT_EQ(post(*client, quick.url("/two")).status, 200);
  const Error error = post_error(*client, silent.url("/slow"));
  EXPECT_EQ(error.message(), "error sending request for url (" + silent.url("/slow") + ")");
  EXPECT_EQ(error.causes(), std::vector<std::string>{"operation timed out"});
  // And the client goes on working afterwards.
  EXPECT_EQ(post(*client, quick.url("/three")).status, 200);
}

TEST_F(HttpClientTest, ServerOverIpv6) {
  std::optional<LoopbackServer> server;
  try {
    server.emplace(std::vector<Reply>{}, ServerOptions{.ipv6 = true});
  } catch (const std::system_error&) {
    GTEST_SKIP() << "no ::1 on this host";
  }
  auto client = build();
  EXPECT_EQ(post(*client, server->url("/v6")).status, 200);
  ASSERT_TRUE(server->wait_for_requests(1));
  EXPECT_EQ(server->requests()[0].header("host"), server->authority());
  EXPECT_EQ(server->authority().substr(0, 6), "[::1]:");
}

TEST_F(HttpClientTest, UserInformationBecomesBasicAuthorizationBeforeBearer) {
  struct Case {
    std::string userinfo;
    std::string credentials;  // what the Basic header encodes
  };
  const std::vector<Case> cases = {
      {"agent:secret@", "agent:secret"},
      {"us%40er:p%3Ass@", "us@er:p:ss"},  // percent-decoded
      {"only-user@", "only-user:"},
      {":only-pass@", ":only-pass"},
  };
  LoopbackServer server;
  auto client = build();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].userinfo);
    const std::string url = "http://" + cases[i].userinfo + server.authority() + "/ingest";
    EXPECT_EQ(post(*client, url, {{"authorization", "Bearer tok"}}).status, 200);
    ASSERT_TRUE(server.wait_for_requests(i + 1));
    const RecordedRequest request = server.requests()[i];
    // Base64 by a second implementation, OpenSSL's.
    std::string encoded(4 * ((cases[i].credentials.size() + 2) / 3) + 1, '\0');
    encoded.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(cases[i].credentials.data()),
                                   static_cast<int>(cases[i].credentials.size())));
    EXPECT_EQ(request.head, expected_head("POST /ingest HTTP/1.1",
                                          {"host: " + server.authority(), "accept: */*",
                                           "content-type: application/json", "content-length: 2",
                                           "authorization: Basic " + encoded, "authorization: Bearer tok"}));
  }
}

// ---------------------------------------------------------------------------
// Refused before any traffic

TEST_F(HttpClientTest, UnusableRequestsFailWithoutTraffic) {
  LoopbackServer server;
  const std::string valid = server.url("/ingest");
  struct Case {
    std::string url;
    Headers headers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"file:///etc/passwd", {}, "builder error for url (file:///etc/passwd)"},
      {"FILE:///etc/passwd", {}, "builder error for url (file:///etc/passwd)"},
      {"ftp://127.0.0.1/x", {}, "builder error for url (ftp://127.0.0.1/x)"},
      {"mailto:agent@example.com", {}, "builder error for url (mailto:agent@example.com)"},
      {"ftp://user:secret@127.0.0.1/", {}, "builder error for url (ftp://user:***@127.0.0.1/)"},
      {"foo://", {}, "builder error for url (foo://)"},
      {"/agent/enroll", {}, "builder error"},
      {"127.0.0.1/ingest", {}, "builder error"},
      {"", {}, "builder error"},
      {"http://", {}, "builder error"},
      {"https://exa mple/", {}, "builder error"},
      {valid, {{"authorization", "Bearer a\nb"}}, "builder error"},
      {valid, {{"authorization", "Bearer a\rb"}}, "builder error"},
      {valid, {{"authorization", std::string("Bearer a\0b", 10)}}, "builder error"},
      {valid, {{"authorization", "Bearer \x7f"}}, "builder error"},
      {valid, {{"x-bad", "\x1f"}}, "builder error"},
      {valid, {{"bad name", "v"}}, "builder error"},
      {valid, {{"", "v"}}, "builder error"},
      {valid, {{"host", "elsewhere"}}, "builder error"},
      {valid, {{"content-length", "5"}}, "builder error"},
  };
  auto client = build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Error error = post_error(*client, c.url, c.headers);
    EXPECT_EQ(error.message(), c.message);
  }
  EXPECT_EQ(server.connections(), 0u);
}

// ---------------------------------------------------------------------------
// Responses

TEST_F(HttpClientTest, StatusAndBodyAreTheFinalResponses) {
  struct Case {
    Reply reply;
    BodyPolicy policy;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Reply{.status = 201, .body = R"({"agent_id":"a"})"},
       {.read = true, .max_bytes = 1024},
       201,
       R"({"agent_id":"a"})"},
      {Reply{.status = 403, .reason = "Nope", .body = "denied"},
       {.read = true, .max_bytes = 1024},
       403,
       "denied"},
      {Reply{.status = 599, .body = "x"}, {.read = true, .max_bytes = 1024}, 599, "x"},
      {Reply{.status = 200, .body = "0123456789"}, {.read = true, .max_bytes = 10}, 200, "0123456789"},
      {Reply{.status = 204}, {.read = true, .max_bytes = 10}, 204, ""},
      {Reply{.status = 200, .body = "not kept"}, {.read = false}, 200, ""},
      {Reply{.status = 500, .body = std::string(100, 'e')},
       {.read = true, .max_bytes = 10, .success_only = true},
       500,
       ""},
      // An interim response is not the answer.
      {Reply{.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\ncontent-length: 2\r\n\r\nok"},
       {.read = true, .max_bytes = 10},
       201,
       "ok"},
      {Reply{.raw = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n"
                    "x-trailer: 1\r\n\r\n"},
       {.read = true, .max_bytes = 5},
       200,
       "abcde"},
      {Reply{.raw = "HTTP/1.0 202 Accepted\r\n\r\nuntil the end"},
       {.read = true, .max_bytes = 100},
       202,
       "until the end"},
  };
  LoopbackServer server;
  for (const auto& c : cases) server.add_reply(c.reply);
  auto client = build();
  std::size_t closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const HttpResponse response = post(*client, server.url(), {}, "{}", c.policy);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // The server closes after a raw reply; the next request must not cross
    // that close (it would fail, not be sent twice).
    if (c.reply.raw) {
      ASSERT_TRUE(server.wait_for_closed(++closed));
    }
  }
}

TEST_F(HttpClientTest, BodiesThatCannotBeReadInFullFailAsUndecodable) {
  struct Case {
    std::string name;
    Reply reply;
    BodyPolicy policy;
    std::string cause;  // empty: curl's own words
  };
  const std::vector<Case> cases = {
      {"over the bound",
       Reply{.body = "01234567890"},
       {.read = true, .max_bytes = 10},
       "response body exceeds 10 bytes"},
      {"over the bound, chunked",
       Reply{.raw = "HTTP/1.1 200 OK\r\ntransfer-encoding: "
                    "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"},
       {.read = true, .max_bytes = 8},
       "response body exceeds 8 bytes"},
      {"success only still bounds a 2xx",
       Reply{.body = std::string(11, 'a')},
       {.read = true, .max_bytes = 10, .success_only = true},
       "response body exceeds 10 bytes"},
      {"connection closed early",
       Reply{.raw = "HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\nonly this"},
       {.read = true, .max_bytes = 100},
       ""},
  };
  LoopbackServer server;
  auto client = build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.add_reply(c.reply);
    const Error error = post_error(*client, server.url(), {}, "{}", c.policy);
    EXPECT_EQ(error.message(), "error decoding response body");
    ASSERT_FALSE(error.causes().empty());
    if (!c.cause.empty()) {
      EXPECT_EQ(error.causes(), std::vector<std::string>{c.cause});
    }
  }
}

TEST_F(HttpClientTest, DroppedBodyKeepsTheConnectionWhenSmallAndIsCutOffWhenLarge) {
  LoopbackServer server(
      {Reply{.body = std::string(1000, 'a')}, Reply{}, Reply{.body = std::string(4 << 20, 'b')}, Reply{}});
  auto client = build();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post(*client, server.url("/" + std::to_string(i))).status, 200);
  ASSERT_TRUE(server.wait_for_requests(4));
  const auto requests = server.requests();
  EXPECT_EQ(requests[1].connection, requests[0].connection);  // a small body was read to the end
  EXPECT_EQ(requests[2].connection, requests[0].connection);
  EXPECT_NE(requests[3].connection, requests[2].connection);  // the large one was not
}

TEST_F(HttpClientTest, DroppedBodyIsNotWaitedForButARequestedOneCountsAgainstTheTimeLimit) {
  LoopbackServer server;
  auto client = build(std::chrono::seconds(1));
  // The head arrives at once; the body only after the time limit.
  server.add_reply(Reply{.body = "late", .body_delay = std::chrono::seconds(3)});
  EXPECT_EQ(post(*client, server.url("/drop"), {}, "{}", {.read = false}).status, 200);

  server.add_reply(Reply{.body = "late", .body_delay = std::chrono::seconds(3)});
  const Error error = post_error(*client, server.url("/read"), {}, "{}", {.read = true, .max_bytes = 100});
  EXPECT_EQ(error.message(), "error decoding response body");
  EXPECT_EQ(error.causes(), std::vector<std::string>{"operation timed out"});
}

// ---------------------------------------------------------------------------
// Failures while sending

TEST_F(HttpClientTest, ServerThatNeverAnswersHitsTheTimeLimit) {
  LoopbackServer server({}, ServerOptions{.silent = true});
  auto client = build(std::chrono::seconds(1));
  const std::string url = "http://agent:secret@" + server.authority() + "/slow";
  const Error error = post_error(*client, url);
  EXPECT_EQ(error.message(),
            "error sending request for url (http://agent:***@" + server.authority() + "/slow)");
  EXPECT_EQ(error.causes(), std::vector<std::string>{"operation timed out"});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeRedirectChain) {
  // Each hop alone is well inside the limit; the three together are not.
  const auto hop = std::chrono::milliseconds(700);
  LoopbackServer server({Reply{.status = 307, .headers = {{"location", "/2"}}, .delay = hop},
                         Reply{.status = 307, .headers = {{"location", "/3"}}, .delay = hop},
                         Reply{.status = 200, .delay = hop}});
  auto client = build(std::chrono::milliseconds(1500));
  const Error error = post_error(*client, server.url("/1"));
  EXPECT_EQ(error.causes(), std::vector<std::string>{"operation timed out"});
  EXPECT_EQ(error.message().rfind("error sending request for url (" + server.origin() + "/", 0), 0u)
      << error.message();
}

TEST_F(HttpClientTest, RefusedConnectionIsASendingError) {
  auto client = build();
  const std::string url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/ingest";
  const Error error = post_error(*client, url);
  EXPECT_EQ(error.message(), "error sending request for url (" + url + ")");
  ASSERT_EQ(error.causes().size(), 1u);
  EXPECT_NE(error.causes()[0].find("onnect"), std::string::npos) << error.causes()[0];
}

// ---------------------------------------------------------------------------
// TLS

// The directory layout OpenSSL looks certificates up in: "<subject hash>.0".
void install_hashed(const std::filesystem::path& ca_file, const std::filesystem::path& dir) {
  FILE* file = std::fopen(ca_file.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(cert, nullptr);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ca_file, dir / name);
}

TEST_F(HttpClientTest, TlsServerIsTrustedOnlyThroughTheConfiguredStore) {
  const auto identity = test::make_tls_identity(dir_.path());
  install_hashed(identity.ca_file, dir_ / "hashed");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"system store only", {}, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", identity.ca_file.string()}}, true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", (dir_ / "hashed").string()}}, true},
      {"SSL_CERT_FILE of another CA",
       {{"SSL_CERT_FILE", test::make_tls_identity(dir_.path()).ca_file.string()}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({}, ServerOptions{.tls = identity});
    std::unique_ptr<HttpClient> client;
    {
      test::FakeEnvironment env = env_;
      for (const auto& [name, value] : c.env) env.set(name, value);
      client = build(env);
    }
    if (c.trusted) {
      EXPECT_EQ(post(*client, server.url("/secure")).status, 200);
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      const Error error = post_error(*client, server.url("/secure"));
      EXPECT_EQ(error.message(), "error sending request for url (" + server.url("/secure") + ")");
      ASSERT_EQ(error.causes().size(), 1u);
      EXPECT_NE(error.causes()[0].find("certificate"), std::string::npos) << error.causes()[0];
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// The push takes a failure as a value: the same error, message and causes,
// that post_json throws, for each way a request fails, and the response when
// it succeeds.
TEST_F(HttpClientTest, FailuresAsValuesAreTheErrorsPostJsonThrows) {
  const auto identity = test::make_tls_identity(dir_.path());
  LoopbackServer plain;
  LoopbackServer untrusted({}, ServerOptions{.tls = identity});
  env_.set("HTTPS_PROXY", "::::");
  auto client = build();
  auto try_post = [&](const std::string& url) {
    return asio::co_spawn(pool_, client->try_post_json(url, {}, "{}", {}), asio::use_future).get();
  };
  // curl's remark on a refused connection says how long it took.
  auto untimed = [](const std::vector<std::string>& causes) {
    const std::regex elapsed(" after [0-9]+ ms");
    std::vector<std::string> out;
    out.reserve(causes.size());
    for (const auto& cause : causes) out.push_back(std::regex_replace(cause, elapsed, ""));
    return out;
  };
  const std::vector<std::string> failing = {
      "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/ingest",  // refused
      untrusted.url("/ingest"),                                               // proxy variable unusable
      "ftp://127.0.0.1/ingest",                                               // not http or https
      "http://exa mple/",                                                     // does not parse
  };
  for (const auto& url : failing) {
    SCOPED_TRACE(url);
    const Error thrown = post_error(*client, url);
    const auto outcome = try_post(url);
    const Error* value = std::get_if<Error>(&outcome);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->message(), thrown.message());
    EXPECT_EQ(untimed(value->causes()), untimed(thrown.causes()));
  }
  env_.unset("HTTPS_PROXY");
  client = build();
  {
    SCOPED_TRACE("certificate not trusted");
    const Error thrown = post_error(*client, untrusted.url("/ingest"));
    const auto outcome = try_post(untrusted.url("/ingest"));
    const Error* value = std::get_if<Error>(&outcome);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->message(), "error sending request for url (" + untrusted.url("/ingest") + ")");
    EXPECT_EQ(value->message(), thrown.message());
    EXPECT_EQ(untimed(value->causes()), untimed(thrown.causes()));
  }
  const auto outcome = try_post(plain.url("/ingest"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome));
  EXPECT_EQ(std::get<HttpResponse>(outcome).status, 200);
  EXPECT_EQ(plain.requests().size(), 1u);
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(HttpClientTest, TlsCertificateForAnotherNameIsRefusedBeforeSending) {
  const auto identity = test::make_tls_identity(dir_.path(), {"wrong.example"});
  env_.set("SSL_CERT_FILE", identity.ca_file.string());
  LoopbackServer server({}, ServerOptions{.tls = identity});
  auto client = build();
  const Error error = post_error(*client, server.url("/secure"), {{"authorization", "Bearer secret"}});
  EXPECT_EQ(error.message(), "error sending request for url (" + server.url("/secure") + ")");
  ASSERT_EQ(error.causes().size(), 1u);
  EXPECT_NE(error.causes()[0].find("127.0.0.1"), std::string::npos) << error.causes()[0];
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, TlsOneTwoAndOneThreeAreSpoken) {
  const auto identity = test::make_tls_identity(dir_.path());
  env_.set("SSL_CERT_FILE", identity.ca_file.string());
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    LoopbackServer server({}, ServerOptions{.tls = identity, .tls_max_version = version});
    auto client = build();
    EXPECT_EQ(post(*client, server.url("/"), {}, "{}", {.read = true, .max_bytes = 10}).status, 200);
    EXPECT_EQ(server.tls_failures(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Proxies

TEST_F(HttpClientTest, ProxyIsChosenFromTheEnvironment) {
  const auto identity = test::make_tls_identity(dir_.path());
  env_.set("SSL_CERT_FILE", identity.ca_file.string());
  LoopbackServer plain;
  LoopbackServer secure({}, ServerOptions{.tls = identity});
  LoopbackProxy a;
  LoopbackProxy b;
  const std::string A = a.url();
  const std::string B = b.url();
  struct Case {
    std::string scheme;  // of the request
    std::map<std::string, std::string> env;
    char expected;  // 'A', 'B' or '-' for direct
    std::string host = "127.0.0.1";
  };
  const std::vector<Case> cases = {
      {"http", {}, '-'},
      {"http", {{"HTTP_PROXY", A}}, 'A'},
      {"http", {{"http_proxy", A}}, 'A'},
      {"http", {{"HTTP_PROXY", A}, {"http_proxy", B}}, 'A'},
      // Set to the empty string is set: no proxy for that scheme, and no
      // fallback to ALL_PROXY or the other case.
      {"http", {{"HTTP_PROXY", ""}, {"http_proxy", B}}, '-'},
      {"http", {{"HTTP_PROXY", ""}, {"ALL_PROXY", B}}, '-'},
      {"http", {{"http_proxy", ""}, {"ALL_PROXY", B}}, '-'},
      {"http", {{"ALL_PROXY", ""}, {"all_proxy", B}}, '-'},
      {"https", {{"HTTPS_PROXY", ""}, {"https_proxy", B}}, '-'},
      {"https", {{"https_proxy", ""}, {"all_proxy", B}}, '-'},
      {"http", {{"HTTP_PROXY", A}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}}, 'A'},
      {"http", {{"ALL_PROXY", A}}, 'A'},
      {"http", {{"all_proxy", A}}, 'A'},
      {"http", {{"ALL_PROXY", A}, {"all_proxy", B}}, 'A'},
      {"http", {{"HTTP_PROXY", A}, {"ALL_PROXY", B}}, 'A'},
      {"http", {{"HTTPS_PROXY", A}}, '-'},
      {"http", {{"HTTP_PROXY", A.substr(7)}}, 'A'},  // bare host:port
      {"https", {{"HTTPS_PROXY", A}}, 'A'},
      {"https", {{"https_proxy", A}}, 'A'},
      {"https", {{"HTTPS_PROXY", A}, {"https_proxy", B}}, 'A'},
      {"https", {{"HTTP_PROXY", A}}, '-'},
      {"https", {{"ALL_PROXY", A}}, 'A'},
      {"https", {{"HTTPS_PROXY", A}, {"ALL_PROXY", B}}, 'A'},
      {"http", {{"HTTP_PROXY", A}, {"REQUEST_METHOD", "GET"}}, '-'},
      {"http", {{"ALL_PROXY", A}, {"REQUEST_METHOD", ""}}, '-'},
      {"https", {{"HTTPS_PROXY", A}, {"REQUEST_METHOD", "POST"}}, '-'},
      {"http", {{"HTTP_PROXY", A}, {"NO_PROXY", "127.0.0.1"}}, '-'},
      {"http", {{"HTTP_PROXY", A}, {"no_proxy", "127.0.0.1"}}, '-'},
      {"http", {{"HTTP_PROXY", A}, {"NO_PROXY", "10.0.0.0/8"}, {"no_proxy", "127.0.0.1"}}, 'A'},
      {"http", {{"HTTP_PROXY", A}, {"NO_PROXY", "other.example, 127.0.0.0/8"}}, '-'},
      {"https", {{"HTTPS_PROXY", A}, {"NO_PROXY", "127.0.0.1"}}, '-'},
      {"http", {{"HTTP_PROXY", A}, {"NO_PROXY", "10.0.0.0/8"}}, 'A'},
      {"http", {{"HTTP_PROXY", A}, {"NO_PROXY", "localhost"}}, '-', "localhost"},
      {"http", {{"HTTP_PROXY", A}, {"NO_PROXY", "127.0.0.1"}}, 'A', "localhost"},
      {"http", {{"HTTP_PROXY", A}, {"NO_PROXY", "*"}}, '-'},
      // Under a web server no variable counts, NO_PROXY included.
      {"http", {{"NO_PROXY", "127.0.0.1"}, {"REQUEST_METHOD", "GET"}}, '-'},
  };
  for (const auto& c : cases) {
    std::string description = c.scheme + " with";
    for (const auto& [name, value] : c.env) description.append(" ").append(name).append("=").append(value);
    SCOPED_TRACE(description);
    const LoopbackServer& server = c.scheme == "https" ? secure : plain;
    const std::string url = c.scheme + "://" + c.host + ":" + std::to_string(server.port()) + "/via";
    std::unique_ptr<HttpClient> client;
    {
      test::FakeEnvironment env = env_;
      for (const auto& [name, value] : c.env) env.set(name, value);
      client = build(env);
    }
    const std::size_t before_a = a.requests().size();
    const std::size_t before_b = b.requests().size();
    const std::size_t before_origin = server.requests().size();
    EXPECT_EQ(post(*client, url).status, 200);
    client.reset();
    EXPECT_EQ(a.requests().size() - before_a, c.expected == 'A' ? 1u : 0u);
    EXPECT_EQ(b.requests().size() - before_b, c.expected == 'B' ? 1u : 0u);
    EXPECT_EQ(server.requests().size() - before_origin, 1u);
  }
}

TEST_F(HttpClientTest, ProxiedRequestsKeepTheProfile) {
  const auto identity = test::make_tls_identity(dir_.path());
  env_.set("SSL_CERT_FILE", identity.ca_file.string());
  LoopbackServer plain;
  LoopbackServer secure({}, ServerOptions{.tls = identity});
  LoopbackProxy proxy;
  const std::string proxy_url = "http://proxy%20user:pw@" + proxy.url().substr(7);
  env_.set("HTTP_PROXY", proxy_url);
  env_.set("HTTPS_PROXY", proxy_url);
  auto client = build();
  EXPECT_EQ(post(*client, plain.url("/p?q=1"), {{"authorization", "Bearer tok"}}).status, 200);
  EXPECT_EQ(post(*client, secure.url("/s"), {{"authorization", "Bearer tok"}}).status, 200);
  ASSERT_TRUE(proxy.wait_for_requests(2));
  const auto seen = proxy.requests();
  const std::string proxy_authorization =
      "proxy-authorization: Basic cHJveHkgdXNlcjpwdw==";  // "proxy user:pw"
  EXPECT_EQ(seen[0].head,
            expected_head("POST " + plain.url("/p?q=1") + " HTTP/1.1",
                          {"host: " + plain.authority(), "accept: */*", "content-type: application/json",
                           "content-length: 2", "authorization: Bearer tok", proxy_authorization}));
  EXPECT_EQ(seen[1].head, expected_head("CONNECT " + secure.authority() + " HTTP/1.1",
                                        {"host: " + secure.authority(), proxy_authorization}));
  ASSERT_TRUE(secure.wait_for_requests(1));
  EXPECT_EQ(secure.requests()[0].head,
            expected_head("POST /s HTTP/1.1",
                          {"host: " + secure.authority(), "accept: */*", "content-type: application/json",
                           "content-length: 2", "authorization: Bearer tok"}));
}

TEST_F(HttpClientTest, UnusableProxyVariableFailsOnlyTheRequestsThatWouldUseIt) {
  const auto identity = test::make_tls_identity(dir_.path());
  env_.set("SSL_CERT_FILE", identity.ca_file.string());
  LoopbackServer plain;
  LoopbackServer secure({}, ServerOptions{.tls = identity});
  LoopbackProxy proxy;
  // Ill-formed UTF-8 split by a tab: the URL parser drops the tab before it
  // decodes, which would make a valid character of the bytes.
  const std::string split = proxy.url() + "/\xe4\t\xbd\xa0";
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;  // of the request
    std::string cause;   // beneath "builder error"; empty: the request goes through, directly
  };
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "gopher://127.0.0.1:1"}}, "https", "invalid proxy URL in HTTPS_PROXY"},
      {{{"HTTPS_PROXY", "gopher://127.0.0.1:1"}}, "http", ""},
      {{{"HTTP_PROXY", "::::"}}, "http", "invalid proxy URL in HTTP_PROXY"},
      {{{"HTTP_PROXY", "::::"}}, "https", ""},
      {{{"HTTP_PROXY", "::::"}, {"http_proxy", proxy.url()}}, "http", "invalid proxy URL in HTTP_PROXY"},
      {{{"ALL_PROXY", "http://"}}, "http", "invalid proxy URL in ALL_PROXY"},
      {{{"ALL_PROXY", "http://"}}, "https", "invalid proxy URL in ALL_PROXY"},
      {{{"ALL_PROXY", "http://"}, {"HTTPS_PROXY", ""}}, "https", ""},
      {{{"HTTP_PROXY", split}}, "http", "invalid UTF-8 in HTTP_PROXY"},
      {{{"http_proxy", split}}, "http", "invalid UTF-8 in HTTP_PROXY"},
      {{{"ALL_PROXY", proxy.url() + "/\xff"}}, "http", "invalid UTF-8 in ALL_PROXY"},
      {{{"HTTPS_PROXY", split}}, "http", ""},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1,\xff"}}, "http", "invalid UTF-8 in NO_PROXY"},
      {{{"NO_PROXY", "127.0.0.1,\xff"}}, "http", ""},
      {{{"HTTP_PROXY", "::::"}, {"REQUEST_METHOD", "GET"}}, "http", ""},
  };
  for (const auto& c : cases) {
    std::string description = c.scheme + " with";
    for (const auto& [name, value] : c.env) description.append(" ").append(name).append("=").append(value);
    SCOPED_TRACE(description);
    const LoopbackServer& server = c.scheme == "https" ? secure : plain;
    const std::string url = server.url("/direct");
    std::unique_ptr<HttpClient> client;
    std::optional<Error> build_error;
    {
      test::FakeEnvironment env = env_;
      for (const auto& [name, value] : c.env) env.set(name, value);
      client = build(env);
      // Told the URL, the build fails where the request would.
      try {
        build_http_client(pool_.get_executor(), url, env.lookup());
      } catch (const Error& error) {
        build_error = error;
      }
    }
    const std::size_t before = server.requests().size();
    if (c.cause.empty()) {
      EXPECT_EQ(post(*client, url).status, 200);
      EXPECT_EQ(server.requests().size(), before + 1);
      EXPECT_FALSE(build_error);
    } else {
      const Error error = post_error(*client, url);
      EXPECT_EQ(error.message(), "builder error");
      EXPECT_EQ(error.causes(), std::vector<std::string>{c.cause});
      EXPECT_EQ(server.requests().size(), before);
      ASSERT_TRUE(build_error);
      EXPECT_EQ(build_error->message(), "builder error");
      EXPECT_EQ(build_error->causes(), std::vector<std::string>{c.cause});
    }
  }
  EXPECT_TRUE(proxy.requests().empty());

  // A redirect to the scheme of the unusable variable is not followed.
  env_.set("HTTPS_PROXY", "::::");
  auto client = build();
  plain.add_reply(Reply::redirect(307, secure.url("/secure")));
  const std::size_t before = secure.requests().size();
  const Error error = post_error(*client, plain.url("/start"));
  EXPECT_EQ(error.message(), "error following redirect for url (" + plain.url("/start") + ")");
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"builder error", "invalid proxy URL in HTTPS_PROXY"}));
  EXPECT_EQ(secure.requests().size(), before);
}

TEST(ProxyConfig, ReadFromTheEnvironment) {
  // `environment` stands for the process's variables.
  struct Case {
    std::map<std::string, std::string> env;
    std::string http, https;  // curl's proxy URL, "-" for none, "!" + cause for an error
    std::string no_proxy;
  };
  const std::vector<Case> cases = {
      {{}, "-", "-", ""},
      {{{"http_proxy", "127.0.0.1:3128"}}, "http://127.0.0.1:3128", "-", ""},
      {{{"ALL_PROXY", "socks5h://u:p@[::1]:1080"}}, "socks5h://[::1]:1080", "socks5h://[::1]:1080", ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://127.0.0.1:1"}, {"ALL_PROXY", "http://127.0.0.1:2"}},
       "http://127.0.0.1:2",
       "-",
       ""},
      {{{"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}}, "-", "-", ""},
      {{{"no_proxy", "localhost"}}, "-", "-", "localhost"},
      // The example of an ill-formed sequence split by a tab, in the host.
      {{{"HTTP_PROXY", "http://\xe4\t\xbd\xa0\xe5\xa5\xbd/"}}, "!invalid UTF-8 in HTTP_PROXY", "-", ""},
      {{{"HTTPS_PROXY", "ftp://127.0.0.1"}}, "-", "!invalid proxy URL in HTTPS_PROXY", ""},
      {{{"ALL_PROXY", "http://127.0.0.1:1"}, {"REQUEST_METHOD", ""}}, "-", "-", ""},
  };
  const auto shown = [](const ProxyChoice& choice) -> std::string {
    if (choice.error) return "!" + choice.error->causes().at(0);
    return choice.proxy ? choice.proxy->curl_url : "-";
  };
  for (const auto& c : cases) {
    std::string description;
    for (const auto& [name, value] : c.env) description.append(" ").append(name).append("=").append(value);
    SCOPED_TRACE(description);
    const ProxyConfig config = read_proxy_config([&](const char* name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(shown(config.http), c.http);
    EXPECT_EQ(shown(config.https), c.https);
    EXPECT_EQ(config.no_proxy, c.no_proxy);
  }
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpClientTest, RedirectStatusDecidesMethodAndBody) {
  struct Case {
    int status;
    bool keeps_post;
  };
  const std::vector<Case> cases = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  // One client throughout: a request after a redirect that turned into a GET
  // is a POST again.
  LoopbackServer server;
  auto client = build();
  const std::vector<std::string> post_lines = {"host: " + server.authority(), "accept: */*",
                                               "content-type: application/json", "content-length: 7",
                                               "authorization: Bearer tok"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.status);
    server.add_reply(Reply::redirect(c.status, "/next?step=2"));
    server.add_reply(Reply{.status = 202, .body = "done"});
    const HttpResponse response = post(*client, server.url("/start"), {{"authorization", "Bearer tok"}},
                                       R"({"n":1})", {.read = true, .max_bytes = 100});
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(response.body, "done");
    ASSERT_TRUE(server.wait_for_requests(2 * i + 2));
    const RecordedRequest first = server.requests()[2 * i];
    const RecordedRequest second = server.requests()[2 * i + 1];
    EXPECT_EQ(first.head, expected_head("POST /start HTTP/1.1", post_lines));
    EXPECT_EQ(first.body, R"({"n":1})");
    if (c.keeps_post) {
      EXPECT_EQ(second.head, expected_head("POST /next?step=2 HTTP/1.1", post_lines));
      EXPECT_EQ(second.body, R"({"n":1})");
    } else {
      EXPECT_EQ(second.head,
                expected_head("GET /next?step=2 HTTP/1.1",
                              {"host: " + server.authority(), "accept: */*", "authorization: Bearer tok"}));
      EXPECT_EQ(second.body, "");
    }
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  for (const int redirects : {10, 11}) {
    SCOPED_TRACE(redirects);
    LoopbackServer server;
    for (int i = 0; i < redirects; ++i) server.add_reply(Reply::redirect(302, "/r" + std::to_string(i + 1)));
    server.add_reply(Reply{.status = 200, .body = "end"});
    auto client = build();
    if (redirects == 10) {
      const HttpResponse response =
          post(*client, server.url("/r0"), {}, "{}", {.read = true, .max_bytes = 10});
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "end");
      EXPECT_EQ(server.requests().size(), 11u);
      EXPECT_EQ(server.requests().back().target, "/r10");
    } else {
      const Error error = post_error(*client, server.url("/r0"));
      EXPECT_EQ(error.message(), "error following redirect for url (" + server.url("/r0") + ")");
      EXPECT_EQ(server.requests().size(), 11u);
    }
  }
}

TEST_F(HttpClientTest, RedirectLocationsAreResolvedAgainstTheCurrentUrl) {
  LoopbackServer other;
  LoopbackServer server({Reply::redirect(307, "b/../c?x=%41"),
                         Reply{.status = 307, .headers = {{"LOCATION", " //" + other.authority() + "/o "}}}});
  // A redirect's body is not kept, however large.
  Reply large = Reply::redirect(308, "/final");
  large.body = std::string(1 << 20, 'r');
  other.add_reply(large);
  other.set_fallback(Reply{.body = "landed"});
  auto client = build();
  const HttpResponse response =
      post(*client, server.url("/dir/a"), {}, "{}", {.read = true, .max_bytes = 10});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "landed");
  ASSERT_TRUE(other.wait_for_requests(2));
  EXPECT_EQ(server.requests()[1].target, "/dir/c?x=%41");
  EXPECT_EQ(other.requests()[0].target, "/o");
  EXPECT_EQ(other.requests()[1].target, "/final");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, RedirectsThatCannotBeFollowed) {
  const std::vector<std::string> locations = {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://[::1",
                                              "http://", "gopher:x"};
  LoopbackServer server;
  auto client = build();
  for (const auto& location : locations) {
    SCOPED_TRACE(location);
    server.add_reply(Reply::redirect(302, location));
    const Error error = post_error(*client, server.url("/start"));
    EXPECT_EQ(error.message(), "error following redirect for url (" + server.url("/start") + ")");
    EXPECT_EQ(error.causes().size(), 1u);
  }
  EXPECT_EQ(server.requests().size(), locations.size());
}

TEST_F(HttpClientTest, ErrorsAfterARedirectNameTheUrlAskedFor) {
  LoopbackServer server;
  LoopbackServer silent({}, ServerOptions{.silent = true});
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/closed";
  // The caller's text and its normalised form, password hidden.
  const std::string asked = "HTTP://agent:secret@" + server.authority() + "/a/../start?x=1#f";
  const std::string shown = "http://agent:***@" + server.authority() + "/start?x=1#f";
  struct Case {
    std::vector<Reply> replies;
    std::string message;
  };
  std::vector<Reply> eleven;
  eleven.reserve(11);
  for (int i = 0; i < 11; ++i) eleven.push_back(Reply::redirect(302, "/again" + std::to_string(i)));
  const std::vector<Case> cases = {
      {{Reply::redirect(307, closed)}, "error sending request for url (" + shown + ")"},
      {{Reply::redirect(302, "/hop"), Reply::redirect(308, silent.url("/never"))},
       "error sending request for url (" + shown + ")"},
      {{Reply::redirect(301, "/hop"), Reply::redirect(302, "ftp://127.0.0.1/x")},
       "error following redirect for url (" + shown + ")"},
      {eleven, "error following redirect for url (" + shown + ")"},
  };
  auto client = build(std::chrono::seconds(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies.back().headers.empty() ? "" : c.replies.back().headers.back().second);
    for (const auto& reply : c.replies) server.add_reply(reply);
    EXPECT_EQ(post_error(*client, asked).message(), c.message);
  }
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsNotFollowed) {
  const auto identity = test::make_tls_identity(dir_.path());
  env_.set("SSL_CERT_FILE", identity.ca_file.string());
  LoopbackServer plain;
  LoopbackServer secure({}, ServerOptions{.tls = identity});
  auto client = build();
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    secure.add_reply(Reply::redirect(status, plain.url("/clear")));
    const Error error =
        post_error(*client, secure.url("/enroll"), {{"authorization", "Bearer plmr_secret"}}, R"({"t":1})");
    EXPECT_EQ(error.message(), "error following redirect for url (" + secure.url("/enroll") + ")");
    EXPECT_EQ(error.causes(), std::vector<std::string>{"redirect from https to http is not allowed"});
  }
  EXPECT_EQ(secure.requests().size(), 5u);
  EXPECT_TRUE(plain.requests().empty());
  // Within https, and from http to https, redirects are followed.
  secure.add_reply(Reply::redirect(307, "/again"));
  EXPECT_EQ(post(*client, secure.url("/enroll")).status, 200);
  plain.add_reply(Reply::redirect(307, secure.url("/up")));
  EXPECT_EQ(post(*client, plain.url("/start")).status, 200);
  EXPECT_EQ(secure.requests().back().target, "/up");
}

TEST_F(HttpClientTest, RedirectWithoutLocationOrOfAnotherKindIsTheFinalResponse) {
  LoopbackServer server({Reply{.status = 302}, Reply{.status = 300, .headers = {{"location", "/x"}}},
                         Reply{.status = 304, .headers = {{"location", "/x"}}}});
  auto client = build();
  for (const int status : {302, 300, 304}) EXPECT_EQ(post(*client, server.url("/")).status, status);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, AuthorizationGoesOnlyToTheFirstOrigin) {
  LoopbackServer elsewhere;
  LoopbackServer origin;
  const std::string credentials = "authorization: Basic YWdlbnQ6c2VjcmV0";  // "agent:secret"
  struct Case {
    std::string name;
    std::string location;
    const LoopbackServer* second;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same origin, relative", "/same", &origin, true},
      {"same origin, absolute", origin.url("/same"), &origin, true},
      {"other port", elsewhere.url("/other"), &elsewhere, false},
      {"other host", "http://localhost:" + std::to_string(origin.port()) + "/other", &origin, false},
  };
  auto client = build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin.add_reply(Reply::redirect(307, c.location));
    const std::size_t before = c.second->requests().size();
    const std::string url = "http://agent:secret@" + origin.authority() + "/start";
    EXPECT_EQ(post(*client, url, {{"authorization", "Bearer tok"}, {"x-other", "1"}}).status, 200);
    ASSERT_TRUE(c.second->wait_for_requests(before + 1));
    const RecordedRequest first = origin.requests()[origin.requests().size() - (c.second == &origin ? 2 : 1)];
    const RecordedRequest second = c.second->requests().back();
    const std::string host = second.header("host").value_or("");
    const std::vector<std::string> base = {"host: " + host, "accept: */*", "content-type: application/json",
                                           "content-length: 2"};
    auto with = [&](std::vector<std::string> lines, const std::vector<std::string>& more) {
      lines.insert(lines.end(), more.begin(), more.end());
      return lines;
    };
    EXPECT_EQ(first.head, expected_head("POST /start HTTP/1.1",
                                        with({"host: " + origin.authority(), "accept: */*",
                                              "content-type: application/json", "content-length: 2"},
                                             {credentials, "authorization: Bearer tok", "x-other: 1"})));
    const std::string target = c.location.find("/same") != std::string::npos ? "/same" : "/other";
    EXPECT_EQ(second.head,
              expected_head("POST " + target + " HTTP/1.1",
                            c.kept ? with(base, {credentials, "authorization: Bearer tok", "x-other: 1"})
                                   : with(base, {"x-other: 1"})));
  }
}

// ---------------------------------------------------------------------------
// Runtime and diagnostics

TEST_F(HttpClientTest, RunsOnTheAgentRuntime) {
  LoopbackServer server({Reply{.status = 201, .body = "made"}});
  Runtime runtime;
  const std::string url = server.url("/enroll");
  std::string body;
  const int status = runtime.block_on([&]() -> asio::awaitable<int> {
    auto client = build_http_client(co_await asio::this_coro::executor, env_.lookup());
    const HttpResponse response = co_await client->post_json(url, {}, "{}", {.read = true, .max_bytes = 100});
    body = response.body;
    co_return response.status;
  }());
  EXPECT_EQ(status, 201);
  EXPECT_EQ(body, "made");
}

// Logging is installed once per process, so each case runs in a child.
void request_with_log_filter(const char* filter, const std::filesystem::path& log_path,
                             bool expect_curl_lines) {
  const test::FakeEnvironment env{{LOG_FILTER_ENV, filter}, {"NO_COLOR", "1"}};
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  if (log == nullptr || ::dup2(::fileno(log), STDOUT_FILENO) < 0) std::_Exit(10);
  install_logging(env.lookup());
  LoopbackServer server;
  {
    asio::thread_pool pool(1);
    auto client = build_http_client(pool.get_executor(), env.lookup());
    const auto response = asio::co_spawn(pool,
                                         client->post_json("http://agent:pass@" + server.authority() + "/log",
                                                           {{"authorization", "Bearer top-secret"}},
                                                           R"({"body":"hidden"})", {}),
                                         asio::use_future)
                              .get();
    if (response.status != 200) std::_Exit(11);
    client.reset();
    pool.join();
  }
  // The lines are written by the log writer's thread: wait until it is done.
  if (!flush_logging(std::chrono::minutes(1))) std::_Exit(14);
  const std::string text = test::read_file(log_path);
  const bool has_curl_lines = text.find("DEBUG curl: ") != std::string::npos;
  if (has_curl_lines != expect_curl_lines) std::_Exit(12);
  for (const char* secret : {"top-secret", "hidden", "YWdlbnQ6cGFzcw", "POST /log"}) {
    if (text.find(secret) != std::string::npos) std::_Exit(13);
  }
  std::_Exit(0);
}

TEST_F(HttpClientTest, CurlRemarksAreDebugEventsWithoutHeadersOrData) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(request_with_log_filter("curl=debug", dir_ / "debug.log", true), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(request_with_log_filter("info", dir_ / "info.log", false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelmora
