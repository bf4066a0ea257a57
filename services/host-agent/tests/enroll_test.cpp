/*
 * Tests enrollment in two layers: the helpers for the token prefix, host facts, platform text,
 * labels, request body, server base and reply decoding are called directly, and the enroll command
 * is run as the built agent against a LoopbackServer that records connections and requests. Each
 * command test makes a TempDir, often seeds a state file, runs the agent, then checks the exit
 * code, stdout, stderr, what the server received and what is left on disk. Failures before the
 * request must open no connection and change nothing on disk. Failures after it must leave the
 * earlier state and the directory tree as they were.
 */
#include "enroll.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "file_io.hpp"
#include "loopback.hpp"
#include "state_file.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using test::TempDir;
using test::write_file;

// Fixture roots sit under the PELMORA_TEST_DATA directory given to the build; each subdirectory is
// a host root whose etc files describe_platform reads, and does-not-exist is absent so the bare
// fallback is exercised.
const std::filesystem::path FIXTURES = std::filesystem::path(PELMORA_TEST_DATA) / "enroll";

// The host name as uname reports it: the same name through another call.
std::string kernel_node_name() {
  // Zero-initialised; on failure a marker text comes back instead of whatever the buffer holds, so
  // a failing uname shows in the comparison message.
  utsname names{};
  if (::uname(&names) != 0) return "(uname failed)";
  // nodename is a NUL-terminated array; building the std::string stops at the first NUL.
  return names.nodename;
}

// This host's platform text as the shell derives it from /etc/os-release,
// for a file with both NAME and VERSION_ID (true of every Debian);
// nullopt otherwise.
std::optional<std::string> shell_platform() {
  // The subshell sources os-release and prints only if both variables are set; ${VAR+x} tests for
  // set, not non-empty, so an empty NAME still passes. The printed "Linux (NAME VERSION_ID)" thus
  // matches describe_platform's composition only for the both-keys case this helper is meant for.
  FILE* shell = ::popen(
      "sh -c '. /etc/os-release 2>/dev/null && [ -n \"${NAME+x}\" ] && [ -n \"${VERSION_ID+x}\" ] && "
      "printf \"Linux (%s %s)\" \"$NAME\" \"$VERSION_ID\"'",
      "r");
  // popen fails only when the shell cannot be started; callers then skip instead of comparing.
  if (shell == nullptr) return std::nullopt;
  std::string text;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, shell)) > 0) text.append(buffer, n);
  // pclose gives the shell's exit status, non-zero when a test in the script failed (file missing
  // or a key unset); empty output also means no platform.
  if (::pclose(shell) != 0 || text.empty()) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------------------
// Token prefix

TEST(EnrollTokenPrefix, OnlyTheExactPrefixAtTheStartPasses) {
  struct Case {
    std::string token;
    bool accepted;
  };
  // Only the exact lower-case "plmr_" at position 0 passes: a leading space, other case, a missing
  // underscore or the prefix later in the string all fail, while bare "plmr_" with nothing after
  // it passes, so nothing past the prefix is checked.
  const std::vector<Case> cases = {
      {"plmr_abc123", true}, {"plmr_", true},      {" plmr_abc", false}, {"PLMR_abc", false},
      {"Plmr_abc", false},   {"", false},          {"plmr", false},      {"plmrabc", false},
      {"plm_r_abc", false},  {"xplmr_abc", false},
  };
  for (const auto& c : cases) {
    // The token is quoted in the message so leading spaces and the empty token are visible.
    EXPECT_EQ(has_enroll_token_prefix(c.token), c.accepted) << "token '" << c.token << "'";
  }
}

// ---------------------------------------------------------------------------
// Host facts

TEST(EnrollHostName, MatchesTheKernelsNodeName) { EXPECT_EQ(read_host_name(), kernel_node_name()); }

// ENROLL_ARCH must equal uname's machine field, so a test binary run on another architecture fails
// here; ENROLL_OS is always the text "linux".
TEST(EnrollBuildConstants, DescribeThisBuild) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // The tests run on the machine they were built for.
  EXPECT_EQ(ENROLL_ARCH, names.machine);
  EXPECT_EQ(ENROLL_OS, "linux");
}

// describe_platform reads etc/os-release, then etc/lsb-release, below the given root; the second
// fixture has only lsb-release, so both values come from its DISTRIB_ keys, and a root with
// neither file gives bare "Linux".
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
  // The table pins the rules: a line matches only if it starts with exactly NAME= or VERSION_ID=,
  // so PRETTY_NAME, VERSION= and indented lines miss; the first match wins; one trailing CR is
  // stripped; every double quote is removed, single quotes and spaces stay. A missing name becomes
  // "unknown" when a version exists. In the single-quote case the name keeps its trailing space
  // and the version its leading space, so with the joining space three spaces separate them.
  // "NAME=" plus an empty VERSION_ID gives "Linux ( )": empty name, space, empty version.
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
      {"lsb-release fallback", std::nullopt, "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n",
       "Linux (Ubuntu 22.04)"},
      {"fallback per value", "NAME=Fedora\n", "DISTRIB_ID=Other\nDISTRIB_RELEASE=40\n", "Linux (Fedora 40)"},
      {"os-release wins over lsb-release", "NAME=Debian\nVERSION_ID=12\n",
       "DISTRIB_ID=X\nDISTRIB_RELEASE=9\n", "Linux (Debian 12)"},
      {"CRLF lines", "NAME=\"Win Line\"\r\nVERSION_ID=\"3\"\r\n", std::nullopt, "Linux (Win Line 3)"},
      {"only one CR removed", "NAME=A\r\r\n", std::nullopt, "Linux (A\r)"},
      {"single quotes and spaces kept", "NAME='Arch Linux' \nVERSION_ID= rolling\n", std::nullopt,
       "Linux ('Arch Linux'   rolling)"},
      {"double quotes removed wherever they stand", "NAME=My\"Dis\"tro\"\n", std::nullopt,
       "Linux (MyDistro)"},
      {"empty value is present", "NAME=\nVERSION_ID=\"\"\n", std::nullopt, "Linux ( )"},
      {"empty name alone", "NAME=\n", std::nullopt, "Linux ()"},
      {"last line without newline", "ID=x\nNAME=Tail", std::nullopt, "Linux (Tail)"},
      {"os-release not UTF-8 falls back", "NAME=Bad\xff\n", "DISTRIB_ID=Good\n", "Linux (Good)"},
      {"lsb-release not UTF-8 gives nothing", std::nullopt, "DISTRIB_ID=Bad\xff\n", "Linux"},
  };
  // Each case gets a fresh root with etc created; a file is written only when its optional holds,
  // so nullopt means an absent file, not an empty one.
  for (const auto& c : cases) {
    TempDir root;
    std::filesystem::create_directory(root / "etc");
    if (c.os_release) write_file(root / "etc/os-release", *c.os_release);
    if (c.lsb_release) write_file(root / "etc/lsb-release", *c.lsb_release);
    EXPECT_EQ(describe_platform(root.path()), c.expected) << c.name;
  }
}

