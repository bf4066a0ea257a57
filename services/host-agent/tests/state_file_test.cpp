/*
 * Tests how the agent's state is turned into TOML text, written to disk and read back.
 * serialize_state and parse_state fix the text form. save_state writes through PreparedSave: it
 * creates missing parents, replaces only a regular file, sets the mode and owners checked here,
 * and leaves nothing behind when it fails. load_state reads only a bounded regular file and wraps
 * failures in a message that ends with the enroll hint. Several tests run the save in a child
 * process through in_child to change user ids or resource limits, and some start the built agent
 * to check what run and status print.
 */
#include "state_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include "error.hpp"
#include "fakes.hpp"
#include "file_io.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using test::in_child;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The reference state with one monitoring module; most tests compare a load or a serialisation
// against it.
AgentState sample_state() {
  AgentState state;
  state.server = "https://api.example.test";
  state.agent_id = "agt_123";
  state.agent_token = "tok_abcdefghijklmnop";
  state.modules["monitoring"] = {"https://ingest.example.test/v1/ingest", 60, 300};
  return state;
}

// Returns the Error's message, or "(loaded)" when load_state succeeds, so an outcome compares as
// one string.
std::string load_error(const std::filesystem::path& path) {
  try {
    load_state(path);
  } catch (const Error& e) {
    return e.message();
  }
  return "(loaded)";
}

// What save_state says: "saved", or the error's message.
std::string save_outcome(const std::filesystem::path& path, const AgentState& state) {
  try {
    save_state(path, state);
    return "saved";
  } catch (const Error& e) {
    return e.message();
  }
}

// The names in `dir`, hidden ones included.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat is recorded as a test failure, and the zeroed mode is still returned.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
  // bits, for comparison with values such as 0600.
  return st.st_mode & 07777;
}

TEST(StateFileLayout, OneModuleIsWrittenExactly) {
  // The top keys come first, then a blank line, then one table per module with its URL and two
  // integer intervals.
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
  // Without modules the bare "[modules]" header is still written, so a reader finds the field it
  // requires (see the missing-modules error below).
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
  // Modules appear in name order. A name that is not a bare key (a space, non-ASCII letters, a
  // dot) is written quoted, so it stays one key part.
  const std::string text = serialize_state(state);
  const auto alpha = text.find("[modules.alpha]\n");
  const auto beta = text.find("[modules.beta]\n");
  ASSERT_NE(alpha, std::string::npos);
  ASSERT_NE(beta, std::string::npos);
  EXPECT_LT(alpha, beta);
  EXPECT_THAT(text, HasSubstr("[modules.\"with space\"]\n"));
  EXPECT_THAT(text, HasSubstr("[modules.\"ünï\"]\n"));
  EXPECT_THAT(text, HasSubstr("[modules.\"a.b\"]\n"));
  // Once modules are present, the empty "[modules]" header is left out.
  EXPECT_THAT(text, Not(HasSubstr("[modules]\n")));
}

TEST(StateFileRoundTrip, WhatIsSavedLoadsBackEqual) {
  TempDir dir;
  // The third state holds quotes, backslashes, control characters, non-ASCII text, empty strings,
  // an empty module name, a name with a newline and the largest signed 64-bit interval; each must
  // survive save and load unchanged.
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
  // A new file is created with mode 0600, inside the directories made along the way.
  EXPECT_EQ(file_mode(nested), 0600u);
  EXPECT_EQ(read_file(nested), serialize_state(sample_state()));

  const auto wide = dir / "wide.toml";
  write_file(wide, "old content that is longer than nothing");
  // The old file's 0644 is not kept; the replaced file ends at 0600 like a new one.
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
  // The link stays a link, and the new content lands in the file it points to.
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
      // The message ends with the system's error number in parentheses and carries no causes.
      EXPECT_THAT(e.message(), testing::MatchesRegex(".* \\(os error [0-9]+\\)"));
      EXPECT_TRUE(e.causes().empty());
    }
    return;
  }
  TempDir dir;
  const auto path = dir / "agent.toml";
  save_state(path, sample_state());
  // Mode 0500 on the directory forbids creating the temporary file beside the target, so the save
  // throws while the old file stays as it was.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  AgentState other = sample_state();
  other.agent_id = "changed";
  EXPECT_THROW(save_state(path, other), Error);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(load_state(path), sample_state());
}

