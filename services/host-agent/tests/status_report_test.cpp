#include "status_report.hpp"

#include <gtest/gtest.h>

#include "state_file.hpp"
#include "test_support.hpp"

namespace pelmora {
namespace {

using test::TempDir;
using test::write_file;

std::string not_enrolled(const std::filesystem::path& path) {
  return "Status: NICHT registriert (" + path.string() + "). `pelmora-agent enroll` ausführen.\n";
}

TEST(StatusReport, EnrolledHostLinesToTheByte) {
  TempDir dir;
  const auto path = dir / "agent.toml";
  struct Case {
    std::map<std::string, ModuleConfig> modules;
    std::string token;
    std::string module_line;
    std::string token_line;
  };
  const std::vector<Case> cases = {
      {{{"monitoring", {"u", 1, 1}}, {"alpha", {"u", 1, 1}}},
       "0123456789abcdefghijklmnopqrstuvwxyzABCD",
       "  Module:   alpha, monitoring\n",
       "  Token:    0123456789…(verborgen)\n"},
      {{}, "short", "  Module:   \n", "  Token:    short…(verborgen)\n"},
      // Every name is joined, the empty one too.
      {{{"", {"u", 1, 1}}, {"alpha", {"u", 1, 1}}},
       "t",
       "  Module:   , alpha\n",
       "  Token:    t…(verborgen)\n"},
      {{{"", {"u", 1, 1}}}, "t", "  Module:   \n", "  Token:    t…(verborgen)\n"},
      // Ten characters, not ten bytes: multi-byte characters are kept whole.
      {{{"m", {"u", 1, 1}}}, "äöüßéèêëïîXYZ", "  Module:   m\n", "  Token:    äöüßéèêëïî…(verborgen)\n"},
  };
  for (const auto& c : cases) {
    AgentState state{"https://api.example.test", "agt_42", c.token, c.modules};
    save_state(path, state);
    EXPECT_EQ(status_report(path),
              "Status: registriert\n"
              "  Agent-ID: agt_42\n"
              "  Server:   https://api.example.test\n" +
                  c.module_line + c.token_line + "  State:    " + path.string() + "\n");
  }
}

TEST(StatusReport, TextFromTheServerIsShownSafely) {
  // What enrollment stored came from a server: control characters in it are
  // escaped, letters of any script are not, and a password is hidden in the
  // server's text as it was stored.
  TempDir dir;
  const auto path = dir / "agent.toml";
  AgentState state{"HTTPS://ops:s3cret@API.Example.test:443/",
                   "agt\n42\x1b[2J Größe",
                   "tok\x1b]0;x\x07tail-of-the-token",
                   {{"mod\x1b[31mred", {"u", 1, 1}}, {"ümlaut\r", {"u", 1, 1}}}};
  save_state(path, state);
  EXPECT_EQ(status_report(path),
            "Status: registriert\n"
            "  Agent-ID: agt\\n42\\u{1b}[2J Größe\n"
            "  Server:   HTTPS://ops:***@API.Example.test:443/\n"
            "  Module:   mod\\u{1b}[31mred, ümlaut\\r\n"
            "  Token:    tok\\u{1b}]0;x\\u{7}t…(verborgen)\n"
            "  State:    " +
                path.string() + "\n");
}

TEST(StatusReport, AnyLoadFailureIsTheNotEnrolledLine) {
  TempDir dir;
  EXPECT_EQ(status_report(dir / "missing.toml"), not_enrolled(dir / "missing.toml"));
  EXPECT_EQ(status_report(dir.path()), not_enrolled(dir.path()));
  for (const std::string doc : {"not = = toml", "server = \"s\"\nagent_id = \"i\"\n[modules]\n",
                                "server = \"s\"\nagent_id = \"i\"\nagent_token = \"\xFF\"\n[modules]\n"}) {
    write_file(dir / "bad.toml", doc);
    EXPECT_EQ(status_report(dir / "bad.toml"), not_enrolled(dir / "bad.toml")) << doc;
  }
}

TEST(StatusReport, BinaryPrintsReportForTheGivenStatePath) {
  TempDir dir;
  const auto path = dir / "elsewhere/agent.toml";
  save_state(path, AgentState{"https://s.test", "agt_1", "tok_0123456789", {{"monitoring", {"u", 1, 1}}}});
  const auto result = test::run_agent({"--state", path.string(), "status"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, status_report(path));
  EXPECT_NE(result.out.find("  State:    " + path.string() + "\n"), std::string::npos);
  EXPECT_EQ(result.out.find("tok_0123456789"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