// A directory at etc/os-release counts the same as a missing file: lsb-release then supplies both
// the name and the version.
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
  // The expected maps show byte-wise key order: "Z" (0x5A) before "z" (0x7A), and the two-byte
  // UTF-8 key, whose first byte is 0xC3, after "z". For a repeated key the later value survives,
  // so b=2, a=1, b=3 becomes {a=1, b=3}; empty keys and values are kept.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"sorted, last b wins", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, {{"a", "1"}, {"b", "3"}}},
      {"proper prefix first", {{"ab", "2"}, {"a", "1"}}, {{"a", "1"}, {"ab", "2"}}},
      {"byte-wise: upper case before lower", {{"z", "1"}, {"Z", "2"}}, {{"Z", "2"}, {"z", "1"}}},
      {"byte-wise: multi-byte UTF-8 after ASCII",
       {{"\xc3\xa4", "1"}, {"z", "2"}},
       {{"z", "2"}, {"\xc3\xa4", "1"}}},
      {"empty key and value kept", {{"", ""}, {"k", ""}}, {{"", ""}, {"k", ""}}},
  };
  for (const auto& c : cases) {
    const Map got = labels_map(c.labels);
    // std::map equality compares every pair, so the test passes only when both the keys and the
    // values match.
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Members are written in a fixed order with no whitespace; labels appear only when there are any
// and always come last, with keys in map order.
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
  EXPECT_EQ(
      serialize_enroll_request(request),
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

// The builder fills the host name from the kernel, os, arch and version from build constants and
// the platform from the given root, and collapses the labels to a map; it sets no public key.
TEST(EnrollRequestBody, BuiltForThisHost) {
  const EnrollRequest request =
      build_enroll_request("plmr_x", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, FIXTURES / "debian12");
  EXPECT_EQ(request.enroll_token, "plmr_x");
  EXPECT_EQ(request.hostname, kernel_node_name());
  EXPECT_EQ(request.os, "linux");
  EXPECT_EQ(request.arch, ENROLL_ARCH);
  EXPECT_EQ(request.platform, "Linux (Debian GNU/Linux 12)");
  EXPECT_EQ(request.agent_version, AGENT_VERSION);
  EXPECT_EQ(request.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_FALSE(request.ed25519_public_key.has_value());
}

// Only '/' characters at the very end are removed, any number of them; a trailing space stops the
// trimming, "///" becomes empty, and inner double slashes stay.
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
  // Structured bindings name each pair; the input is printed on failure.
  for (const auto& [server, base] : cases) EXPECT_EQ(trim_trailing_slashes(server), base) << server;
}

// ---------------------------------------------------------------------------
// Reply reader

// The module object of most reply cases, up to the interval members.
const std::string MODULE_HEAD = R"({"agent_id":"a","agent_token":"t","modules":{"m":{"ingest_url":"u",)";

// The cases show the reader ignores member order, skips unknown members of any shape at both
// levels, allows whitespace around the document, decodes escapes and takes the full u64 range. A
// repeated module name replaces the earlier module, unlike repeated fields, which are refused. A
// -0 inside an unknown member is read past, while the same literal as an interval is refused.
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
      {"trailing whitespace",
       "{\"agent_id\":\"a\",\"agent_token\":\"t\",\"modules\":{}} \r\n\t ",
       {"a", "t", {}}},
      {"largest u64 interval",
       MODULE_HEAD + R"("sample_interval_s":18446744073709551615,"push_interval_s":0}}})",
       {"a", "t", {{"m", {"u", 18446744073709551615ULL, 0}}}}},
      {"minus zero where it is skipped",
       R"({"agent_id":"a","x":-0,"agent_token":"t","modules":{}})",
       {"a", "t", {}}},
      {"extra members at both levels, of every shape",
       R"({"x":{"agent_id":1,"deep":[{"modules":null},[[]],{}]},"agent_id":"a","y":[1,-2,3.5,"s",true,null],)"
       R"("agent_token":"t","modules":{"m":{"ingest_url":"u","extra":{"sample_interval_s":"no"},)"
       R"("sample_interval_s":1,"z":[],"push_interval_s":2,"z":false}},"agent_id_2":"b"})",
       {"a", "t", {{"m", {"u", 1, 2}}}}},
      {"escaped strings decoded",
       R"({"agent_id":"a\u00e4\"","agent_token":"t\\/","modules":{"m\n":{"ingest_url":"u","sample_interval_s":1,"push_interval_s":2}}})",
       {"a\xc3\xa4\"", "t\\/", {{"m\n", {"u", 1, 2}}}}},
      {"module name given twice: the later wins",
       R"({"agent_id":"a","agent_token":"t","modules":{"m":{"ingest_url":"old","sample_interval_s":1,"push_interval_s":1},)"
       R"("m":{"ingest_url":"new","sample_interval_s":2,"push_interval_s":2}}})",
       {"a", "t", {{"m", {"new", 2, 2}}}}},
  };
  // An unexpected Error becomes a failure carrying its message and first cause, so one refused
  // case does not stop the rest.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(parse_enroll_response(c.body), c.expected) << c.name;
    } catch (const Error& e) {
      ADD_FAILURE() << c.name << ": " << e.message() << (e.causes().empty() ? "" : ": " + e.causes()[0]);
    }
  }
}