TEST(StateFileSave, AWriteThatFailsPartWayKeepsThePreviousFile) {
  // The file size limit fails the write for root too. The child is prepared
  // as the agent prepares its process; SIGXFSZ would otherwise kill it.
  TempDir dir;
  const auto path = dir / "agent.toml";
  save_state(path, sample_state());
  const std::string outcome = in_child([&] {
    ::signal(SIGXFSZ, SIG_DFL);
    prepare_process();
    // A 16-byte limit is far below the serialised state, so the write fails part way; the message
    // is the system's "File too large" error.
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    AgentState other = sample_state();
    other.agent_id = "changed";
    return save_outcome(path, other);
  });
  EXPECT_EQ(outcome, "File too large (os error 27)");
  EXPECT_EQ(read_file(path), serialize_state(sample_state()));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"agent.toml"}) << "the temporary file is removed";
}

TEST(StateFileSave, PathsThatNameNoRegularFileFailWithTheSystemsErrorAndChangeNothing) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
  const std::set<std::string> before = names_in(dir.path());
  struct Case {
    std::string path;  // below the directory
    std::string error;
  };
  std::vector<Case> cases = {
      // The parent of "ts/" is the directory itself, and "ts/" names no file.
      {"ts/", "Is a directory (os error 21)"},
      {"new/ts/", "Is a directory (os error 21)"},
      {"ts/.", "Is a directory (os error 21)"},
      {"dir", "Is a directory (os error 21)"},
      {"dir/", "Is a directory (os error 21)"},
      // The mkdir that fails reports its own error.
      {"file/agent.toml", "File exists (os error 17)"},
      {"file/sub/agent.toml", "Not a directory (os error 20)"},
      // Only a regular file is ever replaced.
      {"fifo", "File exists (os error 17)"},
  };
  // As root, a character device is present as well and is refused like the fifo.
  if (root) cases.push_back({"null", "File exists (os error 17)"});
  for (const auto& c : cases) {
    EXPECT_EQ(save_outcome(dir.path().string() + "/" + c.path, sample_state()), c.error) << c.path;
    // After each refused save the directory holds exactly the names it held before, so neither a
    // temporary file nor a directory made for "new/ts/" remains.
    EXPECT_EQ(names_in(dir.path()), before) << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
  if (root) {
    EXPECT_TRUE(std::filesystem::is_character_file(dir / "null"));
  }
  // The directory, the fifo, the device and the plain file themselves are left untouched.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "dir"));
  EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(StateFileSave, ParentsAreMadeFromTheBottomUpAndAnExistingChainIsFine) {
  TempDir dir;
  // A parent that exists already, one made by the save, and "." and ".." on the way.
  for (const std::string relative : {"agent.toml", "a/b/agent.toml", "a/./c/../d/agent.toml"}) {
    EXPECT_EQ(save_outcome(dir / relative, sample_state()), "saved") << relative;
    EXPECT_EQ(load_state(dir / relative), sample_state()) << relative;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/d"));
}

TEST(StateFileSave, StaleTemporaryFilesOfEarlierSavesAreRemoved) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  // Only "." + file name + ".tmp-" + exactly eight lowercase hex digits counts as stale. The kept
  // names change one part at a time: seven or nine digits, uppercase, a non-hex letter, no leading
  // dot, another file name, a trailing character.
  const std::vector<std::string> stale = {".agent.toml.tmp-0123abcd", ".agent.toml.tmp-ffffffff"};
  // Another save still at work holds a lock on its file; other names are not ours.
  const std::string held = ".agent.toml.tmp-deadbeef";
  const std::vector<std::string> kept = {held,
                                         ".agent.toml.tmp-0123abc",
                                         ".agent.toml.tmp-0123abcde",
                                         ".agent.toml.tmp-0123ABCD",
                                         ".agent.toml.tmp-0123abcg",
                                         "agent.toml.tmp-0123abcd",
                                         ".other.toml.tmp-0123abcd",
                                         ".agent.toml.tmp-0123abcd~"};
  for (const auto& name : stale) write_file(dir / name, "agent_token = \"secret\"\n");
  for (const auto& name : kept) write_file(dir / name, "x");
  // A directory with a matching name is left in place; only files are removed.
  std::filesystem::create_directory(dir / ".agent.toml.tmp-00000000");
  const int lock_fd = ::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  // The lock is taken before save_state and released only after it, so the save meets it held.
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);

  save_state(path, sample_state());
  ::close(lock_fd);
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"agent.toml", ".agent.toml.tmp-00000000"});
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(load_state(path), sample_state());
}

