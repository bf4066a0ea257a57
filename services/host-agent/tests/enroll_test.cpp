#include "enroll.hpp"

#include "error.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmora {
namespace {

using test::TempDir;
using test::write_file;

const std::filesystem::path FIXTURES = std::filesystem::path(PELMORA_TEST_DATA) / "enroll";

// ---------------------------------------------------------------------------
// Token prefix

TEST(EnrollTokenPrefix, OnlyTheExactPrefixAtTheStartPasses) {
  struct Case {
    std::string token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plmr_abc123", true},
      {"plmr_", true},
      {" plmr_abc", false},
      {"PLMR_abc", false},
      {"Plmr_abc", false},
      {"", false},
      {"plmr", false},
      {"plmrabc", false},
      {"plm_r_abc", false},
      {"xplmr_abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_enroll_token_prefix(c.token), c.accepted) << "token '" << c.token << "'";
  }
}

// ---------------------------------------------------------------------------
// Host facts

TEST(EnrollHostName, MatchesTheKernelsNodeName) {
  // uname reports the same name through a different call.
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(read_host_name(), names.nodename);
}

TEST(EnrollBuildConstants, DescribeThisBuild) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // The tests run on the machine they were built for.
  EXPECT_EQ(ENROLL_ARCH, names.machine);
  EXPECT_EQ(ENROLL_OS, "linux");
  EXPECT_EQ(AGENT_VERSION, "0.1.0");
}

TEST(EnrollPlatform, ShippedFixtureRoots) {
  EXPECT_EQ(describe_platform(FIXTURES / "debian12"), "Linux (Debian GNU/Linux 12)");
  EXPECT_EQ(describe_platform(FIXTURES / "ubuntu_lsb_only"), "Linux (Ubuntu 24.04)");
  EXPECT_EQ(describe_platform(FIXTURES / "does-not-exist"), "Linux");
}

TEST(EnrollPlatform, KeyQuoteAndCompositionRules) {
  struct Case {
    const char* name;
    std::optional<std::string> os_release;
    std::optional<std::string> lsb_release;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"quoted name and version", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", std::nullopt,
       "Linux (Debian GNU/Linux 12)"},
      {"name only", "NAME=Alpine Linux\n", std::nullopt, "Linux (Alpine Linux)"},
      {"version only", "VERSION_ID=24.04\n", std::nullopt, "Linux (unknown 24.04)"},
      {"neither file", std::nullopt, std::nullopt, "Linux"},
      {"neither key", "ID=debian\nHOME_URL=x\n", "DISTRIB_CODENAME=noble\n", "Linux"},
      {"key ending in NAME comes first", "PRETTY_NAME=\"Pretty 1\"\nCODENAME=x\nNAME=Real\n", std::nullopt,
       "Linux (Real)"},
      {"VERSION= is not VERSION_ID=", "NAME=A\nVERSION=\"7 (seven)\"\n", std::nullopt, "Linux (A)"},
      {"first matching line wins", "NAME=First\nNAME=Second\n", std::nullopt, "Linux (First)"},
      {"key must start the line", " NAME=Indented\n", std::nullopt, "Linux"},
      {"lsb-release fallback", std::nullopt, "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n", "Linux (Ubuntu 22.04)"},
      {"fallback per value", "NAME=Fedora\n", "DISTRIB_ID=Other\nDISTRIB_RELEASE=40\n", "Linux (Fedora 40)"},
      {"os-release wins over lsb-release", "NAME=Debian\nVERSION_ID=12\n", "DISTRIB_ID=X\nDISTRIB_RELEASE=9\n",
       "Linux (Debian 12)"},
      {"CRLF lines", "NAME=\"Win Line\"\r\nVERSION_ID=\"3\"\r\n", std::nullopt, "Linux (Win Line 3)"},
      {"only one CR removed", "NAME=A\r\r\n", std::nullopt, "Linux (A\r)"},
      {"single quotes and spaces kept", "NAME='Arch Linux' \nVERSION_ID= rolling\n", std::nullopt,
       "Linux ('Arch Linux'   rolling)"},
      {"double quotes removed wherever they stand", "NAME=My\"Dis\"tro\"\n", std::nullopt, "Linux (MyDistro)"},
      {"empty value is present", "NAME=\nVERSION_ID=\"\"\n", std::nullopt, "Linux ( )"},
      {"empty name alone", "NAME=\n", std::nullopt, "Linux ()"},
      {"last line without newline", "ID=x\nNAME=Tail", std::nullopt, "Linux (Tail)"},
      {"os-release not UTF-8 falls back", "NAME=Bad\xff\n", "DISTRIB_ID=Good\n", "Linux (Good)"},
      {"lsb-release not UTF-8 gives nothing", std::nullopt, "DISTRIB_ID=Bad\xff\n", "Linux"},
  };
  for (const auto& c : cases) {
    TempDir root;
    std::filesystem::create_directory(root / "etc");
    if (c.os_release) write_file(root / "etc/os-release", *c.os_release);
    if (c.lsb_release) write_file(root / "etc/lsb-release", *c.lsb_release);
    EXPECT_EQ(describe_platform(root.path()), c.expected) << c.name;
  }
}