// Positions are 1-based line and column. For a missing field it is the closing brace of the
// object: in the agent_token case the final brace is character 32. For a bad scalar it is the
// value's last character: MODULE_HEAD is 67 characters, "sample_interval_s": fills 68 to 87, so
// 1.5 ends at 90 and -1 at 89. For a bad container it is the opening bracket; for a duplicate it
// is the closing quote of the repeated key.
TEST(EnrollReply, RejectedRepliesExplainWhy) {
  struct Case {
    const char* name;
    std::string body;
    std::string explanation;
  };
  // A reply cut off right after a wrong-typed value reports the type error, not the missing end. A
  // CR LF pair counts as one line break. The reader refuses a full byte-order mark itself at
  // column 3; a short one, trailing garbage, a second document, an empty body and a cut-off string
  // give the library's own text without its bracketed identifier.
  const std::vector<Case> cases = {
      {"missing agent_token", R"({"agent_id":"ag-1","modules":{}})",
       "missing field `agent_token` at line 1 column 32"},
      {"missing agent_id", R"({"agent_token":"t","modules":{}})",
       "missing field `agent_id` at line 1 column 32"},
      {"missing modules", R"({"agent_id":"a","agent_token":"t"})",
       "missing field `modules` at line 1 column 34"},
      {"missing field on a later line", "{\n\"agent_id\":\"a\",\n\"modules\":{}\n}",
       "missing field `agent_token` at line 4 column 1"},
      {"missing ingest_url",
       R"({"agent_id":"a","agent_token":"t","modules":{"m":{"sample_interval_s":1,"push_interval_s":2}}})",
       "missing field `ingest_url` at line 1 column 92"},
      {"missing push_interval_s", MODULE_HEAD + R"("sample_interval_s":1}}})",
       "missing field `push_interval_s` at line 1 column 89"},
      {"interval 1.5", MODULE_HEAD + R"("sample_interval_s":1.5,"push_interval_s":2}}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 90"},
      {"interval with exponent", MODULE_HEAD + R"("sample_interval_s":1e3,"push_interval_s":2}}})",
       "invalid type: floating point `1e3`, expected u64 at line 1 column 90"},
      {"negative interval", MODULE_HEAD + R"("sample_interval_s":-1,"push_interval_s":2}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 89"},
      {"interval beyond u64",
       MODULE_HEAD + R"("sample_interval_s":18446744073709551616,"push_interval_s":2}}})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 107"},
      {"interval as a string", MODULE_HEAD + R"("sample_interval_s":"5","push_interval_s":2}}})",
       "invalid type: string \"5\", expected u64 at line 1 column 90"},
      {"duplicate agent_id", R"({"agent_id":"a","agent_id":"b","agent_token":"t","modules":{}})",
       "duplicate field `agent_id` at line 1 column 26"},
      {"duplicate push_interval_s",
       MODULE_HEAD + R"("sample_interval_s":1,"push_interval_s":2,"push_interval_s":3}}})",
       "duplicate field `push_interval_s` at line 1 column 126"},
      {"agent_id a number, input ends there", R"({"agent_id":7)",
       "invalid type: integer `7`, expected a string at line 1 column 13"},
      {"agent_token a boolean", R"({"agent_id":"a","agent_token":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 34"},
      {"modules null", R"({"agent_id":"a","agent_token":"t","modules":null})",
       "invalid type: null, expected a map at line 1 column 48"},
      {"module an array", R"({"agent_id":"a","agent_token":"t","modules":{"m":[1]}})",
       "invalid type: sequence, expected struct ModuleConfig at line 1 column 50"},
      {"top level an array", "[]",
       "invalid type: sequence, expected struct EnrollResponse at line 1 column 1"},
      // The reader's cursor, not the lexer's look-ahead, places these.
      {"number after a skipped value holding quotes and brackets",
       R"({"x":["a\"]}{",{"k":"}"}],"agent_id":7})",
       "invalid type: integer `7`, expected a string at line 1 column 38"},
      {"literal after skipped scalars of every kind",
       R"({"x":[0,-1.5e+3,true,false,null,"\\"],"agent_id":"a","agent_token":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 72"},
      {"number at the end of a CRLF line", "{\"agent_id\":\r\n 7\r\n}",
       "invalid type: integer `7`, expected a string at line 2 column 2"},
      {"minus zero", MODULE_HEAD + R"("sample_interval_s":-0,"push_interval_s":1}}})",
       "invalid value: integer `-0`, expected u64 at line 1 column 89"},
      {"minus zero as a fraction", MODULE_HEAD + R"("sample_interval_s":-0.0,"push_interval_s":1}}})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 91"},
      {"byte-order mark before a valid reply",
       "\xEF\xBB\xBF{\"agent_id\":\"a\",\"agent_token\":\"t\",\"modules\":{}}",
       "unexpected byte-order mark at line 1 column 3"},
      {"byte-order mark cut short", "\xEF\xBB{}",
       "parse error at line 1, column 3: syntax error while parsing value - invalid BOM; must be 0xEF 0xBB "
       "0xBF if given; last read: '\xEF\xBB{'"},
      {"trailing garbage", "{\"agent_id\":\"a\",\"agent_token\":\"t\",\"modules\":{}} x",
       "parse error at line 1, column 49: syntax error while parsing value - invalid literal; last read: "
       "'\"modules\":{}} x'; expected end of input"},
      {"two documents", "{\"agent_id\":\"a\",\"agent_token\":\"t\",\"modules\":{}}{}",
       "parse error at line 1, column 48: syntax error while parsing value - unexpected '{'; expected end of "
       "input"},
      {"empty body", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', "
       "'{', or a literal"},
      {"cut short", R"({"agent_id":"a","agent_tok)",
       "parse error at line 1, column 27: syntax error while parsing object key - invalid string: missing "
       "closing "
       "quote; last read: '\"agent_tok'; expected string literal"},
  };
  // Accepting the body is itself a failure. Every refusal must carry the fixed message and exactly
  // one cause equal to the expected explanation.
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

// ---------------------------------------------------------------------------
// The command, through the built binary against a loopback server

using test::LoopbackServer;
using test::Reply;
using test::run_agent;
using test::RunResult;

// Decodes to agent ag-1 with one module, which success_line reports as 1.
const std::string VALID_REPLY =
    R"({"agent_id":"ag-1","agent_token":"tok-1234567890abc","modules":{"monitoring":)"
    R"({"ingest_url":"http://127.0.0.1:9/ingest","sample_interval_s":5,"push_interval_s":15}}})";

// What an earlier enrollment left; failures must not touch it.
const std::string EARLIER_STATE =
    "server = \"http://127.0.0.1:1\"\nagent_id = \"old\"\nagent_token = \"old\"\n\n[modules]\n";

// The status is whatever the case needs, so error pages also claim JSON and still must not be
// decoded.
Reply json_reply(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"content-type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

// No headers and no body; used for the 204 case.
Reply empty_reply(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// The global --state option comes before the subcommand, and the case's options follow "enroll" in
// the order given.
RunResult enroll(const std::vector<std::string>& options, const std::filesystem::path& state) {
  std::vector<std::string> args = {"--state", state.string(), "enroll"};
  args.insert(args.end(), options.begin(), options.end());
  return run_agent(args);
}

// The expected stdout after an enrollment: for "ag-1", 1 and a path p it is "✓ Agent registriert:
// ag-1 (1 Modul/e). State: " plus p and a newline. agent_id must be passed already in its
// displayed, escaped form.
std::string success_line(const std::string& agent_id, int modules, const std::filesystem::path& state) {
  return "\u2713 Agent registriert: " + agent_id + " (" + std::to_string(modules) +
         " Modul/e). State: " + state.string() + "\n";
}

TEST(EnrollCommand, TokenWithoutPrefixIsRefusedBeforeAnythingElse) {
  // Each entry is copied into a std::string, so the empty token and the tab-prefixed one reach the
  // option as written.
  for (const std::string token : {" plmr_abc", "PLMR_abc", "", "plmr", "plmrx_", "\tplmr_"}) {
    LoopbackServer server({json_reply(201, VALID_REPLY)});
    TempDir dir;
    const auto state = dir / "sub/agent.toml";
    const RunResult result = enroll({"--token", token, "--server", server.url("/api")}, state);
    // The prefix check comes first: the same report and status 1 for every token, before any
    // connection or directory work.
    EXPECT_EQ(result.exit_code, 1) << "token '" << token << "'";
    EXPECT_EQ(result.err,
              "Error: Token sieht nicht wie ein Enrollment-Token aus (erwartet Pr\u00e4fix `plmr_`).\n")
        << token;
    EXPECT_EQ(result.out, "") << token;
    EXPECT_EQ(server.connections(), 0u) << token;
    EXPECT_TRUE(server.requests().empty()) << token;
    // The state's parent "sub" is never created when the token is refused.
    EXPECT_FALSE(std::filesystem::exists(dir / "sub")) << token;
  }
}

TEST(EnrollCommand, BarePrefixPassesTheCheck) {
  LoopbackServer server({json_reply(201, VALID_REPLY)});
  TempDir dir;
  // origin() has no path, so the request goes to the server root.
  const RunResult result = enroll({"--token", "plmr_", "--server", server.origin()}, dir / "agent.toml");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_EQ(server.requests().size(), 1u);
  // The bare prefix is sent unchanged as the first member of the body.
  EXPECT_TRUE(server.requests()[0].body.starts_with(R"({"enroll_token":"plmr_","hostname":)"))
      << server.requests()[0].body;
}

TEST(EnrollCommand, RequestAsItLeavesTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> label_options;
    std::string labels_json;  // "" when the member must be absent
  };
  const std::vector<Case> cases = {
      {"no labels", {}, ""},
      {"sorted, last duplicate wins",
       {"--label", "b=2", "--label", "a=1", "--label", "b=3"},
       R"(,"labels":{"a":"1","b":"3"})"},
      {"value with = and escapes", {"--label", "k=v=w\"x"}, R"(,"labels":{"k":"v=w\"x"})"},
  };
  // The expected platform comes from the shell, not from describe_platform, so this test checks
  // the agent against an outside reading of the same file.
  const auto platform = shell_platform();
  if (!platform)
    GTEST_SKIP() << "/etc/os-release lacks NAME or VERSION_ID; the shell cannot give the platform";
  for (const auto& c : cases) {
    LoopbackServer server({json_reply(201, VALID_REPLY)});
    TempDir dir;
    // The server URL ends in "//", so the request line also proves trimming: ".../api//" becomes
    // ".../api" before "/agent/enroll" is appended.
    std::vector<std::string> options = {"--token", "plmr_tok", "--server", server.url("/api//")};
    options.insert(options.end(), c.label_options.begin(), c.label_options.end());
    const RunResult result = enroll(options, dir / "agent.toml");
    ASSERT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const auto& request = requests[0];

    // Strings read at run time go through nlohmann::json::dump so they are quoted and escaped as a
    // compact writer does; labels_json is spliced in before the closing brace.
    const std::string body = R"({"enroll_token":"plmr_tok","hostname":)" +
                             nlohmann::json(kernel_node_name()).dump() + R"(,"os":"linux","arch":)" +
                             nlohmann::json(std::string(ENROLL_ARCH)).dump() + R"(,"platform":)" +
                             nlohmann::json(*platform).dump() + R"(,"agent_version":)" +
                             nlohmann::json(std::string(AGENT_VERSION)).dump() + c.labels_json + "}";
    // Only the request line is compared here; the header lines are checked separately below.
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "POST /api/agent/enroll HTTP/1.1") << c.name;
    EXPECT_EQ(request.body, body) << c.name;
    // Header order is the client's business; names, case and values are not.
    auto headers = request.headers;
    std::sort(headers.begin(), headers.end());
    // Exactly these four headers with lower-case names; content-length is the body's byte count,
    // and any extra header fails the comparison.
    const test::Headers expected = {{"accept", "*/*"},
                                    {"content-length", std::to_string(body.size())},
                                    {"content-type", "application/json"},
                                    {"host", server.authority()}};
    EXPECT_EQ(headers, expected) << c.name;
    // Nothing else crossed the connection: no chunked framing and no bytes after the body.
    EXPECT_EQ(request.raw, request.head + body) << c.name;
  }
}