TEST(StateFileSave, StaleTemporaryFilesOfOtherUsersAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file owned by another user";
  TempDir dir;
  const auto other = dir / ".agent.toml.tmp-0123abcd";
  write_file(other, "x");
  // The file is handed to another user id; a matching name alone does not get it removed.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  save_state(dir / "agent.toml", sample_state());
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(StateFileSave, AReplacedFileKeepsItsOwnerAndANewOneTakesTheDirectoryOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const uid_t other = 65534;
  struct Case {
    const char* name;
    uid_t dir_owner;
    std::optional<uid_t> file_owner;  // none: no file before the save
    uid_t caller;
    uid_t expected;
  };
  // When root saves, a replaced file keeps its previous owner and a new file takes its directory's
  // owner. A non-root caller ends up owning what it writes, even over root's file. Group follows
  // the owner, and the mode is 0600 in every case.
  const std::vector<Case> cases = {
      {"root over the service's file", 0, other, 0, other},
      {"root over the service's file in its own directory", other, other, 0, other},
      {"root into the service's directory", other, std::nullopt, 0, other},
      {"root into its own directory", 0, std::nullopt, 0, 0},
      {"root over its own file in the service's directory", other, 0, 0, 0},
      {"a user over root's file in the user's directory", other, 0, other, other},
  };
  for (const auto& c : cases) {
    TempDir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const auto dir = top / "state";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    const auto path = dir / "agent.toml";
    if (c.file_owner) {
      write_file(path, "old");
      ASSERT_EQ(::chown(path.c_str(), *c.file_owner, *c.file_owner), 0);
    }
    const std::string outcome = in_child([&] {
      // setgid comes before setuid, because once the user id is dropped the process can no longer
      // change its group.
      if (c.caller != 0 && (::setgid(c.caller) != 0 || ::setuid(c.caller) != 0)) return std::string("setuid");
      return save_outcome(path, sample_state());
    });
    EXPECT_EQ(outcome, "saved") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, c.expected) << c.name;
    EXPECT_EQ(st.st_gid, c.expected) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(read_file(path), serialize_state(sample_state())) << c.name;
  }
}

TEST(StateFileSave, PreparedButNotCommittedLeavesEverythingAsItWas) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  save_state(path, sample_state());
  {
    PreparedSave save(path);
    // While a PreparedSave lives, its temporary file sits beside the target; destroying it without
    // committing removes that file.
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the temporary file exists while the save is pending";
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"agent.toml"});
  EXPECT_EQ(read_file(path), serialize_state(sample_state()));
  // The directories it made go again, innermost first, each only while empty.
  { PreparedSave save(dir / "new/deeper/agent.toml"); }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"agent.toml"});
  {
    PreparedSave save(dir / "new/deeper/agent.toml");
    // A file added to "new" while the save is pending keeps that directory from removal, while the
    // empty "deeper" goes.
    write_file(dir / "new/other", "x");
  }
  EXPECT_EQ(names_in(dir / "new"), std::set<std::string>{"other"});
}

