#include "state_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "error.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

AgentState sample_state() {
  AgentState state;
  state.server = "https://api.example.test";
  state.agent_id = "agt_123";
  state.agent_token = "tok_abcdefghijklmnop";
  state.modules["monitoring"] = {"https://ingest.example.test/v1/ingest", 60, 300};
  return state;
}

std::string load_error(const std::filesystem::path& path) {
  try {
    load_state(path);
  } catch (const Error& e) {
    return e.message();
  }
  return "(loaded)";
}

mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(StateFileLayout, OneModuleIsWrittenExactly) {
  EXPECT_EQ(serialize_state(sample_state()),
            "server = \"https://api.example.test\"\n"
            "agent_id = \"agt_123\"\n"
            "agent_token = \"tok_abcdefghijklmnop\"\n"
            "\n"
            "[modules.monitoring]\n"
            "ingest_url = \"https://ingest.example.test/v1/ingest\"\n"
            "sample_interval_s = 60\n"
            "push_interval_s = 300\n");
}

TEST(StateFileLayout, EmptyManifestKeepsModulesHeader) {
  AgentState state = sample_state();
  state.modules.clear();
  EXPECT_THAT(serialize_state(state), EndsWith("agent_token = \"tok_abcdefghijklmnop\"\n\n[modules]\n"));
}

TEST(StateFileLayout, ModulesSortedAndOddNamesQuoted) {
  AgentState state = sample_state();
  state.modules.clear();
  state.modules["beta"] = {"b", 1, 2};
  state.modules["alpha"] = {"a", 3, 4};
  state.modules["with space"] = {"c", 5, 6};
  state.modules["ünï"] = {"d", 7, 8};
  state.modules["a.b"] = {"e", 9, 10};
  const std::string text = serialize_state(state);
  const auto alpha = text.find("[modules.alpha]\n");
  const auto beta = text.find("[modules.beta]\n");
  ASSERT_NE(alpha, std::string::npos);
  ASSERT_NE(beta, std::string::npos);
  EXPECT_LT(alpha, beta);
  EXPECT_THAT(text, HasSubstr("[modules.\"with space\"]\n"));
  EXPECT_THAT(text, HasSubstr("[modules.\"ünï\"]\n"));
  EXPECT_THAT(text, HasSubstr("[modules.\"a.b\"]\n"));
  EXPECT_THAT(text, Not(HasSubstr("[modules]\n")));
}

TEST(StateFileRoundTrip, WhatIsSavedLoadsBackEqual) {
  TempDir dir;
  const std::vector<AgentState> cases = [] {
    std::vector<AgentState> all;
    all.push_back(sample_state());
    AgentState empty = sample_state();
    empty.modules.clear();
    all.push_back(empty);
    AgentState odd = sample_state();
    odd.server = "quote\" backslash\\ tab\t newline\n cr\r bell\x07 del\x7f é ✓";
    odd.agent_token = "'single' \"\"\" ''' ";
    odd.agent_id = "";
    odd.modules[""] = {"", 0, 0};
    odd.modules["x\ny"] = {"u", 9223372036854775807ULL, 1};
    all.push_back(odd);
    return all;
  }();
  for (const auto& state : cases) {
    const auto path = dir / "agent.toml";
    save_state(path, state);
    EXPECT_EQ(load_state(path), state) << serialize_state(state);
  }
}

TEST(StateFileSave, CreatesParentsAndLeaves0600OverA0644File) {
  TempDir dir;
  const auto nested = dir / "a/b/c/agent.toml";
  save_state(nested, sample_state());
  EXPECT_EQ(file_mode(nested), 0600u);
  EXPECT_EQ(read_file(nested), serialize_state(sample_state()));

  const auto wide = dir / "wide.toml";
  write_file(wide, "old content that is longer than nothing");
  ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
  save_state(wide, sample_state());
  EXPECT_EQ(file_mode(wide), 0600u);
  EXPECT_EQ(read_file(wide), serialize_state(sample_state()));
  // No temporary file is left beside it.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"a", "wide.toml"}));
}

TEST(StateFileSave, BareFileNameWritesIntoWorkingDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  save_state("agent.toml", sample_state());
  std::filesystem::current_path(previous);
  EXPECT_EQ(load_state(dir / "agent.toml"), sample_state());
}