// With a host root the platform is the host's, read below it; an empty value
// is the same as none.
TEST(EnrollCommand, HostRootGivesTheHostsPlatform) {
  const auto own = shell_platform();
  if (!own) GTEST_SKIP() << "/etc/os-release lacks NAME or VERSION_ID; the shell cannot give the platform";
  struct Case {
    std::optional<std::string> host_root;
    std::string platform;
  };
  // An empty PELMORA_HOST_ROOT behaves like an unset one and gives this host's own platform. A
  // trailing slash on the root reaches the same fixture, and a root that does not exist gives bare
  // "Linux", not this host's platform.
  const std::vector<Case> cases = {
      {std::nullopt, *own},
      {"", *own},
      {(FIXTURES / "ubuntu_lsb_only").string(), "Linux (Ubuntu 24.04)"},
      {(FIXTURES / "debian12").string() + "/", "Linux (Debian GNU/Linux 12)"},
      {(FIXTURES / "does-not-exist").string(), "Linux"},
  };
  for (const auto& c : cases) {
    const std::string name = c.host_root ? "'" + *c.host_root + "'" : "unset";
    LoopbackServer server({json_reply(201, VALID_REPLY)});
    TempDir dir;
    test::Env env;
    // The variable is set only when the case holds a value, empty string included, so unset and
    // empty are separate runs.
    if (c.host_root) env["PELMORA_HOST_ROOT"] = *c.host_root;
    const RunResult result = run_agent({"--state", (dir / "agent.toml").string(), "enroll", "--token",
                                        "plmr_h", "--server", server.origin()},
                                       env);
    ASSERT_EQ(result.exit_code, 0) << name << ": " << result.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << name;
    // Only the platform member is compared; the rest of the body is covered by
    // RequestAsItLeavesTheAgent.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("platform"), c.platform) << name;
  }
}

TEST(EnrollCommand, RepliesAndWhatTheyLeaveBehind) {
  // VALID_REPLY padded with spaces to exactly ENROLL_MAX_REPLY_BYTES; the over-bound case adds one
  // more space.
  const std::string padded_to_limit =
      VALID_REPLY + std::string(ENROLL_MAX_REPLY_BYTES - VALID_REPLY.size(), ' ');
  struct Enrolled {
    std::string agent_id;
    int modules;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Enrolled> enrolled;  // nullopt: the command fails
    std::string err;                   // the whole report, or with `err_is_prefix` its start
    bool err_is_prefix = false;
  };
  // A report is "Error: " plus the message, a blank line, "Caused by:", then each cause indented
  // four spaces; decode_error ends just before the cause text.
  const std::string decode_error = "Error: error decoding response body\n\nCaused by:\n    ";
  // For statuses outside 2xx only the status and its reason phrase are reported: the body is
  // neither decoded nor shown, even when it claims JSON or exceeds the bound, and 599 has no known
  // phrase. A 204 is a success status but its empty body still fails to decode.
  const std::vector<Case> cases = {
      {"201 accepted", json_reply(201, VALID_REPLY), Enrolled{"ag-1", 1}, ""},
      {"200 accepted", json_reply(200, VALID_REPLY), Enrolled{"ag-1", 1}, ""},
      {"body of exactly the bound", json_reply(201, padded_to_limit), Enrolled{"ag-1", 1}, ""},
      {"empty modules", json_reply(201, R"({"agent_id":"ag-0","agent_token":"t","modules":{}})"),
       Enrolled{"ag-0", 0}, ""},
      {"204 without body", empty_reply(204), std::nullopt, decode_error, true},
      // Trailing blanks are valid JSON: only the bound refuses this body.
      {"body one byte over the bound", json_reply(201, padded_to_limit + " "), std::nullopt,
       "Error: error decoding response body\n", true},
      {"403", json_reply(403, R"({"secret":"not shown"})"), std::nullopt,
       "Error: Enroll fehlgeschlagen: HTTP 403 Forbidden\n"},
      {"500", json_reply(500, "oops, not shown"), std::nullopt,
       "Error: Enroll fehlgeschlagen: HTTP 500 Internal Server Error\n"},
      {"599", json_reply(599, ""), std::nullopt,
       "Error: Enroll fehlgeschlagen: HTTP 599 <unknown status code>\n"},
      {"error page larger than the bound", json_reply(502, std::string(ENROLL_MAX_REPLY_BYTES + 1, 'x')),
       std::nullopt, "Error: Enroll fehlgeschlagen: HTTP 502 Bad Gateway\n"},
      {"missing agent_token", json_reply(201, R"({"agent_id":"ag-1","modules":{}})"), std::nullopt,
       decode_error + "missing field `agent_token` at line 1 column 32\n"},
      {"byte-order mark", json_reply(201, "\xEF\xBB\xBF" + VALID_REPLY), std::nullopt,
       decode_error + "unexpected byte-order mark at line 1 column 3\n"},
      {"interval 1.5",
       json_reply(201, R"({"agent_id":"a","agent_token":"t","modules":{"m":{"ingest_url":"u",)"
                       R"("sample_interval_s":1.5,"push_interval_s":1}}})"),
       std::nullopt, decode_error + "invalid type: floating point `1.5`, expected u64 at line 1 column 90\n"},
  };
  for (const auto& c : cases) {
    LoopbackServer server({c.reply});
    TempDir dir;
    const auto state = dir / "agent.toml";
    // Every case starts from EARLIER_STATE, so a failed case can be checked for leaving it
    // byte-identical.
    write_file(state, EARLIER_STATE);
    // The trailing "/" of the server URL is trimmed before "/agent/enroll" is appended.
    const RunResult result = enroll({"--token", "plmr_x", "--server", server.url("/")}, state);
    // Prefix mode serves the cases whose cause text is not spelled out in full.
    if (c.err_is_prefix) {
      EXPECT_TRUE(result.err.starts_with(c.err)) << c.name << ": " << result.err;
    } else {
      EXPECT_EQ(result.err, c.err) << c.name;
    }
    if (c.enrolled) {
      EXPECT_EQ(result.exit_code, 0) << c.name;
      EXPECT_EQ(result.out, success_line(c.enrolled->agent_id, c.enrolled->modules, state)) << c.name;
      EXPECT_EQ(load_state(state).agent_id, c.enrolled->agent_id) << c.name;
    } else {
      EXPECT_EQ(result.exit_code, 1) << c.name;
      EXPECT_EQ(result.out, "") << c.name;
      // The file is read as raw text rather than loaded, so even a rewrite with equal content but
      // different bytes would show.
      EXPECT_EQ(test::read_file(state), EARLIER_STATE) << c.name;
    }
  }
}