TEST(StateFileLinks, FollowedOnlyWhenTheCallerOrRootOwnsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links owned by other users";
  const uid_t other = 65534;
  struct Case {
    const char* name;
    mode_t dir_mode;
    uid_t dir_owner;
    uid_t link_owner;
    uid_t caller;
    bool followed;
  };
  // A link is followed only when the caller or root owns it; neither owning the directory nor a
  // sticky bit makes another user's link acceptable. An unfollowed link fails both save and load
  // with permission denied and leaves the target unchanged.
  const std::vector<Case> cases = {
      {"root's link in a sticky directory", 01777, 0, 0, 0, true},
      {"another user's link in a sticky directory", 01777, 0, other, 0, false},
      {"the directory owner's link in a sticky directory", 01777, other, other, 0, false},
      {"another user's link in a private directory", 0755, other, other, 0, false},
      {"the caller's own link", 01777, 0, other, other, true},
      {"root's link, followed by another caller", 01777, 0, 0, other, true},
      {"a third user's link", 01777, 0, other - 1, other, false},
  };
  for (const auto& c : cases) {
    TempDir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const auto links = top / "links";
    const auto victims = top / "victims";
    std::filesystem::create_directory(links);
    std::filesystem::create_directory(victims);
    ASSERT_EQ(::chown(links.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(links.c_str(), c.dir_mode), 0);
    // The target and its directory belong to the caller, so a refusal can only come from the link
    // check, not from file permissions.
    ASSERT_EQ(::chown(victims.c_str(), c.caller, c.caller), 0);
    const auto victim = victims / "victim";
    write_file(victim, "victim");
    ASSERT_EQ(::chown(victim.c_str(), c.caller, c.caller), 0);
    const auto link = links / "agent.toml";
    std::filesystem::create_symlink(victim, link);
    // lchown changes the owner of the link itself rather than of the file it points to.
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

    const std::string outcome = in_child([&] {
      if (c.caller != 0 && (::setgid(c.caller) != 0 || ::setuid(c.caller) != 0)) return std::string("setuid");
      const std::string saved = save_outcome(link, sample_state());
      std::string loaded;
      try {
        load_state(link);
      } catch (const Error& e) {
        loaded = e.message();
      }
      // An empty part after '|' means load_state succeeded.
      return saved + "|" + loaded;
    });
    const std::string denied = "Permission denied (os error 13)";
    if (c.followed) {
      EXPECT_EQ(outcome, "saved|") << c.name;
      EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
      EXPECT_EQ(read_file(victim), serialize_state(sample_state())) << c.name;
    } else {
      EXPECT_EQ(outcome, denied + "|Agent-State " + link.string() + " nicht lesbar: " + denied +
                             " — zuerst `pelmora-agent enroll` ausführen?")
          << c.name;
      EXPECT_EQ(read_file(victim), "victim") << c.name;
    }
  }
}

TEST(StateFileLinks, ALoopOfLinksIsTheSystemsError) {
  TempDir dir;
  std::filesystem::create_symlink("b", dir / "a");
  std::filesystem::create_symlink("a", dir / "b");
  // Two links pointing at each other produce the system's loop error, reported as it is.
  EXPECT_EQ(save_outcome(dir / "a", sample_state()), "Too many levels of symbolic links (os error 40)");
}

TEST(StateFileParse, FromTextAsFromAFile) {
  EXPECT_EQ(parse_state(serialize_state(sample_state())), sample_state());
  // Both texts fail with the UTF-8 message itself rather than a TOML position.
  for (const std::string text : {"x = \"\xff\"", "\xc3"}) {
    try {
      parse_state(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "stream did not contain valid UTF-8");
    }
  }
  try {
    parse_state("server = 1\n");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    // Column 10 is the first character after "server = " (9 characters). The caret sits under it,
    // and the reason follows on the last line.
    EXPECT_EQ(e.message(),
              "TOML parse error at line 1, column 10\n  |\n1 | server = 1\n  |          ^\n"
              "invalid type: integer `1`, expected a string");
  }
}

TEST(StateFileSave, IntervalBeyondTomlIntegersIsASerialiserErrorAndWritesNothing) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  save_state(path, sample_state());
  AgentState huge = sample_state();
  // The largest unsigned 64-bit value does not fit in a TOML integer, which is signed 64-bit, so
  // serialisation fails before the file is touched.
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
    // Every reader error begins with "TOML parse error at line L, column C", then quotes the
    // source.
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
  // An unreadable file is reported as "Agent-State <path> nicht lesbar: <reason>" plus the enroll
  // hint, with the system's error message as the reason.
  EXPECT_EQ(load_error(missing), "Agent-State " + missing.string() +
                                     " nicht lesbar: No such file or directory (os error 2)" + tail);
  EXPECT_EQ(load_error(dir.path()),
            "Agent-State " + dir.path().string() + " nicht lesbar: Is a directory (os error 21)" + tail);
  // A file that is not UTF-8 fails with the reader's UTF-8 message inside the same frame.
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
  // A fifo and /dev/zero are refused as not regular files, and an oversized file by its size.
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
    // status reports a special file as not enrolled and exits 0, while run exits 1 with the
    // not-a-regular-file error; both run under a 10 s limit.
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
  test::FakeEnvironment env;
  // An explicit option wins over STATE_PATH_ENV, which wins over the default; a relative option is
  // returned unchanged.
  EXPECT_EQ(resolve_state_path(std::nullopt, env.lookup()),
            std::filesystem::path("/var/lib/pelmora-agent/agent.toml"));
  env.set(STATE_PATH_ENV, "/from/env.toml");
  EXPECT_EQ(resolve_state_path(std::nullopt, env.lookup()), std::filesystem::path("/from/env.toml"));
  EXPECT_EQ(resolve_state_path(std::filesystem::path("rel/opt.toml"), env.lookup()),
            std::filesystem::path("rel/opt.toml"));
}