TEST(EnrollPlatform, UnreadableOsReleaseFallsBack) {
  TempDir root;
  // A directory in place of the file opens but cannot be read as text.
  std::filesystem::create_directories(root / "etc/os-release");
  write_file(root / "etc/lsb-release", "DISTRIB_ID=Fallback\nDISTRIB_RELEASE=1\n");
  EXPECT_EQ(describe_platform(root.path()), "Linux (Fallback 1)");
}

// ---------------------------------------------------------------------------
// Request body

TEST(EnrollLabels, SortedByKeyLastDuplicateWins) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Labels labels;
    Map expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"sorted, last b wins", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, {{"a", "1"}, {"b", "3"}}},
      {"proper prefix first", {{"ab", "2"}, {"a", "1"}}, {{"a", "1"}, {"ab", "2"}}},
      {"byte-wise: upper case before lower", {{"z", "1"}, {"Z", "2"}}, {{"Z", "2"}, {"z", "1"}}},
      {"byte-wise: multi-byte UTF-8 after ASCII", {{"\xc3\xa4", "1"}, {"z", "2"}}, {{"z", "2"}, {"\xc3\xa4", "1"}}},
      {"empty key and value kept", {{"", ""}, {"k", ""}}, {{"", ""}, {"k", ""}}},
  };
  for (const auto& c : cases) {
    const Map got = labels_map(c.labels);
    EXPECT_EQ(got, c.expected) << c.name;
    // The map's iteration order is the order of the JSON members.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), c.expected.begin(), c.expected.end())) << c.name;
  }
}

TEST(EnrollRequestBody, CompactMembersInOrder) {
  EnrollRequest request;
  request.enroll_token = "plmr_t";
  request.hostname = "host-1";
  request.os = "linux";
  request.arch = "x86_64";
  request.platform = "Linux (Debian GNU/Linux 12)";
  request.agent_version = "0.1.0";
  EXPECT_EQ(serialize_enroll_request(request),
            R"js({"enroll_token":"plmr_t","hostname":"host-1","os":"linux","arch":"x86_64",)js"
            R"js("platform":"Linux (Debian GNU/Linux 12)","agent_version":"0.1.0"})js");

  request.labels = {{"a", "1"}, {"b", "3"}};
  EXPECT_EQ(serialize_enroll_request(request),
            R"js({"enroll_token":"plmr_t","hostname":"host-1","os":"linux","arch":"x86_64",)js"
            R"js("platform":"Linux (Debian GNU/Linux 12)","agent_version":"0.1.0","labels":{"a":"1","b":"3"}})js");
}

TEST(EnrollRequestBody, StringsEscapedUtf8Kept) {
  EnrollRequest request;
  request.enroll_token = "plmr_\"q\"\\";
  request.hostname = "h\xc3\xa4";
  request.os = "linux";
  request.arch = "x86_64";
  request.agent_version = "0.1.0";
  request.labels = {{"k\n", "v\t\x01"}};
  EXPECT_EQ(serialize_enroll_request(request),
            "{\"enroll_token\":\"plmr_\\\"q\\\"\\\\\",\"hostname\":\"h\xc3\xa4\",\"os\":\"linux\","
            "\"arch\":\"x86_64\",\"agent_version\":\"0.1.0\",\"labels\":{\"k\\n\":\"v\\t\\u0001\"}}");
}