TEST(EnrollCommand, SuccessLineEscapesControlCharactersOfTheIdAndThePath) {
  struct Case {
    const char* name;
    std::string agent_id;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"colour escape", "ag-\x1b[31mred\x1b[0m", "ag-\\u{1b}[31mred\\u{1b}[0m"},
      {"newline forging a line", "ag-1\nError: forged", "ag-1\\nError: forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"C1 control sequence introducer", "ag-\u009b31m", "ag-\\u{9b}31m"},
      {"DEL", "ag-\x7f", "ag-\\u{7f}"},
      {"letters of other scripts unchanged", "\u0430\u0433\u0435\u043d\u0442-\u00e9",
       "\u0430\u0433\u0435\u043d\u0442-\u00e9"},
  };
  for (const auto& c : cases) {
    // nlohmann escapes the control characters in transit, and the reader decodes them back, so the
    // agent receives the id with its raw bytes.
    const std::string reply =
        nlohmann::json{{"agent_id", c.agent_id}, {"agent_token", "t"}, {"modules", nlohmann::json::object()}}
            .dump();
    LoopbackServer server({json_reply(201, reply)});
    TempDir dir;
    const auto state = dir / "agent.toml";
    const RunResult result = enroll({"--token", "plmr_x", "--server", server.origin()}, state);
    ASSERT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, success_line(c.shown, 0, state)) << c.name;
    // Only the display is escaped: the state keeps the id as the server sent it.
    EXPECT_EQ(load_state(state).agent_id, c.agent_id) << c.name;
  }
  // The path is the operator's, shown as `status` shows it.
  LoopbackServer server({json_reply(201, VALID_REPLY)});
  TempDir dir;
  // A newline inside the file name of the state path.
  const auto state = dir / "line\nbreak.toml";
  const RunResult result = enroll({"--token", "plmr_x", "--server", server.origin()}, state);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Only the newline in the file name is escaped; the directory part is shown as it stands.
  EXPECT_EQ(result.out, "\u2713 Agent registriert: ag-1 (1 Modul/e). State: " + dir.path().string() +
                            "/line\\nbreak.toml\n");
}

TEST(EnrollCommand, StateHoldsTheReplyAndNothingElse) {
  // Extra members at both levels are read past and not stored.
  const std::string reply =
      R"({"agent_id":"ag-1","note":{"agent_token":"no"},"agent_token":"tok-1234567890abc","modules":{)"
      R"("monitoring":{"ingest_url":"http://127.0.0.1:9/ingest","extra":[1],"sample_interval_s":5,"push_interval_s":15},)"
      R"("alpha":{"ingest_url":"http://127.0.0.1:9/a","sample_interval_s":60,"push_interval_s":300}},"ttl":3})";
  LoopbackServer server({json_reply(201, reply)});
  TempDir dir;
  // Two missing directory levels, which the save creates.
  const auto state = dir / "new/dirs/agent.toml";
  const RunResult enrolled =
      enroll({"--token", "plmr_x", "--server", server.url("/api//"), "--label", "a=1"}, state);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, success_line("ag-1", 2, state));
  EXPECT_EQ(enrolled.err, "");

  // The trimmed server URL, not the option as typed, is what the state stores.
  const std::string base = server.url("/api");
  // Server, id and token come first, then a blank line, then one [modules.NAME] table per module
  // in name order: alpha before monitoring, although the reply listed monitoring first. The note,
  // extra and ttl members leave no trace.
  EXPECT_EQ(test::read_file(state), "server = \"" + base +
                                        "\"\n"
                                        "agent_id = \"ag-1\"\n"
                                        "agent_token = \"tok-1234567890abc\"\n"
                                        "\n"
                                        "[modules.alpha]\n"
                                        "ingest_url = \"http://127.0.0.1:9/a\"\n"
                                        "sample_interval_s = 60\n"
                                        "push_interval_s = 300\n"
                                        "\n"
                                        "[modules.monitoring]\n"
                                        "ingest_url = \"http://127.0.0.1:9/ingest\"\n"
                                        "sample_interval_s = 5\n"
                                        "push_interval_s = 15\n");
  // Masked to the permission bits, the mode must be exactly 0600: readable and writable by the
  // owner only.
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const AgentState expected{.server = base,
                            .agent_id = "ag-1",
                            .agent_token = "tok-1234567890abc",
                            .modules = {{"alpha", {"http://127.0.0.1:9/a", 60, 300}},
                                        {"monitoring", {"http://127.0.0.1:9/ingest", 5, 15}}}};
  // Loading the written file gives back exactly the reply's data with the trimmed server.
  EXPECT_EQ(load_state(state), expected);

  // `status` reads what enroll wrote.
  const RunResult status = run_agent({"--state", state.string(), "status"});
  EXPECT_EQ(status.exit_code, 0);
  // Modules are listed by name, and the token is cut to its first ten characters plus an ellipsis:
  // "tok-1234567890abc" becomes "tok-123456…".
  EXPECT_EQ(status.out,
            "Status: registriert\n"
            "  Agent-ID: ag-1\n"
            "  Server:   " +
                base +
                "\n"
                "  Module:   alpha, monitoring\n"
                "  Token:    tok-123456\u2026(verborgen)\n"
                "  State:    " +
                state.string() + "\n");
}

// Runs the agent started with `options`, standard output on /dev/null, and
// returns its exit status and standard error.
std::pair<int, std::string> run_agent_for_err(test::SpawnOptions options,
                                              const std::vector<std::string>& args) {
  // Stdout goes to /dev/null; only the exit code and stderr are returned.
  options.out = test::Output::file("/dev/null");
  const test::RunResult result = test::run_agent_with(args, options);
  return {result.exit_code, result.err};
}

// Runs the agent as `uid` (from root).
std::pair<int, std::string> run_agent_as(uid_t uid, const std::vector<std::string>& args) {
  // Only the uid is set; switching to it needs the test to run as root.
  return run_agent_for_err({.uid = uid}, args);
}