// Malformed documents that once led the TOML reader into undefined behaviour
// (a precondition assumed, an unreachable branch reached). Each must end as an
// ordinary reader error at its position; under the sanitizers any slip aborts.
TEST(StateFileLoad, MalformedTextEndsInTheReadersError) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  struct Case {
    std::string document;
    std::string position;
  };
  const std::vector<Case> cases = {
      {"\xc3\xa9", "line 1, column 1\n"},               // "é", a letter where a key or table may start
      {"[*", "line 1, column 2\n"},                     // a table header with no name
      {"r=[}", "line 1, column 4\n"},                   // an array holding a stray brace
      {"a=1979-05-27TA07:", "line 1, column 14\n"},     // a date-time whose time has no digit
      {"n=9179-05-27 0]", "line 1, column 15\n"},       // a date, a blank and a stray digit
      {"x = 1\n\xc2\xa1 = 2\n", "line 2, column 1\n"},  // "¡": the same table gap, after a key
  };
  // Only the start of the message is compared, up to the newline that ends the position.
  for (const auto& c : cases) {
    write_file(path, c.document);
    const std::string message = load_error(path);
    EXPECT_THAT(message, StartsWith("TOML parse error at " + c.position)) << c.document;
  }
  // U+00A0 and U+3000, the table's own entries beside the gap, take the other
  // path through it and are errors as well (TOML's whitespace is tab and space).
  for (const std::string doc : {"\xc2\xa0x = 1\n", "\xe3\x80\x80x = 1\n"}) {
    write_file(path, doc);
    EXPECT_THAT(load_error(path), StartsWith("TOML parse error at line 1, column 1\n")) << doc;
  }
}

// `parts` key parts joined by dots: "x.a.a…".
std::string dotted(std::size_t parts) {
  // For parts = 3 this gives "x.a.a"; 0 and 1 both give "x".
  std::string key = "x";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A state with one more key that nests header + key + tables + arrays levels
// deep: below a header of `header` parts (none when 0), a key of `key` parts
// holding `tables` inline tables, each with one key, the innermost key
// holding `arrays` nested arrays (innermost empty) or, without arrays, 1.
std::string nested(std::size_t header, std::size_t key, std::size_t tables, std::size_t arrays) {
  const std::string top = "server = \"s\"\nagent_id = \"i\"\nagent_token = \"t\"\n";
  // Example: nested(0, 2, 1, 1) gives the line "x.a = {a = []}" in front of the top keys and
  // "[modules]".
  const std::string inner = arrays == 0 ? "1" : repeated("[", arrays) + repeated("]", arrays);
  const std::string value = repeated("{a = ", tables) + inner + repeated("}", tables);
  const std::string line = dotted(key) + " = " + value + "\n";
  // With no header the extra line goes first, so it sits in the root table. With a header, the top
  // keys stay above it in the root.
  if (header == 0) return line + top + "[modules]\n";
  return top + "[" + dotted(header) + "]\n" + line + "[modules]\n";
}

TEST(StateFileLoad, AnErrorOnTheTokensLineNeverShowsTheToken) {
  const std::string token = "plmr_s3cr3t-T\u00f6ken";  // 17 characters
  const auto stars = [](std::size_t n) { return std::string(n, '*'); };
  const std::string top = "server = \"s\"\nagent_id = \"i\"\n";
  const std::string modules =
      "[modules.monitoring]\ningest_url = \"u\"\nsample_interval_s = 1\npush_interval_s = 1\n";
  // The document, and the quoted line as the error must show it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {top + "agent_token = \"" + token + "\n" + modules, "agent_token = " + stars(18)},
      {top + "agent_token=\"" + token + "\" x\n" + modules, "agent_token=" + stars(19) + " *"},
      {top + "  \"agent_token\" = '" + token + "' 1\n" + modules, "  \"agent_token\" = " + stars(19) + " *"},
      {top + "'agent_token' = \"" + token + "\"\nagent_token = \"" + token + "\"\n" + modules,
       "agent_token = " + stars(19)},
      {top + "agent_token = \"" + token + "\" # " + token + "\n[modules]\nx = 1\n", ""},
  };
  // On the token's line everything after '=' is replaced by one '*' per character, blanks kept.
  // The 17-character token in quotes becomes 19 stars and a stray x becomes "*"; an unclosed
  // string shows 18. For a duplicate key the quoted second line is masked. In the last case the
  // error lies on another line, so only the token's absence is checked.
  for (const auto& [document, shown] : cases) {
    std::string message;
    try {
      parse_state(document);
      message = "(loaded)";
    } catch (const Error& e) {
      message = e.message();
    }
    EXPECT_THAT(message, StartsWith("TOML parse error at line ")) << document;
    // The token must not appear anywhere in the message, whether in the quoted line, a comment or
    // the reason.
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    if (!shown.empty()) {
      EXPECT_THAT(message, HasSubstr(" | " + shown + "\n")) << message;
    }
  }
  // The caret keeps its column under the masked characters.
  try {
    parse_state(top + "agent_token = \"" + token + "\" x\n" + modules);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    // Cutting at the last newline drops the reason. "agent_token = " is 14 characters, the masked
    // value 19 and a blank 1, so the x is at column 35 with 34 blanks before the caret; the
    // two-byte ö counts as one star.
    EXPECT_EQ(e.message().substr(0, e.message().rfind('\n')),
              "TOML parse error at line 3, column 35\n  |\n3 | agent_token = " + stars(19) + " *\n  | " +
                  std::string(34, ' ') + "^");
  }
  // Keys that only begin like the token's, and other lines, are quoted as they are.
  for (const std::string line :
       {"agent_tokens = \"v\" x", "agent_token_2 = \"v\" x", "server = \"plmr_x\" x"}) {
    try {
      parse_state(line + "\n");
      ADD_FAILURE() << line;
    } catch (const Error& e) {
      EXPECT_THAT(e.message(), HasSubstr("1 | " + line + "\n")) << e.message();
    }
  }
}