TEST(StateFileSave, SymlinkedPathReplacesTheTarget) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  write_file(dir / "real/agent.toml", "old");
  std::filesystem::create_symlink("real/agent.toml", dir / "link.toml");
  save_state(dir / "link.toml", sample_state());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.toml"));
  EXPECT_EQ(load_state(dir / "real/agent.toml"), sample_state());
}

TEST(StateFileSave, FailureReportsOsErrorAndKeepsPreviousFile) {
  if (::geteuid() == 0) {
    // Root ignores directory permissions; use a non-directory in the way instead.
    TempDir dir;
    write_file(dir / "file", "x");
    try {
      save_state(dir / "file/sub/agent.toml", sample_state());
      FAIL() << "saved through a file";
    } catch (const Error& e) {
      EXPECT_THAT(e.message(), testing::MatchesRegex(".* \\(os error [0-9]+\\)"));
      EXPECT_TRUE(e.causes().empty());
    }
    return;
  }
  TempDir dir;
  const auto path = dir / "agent.toml";
  save_state(path, sample_state());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  AgentState other = sample_state();
  other.agent_id = "changed";
  EXPECT_THROW(save_state(path, other), Error);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(load_state(path), sample_state());
}

TEST(StateFileSave, IntervalBeyondTomlIntegersIsASerialiserErrorAndWritesNothing) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  save_state(path, sample_state());
  AgentState huge = sample_state();
  huge.modules["monitoring"].sample_interval_s = 18446744073709551615ULL;
  EXPECT_THROW(save_state(path, huge), Error);
  EXPECT_EQ(load_state(path), sample_state());
}

TEST(StateFileLoad, AcceptsAnyEquivalentDocument) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  const std::vector<std::string> documents = {
      // Keys in another order, comments, extra keys at both levels.
      "# comment\nagent_token = \"tok_abcdefghijklmnop\"\nextra = 1\n[modules.monitoring]\npush_interval_s = "
      "300\nsample_interval_s = 60\ningest_url = \"https://ingest.example.test/v1/ingest\"\nmore = \"x\"\n"
      "[other]\nx = 1\n",
      // Inline tables, quoted keys, a byte-order mark, CRLF line ends.
      "\xEF\xBB\xBF\"agent_token\" = 'tok_abcdefghijklmnop'\r\nmodules = { \"monitoring\" = { ingest_url = "
      "\"https://ingest.example.test/v1/ingest\", sample_interval_s = 60, push_interval_s = 300 } }\r\n",
  };
  for (const auto& prefix_free : documents) {
    std::string doc = prefix_free;
    const std::string head = "server = \"https://api.example.test\"\nagent_id = \"agt_123\"\n";
    // Insert the two remaining keys after a possible byte-order mark.
    if (doc.starts_with("\xEF\xBB\xBF")) {
      doc.insert(3, head);
    } else {
      doc = head + doc;
    }
    write_file(path, doc);
    EXPECT_EQ(load_state(path), sample_state()) << doc;
  }
}

TEST(StateFileLoad, ReaderErrors) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  const std::string head = "server = \"s\"\nagent_id = \"i\"\n";
  struct Case {
    std::string document;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {head + "[modules]\n", "missing field `agent_token`"},
      {"agent_id = \"i\"\nagent_token = \"t\"\n[modules]\n", "missing field `server`"},
      {head + "agent_token = \"t\"\n", "missing field `modules`"},
      {head + "agent_token = \"t\"\n[modules.m]\ningest_url = \"u\"\nsample_interval_s = 1\n",
       "missing field `push_interval_s`"},
      {head + "agent_token = 5\n[modules]\n", "invalid type: integer `5`, expected a string"},
      {head + "agent_token = \"t\"\n[modules.m]\ningest_url = \"u\"\nsample_interval_s = "
              "\"60\"\npush_interval_s = 1\n",
       "invalid type: string \"60\", expected u64"},
      {head + "agent_token = \"t\"\n[modules.m]\ningest_url = \"u\"\nsample_interval_s = "
              "1.5\npush_interval_s = 1\n",
       "invalid type: floating point `1.5`, expected u64"},
      {head + "agent_token = \"t\"\n[modules.m]\ningest_url = \"u\"\nsample_interval_s = -1\npush_interval_s "
              "= 1\n",
       "invalid value: integer `-1`, expected u64"},
      {head + "agent_token = \"t\"\nagent_token = \"u\"\n[modules]\n", "duplicate key"},
      {head + "agent_token = \"t\"\nmodules = 3\n", "invalid type: integer `3`, expected a map"},
  };
  for (const auto& c : cases) {
    write_file(path, c.document);
    const std::string message = load_error(path);
    EXPECT_THAT(message, testing::MatchesRegex("TOML parse error at line [0-9]+, column [0-9]+\n(.|\n)*"))
        << c.document;
    EXPECT_THAT(message, EndsWith("\n" + c.reason)) << c.document;
  }
  // Not TOML at all, and an integer TOML cannot hold.
  for (const std::string doc : {"this is = = not toml", "x = 18446744073709551615"}) {
    write_file(path, doc);
    EXPECT_THAT(load_error(path), StartsWith("TOML parse error at line 1, column ")) << doc;
  }
}