TEST(EnrollCommand, StateThatCannotBeSavedFailsBeforeAnyByteIsSent) {
  // Some setups and runs need privileges; cases marked needs_root are skipped without them.
  const bool root = ::geteuid() == 0;
  // The uid used as "another user": the agent runs as it in the unwritable-directory case, and the
  // link in the sticky case is owned by it.
  const uid_t other = 65534;
  struct Case {
    const char* name;
    // Lays out the directory; returns the state path to enroll with.
    std::function<std::filesystem::path(const TempDir&)> setup;
    std::string err;
    bool as_other_user = false;
    bool needs_root = false;
  };
  // Each report is the OS error text with its number. A trailing slash or a directory at the path
  // gives "Is a directory"; a regular file as the parent, a FIFO or a character device at the path
  // give "File exists". All of them fail before the request, so the token is never spent.
  const std::vector<Case> cases = {
      {"trailing slash",
       [](const TempDir& dir) { return std::filesystem::path(dir.path().string() + "/ts/"); },
       "Error: Is a directory (os error 21)\n"},
      {"parent is a regular file",
       [](const TempDir& dir) {
         write_file(dir / "file", EARLIER_STATE);
         return dir / "file/agent.toml";
       },
       "Error: File exists (os error 17)\n"},
      {"a directory at the path",
       [](const TempDir& dir) {
         std::filesystem::create_directory(dir / "agent.toml");
         return dir / "agent.toml";
       },
       "Error: Is a directory (os error 21)\n"},
      {"a FIFO at the path",
       [](const TempDir& dir) {
         ::mkfifo((dir / "agent.toml").c_str(), 0600);
         return dir / "agent.toml";
       },
       "Error: File exists (os error 17)\n"},
      {"directory not writable",
       [root](const TempDir& dir) {
         std::filesystem::create_directory(dir / "ro");
         write_file(dir / "ro/agent.toml", EARLIER_STATE);
         // Root writes anywhere, so the agent runs as another user then.
         ::chmod((dir / "ro").c_str(), root ? 0755 : 0555);
         if (root) ::chmod(dir.path().c_str(), 0755);
         return dir / "ro/agent.toml";
       },
       "Error: Permission denied (os error 13)\n", root},
      {"a device at the path",
       [](const TempDir& dir) {
         ::mknod((dir / "agent.toml").c_str(), S_IFCHR | 0666, ::makedev(1, 3));
         return dir / "agent.toml";
       },
       "Error: File exists (os error 17)\n", false, true},
      {"another user's link in a sticky directory",
       [](const TempDir& dir) {
         write_file(dir / "victim", EARLIER_STATE);
         std::filesystem::create_directory(dir / "tmp");
         ::chmod((dir / "tmp").c_str(), 01777);
         std::filesystem::create_symlink(dir / "victim", dir / "tmp/agent.toml");
         ::lchown((dir / "tmp/agent.toml").c_str(), other, other);
         return dir / "tmp/agent.toml";
       },
       "Error: Permission denied (os error 13)\n", false, true},
  };
  for (const auto& c : cases) {
    // A skip message is printed and the loop goes on, since GTEST_SKIP would end the whole test
    // and skip the remaining cases.
    if (c.needs_root && !root) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root\n";
      continue;
    }
    LoopbackServer server({json_reply(201, VALID_REPLY)});
    TempDir dir;
    const auto state = c.setup(dir);
    // Snapshot of every entry below the TempDir: path, lstat mode (so a link is described as
    // itself, not its target) and the content of regular files only, so FIFOs and devices are
    // never opened. Any entry created, removed, re-moded or rewritten changes the sorted list.
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        const bool regular = S_ISREG(st.st_mode);
        names.push_back(entry.path().string() + " " + std::to_string(st.st_mode) +
                        (regular ? " " + test::read_file(entry.path()) : ""));
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = listing();
    const std::vector<std::string> args = {"--state",  state.string(), "enroll",       "--token",
                                           "plmr_one", "--server",     server.origin()};
    if (c.as_other_user) {
      // As the other uid only the status and stderr are captured; stdout went to /dev/null.
      EXPECT_EQ(run_agent_as(other, args), std::make_pair(1, c.err)) << c.name;
    } else {
      const RunResult result = run_agent(args);
      EXPECT_EQ(result.exit_code, 1) << c.name;
      EXPECT_EQ(result.err, c.err) << c.name;
      EXPECT_EQ(result.out, "") << c.name;
    }
    // The token is still unspent, and nothing around the path changed.
    EXPECT_EQ(server.connections(), 0u) << c.name;
    // The FIFO, the device and the link target are compared as well, so opening or writing through
    // them would show here.
    EXPECT_EQ(listing(), before) << c.name;
  }
}

// A leftover file named like a save's temporary file sits next to the state; after a successful
// enroll only agent.toml remains.
TEST(EnrollCommand, TemporaryFilesLeftByAKilledSaveAreRemoved) {
  LoopbackServer server({json_reply(201, VALID_REPLY)});
  TempDir dir;
  const auto state = dir / "agent.toml";
  write_file(state, EARLIER_STATE);
  // The name is the state file's name with a leading dot and a temporary suffix, in the same
  // directory.
  write_file(dir / ".agent.toml.tmp-5eed0001", EARLIER_STATE);
  const RunResult result = enroll({"--token", "plmr_x", "--server", server.origin()}, state);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  // A single expected entry, so the unordered directory iteration does not matter.
  EXPECT_EQ(names, std::vector<std::string>{"agent.toml"});
  EXPECT_EQ(load_state(state).agent_id, "ag-1");
}

TEST(EnrollCommand, AFileSizeLimitFailsTheSaveAndLeavesNoTemporaryFile) {
  // The agent as a shell with `ulimit -f` starts it: the limit set, SIGXFSZ at
  // its default action (which would kill the process mid-save).
  LoopbackServer server({json_reply(201, VALID_REPLY)});
  TempDir dir;
  const auto state = dir / "agent.toml";
  write_file(state, EARLIER_STATE);
  // The 16-byte limit applies only to the agent's process; the test wrote EARLIER_STATE itself
  // beforehand.
  const auto [status, err] = run_agent_for_err(
      {.file_size_limit = 16},
      {"--state", state.string(), "enroll", "--token", "plmr_x", "--server", server.origin()});
  EXPECT_EQ(status, 1) << err;
  // Status 1 with this report shows the process was not killed mid-save and reported the failed
  // write as "File too large".
  EXPECT_EQ(err, "Error: File too large (os error 27)\n");
  // The limit hits only after the server answered, so the token was spent and exactly one request
  // arrived.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(test::read_file(state), EARLIER_STATE);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"agent.toml"}) << "the temporary file is removed";
}