TEST(StateFileLoad, RunAndStatusNeverPrintTheTokenOfABrokenFile) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  write_file(path, "server = \"http://127.0.0.1:9/\"\nagent_id = \"i\"\nagent_token = \"plmr_s3cr3t\n");
  for (const std::string command : {"run", "status"}) {
    const auto result = test::run_agent({"--state", path.string(), command});
    EXPECT_EQ(result.out.find("s3cr3t"), std::string::npos) << command << ": " << result.out;
    EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos) << command << ": " << result.err;
    if (command == "run") {
      EXPECT_THAT(result.err, StartsWith("Error: TOML parse error at line 3, column "));
    }
  }
}

TEST(StateFileLoad, NestingIsBoundedBeforeTheReaderSeesIt) {
  // Each construction is built at the bound and one level past it. A failure must give the
  // reader's position and end with the nesting message; for 101 dotted parts the dot before the
  // last part is at column 200.
  ASSERT_EQ(MAX_STATE_NESTING, 100u);
  // Extra keys are ignored, so every document that loads gives this plain state with no modules.
  const AgentState loaded{"s", "i", "t", {}};
  struct Case {
    const char* name;
    std::string document;
    std::string position;  // "" when the document loads
  };
  const std::string top = "server = \"s\"\nagent_id = \"i\"\nagent_token = \"t\"\n";
  // In the mixed cases, a 30-part header puts its keys at level 31, and a 30-part key puts its
  // value at 60. Twenty inline tables bring it to 80 and twenty arrays to exactly 100, so a
  // twenty-first array is the 101st level.
  const std::vector<Case> cases = {
      // The value of a key of N parts lies N levels deep.
      {"dotted key at the bound", nested(0, 100, 0, 0), ""},
      {"dotted key past the bound", nested(0, 101, 0, 0), "line 1, column 200"},
      // A header's keys lie one level below its table.
      {"header at the bound", top + "[" + dotted(100) + "]\n[modules]\n", ""},
      {"header past the bound", top + "[" + dotted(101) + "]\n[modules]\n", "line 4, column 201"},
      {"key below a header at the bound", nested(99, 1, 0, 0), ""},
      {"key below a header past the bound", nested(100, 1, 0, 0), "line 5, column 3"},
      // An array of tables holds its tables one level below itself.
      {"array of tables at the bound", top + "[[" + dotted(99) + "]]\n[modules]\n", ""},
      {"array of tables past the bound", top + "[[" + dotted(100) + "]]\n[modules]\n", "line 4, column 202"},
      {"inline tables at the bound", nested(0, 1, 99, 0), ""},
      {"inline tables past the bound", nested(0, 1, 100, 0), "line 1, column 503"},
      // An array's elements lie one level below the array, an empty one's too.
      {"arrays at the bound", nested(0, 1, 0, 99), ""},
      {"arrays past the bound", nested(0, 1, 0, 100), "line 1, column 104"},
      {"every kind at once at the bound", nested(30, 30, 20, 20), ""},
      {"every kind at once past the bound", nested(30, 30, 20, 21), "line 5, column 183"},
      // Dots and brackets in strings, quoted keys, numbers and comments are no levels.
      {"dots in a string", "x = \"" + repeated("a.", 200) + "\"\n" + top + "[modules]\n", ""},
      {"dots in a quoted key", "\"" + repeated("a.", 200) + "\" = 1\n" + top + "[modules]\n", ""},
      {"dots in a literal key", "'" + repeated("a.", 200) + "' = 1\n" + top + "[modules]\n", ""},
      {"quoted parts of a dotted key", "x.\"a.a\".'b.b' = 1\n" + top + "[modules]\n", ""},
      {"fractions in an array", "x = [" + repeated("1.5, ", 200) + "2.5]\n" + top + "[modules]\n", ""},
      {"a comment", "# " + repeated("[a.", 200) + "\n" + top + "[modules] # " + repeated("{[", 200) + "\n",
       ""},
      {"multi-line strings",
       "x = \"\"\"\n" + repeated("[a.a", 200) + "\\\"\"\" \"\n\"\"\"\"\ny = '''\n" + repeated("{a.", 200) +
           "\n''''\nz = \"\\\\\"\n" + top + "[modules]\n",
       ""},
      {"an array over several lines", "x = [\n  [1.5],\n  # [[[\n  {a.b = 1},\n]\n" + top + "[modules]\n",
       ""},
  };
  for (const auto& c : cases) {
    try {
      const AgentState state = parse_state(c.document);
      EXPECT_EQ(c.position, "") << c.name << ": loaded";
      EXPECT_EQ(state, loaded) << c.name;
    } catch (const Error& e) {
      // A document meant to load that throws is reported with its reason, the message's last line,
      // and then skipped.
      EXPECT_NE(c.position, "") << c.name << ": " << e.message().substr(e.message().rfind('\n') + 1);
      if (c.position.empty()) continue;
      EXPECT_THAT(e.message(), StartsWith("TOML parse error at " + c.position + "\n")) << c.name;
      EXPECT_THAT(e.message(), EndsWith("\nnested more than 100 levels deep")) << c.name;
    }
  }
}