TEST(StateFileLoad, UnreadableFiles) {
  TempDir dir;
  const std::string tail = " — zuerst `pelmora-agent enroll` ausführen?";
  const auto missing = dir / "missing.toml";
  EXPECT_EQ(load_error(missing), "Agent-State " + missing.string() +
                                     " nicht lesbar: No such file or directory (os error 2)" + tail);
  EXPECT_EQ(load_error(dir.path()),
            "Agent-State " + dir.path().string() + " nicht lesbar: Is a directory (os error 21)" + tail);
  write_file(dir / "latin1.toml", "server = \"caf\xE9\"\n");
  EXPECT_EQ(load_error(dir / "latin1.toml"), "Agent-State " + (dir / "latin1.toml").string() +
                                                 " nicht lesbar: stream did not contain valid UTF-8" + tail);
  // A path that is not UTF-8 is shown with U+FFFD.
  const auto odd = dir /
                   "st\xFF"
                   "ate.toml";
  EXPECT_EQ(load_error(odd), "Agent-State " + dir.path().string() +
                                 "/st\xEF\xBF\xBD"
                                 "ate.toml nicht lesbar: No such file or directory (os error 2)" +
                                 tail);
}

TEST(StateFileLoad, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir dir;
  const std::string tail = " — zuerst `pelmora-agent enroll` ausführen?";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A valid state padded with a comment to one byte over the bound.
  const std::string valid = serialize_state(sample_state()) + "#";
  write_file(dir / "large.toml", valid + std::string((1 << 20) - valid.size() + 1, 'x'));
  write_file(dir / "at-bound.toml", valid + std::string((1 << 20) - valid.size(), 'x'));
  EXPECT_EQ(load_state(dir / "at-bound.toml"), sample_state());
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir / "fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir / "large.toml", "larger than 1048576 bytes"},
  };
  for (const auto& [path, reason] : cases) {
    EXPECT_EQ(load_error(path), "Agent-State " + path.string() + " nicht lesbar: " + reason + tail);
  }
}

TEST(StateFileLoad, SpecialFilesNeverStallStatusOrRun) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
    const auto status = test::run_agent({"--state", path.string(), "status"}, {}, std::chrono::seconds(10));
    EXPECT_EQ(status.exit_code, 0) << path;
    EXPECT_EQ(status.out,
              "Status: NICHT registriert (" + path.string() + "). `pelmora-agent enroll` ausführen.\n");
    const auto run = test::run_agent({"--state", path.string(), "run"}, {}, std::chrono::seconds(10));
    EXPECT_EQ(run.exit_code, 1) << path;
    EXPECT_EQ(run.err, "Error: Agent-State " + path.string() +
                           " nicht lesbar: not a regular file — zuerst `pelmora-agent enroll` ausführen?\n");
  }
}

TEST(StatePath, OptionThenVariableThenDefault) {
  test::ScopedEnv env{STATE_PATH_ENV};
  EXPECT_EQ(resolve_state_path(std::nullopt), std::filesystem::path("/var/lib/pelmora-agent/agent.toml"));
  env.set(STATE_PATH_ENV, "/from/env.toml");
  EXPECT_EQ(resolve_state_path(std::nullopt), std::filesystem::path("/from/env.toml"));
  EXPECT_EQ(resolve_state_path(std::filesystem::path("rel/opt.toml")), std::filesystem::path("rel/opt.toml"));
}

}  // namespace
}  // namespace pelmora