TEST(EnrollRequestBody, BuiltForThisHost) {
  const EnrollRequest request = build_enroll_request("plmr_x", {{"b", "2"}, {"a", "1"}, {"b", "3"}},
                                                     FIXTURES / "debian12");
  EXPECT_EQ(request.enroll_token, "plmr_x");
  EXPECT_EQ(request.hostname, read_host_name());
  EXPECT_EQ(request.os, "linux");
  EXPECT_EQ(request.arch, ENROLL_ARCH);
  EXPECT_EQ(request.platform, "Linux (Debian GNU/Linux 12)");
  EXPECT_EQ(request.agent_version, "0.1.0");
  EXPECT_EQ(request.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_FALSE(request.ed25519_public_key.has_value());
}

TEST(EnrollServerBase, EveryTrailingSlashRemovedNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8/api//", "http://127.0.0.1:8/api"},
      {"http://127.0.0.1:8/api/", "http://127.0.0.1:8/api"},
      {"http://127.0.0.1:8", "http://127.0.0.1:8"},
      {"http://127.0.0.1:8/api/ ", "http://127.0.0.1:8/api/ "},
      {" http://x/ ", " http://x/ "},
      {"///", ""},
      {"", ""},
      {"http://x//y//", "http://x//y"},
  };
  for (const auto& [server, base] : cases) EXPECT_EQ(trim_trailing_slashes(server), base) << server;
}

// ---------------------------------------------------------------------------
// Reply reader

// The module object of most reply cases, up to the interval members.
const std::string MODULE_HEAD = R"({"agent_id":"a","agent_token":"t","modules":{"m":{"ingest_url":"u",)";

TEST(EnrollReply, AcceptedReplies) {
  struct Case {
    const char* name;
    std::string body;
    EnrollResponse expected;
  };
  const std::vector<Case> cases = {
      {"one module",
       R"({"agent_id":"ag-1","agent_token":"tok-1","modules":{"monitoring":{"ingest_url":"http://127.0.0.1:1/ingest","sample_interval_s":5,"push_interval_s":15}}})",
       {"ag-1", "tok-1", {{"monitoring", {"http://127.0.0.1:1/ingest", 5, 15}}}}},
      {"members in any order, whitespace between tokens",
       " {\n \"modules\" : { \"b\" : {\"push_interval_s\":2, \"ingest_url\":\"x\", \"sample_interval_s\":1},"
       "\"a\":{\"sample_interval_s\":0,\"push_interval_s\":0,\"ingest_url\":\"\"}},\r\n"
       "\t\"agent_token\":\"t\", \"agent_id\" : \"i\"\n}",
       {"i", "t", {{"a", {"", 0, 0}}, {"b", {"x", 1, 2}}}}},
      {"empty modules", R"({"agent_id":"a","agent_token":"t","modules":{}})", {"a", "t", {}}},
      {"trailing whitespace", "{\"agent_id\":\"a\",\"agent_token\":\"t\",\"modules\":{}} \r\n\t ", {"a", "t", {}}},
      {"largest u64 interval",
       MODULE_HEAD + R"("sample_interval_s":18446744073709551615,"push_interval_s":0}}})",
       {"a", "t", {{"m", {"u", 18446744073709551615ULL, 0}}}}},
      {"minus zero is zero", MODULE_HEAD + R"("sample_interval_s":-0,"push_interval_s":1}}})",
       {"a", "t", {{"m", {"u", 0, 1}}}}},
      {"extra members at both levels, of every shape",
       R"({"x":{"agent_id":1,"deep":[{"modules":null},[[]],{}]},"agent_id":"a","y":[1,-2,3.5,"s",true,null],)"
       R"("agent_token":"t","modules":{"m":{"ingest_url":"u","extra":{"sample_interval_s":"no"},)"
       R"("sample_interval_s":1,"z":[],"push_interval_s":2,"z":false}},"agent_id_2":"b"})",
       {"a", "t", {{"m", {"u", 1, 2}}}}},
      {"escaped strings decoded", R"({"agent_id":"a\u00e4\"","agent_token":"t\\/","modules":{"m\n":{"ingest_url":"u","sample_interval_s":1,"push_interval_s":2}}})",
       {"a\xc3\xa4\"", "t\\/", {{"m\n", {"u", 1, 2}}}}},
      {"module name given twice: the later wins",
       R"({"agent_id":"a","agent_token":"t","modules":{"m":{"ingest_url":"old","sample_interval_s":1,"push_interval_s":1},)"
       R"("m":{"ingest_url":"new","sample_interval_s":2,"push_interval_s":2}}})",
       {"a", "t", {{"m", {"new", 2, 2}}}}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(parse_enroll_response(c.body), c.expected) << c.name;
    } catch (const Error& e) {
      ADD_FAILURE() << c.name << ": " << e.message() << (e.causes().empty() ? "" : ": " + e.causes()[0]);
    }
  }
}

