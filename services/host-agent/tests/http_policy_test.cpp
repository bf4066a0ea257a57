#include "http_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "http_parsers.hpp"
#include "url.hpp"

namespace pelmora {
namespace {

using ::testing::ElementsAreArray;

Url url(const char* text) {
  auto parsed = parse_url(text);
  if (!parsed) throw Error(std::string("test URL does not parse: ") + text);
  return *parsed;
}

// curl's overrides that open every hop's list.
std::vector<std::string> opening(const std::string& host) {
  return {"Host:", "host: " + host, "Expect:", "Proxy-Connection:"};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HeaderLine, BlankValuesAreSentEmpty) {
  EXPECT_EQ(header_line("x-a", "1"), "x-a: 1");
  EXPECT_EQ(header_line("x-a", " b "), "x-a:  b ");
  for (const char* blank : {"", " ", "\t \t"})
    EXPECT_EQ(header_line("x-a", blank), "x-a;") << '"' << blank << '"';
}

TEST(HopHeaders, LinesOfOneHop) {
  const ProxySetting proxy_with_auth{"HTTPS_PROXY", "http://127.0.0.1:3128", "Basic cDpx", "", ""};
  const ProxySetting socks{"ALL_PROXY", "socks5://127.0.0.1:1080", std::nullopt, "u", "p"};
  struct Case {
    const char* name;
    const char* first;
    const char* current;
    Method method;
    HeaderList caller;
    const ProxySetting* proxy;
    std::vector<std::string> lines;
    std::vector<std::string> proxy_lines;
  };
  const HeaderList bearer = {{"authorization", "Bearer t"}, {"x-id", "7"}};
  const std::vector<Case> cases = {
      {"a POST with the defaults",
       "http://h:8080/p",
       "http://h:8080/p",
       Method::Post,
       {},
       nullptr,
       joined(opening("h:8080"), {"accept: */*", "content-type: application/json", "content-length: 12"}),
       {}},
      {"the caller's accept and content-type replace the defaults, in their place",
       "http://h/",
       "http://h/",
       Method::Post,
       {{"content-type", "text/plain"}, {"accept", "text/*"}},
       nullptr,
       joined(opening("h"), {"content-length: 12", "content-type: text/plain", "accept: text/*"}),
       {}},
      {"a GET after a redirect has no body headers and no content-type of the caller's",
       "http://h/",
       "http://h/next",
       Method::Get,
       {{"content-type", "text/plain"}, {"x-id", "7"}},
       nullptr,
       joined(opening("h"), {"accept: */*", "x-id: 7"}),
       {}},
      {"user information comes before the caller's authorization",
       "http://u:p@h/",
       "http://u:p@h/",
       Method::Get,
       bearer,
       nullptr,
       joined(opening("h"),
              {"accept: */*", "authorization: Basic dTpw", "authorization: Bearer t", "x-id: 7"}),
       {}},
      {"the first URL's credentials stay with its origin",
       "http://u:p@h/",
       "http://h/other",
       Method::Get,
       bearer,
       nullptr,
       joined(opening("h"),
              {"accept: */*", "authorization: Basic dTpw", "authorization: Bearer t", "x-id: 7"}),
       {}},
      {"another origin gets no credentials of the first",
       "http://u:p@h/",
       "http://h:81/",
       Method::Get,
       bearer,
       nullptr,
       joined(opening("h:81"), {"accept: */*", "x-id: 7"}),
       {}},
      {"a redirect target's own user information is its own",
       "http://u:p@h/",
       "http://v:q@other/",
       Method::Get,
       bearer,
       nullptr,
       joined(opening("other"), {"accept: */*", "authorization: Basic djpx", "x-id: 7"}),
       {}},
      {"a tunnel's CONNECT names the target and port",
       "https://h/",
       "https://h/",
       Method::Get,
       {},
       nullptr,
       joined(opening("h"), {"accept: */*"}),
       {"host: h:443", "Proxy-Connection:"}},
      {"with the proxy's credentials",
       "https://h:8443/",
       "https://h:8443/",
       Method::Get,
       {},
       &proxy_with_auth,
       joined(opening("h:8443"), {"accept: */*"}),
       {"host: h:8443", "Proxy-Connection:", "proxy-authorization: Basic cDpx"}},
      {"a plain request through a proxy carries its credentials",
       "http://h/",
       "http://h/",
       Method::Get,
       {},
       &proxy_with_auth,
       joined(opening("h"), {"accept: */*"}),
       {"proxy-authorization: Basic cDpx"}},
      {"SOCKS credentials are no header",
       "http://h/",
       "http://h/",
       Method::Get,
       {},
       &socks,
       joined(opening("h"), {"accept: */*"}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HopHeaders hop = hop_headers(url(c.first), url(c.current), c.method, c.caller, 12, c.proxy);
    EXPECT_THAT(hop.lines, ElementsAreArray(c.lines));
    EXPECT_THAT(hop.proxy_lines, ElementsAreArray(c.proxy_lines));
  }
}

TEST(NextHop, WhereARedirectGoes) {
  struct Case {
    const char* name;
    const char* current;
    Method method;
    int status;
    const char* location;
    const char* expected_url;
    Method expected_method;
  };
  const std::vector<Case> cases = {
      {"301 turns a POST into a GET", "http://h/a", Method::Post, 301, "/b", "http://h/b", Method::Get},
      {"302 likewise", "http://h/a", Method::Post, 302, "/b", "http://h/b", Method::Get},
      {"303 always", "http://h/a", Method::Post, 303, "/b", "http://h/b", Method::Get},
      {"307 repeats the POST", "http://h/a", Method::Post, 307, "/b", "http://h/b", Method::Post},
      {"308 repeats the POST", "http://h/a", Method::Post, 308, "/b", "http://h/b", Method::Post},
      {"307 after a GET stays a GET", "http://h/a", Method::Get, 307, "/b", "http://h/b", Method::Get},
      {"relative to the current URL", "http://h/x/y?q", Method::Post, 307, "z", "http://h/x/z", Method::Post},
      {"scheme-relative", "https://h/a", Method::Post, 307, "//other:8443/", "https://other:8443/",
       Method::Post},
      {"http to https", "http://h/a", Method::Post, 308, "https://h/a", "https://h/a", Method::Post},
      {"a location that is not UTF-8 is read with replacements", "http://h/", Method::Get, 302, "/\xff",
       "http://h/%EF%BF%BD", Method::Get},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto next = next_hop(url("http://first/"), url(c.current), c.method, c.status, c.location, 3, {});
    ASSERT_TRUE(std::holds_alternative<NextHop>(next)) << std::get<Error>(next).causes().at(0);
    EXPECT_EQ(std::get<NextHop>(next).url.href(), c.expected_url);
    EXPECT_EQ(std::get<NextHop>(next).method, c.expected_method);
  }
}

TEST(NextHop, RedirectsThatAreNotFollowed) {
  ProxyConfig bad_https_proxy;
  bad_https_proxy.https.error = Error("builder error", {"unusable HTTPS_PROXY"});
  struct Case {
    const char* name;
    const char* current;
    const char* location;
    int redirects;
    const ProxyConfig* proxies;
    std::vector<std::string> causes;
  };
  const ProxyConfig none;
  const std::vector<Case> cases = {
      {"the eleventh", "http://h/", "/b", 10, &none, {"too many redirects (more than 10)"}},
      {"a location that does not parse",
       "http://h/",
       "http://[::1",
       0,
       &none,
       {"redirect location is not a valid URL"}},
      {"another scheme",
       "http://h/",
       "ftp://h/",
       0,
       &none,
       {"redirect to a URL with scheme ftp is not allowed"}},
      {"a file URL",
       "http://h/",
       "file:///etc/passwd",
       0,
       &none,
       {"redirect to a URL with scheme file is not allowed"}},
      {"https to http", "https://h/", "http://h/", 0, &none, {"redirect from https to http is not allowed"}},
      {"to a scheme whose proxy is unusable",
       "http://h/",
       "https://h/",
       0,
       &bad_https_proxy,
       {"builder error", "unusable HTTPS_PROXY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto next = next_hop(url("http://user:secret@first/"), url(c.current), Method::Post, 302,
                               c.location, c.redirects, *c.proxies);
    ASSERT_TRUE(std::holds_alternative<Error>(next));
    EXPECT_EQ(std::get<Error>(next).message(), "error following redirect for url (http://user:***@first/)");
    EXPECT_EQ(std::get<Error>(next).causes(), c.causes);
  }
  EXPECT_TRUE(std::holds_alternative<NextHop>(
      next_hop(url("http://first/"), url("http://h/"), Method::Post, 302, "/b", 9, {})))
      << "the tenth is followed";
}

TEST(IsRedirect, OnlyTheFiveFollowedStatuses) {
  for (int status = 100; status < 600; ++status) {
    const bool expected = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    EXPECT_EQ(is_redirect(status), expected) << status;
  }
}

TEST(ProxyError, TheErrorOfTheSchemesChoiceOrOfItsExceptions) {
  ProxyConfig config;
  EXPECT_EQ(proxy_error(config, url("http://h/")), nullptr);
  config.https.error = Error("builder error", {"https"});
  EXPECT_EQ(proxy_error(config, url("http://h/")), nullptr) << "an unusable HTTPS_PROXY does not touch http";
  ASSERT_NE(proxy_error(config, url("https://h/")), nullptr);
  EXPECT_EQ(proxy_error(config, url("https://h/"))->causes().at(0), "https");
  config.no_proxy_error = Error("builder error", {"no_proxy"});
  EXPECT_EQ(proxy_error(config, url("http://h/")), nullptr) << "exceptions matter only where a proxy is used";
  config.http.proxy = ProxySetting{"HTTP_PROXY", "http://127.0.0.1:3128", std::nullopt, "", ""};
  ASSERT_NE(proxy_error(config, url("http://h/")), nullptr);
  EXPECT_EQ(proxy_error(config, url("http://h/"))->causes().at(0), "no_proxy");
}

TEST(ParseStatusLine, ThreeDigitsAfterTheFirstSpace) {
  struct Case {
    const char* line;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"HTTP/1.1 200 OK\r\n", 200},
                                         {"HTTP/1.1 404\r\n", 404},
                                         {"HTTP/1.0 301 Moved\n", 301},
                                         {"HTTP/2 100\r\n", 100},
                                         {"HTTP/1.1 2000 x\r\n", 200},
                                         {"HTTP/1.1 20\r\n", 0},
                                         {"HTTP/1.1 2x0 OK\r\n", 0},
                                         {"HTTP/1.1  200 OK\r\n", 0},
                                         {"HTTP/1.1", 0},
                                         {"", 0}}) {
    EXPECT_EQ(parse_status_line(c.line), c.status) << c.line;
  }
}

TEST(ParseLocationLine, TheValueOfALocationHeaderTrimmed) {
  struct Case {
    const char* line;
    std::optional<std::string_view> value;
  };
  for (const Case& c : std::vector<Case>{{"Location: /next\r\n", "/next"},
                                         {"location:\t http://h/a b \t\r\n", "http://h/a b"},
                                         {"LOCATION:/x\n", "/x"},
                                         {"Location:\r\n", ""},
                                         {"Location : /x\r\n", std::nullopt},
                                         {"Content-Location: /x\r\n", std::nullopt},
                                         {"Location /x\r\n", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(parse_location_line(c.line), c.value) << c.line;
  }
}

}  // namespace
}  // namespace pelmora