TEST(EnrollCommand, AStateTheLoaderWouldRefuseIsNotSaved) {
  // Replies under the reply bound whose state grows past the loader's bound
  // when written: a DEL takes six bytes there ("\u007F"), a module a table.
  auto reply_of = [](const AgentState& state) {
    nlohmann::json modules = nlohmann::json::object();
    for (const auto& [name, config] : state.modules) {
      modules[name] = {{"ingest_url", config.ingest_url},
                       {"sample_interval_s", config.sample_interval_s},
                       {"push_interval_s", config.push_interval_s}};
    }
    return nlohmann::json{
        {"agent_id", state.agent_id}, {"agent_token", state.agent_token}, {"modules", modules}}
        .dump();
  };
  // A token of `dels` DEL characters followed by `letters` 'x' characters, with no modules.
  auto with_token = [](const std::string& origin, std::size_t dels, std::size_t letters) {
    return AgentState{origin, "ag-1", std::string(dels, '\x7f') + std::string(letters, 'x'), {}};
  };
  // Letters that bring a token of 100,000 DEL to a state of exactly the bound.
  auto letters_to_bound = [&](const std::string& origin) {
    // Each 'x' adds exactly one byte to the serialized state, so this difference brings the state
    // to MAX_TEXT_FILE_BYTES; "one byte more" adds a single letter.
    return MAX_TEXT_FILE_BYTES - serialize_state(with_token(origin, 100000, 0)).size();
  };
  struct Case {
    const char* name;
    std::function<AgentState(const std::string& origin)> state;
    bool saved;
  };
  // 180,000 DEL take 180,000 bytes in the reply but six times as many, 1,080,000, in the state,
  // over the 1,048,576 named in the refusal; 14,001 modules each add a table to the state.
  const std::vector<Case> cases = {
      {"a token of 180,000 DEL", [&](const std::string& origin) { return with_token(origin, 180000, 0); },
       false},
      {"14,001 modules",
       [](const std::string& origin) {
         AgentState state{origin, "ag-1", "t", {}};
         for (int i = 0; i < 14001; ++i) state.modules["m" + std::to_string(i)] = {"u", 1, 1};
         return state;
       },
       false},
      {"a state of exactly the bound",
       [&](const std::string& origin) { return with_token(origin, 100000, letters_to_bound(origin)); }, true},
      {"one byte more",
       [&](const std::string& origin) { return with_token(origin, 100000, letters_to_bound(origin) + 1); },
       false},
  };
  for (const auto& c : cases) {
    // Started without replies: the state holds the server's origin, whose length the bound depends
    // on, so the reply is added once that is known.
    test::LoopbackServer server;
    const AgentState state = c.state(server.origin());
    const std::string reply = reply_of(state);
    // The two assertions confirm each case is what its name says before the agent runs: the reply
    // fits the reply bound, and the state falls on the intended side of the file bound.
    ASSERT_LE(reply.size(), ENROLL_MAX_REPLY_BYTES) << c.name;
    ASSERT_EQ(serialize_state(state).size() <= MAX_TEXT_FILE_BYTES, c.saved) << c.name;
    server.add_reply(json_reply(201, reply));
    TempDir dir;
    const auto path = dir / "agent.toml";
    write_file(path, EARLIER_STATE);
    const RunResult result = enroll({"--token", "plmr_x", "--server", server.origin()}, path);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename());
    // Whether saved or refused, no temporary file is left beside the state.
    EXPECT_EQ(names, std::vector<std::string>{"agent.toml"}) << c.name;
    if (c.saved) {
      EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
      EXPECT_EQ(load_state(path), state) << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "Error: state file would be larger than 1048576 bytes\n") << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(test::read_file(path), EARLIER_STATE) << c.name;
  }
}

TEST(EnrollCommand, AFailedEnrollmentRemovesTheDirectoriesItMade) {
  // What the save made ready before the request goes again when the
  // enrollment fails after it: only what it made, and what was there stays.
  std::string many_modules = R"({"agent_id":"ag-1","agent_token":"t","modules":{)";
  // The same 14,001 modules as above, as JSON text, so the save refuses only after the request.
  for (int i = 0; i < 14001; ++i) {
    if (i > 0) many_modules += ",";
    many_modules +=
        "\"m" + std::to_string(i) + R"(":{"ingest_url":"u","sample_interval_s":1,"push_interval_s":1})";
  }
  many_modules += "}}";
  struct Failure {
    const char* name;
    Reply reply;
    std::string err;  // the start of the report
  };
  // Three failures that all happen after the request: a server error, a reply lacking its fields
  // ("{}") and a state over the file bound.
  const std::vector<Failure> failures = {
      {"status 500", json_reply(500, ""), "Error: Enroll fehlgeschlagen: HTTP 500"},
      {"undecodable reply", json_reply(201, "{}"), "Error: error decoding response body"},
      {"state too large", json_reply(201, many_modules), "Error: state file would be larger"},
  };
  struct Chain {
    const char* name;
    std::vector<std::string> existing;  // directories of a/b/c there before, outermost first
  };
  // The state path is always a/b/c/agent.toml; each chain creates none, one or two of its
  // ancestors beforehand, and after a failure the save must remove exactly the levels it created,
  // keeping the ones that were there.
  const std::vector<Chain> chains = {
      {"three missing levels", {}},
      {"the first level there", {"a"}},
      {"two levels there", {"a", "a/b"}},
  };
  auto listing = [](const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      names.push_back(std::filesystem::relative(entry.path(), dir.path()));
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const auto& failure : failures) {
    for (const auto& chain : chains) {
      LoopbackServer server({failure.reply});
      TempDir dir;
      // Empty, so that removing one of them would show.
      for (const auto& existing : chain.existing) std::filesystem::create_directory(dir / existing);
      // Recursive, sorted relative paths, so a missing or extra empty directory changes the
      // listing.
      const auto before = listing(dir);
      const RunResult result =
          enroll({"--token", "plmr_x", "--server", server.origin()}, dir / "a/b/c/agent.toml");
      EXPECT_EQ(result.exit_code, 1) << failure.name << ", " << chain.name;
      EXPECT_TRUE(result.err.starts_with(failure.err))
          << failure.name << ", " << chain.name << ": " << result.err;
      // Exactly one request: the cleanup also covers failures that come after the token was sent.
      EXPECT_EQ(server.requests().size(), 1u) << failure.name << ", " << chain.name;
      EXPECT_EQ(listing(dir), before) << failure.name << ", " << chain.name;
    }
  }
}

TEST(EnrollCommand, EnrollingAgainReplacesTheState) {
  LoopbackServer server({json_reply(201, VALID_REPLY),
                         json_reply(201, R"({"agent_id":"ag-2","agent_token":"t2","modules":{}})")});
  TempDir dir;
  const auto state = dir / "agent.toml";
  ASSERT_EQ(enroll({"--token", "plmr_1", "--server", server.origin()}, state).exit_code, 0);
  ASSERT_EQ(load_state(state).modules.size(), 1u);
  // A second enroll without --once replaces a usable state; this server URL ends with "/".
  const RunResult again = enroll({"--token", "plmr_2", "--server", server.origin() + "/"}, state);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, success_line("ag-2", 0, state));
  // The earlier module is gone, and the server is stored without the trailing slash, equal to
  // origin().
  EXPECT_EQ(load_state(state), (AgentState{server.origin(), "ag-2", "t2", {}}));
}

// ---------------------------------------------------------------------------
// enroll --once

const std::string USABLE_STATE =
    "server = \"http://127.0.0.1:1\"\nagent_id = \"ag-kept\"\nagent_token = \"tok-kept\"\n\n"
    "[modules.monitoring]\ningest_url = \"http://127.0.0.1:1/ingest\"\nsample_interval_s = 5\n"
    "push_interval_s = 15\n\n[modules.logs]\ningest_url = \"http://127.0.0.1:1/logs\"\n"
    "sample_interval_s = 1\npush_interval_s = 1\n";

// The --once line when a usable state is kept; USABLE_STATE gives kept_line("ag-kept", 2, path).
std::string kept_line(const std::string& agent_id, int modules, const std::filesystem::path& state) {
  return "\u2713 Agent bereits registriert: " + agent_id + " (" + std::to_string(modules) +
         " Modul/e). State: " + state.string() + " \u2014 nichts zu tun.\n";
}

// A state `run` accepts is kept as it is, without a connection and without
// reading the token, whose file may be gone by now; with no state file, the
// enrollment is the usual one.
TEST(EnrollOnce, AUsableStateIsKeptAndNoFileMeansEnrolling) {
  struct Case {
    const char* name;
    std::optional<std::string> state_text;  // nullopt: no file
    std::vector<std::string> token_options;
    int exit_code;
    // The placeholders are resolved to full lines once the state path is known.
    std::string out;  // "kept" or "enrolled" stand for the lines of the outcome
    std::string err;
    std::size_t requests;
  };
  // With a usable state the token options are never read: a missing token file and a token without
  // the prefix both succeed with no request. Without a state file the usual path runs: a missing
  // token file fails with "No such file or directory" before any connection, and a file holding
  // only a newline counts as no token, giving the usage report and status 2.
  const std::vector<Case> cases = {
      {"usable, token file gone", USABLE_STATE, {"--token-file", "MISSING"}, 0, "kept", "", 0},
      {"usable, token given", USABLE_STATE, {"--token", "plmr_unused"}, 0, "kept", "", 0},
      {"usable, token without the prefix", USABLE_STATE, {"--token", "nope"}, 0, "kept", "", 0},
      {"no file, token file", std::nullopt, {"--token-file", "TOKEN"}, 0, "enrolled", "", 1},
      {"no file, token given", std::nullopt, {"--token", "plmr_given"}, 0, "enrolled", "", 1},
      {"no file, token file gone",
       std::nullopt,
       {"--token-file", "MISSING"},
       1,
       "",
       "Error: No such file or directory (os error 2)\n",
       0},
      {"no file, empty token file",
       std::nullopt,
       {"--token-file", "EMPTY"},
       2,
       "",
       "--token or --token-file is required (or set PELMORA_TOKEN)\nRun with --help for more information.\n",
       0},
  };
  for (const auto& c : cases) {
    LoopbackServer server({json_reply(201, VALID_REPLY)});
    TempDir dir;
    // The state sits in a "state" subdirectory so the failing cases can check that it is never
    // created.
    const auto state = dir / "state/agent.toml";
    if (c.state_text) {
      std::filesystem::create_directory(dir / "state");
      write_file(state, *c.state_text);
    }
    write_file(dir / "token", "plmr_from_file\n");
    write_file(dir / "empty", "\n");
    std::vector<std::string> options = {"--once", "--server", server.origin()};
    for (const std::string& option : c.token_options) {
      // Placeholders become paths in this case's TempDir, so each case has its own files.
      options.push_back(option == "MISSING" ? (dir / "missing").string()
                        : option == "TOKEN" ? (dir / "token").string()
                        : option == "EMPTY" ? (dir / "empty").string()
                                            : option);
    }
    const RunResult result = enroll(options, state);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
    EXPECT_EQ(result.err, c.err) << c.name;
    const std::string out = c.out == "kept"       ? kept_line("ag-kept", 2, state)
                            : c.out == "enrolled" ? success_line("ag-1", 1, state)
                                                  : c.out;
    EXPECT_EQ(result.out, out) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    if (c.requests == 0) {
      // No request must also mean no connection at all, not merely an unfinished one.
      EXPECT_EQ(server.connections(), 0u) << c.name;
    }
    // Three outcomes: a kept file is byte-identical, an enrollment stores ag-1 and sent a prefixed
    // token, and a failure leaves no state directory behind.
    if (c.state_text) {
      EXPECT_EQ(test::read_file(state), *c.state_text) << c.name;
    } else if (c.exit_code == 0) {
      EXPECT_EQ(load_state(state).agent_id, "ag-1") << c.name;
      EXPECT_NE(server.requests()[0].body.find(R"("enroll_token":"plmr_)"), std::string::npos) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "state")) << c.name;
    }
  }
}

// A file that is there but that `run` would refuse is neither replaced nor
// enrolled over: the token may be spent already, and the file may be the only
// record of an identity. The report says why it was refused.
TEST(EnrollOnce, AStateRunWouldRefuseIsLeftAloneAndNothingIsSent) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& state)> make;
    std::string cause;  // the start of the cause beneath the refusal
  };
  const std::vector<Case> cases = {
      {"not TOML", [](const auto& state) { write_file(state, "agent_id = \n"); },
       "TOML parse error at line 1, column 12"},
      {"no agent_token",
       [](const auto& state) { write_file(state, "server = \"s\"\nagent_id = \"a\"\n\n[modules]\n"); },
       "TOML parse error at line 1, column 1"},
      {"no monitoring module", [](const auto& state) { write_file(state, EARLIER_STATE); },
       "Kein Monitoring-Modul im Manifest \u2014 nichts zu tun."},
      {"empty file", [](const auto& state) { write_file(state, ""); }, "TOML parse error"},
      {"a directory", [](const auto& state) { std::filesystem::create_directory(state); }, "Agent-State "},
      {"a dangling link",
       [](const auto& state) { std::filesystem::create_symlink(state.parent_path() / "gone", state); },
       "Agent-State "},
  };
  for (const auto& c : cases) {
    LoopbackServer server({json_reply(201, VALID_REPLY)});
    TempDir dir;
    const auto state = dir / "agent.toml";
    c.make(state);
    // Only a regular file's content is captured; for the directory and the dangling link the
    // comparison below is skipped.
    const auto before = std::filesystem::is_regular_file(state) ? test::read_file(state) : "";
    const RunResult result = enroll({"--once", "--token", "plmr_x", "--server", server.origin()}, state);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    // The refusal names the path and both ways out, and the case's cause follows under "Caused
    // by:".
    const std::string refusal =
        "Error: Agent-State " + state.string() +
        " ist vorhanden, aber unbrauchbar \u2014 mit --once nicht ersetzt (ohne --once "
        "neu registrieren oder die Datei entfernen)\n\nCaused by:\n    ";
    EXPECT_TRUE(result.err.starts_with(refusal + c.cause)) << c.name << ": " << result.err;
    EXPECT_EQ(server.connections(), 0u) << c.name;
    if (std::filesystem::is_regular_file(state)) {
      EXPECT_EQ(test::read_file(state), before) << c.name;
    }
    // Exactly one entry remains in the TempDir: nothing was created beside the state and the
    // dangling link's target was not made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
  }
}

// A state the agent's user cannot read is refused the same way (as root the
// check runs as another user; without root, a file of mode 0 does).
TEST(EnrollOnce, AnUnreadableStateIsRefused) {
  LoopbackServer server({json_reply(201, VALID_REPLY)});
  TempDir dir;
  const auto state = dir / "agent.toml";
  write_file(state, USABLE_STATE);
  // Mode 0: no permission bits for anyone.
  std::filesystem::permissions(state, std::filesystem::perms::none);
  const std::vector<std::string> args = {"--state", state.string(), "enroll",   "--once",
                                         "--token", "plmr_x",       "--server", server.origin()};
  std::pair<int, std::string> result;
  // As root the mode alone would not stop reading, so the TempDir is opened to everyone and the
  // agent runs as another uid.
  if (::geteuid() == 0) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    result = run_agent_as(65534, args);
  } else {
    const RunResult run = run_agent(args);
    result = {run.exit_code, run.err};
  }
  EXPECT_EQ(result.first, 1);
  EXPECT_TRUE(
      result.second.starts_with("Error: Agent-State " + state.string() + " ist vorhanden, aber unbrauchbar"))
      << result.second;
  // The cause carries the OS's permission error text.
  EXPECT_NE(result.second.find("Permission denied (os error 13)"), std::string::npos) << result.second;
  EXPECT_EQ(server.connections(), 0u);
}

// What --once accepts is what `run` starts from: after a fresh enrollment,
// --once keeps it.
TEST(EnrollOnce, KeepsWhatAnEnrollmentWrote) {
  // Two replies are queued, but only the first enrollment may use one.
  LoopbackServer server({json_reply(201, VALID_REPLY), json_reply(201, VALID_REPLY)});
  TempDir dir;
  const auto state = dir / "agent.toml";
  const RunResult first = enroll({"--once", "--token", "plmr_1", "--server", server.origin()}, state);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string written = test::read_file(state);
  const RunResult second = enroll({"--once", "--token", "plmr_1", "--server", server.origin()}, state);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, kept_line("ag-1", 1, state));
  // The second --once run kept the state without sending a request, and the file is unchanged.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(test::read_file(state), written);
}

}  // namespace
}  // namespace pelmora