TEST(EnrollReply, RejectedRepliesExplainWhy) {
  struct Case {
    const char* name;
    std::string body;
    std::string explanation;
  };
  const std::vector<Case> cases = {
      {"missing agent_token", R"({"agent_id":"ag-1","modules":{}})", "missing field `agent_token` at line 1 column 32"},
      {"missing agent_id", R"({"agent_token":"t","modules":{}})", "missing field `agent_id` at line 1 column 32"},
      {"missing modules", R"({"agent_id":"a","agent_token":"t"})", "missing field `modules` at line 1 column 34"},
      {"missing field on a later line", "{\n\"agent_id\":\"a\",\n\"modules\":{}\n}",
       "missing field `agent_token` at line 4 column 1"},
      {"missing ingest_url", R"({"agent_id":"a","agent_token":"t","modules":{"m":{"sample_interval_s":1,"push_interval_s":2}}})",
       "missing field `ingest_url` at line 1 column 92"},
      {"missing push_interval_s", MODULE_HEAD + R"("sample_interval_s":1}}})",
       "missing field `push_interval_s` at line 1 column 89"},
      {"interval 1.5", MODULE_HEAD + R"("sample_interval_s":1.5,"push_interval_s":2}}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 90"},
      {"interval with exponent", MODULE_HEAD + R"("sample_interval_s":1e3,"push_interval_s":2}}})",
       "invalid type: floating point `1e3`, expected u64 at line 1 column 90"},
      {"negative interval", MODULE_HEAD + R"("sample_interval_s":-1,"push_interval_s":2}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 89"},
      {"interval beyond u64", MODULE_HEAD + R"("sample_interval_s":18446744073709551616,"push_interval_s":2}}})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 107"},
      {"interval as a string", MODULE_HEAD + R"("sample_interval_s":"5","push_interval_s":2}}})",
       "invalid type: string \"5\", expected u64 at line 1 column 90"},
      {"duplicate agent_id", R"({"agent_id":"a","agent_id":"b","agent_token":"t","modules":{}})",
       "duplicate field `agent_id` at line 1 column 26"},
      {"duplicate push_interval_s", MODULE_HEAD + R"("sample_interval_s":1,"push_interval_s":2,"push_interval_s":3}}})",
       "duplicate field `push_interval_s` at line 1 column 126"},
      {"agent_id a number, input ends there", R"({"agent_id":7)", "invalid type: integer `7`, expected a string at line 1 column 13"},
      {"agent_token a boolean", R"({"agent_id":"a","agent_token":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 34"},
      {"modules null", R"({"agent_id":"a","agent_token":"t","modules":null})",
       "invalid type: null, expected a map at line 1 column 48"},
      {"module an array", R"({"agent_id":"a","agent_token":"t","modules":{"m":[1]}})",
       "invalid type: sequence, expected struct ModuleConfig at line 1 column 50"},
      {"top level an array", "[]", "invalid type: sequence, expected struct EnrollResponse at line 1 column 1"},
      {"trailing garbage", "{\"agent_id\":\"a\",\"agent_token\":\"t\",\"modules\":{}} x",
       "parse error at line 1, column 49: syntax error while parsing value - invalid literal; last read: "
       "'\"modules\":{}} x'; expected end of input"},
      {"two documents", "{\"agent_id\":\"a\",\"agent_token\":\"t\",\"modules\":{}}{}",
       "parse error at line 1, column 48: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"empty body", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"cut short", R"({"agent_id":"a","agent_tok)",
       "parse error at line 1, column 27: syntax error while parsing object key - invalid string: missing closing "
       "quote; last read: '\"agent_tok'; expected string literal"},
  };
  for (const auto& c : cases) {
    try {
      parse_enroll_response(c.body);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "error decoding response body") << c.name;
      EXPECT_EQ(e.causes(), std::vector<std::string>{c.explanation}) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelmora
