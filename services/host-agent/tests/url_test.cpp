#include "url.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace pelmora {
namespace {

using nlohmann::json;

const std::string DATA_DIR = std::string(PELMORA_TEST_DATA) + "/url";

// The inputs known to fail because of libidn2, each with its reason.
std::map<std::string, std::string> load_exceptions() {
  std::map<std::string, std::string> exceptions;
  std::istringstream lines(test::read_file(DATA_DIR + "/idna_exceptions.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << "no reason on line: " << line;
    if (tab == std::string::npos) continue;
    const std::string input = json::parse(line.substr(0, tab)).get<std::string>();
    const std::string reason = line.substr(tab + 1);
    EXPECT_FALSE(reason.empty()) << "empty reason for " << line;
    EXPECT_TRUE(exceptions.emplace(input, reason).second) << "listed twice: " << line;
  }
  return exceptions;
}

// Compares one conformance case; returns "" when it passes, else what differs.
std::string check_case(const json& test) {
  const std::string input = test.at("input").get<std::string>();
  const bool expect_failure = test.value("failure", false);
  std::optional<Url> base;
  const json& base_text = test.at("base");
  if (!base_text.is_null()) {
    base = parse_url(base_text.get<std::string>());
    if (!base) return expect_failure ? "" : "base does not parse";
  }
  const std::optional<Url> url = parse_url(input, base ? &*base : nullptr);
  if (expect_failure) return url ? "parses as " + url->href() + ", expected failure" : "";
  if (!url) return "fails, expected " + test.at("href").get<std::string>();

  const std::vector<std::pair<const char*, std::string>> actual = {
      {"href", url->href()},       {"protocol", url->protocol()},   {"username", url->username},
      {"password", url->password}, {"host", url->host_with_port()}, {"hostname", url->hostname()},
      {"port", url->port_text()},  {"pathname", url->pathname()},   {"search", url->search()},
      {"hash", url->hash()},
  };
  std::string diff;
  for (const auto& [name, value] : actual) {
    const std::string expected = test.at(name).get<std::string>();
    if (value != expected)
      diff +=
          std::string(name) + ": got " + json(value).dump() + ", expected " + json(expected).dump() + "; ";
  }
  return diff;
}

TEST(UrlConformance, EveryCaseOfTheWebPlatformDataPassesOrIsAListedException) {
  const json data = json::parse(test::read_file(DATA_DIR + "/urltestdata.json"));
  const std::map<std::string, std::string> exceptions = load_exceptions();
  std::set<std::string> inputs_seen;
  std::set<std::string> failing;
  int cases = 0;
  int passed = 0;
  for (const json& test : data) {
    if (test.is_string()) continue;  // a comment
    ++cases;
    const std::string input = test.at("input").get<std::string>();
    inputs_seen.insert(input);
    const std::string diff = check_case(test);
    if (diff.empty()) {
      ++passed;
      continue;
    }
    failing.insert(input);
    if (exceptions.count(input) == 0) {
      ADD_FAILURE() << "input " << json(input).dump() << " base " << test.at("base").dump() << ": " << diff;
    }
  }
  for (const auto& [input, reason] : exceptions) {
    EXPECT_TRUE(inputs_seen.count(input) != 0) << "listed exception is no case: " << json(input).dump();
    EXPECT_TRUE(failing.count(input) != 0) << "listed exception now passes: " << json(input).dump();
  }
  EXPECT_GT(cases, 800);
  std::cout << "[ conformance ] " << passed << " of " << cases << " cases pass, " << exceptions.size()
            << " listed exceptions\n";
}

// ---------------------------------------------------------------------------
// What the agent relies on

struct Parsed {
  const char* input;
  const char* href;  // nullptr: the input does not parse
};

TEST(ParseUrl, AbsoluteInputsTheAgentMeets) {
  const std::vector<Parsed> cases = {
      {"https://api.pelmora.example", "https://api.pelmora.example/"},
      {"https://API.Pelmora.Example:443/agent/enroll", "https://api.pelmora.example/agent/enroll"},
      {"http://127.0.0.1:8080/ingest?x=1 2#f", "http://127.0.0.1:8080/ingest?x=1%202#f"},
      {"  http://[::1]:9/a/../b  ", "http://[::1]:9/b"},
      {"http:///nohost", "http://nohost/"},
      {"http:\\\\host\\p", "http://host/p"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc/passwd", "file:///etc/passwd"},
      {"/just/a/path", nullptr},
      {"just-text", nullptr},
      {"", nullptr},
      {"http://", nullptr},
      {"http://host:65536/", nullptr},
      {"http://ho st/", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4.5/", nullptr},
      {"mailto:ops@pelmora.example", "mailto:ops@pelmora.example"},
      {"http://h\t\n/a\r", "http://h/a"},
  };
  for (const Parsed& c : cases) {
    const auto url = parse_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(ParseUrl, Hosts) {
  const std::string long_label(70, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // IPv4: short, hex and octal forms; the last part fills the rest.
      {"http://0300.0250.1.1/", "192.168.1.1"},
      {"http://0xC0.0xa8.0x101/", "192.168.1.1"},
      {"http://0xC0.0xa8.0x10000/", std::nullopt},
      {"http://192.168.257/", "192.168.1.1"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://4294967296/", std::nullopt},
      {"http://1.2.3.09/", std::nullopt},
      {"http://1.2.3.0x/", "1.2.3.0"},
      {"http://a.0x1/", std::nullopt},
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://1.2.3.4x/", "1.2.3.4x"},
      // IPv6: the first longest run of zeros is compressed, never a single one.
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[0:0:1:0:0:2:0:0]/", "[::1:0:0:2:0:0]"},
      {"http://[1:0:2:0:3:0:4:0]/", "[1:0:2:0:3:0:4:0]"},
      {"http://[::FFFF:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[::1/", std::nullopt},
      // Domains: ASCII lower-cased, each other label through IDNA.
      {"http://Ex%41mple.COM/", "example.com"},
      {"http://-x.a_b*c.ü/", "-x.a_b*c.xn--tda"},
      {"http://" + long_label + ".ü/", long_label + ".xn--tda"},
      {"http://XN--ZCA.Example/", "xn--zca.example"},
      {"http://faß.de/", "xn--fa-hia.de"},
      {"http://ü%00x/", std::nullopt},
      {"http://xn--pokxncvks.com/", std::nullopt},
      {"http://a%25b/", std::nullopt},
      {"http://%C2%AD/", std::nullopt},  // a soft hyphen maps to nothing: empty host
      {"http://１２７．０．０．１/", "127.0.0.1"},
      // Opaque hosts of non-special schemes keep their case and are encoded.
      {"foo://Ex%41mple.ü/", "Ex%41mple.%C3%BC"},
      {"foo://a<b/", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    const auto url = parse_url(input);
    ASSERT_EQ(url.has_value(), expected.has_value()) << input << (url ? " parsed as " + url->href() : "");
    if (url) {
      EXPECT_EQ(url->hostname(), *expected) << input;
    }
  }
}

TEST(ParseUrl, ComponentsOfAFileUrlAndOfAUrlWithoutHost) {
  const auto file = parse_url("file:///etc/passwd");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->scheme, "file");
  EXPECT_EQ(file->host, std::optional<std::string>(""));
  EXPECT_EQ(file->path, (std::vector<std::string>{"etc", "passwd"}));
  EXPECT_FALSE(file->opaque_path);

  const auto mail = parse_url("mailto:ops@pelmora.example");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_FALSE(mail->host.has_value());
  EXPECT_TRUE(mail->opaque_path);
  EXPECT_EQ(mail->pathname(), "ops@pelmora.example");
}

TEST(ParseUrl, RelativeReferencesAgainstABase) {
  const auto base = parse_url("https://user:pw@api.example/v1/agents/?q#f");
  ASSERT_TRUE(base.has_value());
  const std::vector<Parsed> cases = {
      {"enroll", "https://user:pw@api.example/v1/agents/enroll"},
      {"../x", "https://user:pw@api.example/v1/x"},
      {"/root", "https://user:pw@api.example/root"},
      {"?other", "https://user:pw@api.example/v1/agents/?other"},
      {"#frag", "https://user:pw@api.example/v1/agents/?q#frag"},
      {"//other.example/p", "https://other.example/p"},
      {"%2e%2E/up", "https://user:pw@api.example/v1/up"},
      {"http:rel", "http://rel/"},
  };
  for (const Parsed& c : cases) {
    const auto url = parse_url(c.input, &*base);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlText, HrefRedactedHidesOnlyAPresentPassword) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://user:s3cret@host/p?q#f", "https://user:***@host/p?q#f"},
      {"https://:s3cret@host/", "https://:***@host/"},
      {"https://user@host/", "https://user@host/"},
      {"https://user:@host/", "https://user@host/"},
      {"https://host/:pass@x", "https://host/:pass@x"},
      {"foo://u:p@h", "foo://u:***@h"},
  };
  for (const auto& [input, redacted] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->href_redacted(), redacted) << input;
    EXPECT_EQ(url->href().find("***"), std::string::npos) << input;
  }
}

TEST(UrlText, PathAndQueryIsTheRequestTarget) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://host", "/"},
      {"https://host/a/b?c=d#frag", "/a/b?c=d"},
      {"https://host/a/./b/../c", "/a/c"},
      {"https://host/p?", "/p?"},
      {"https://host/sp ace?q'\"", "/sp%20ace?q%27%22"},
      {"https://host/%7Efine", "/%7Efine"},
      {"https://u:p@host:8443/ingest", "/ingest"},
  };
  for (const auto& [input, target] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->path_and_query(), target) << input;
  }
}

TEST(UrlPorts, PortOrDefault) {
  const std::vector<std::pair<const char*, std::optional<std::uint16_t>>> cases = {
      {"http://h/", 80},  {"https://h/", 443},         {"ws://h/", 80},       {"wss://h/", 443},
      {"ftp://h/", 21},   {"http://h:443/", 443},      {"https://h:80/", 80}, {"https://h:443/", 443},
      {"http://h:0/", 0}, {"file:///x", std::nullopt}, {"foo://h:7/", 7},     {"foo://h/", std::nullopt},
  };
  for (const auto& [input, port] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->port_or_default(), port) << input;
  }
  EXPECT_FALSE(parse_url("https://h:443/")->port.has_value());
  EXPECT_EQ(parse_url("https://h:0443/")->port_text(), "");
  EXPECT_EQ(default_port("gopher"), std::nullopt);
}

TEST(UrlOrigin, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://h/a", "https://h/b?c", true},   {"https://h/", "https://h:443/", true},
      {"https://H/", "https://h/", true},       {"https://h/", "http://h/", false},
      {"https://h/", "https://h:8443/", false}, {"https://h/", "https://g/", false},
      {"https://u:p@h/", "https://h/", true},   {"http://[::1]/", "http://[0::1]:80/", true},
      {"file:///a", "file:///a", false},        {"foo://h/", "foo://h/", false},
  };
  for (const Case& c : cases) {
    const auto a = parse_url(c.a);
    const auto b = parse_url(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(*b, *a), c.same) << c.b << " " << c.a;
  }
}

// Inputs of a few hundred thousand characters parse whole (the time they take
// is measured in the URL benchmark).
TEST(ParseUrl, VeryLongInputs) {
  constexpr std::size_t N = 200000;
  std::string many_at = "http://";
  for (std::size_t i = 0; i < N; ++i) many_at += "a@";
  many_at += "h/";
  std::string many_dots = "http://h";
  for (std::size_t i = 0; i < N; ++i) many_dots += "/a/%2e%2E";
  std::string long_query = "foo:opaque" + std::string(N, ' ') + "?" + std::string(N, '"');
  std::string many_tabs = "http://h/" + std::string(N, '\t') + "x";
  std::string long_host = "http://" + std::string(N, 'A') + "/";

  const auto a = parse_url(many_at);
  const auto d = parse_url(many_dots);
  const auto q = parse_url(long_query);
  const auto t = parse_url(many_tabs);
  const auto h = parse_url(long_host);
  ASSERT_TRUE(a && d && q && t && h);
  EXPECT_EQ(a->username.size(), (N - 1) * 4 + 1);  // "a%40" repeated, then "a"
  EXPECT_EQ(d->href(), "http://h/");
  EXPECT_EQ(q->query->size(), N * 3);
  EXPECT_EQ(t->href(), "http://h/x");
  EXPECT_EQ(h->hostname(), std::string(N, 'a'));
}

}  // namespace
}  // namespace pelmora
