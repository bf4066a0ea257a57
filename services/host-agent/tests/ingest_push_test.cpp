#include "ingest_push.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "fakes.hpp"
#include "loopback.hpp"
#include "recording_client.hpp"
#include "sample_json.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

using test::example_sample;
using test::example_sample_json;

using test::RecordingClient;

// Pushes through `client`, or through a freshly built real client (with the
// request time limit `timeout`) when there is none, on its own io_context.
PushResult push(std::string_view url, std::string_view token, std::span<const Sample> samples,
                RecordingClient* client = nullptr, std::chrono::milliseconds timeout = HTTP_REQUEST_TIMEOUT) {
  return test::run_coroutine<PushResult>([&](asio::any_io_executor executor) -> asio::awaitable<PushResult> {
    std::unique_ptr<HttpClient> real;
    HttpClient* used = client;
    if (used == nullptr) {
      real = build_http_client(executor, test::FakeEnvironment().lookup(), timeout);
      used = real.get();
    }
    co_return co_await push_samples(*used, url, token, ingest_batch_json(samples));
  });
}

TEST(IngestPush, OnlyStatus2xxIsSuccess) {
  struct Case {
    int status;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {200, std::nullopt},
      {201, std::nullopt},
      {204, std::nullopt},
      {299, std::nullopt},
      {199, "HTTP 199 <unknown status code>"},
      {300, "HTTP 300 Multiple Choices"},
      {304, "HTTP 304 Not Modified"},
      {401, "HTTP 401 Unauthorized"},
      {404, "HTTP 404 Not Found"},
      {500, "HTTP 500 Internal Server Error"},
      {503, "HTTP 503 Service Unavailable"},
      {599, "HTTP 599 <unknown status code>"},
  };
  const std::vector<Sample> samples{example_sample()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A body the agent does not understand changes nothing.
    RecordingClient client = RecordingClient::answering(c.status, "<html>not json</html>");
    const PushResult result = push("http://127.0.0.1:9/ingest", "tok", samples, &client);
    EXPECT_EQ(result.ok(), !c.failure.has_value());
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(client.requests().size(), 1u) << "exactly one attempt";
  }
}

TEST(IngestPush, ClientErrorsBecomeTheirOutermostMessage) {
  const std::vector<Error> errors = {
      Error("error sending request for url (http://127.0.0.1:9/ingest)", {"operation timed out"}),
      Error("error sending request for url (https://127.0.0.1:9/)",
            {"client error (Connect)", "tcp connect error", "Connection refused (os error 111)"}),
      Error("builder error for url (file:///tmp/x)", {"URL scheme is not allowed"}),
      Error("builder error", {"relative URL without a base"}),
      Error("error following redirect for url (http://127.0.0.1:9/)"),
  };
  const std::vector<Sample> samples{example_sample()};
  for (const Error& error : errors) {
    SCOPED_TRACE(error.message());
    RecordingClient client([&](std::size_t) { return RecordingClient::Answer{.error = error}; });
    const PushResult result = push("http://127.0.0.1:9/ingest", "tok", samples, &client);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(*result.failure, error.message());
    EXPECT_EQ(client.requests().size(), 1u);
  }
}

TEST(IngestPush, RequestCarriesTheBatchAndOnlyTheBearerHeader) {
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::vector<Sample> samples;
    std::string body;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"one sample",
       "http://127.0.0.1:8080/api/ingest?x=1",
       "tok_abc",
       {example_sample()},
       "{\"samples\":[" + example_sample_json() + "]}",
       "Bearer tok_abc"},
      {"several samples in buffer order",
       "https://localhost/i",
       "t",
       {example_sample(900), example_sample(-1), example_sample(960)},
       "{\"samples\":[" + example_sample_json(900) + "," + example_sample_json(-1) + "," +
           example_sample_json(960) + "]}",
       "Bearer t"},
      // The URL is passed as stored, not trimmed; the token likewise, an empty
      // one still giving the scheme word and its space.
      {"empty token, untrimmed URL",
       " http://127.0.0.1/ingest ",
       "",
       {example_sample()},
       "{\"samples\":[" + example_sample_json() + "]}",
       "Bearer "},
      {"token with bytes above 0x7F",
       "http://127.0.0.1/",
       "t\xc3\xa4k",
       {example_sample()},
       "{\"samples\":[" + example_sample_json() + "]}",
       "Bearer t\xc3\xa4k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client = RecordingClient::answering(204);
    EXPECT_TRUE(push(c.url, c.token, c.samples, &client).ok());
    ASSERT_EQ(client.requests().size(), 1u);
    const auto& request = client.requests().front();
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.headers, (Headers{{"authorization", c.authorization}}));
    EXPECT_EQ(request.body, c.body);
    EXPECT_FALSE(request.body_policy.read) << "the response body is never read";
  }
}