TEST(StateFileLoad, AHugelyNestedFileIsALoadErrorForStatusAndRun) {
  // The reader would recurse once per level and overflow the stack.
  TempDir dir;
  const std::string top = "server = \"s\"\nagent_id = \"i\"\nagent_token = \"t\"\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dotted key", top + dotted(150000) + " = 1\n[modules]\n"},
      {"table header", top + "[" + dotted(150000) + "]\n[modules]\n"},
  };
  for (const auto& [name, document] : cases) {
    const auto path = dir / "agent.toml";
    write_file(path, document);
    const auto status = test::run_agent({"--state", path.string(), "status"});
    EXPECT_EQ(status.exit_code, 0) << name;
    // status treats the over-nested file as any unreadable state: not enrolled, exit 0.
    EXPECT_EQ(status.out,
              "Status: NICHT registriert (" + path.string() + "). `pelmora-agent enroll` ausführen.\n")
        << name;
    const auto run = test::run_agent({"--state", path.string(), "run"});
    // The signal is printed so that a crash shows up as one instead of as a wrong exit code.
    EXPECT_EQ(run.exit_code, 1) << name << ": signal " << run.signal;
    EXPECT_THAT(run.err, StartsWith("Error: TOML parse error at line 4, column ")) << name;
    EXPECT_THAT(run.err, EndsWith("\nnested more than 100 levels deep\n")) << name;
    EXPECT_EQ(run.out, "") << name;
  }
}

}  // namespace
}  // namespace pelmora
