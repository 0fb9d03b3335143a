/*
 * Pins how a command line becomes an Options value or an error, how that value is checked against
 * the disk, and how the help and version texts look. parse runs first and does not mind a missing
 * file. CheckCommand then takes its result together with the original arguments and returns an
 * exit code and a message, or nothing when the command is accepted.
 */
#include "cmd/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/strings.h"

namespace verimo::cmd {
namespace {

// Expected paths depend on the working directory, so they are made absolute here too. The row with
// b/../c expects Abs("c"), so the path must also come out cleaned.
std::string Abs(const std::string& p) { return base::AbsPath(p); }

TEST(Parse, CommandWordsPathsAndOptions) {
  // A command word counts only as the first argument, in any letter case; after --cli, seal is a
  // path. If a path comes first instead, it means verify when it ends in .verimo and seal
  // otherwise, so dir.verimo/x seals. A flag that needs a value takes the next argument whatever
  // it looks like, which is how the label becomes --each.
  struct Case {
    std::vector<std::string> args;
    std::string cmd;
    std::vector<std::string> paths;
    std::string label = "";
    bool each = false;
    bool cli = false;
    bool background = false;
  } cases[] = {
      {{}, "show", {}},
      {{"SEAL", "a.txt"}, "seal", {Abs("a.txt")}},
      {{"a.txt"}, "seal", {Abs("a.txt")}},
      {{"Proof.VERIMO"}, "verify", {Abs("Proof.VERIMO")}},
      {{"dir.verimo/x"}, "seal", {Abs("dir.verimo/x")}},
      {{"--cli", "seal", "a.txt"}, "show", {Abs("seal"), Abs("a.txt")}, "", false, true},
      {{"seal", "-each", "a.txt"}, "seal", {Abs("-each"), Abs("a.txt")}},
      {{"seal", "--label", "--each", "a.txt"}, "seal", {Abs("a.txt")}, "--each"},
      {{"seal", "--label=x", "--each=true", "a.txt"}, "seal", {Abs("a.txt")}, "x", true},
      {{"seal", "--each", "--each=false", "a.txt"}, "seal", {Abs("a.txt")}},
      {{"--help", "--version"}, "help", {}},
      {{"--version"}, "version", {}},
      {{"watch"}, "show", {}, "", false, false, true},
      {{"watch", "--cli"}, "show", {}, "", false, true, true},
      // After "--" every argument is a path, whatever it looks like.
      {{"seal", "--", "--each", "a.txt"}, "seal", {Abs("--each"), Abs("a.txt")}},
      {{"verify", "--cli", "--", "--help", "-h", "x.pdf", "--"}, "verify",
       {Abs("--help"), Abs("-h"), Abs("x.pdf"), Abs("--")}, "", false, true},
      {{"seal", "--label", "--", "a.txt"}, "seal", {Abs("a.txt")}, "--"},
      {{"--", "--version"}, "show", {Abs("--version")}},
      {{"seal", "-", "b/../c"}, "seal", {Abs("-"), Abs("c")}},
      {{"Quit"}, "quit", {}},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    ASSERT_TRUE(o) << args << o.error().text();
    EXPECT_EQ(o->cmd, c.cmd) << args;
    EXPECT_EQ(o->paths, c.paths) << args;
    EXPECT_EQ(o->label, c.label) << args;
    EXPECT_EQ(o->each, c.each) << args;
    EXPECT_EQ(o->cli, c.cli) << args;
    EXPECT_EQ(o->background, c.background) << args;
  }
}

TEST(Parse, WaitDuration) {
  auto o = parse({"verify", "x", "--cli", "--wait", "1h30m"});
  ASSERT_TRUE(o);
  // 1h30m is 5400 seconds and wait holds nanoseconds, a product too large for 32 bits, hence the
  // LL. The options still count although they follow the path x.
  EXPECT_EQ(o->wait, 5400LL * 1000000000LL);
  EXPECT_TRUE(o->cli);
}

TEST(Parse, Errors) {
  // Messages name a flag with one dash even when two were typed, while the malformed --- is shown
  // as given. In seal --wait abc the word abc is taken as the duration, not as a path.
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"seal", "a.txt", "--label"}, "flag needs an argument: -label"},
      {{"seal", "--wait=abc", "a.txt"}, "invalid value \"abc\" for flag -wait: parse error"},
      {{"seal", "--wait", "abc"}, "invalid value \"abc\" for flag -wait: parse error"},
      {{"-h"}, "flag: help requested"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--cli=maybe"}, "invalid boolean value \"maybe\" for -cli: parse error"},
      {{"---"}, "bad flag syntax: ---"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o) << c.msg;
    EXPECT_EQ(o.error().text(), c.msg);
  }
}

TEST(Check, MistypedCommandsAndMissingFiles) {
  char tmpl[] = "/tmp/verimo-check-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string here = dir + "/here.txt";
  std::FILE* f = std::fopen(here.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Code 2 stands for a mistyped command, 1 for a missing file. bogus has neither a slash nor an
  // extension and gives 2; missing.verimo gives 1. parse accepts verfy without an error, so the
  // typo is caught only here.
  struct Case {
    std::vector<std::string> args;
    int code;  // 0: accepted
  } cases[] = {
      {{"seal", here}, 0},
      {{here}, 0},                          // a bare existing file seals
      {{"seal"}, 0},                        // no paths: the seal view
      {{"show", dir + "/nothing"}, 0},      // only seal and verify name files
      {{"verfy", here}, 2},                 // a bare word that is nothing on disk
      {{"bogus"}, 2},
      {{dir + "/gone.txt"}, 1},             // looks like a file: a missing file
      {{"missing.verimo"}, 1},
      {{"seal", here, dir + "/gone"}, 1},
      {{"verify", dir + "/gone.verimo"}, 1},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_TRUE(o) << c.args[0];
    auto bad = CheckCommand(*o, c.args);
    EXPECT_EQ(bad ? bad->code : 0, c.code) << c.args[0];
    if (bad) EXPECT_EQ(bad->message.find('\n'), std::string::npos);
  }
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(here.c_str());
  ::rmdir(dir.c_str());
}

TEST(Help, ColumnsStayAligned) {
  std::string h = HelpText();
  auto lines = base::Split(h, '\n');
  ASSERT_EQ(lines.size(), 15u);  // 14 lines and the final line end
  EXPECT_EQ(lines[0], "Verimo 3.0.0 \xE2\x80\x93 proof of existence on Casper (https://seal.verimo.example)");
  EXPECT_EQ(lines[1], "");
  // The descriptions of the command lines start in one column.
  EXPECT_EQ(lines[2].find("open Verimo"), 35u);
  EXPECT_EQ(lines[3].find("seal (a folder"), 35u);
  EXPECT_EQ(lines[9].find("folder watch"), 35u);
  // find counts bytes, not columns. Option descriptions start at 21, and the label line reaches
  // the same column at 21 + 2 = 23.
  EXPECT_EQ(lines[4].find("seal every"), 21u);
  EXPECT_EQ(lines[6].find("public label"), 23u);  // the ellipsis takes three bytes
  EXPECT_EQ(lines[7].find("new version"), 21u);
  EXPECT_EQ(VersionLine(), "Verimo 3.0.0\n");
}

}  // namespace
}  // namespace verimo::cmd
