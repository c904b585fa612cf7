// The command-line habits of both tools: --version, examples in --help, usage
// errors with exit code 2 naming the offending word, numbers checked, and
// runtime failures as messages with exit code 1, never an abort.
#include <gtest/gtest.h>

#include "tools/lib/child_process.h"
#include "tools_fixture.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

TEST(CommandLine, ConventionsOfBothTools) {
  test::TempDir dir;
  test::Put(dir / "taken/file.txt", "x");
  const std::string file = (dir / "taken/file.txt").string();
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string text;  // in the output
  };
  const Case cases[] = {
      {{KT_TOOL, "--version"}, 0, "kt 1.1.0\n"},
      {{KT_PLAYER, "--version"}, 0, "ktshell 1.1.0\n"},
      {{KT_TOOL, "--help"}, 0, "Examples:\n  kt new mygame"},
      {{KT_TOOL, "publish", "--help"}, 0, "Examples:\n  kt publish --content"},
      {{KT_PLAYER, "--help"}, 0, "Examples:\n  ktshell --settings"},
      {{KT_TOOL, "bogus"}, 2, "kt: unknown command 'bogus'\nRun 'kt --help'"},
      {{KT_TOOL}, 2, "A subcommand is required"},
      {{KT_TOOL, "publish", "--content", "x"}, 2, "--module is required\nRun 'kt publish --help' for usage."},
      {{KT_TOOL, "serve", "--store", "s", "--key", "k", "--port", "99999"}, 2, "'99999' is not a whole number from 0 to 65535"},
      {{KT_TOOL, "serve", "--store", "s", "--key", "k", "--port", "http"}, 2, "'http' is not a whole number"},
      {{KT_TOOL, "demo", "--timeout", "0"}, 2, "'0' is not a number of seconds > 0"},
      {{KT_TOOL, "demo", "--play"}, 2, "kt demo: --play needs --window"},
      {{KT_TOOL, "demo", "--size", "1280x"}, 2, "'1280x' is not WIDTHxHEIGHT"},
      {{KT_TOOL, "demo", "--safe-area", "0,0,notch,0"}, 2, "'notch' is not a number of pixels"},
      {{KT_PLAYER, "--run-for", "-1"}, 2, "'-1' is not a number of seconds >= 0"},
      {{KT_PLAYER, "--linger", "nan"}, 2, "'nan' is not a number of seconds"},
      {{KT_PLAYER, "--bogus"}, 2, "ktshell: unknown option '--bogus'\nRun 'ktshell --help' for usage."},
      // A mistyped option is named before any missing required one, with the near name.
      {{KT_TOOL, "publish", "--contnet", "c", "--module", "m", "--version", "1.0", "--out", "o"}, 2,
       "kt publish: unknown option '--contnet' (did you mean '--content'?)\nRun 'kt publish --help' for usage."},
      {{KT_TOOL, "serve", "--store", "s", "--keyfile", "k"}, 2, "unknown option '--keyfile' (did you mean '--key-file'?)"},
      {{KT_PLAYER, "--setings", "s"}, 2, "unknown option '--setings' (did you mean '--settings'?)"},
      {{KT_PLAYER, "-q"}, 2, "ktshell: unknown option '-q'\n"},
      {{KT_TOOL, "publish", "--content", "c", "--module", "m", "--version", "abc", "--out", "o"}, 2,
       "'abc' is not a version of dotted numbers"},
      {{KT_TOOL, "publish", "--content", "c", "--module", "m", "--version", "1..2", "--out", "o"}, 2, "'1..2' is not a version"},
      {{KT_PLAYER, "--log-level", "loud"}, 2, "unknown level 'loud'"},
      {{KT_TOOL, "new", (dir / "taken").string()}, 1, "already exists and is not an empty folder"},
      {{KT_TOOL, "new", (dir / "new").string()}, 0, "created the game project game_new in "},
      {{KT_TOOL, "new", (dir / "my-game 2").string()}, 0, "(entry class my_game_2.GameEntry)"},
      {{KT_TOOL, "publish", "--content", (dir / "none").string(), "--module", KT_EXAMPLE_MODULE, "--version", "1.0", "--out", file},
       1, "content folder"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    SCOPED_TRACE(line);
    auto r = tools::RunChild(c.argv, 30s, /*capture=*/true);
    EXPECT_EQ(r.exit_code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    EXPECT_LT(r.output.size(), 6000u) << "no wall of digits or help on an error";
  }
}

// `git add .` in a new project must leave the publisher's private key out.
TEST(CommandLine, NewProjectsIgnoreTheirKeys) {
  test::TempDir dir;
  auto made = tools::RunChild({KT_TOOL, "new", (dir / "game").string()}, 30s, true);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  test::Put(dir / "game/keys/publisher.key", "private");
  auto r = tools::RunChild({"/usr/bin/git", "-C", (dir / "game").string(), "init", "-q"}, 30s, true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char* file : {"keys/publisher.key", "keys/publisher.pub", "build/x", "publisher.key"}) {
    auto ignored = tools::RunChild({"/usr/bin/git", "-C", (dir / "game").string(), "check-ignore", "-q", file}, 30s, true);
    EXPECT_EQ(ignored.exit_code, 0) << file << " is not ignored";
  }
}

TEST(CommandLine, PublishIntoAFileEndsWithAMessage) {
  test::TempDir content;
  test::WriteSmallContent(content.path());
  // The store path given here is the content's own description, a regular file, so no folder can
  // be made at that place.
  auto r = tools::RunChild({KT_TOOL, "publish", "--content", content.path().string(), "--module", KT_EXAMPLE_MODULE, "--version",
                            "1.0", "--out", (content / "content.json").string()},
                           60s, true);
  // An uncaught exception would end the child by a signal, which could not give this exit code.
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("kt: publish: cannot use " + (content / "content.json").string() + " as the store folder: "),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace kt