// ---------------------------------------------------------------------------
// With the real client against loopback servers

using namespace std::chrono_literals;

test::Reply reply(int status, std::string body = {}) {
  test::Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

TEST(IngestPushOverLoopback, RequestHeadAndBodyAreExact) {
  test::LoopbackServer server({reply(204)});
  const std::vector<Sample> samples{example_sample(900), example_sample(960)};
  ASSERT_TRUE(push(server.url("/api/v1/ingest?host=a"), "tok_123", samples).ok());
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto request = server.requests().front();

  const std::string body =
      "{\"samples\":[" + example_sample_json(900) + "," + example_sample_json(960) + "]}";
  EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "POST /api/v1/ingest?host=a HTTP/1.1");
  // The client's order of header lines is its own; names, values and the
  // absence of anything else are what the server sees.
  auto headers = request.headers;
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, (test::Headers{{"accept", "*/*"},
                                    {"authorization", "Bearer tok_123"},
                                    {"content-length", std::to_string(body.size())},
                                    {"content-type", "application/json"},
                                    {"host", server.authority()}}));
  EXPECT_EQ(request.body, body);
}

TEST(IngestPushOverLoopback, OutcomesOfTheServersAnswer) {
  struct Case {
    const char* name;
    test::Reply reply;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"204 without a body", reply(204), std::nullopt},
      {"200 with a body that is not JSON", reply(200, "<html>ok</html>"), std::nullopt},
      {"401", reply(401, "{\"error\":\"bad token\"}"), "HTTP 401 Unauthorized"},
      {"500", reply(500), "HTTP 500 Internal Server Error"},
      // A large error page is dropped unread; only the status counts.
      {"503 with a large body", reply(503, std::string(4 << 20, 'x')), "HTTP 503 Service Unavailable"},
      {"599", reply(599), "HTTP 599 <unknown status code>"},
  };
  const std::vector<Sample> samples{example_sample()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackServer server({c.reply});
    EXPECT_EQ(push(server.url("/ingest"), "tok", samples).failure, c.failure);
    EXPECT_EQ(server.requests().size(), 1u) << "one attempt, no retry";
  }
}

TEST(IngestPushOverLoopback, FailuresCarryTheClientsOutermostMessage) {
  test::ServerOptions never_answers;
  never_answers.silent = true;
  test::LoopbackServer silent({}, never_answers);
  const std::uint16_t port = test::closed_port();
  struct Case {
    std::string name;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(port) + "/ingest",
       "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/ingest)"},
      {"server never answers", silent.url("/ingest"),
       "error sending request for url (" + silent.url("/ingest") + ")"},
      {"file URL", "file:///var/lib/ingest", "builder error for url (file:///var/lib/ingest)"},
      {"bare path", "/ingest", "builder error"},
  };
  const std::vector<Sample> samples{example_sample()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A short limit stands in for the 30 seconds; the client applies either the same way.
    const PushResult result = push(c.url, "tok", samples, nullptr, 500ms);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(*result.failure, c.expected);
  }
}

TEST(IngestPushOverLoopback, TokensAHeaderCannotCarryFailWithoutTraffic) {
  test::LoopbackServer server;
  struct Case {
    const char* name;
    std::string token;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"line feed", "tok\nx", false},
      {"carriage return", "tok\rx", false},
      {"NUL", std::string("tok\0x", 5), false},
      {"DEL", "tok\x7f", false},
      {"tab is allowed", "tok\tx", true},
      {"bytes from 0x80 are allowed", "tok\xc3\xa4", true},
      {"empty token", "", true},
  };
  const std::vector<Sample> samples{example_sample()};
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PushResult result = push(server.url("/ingest"), c.token, samples);
    if (c.sent) {
      EXPECT_TRUE(result.ok());
      ++expected_requests;
      ASSERT_TRUE(server.wait_for_requests(expected_requests));
      // Compared on the raw line: a parsed header value loses trailing blanks,
      // and the empty token must still leave the space after the scheme word.
      const std::string head = server.requests().back().head;
      const std::string line = "\r\nauthorization: Bearer " + c.token + "\r\n";
      EXPECT_NE(head.find(line), std::string::npos) << head;
    } else {
      EXPECT_EQ(result.failure, "builder error");
    }
    EXPECT_EQ(server.requests().size(), expected_requests);
  }
}

}  // namespace
}  // namespace pelmora
