/*
 * Tests the command line parser, the normalisation of the config path and the lookup of the
 * connector's version. Parsing yields one of two results: arguments to run with, or an exit status
 * with the text for standard output and standard error. The parser itself prints nothing and ends
 * no process here, which lets the tests examine both outcomes as values.
 */
#include "cmd/args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "cmd/version.h"

namespace {

std::variant<cmd::Args, cmd::ArgsExit> Parse(std::vector<const char*> words) {
  // The parser expects the layout of argv, where the first word is the program. Even an empty list
  // of words therefore arrives with a count of 1.
  words.insert(words.begin(), "/usr/bin/database-vertica");
  return cmd::ParseArgs(static_cast<int>(words.size()), words.data());
}

TEST(ArgsTest, CommandsAndConfigInEitherPlace) {
  // Relative paths are resolved against the real working directory, so the expected values are
  // built from it: "./a/../b.yaml" becomes cwd + "/b.yaml".
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<const char*> words;
    std::string command, config, format;
  };
  // Config stays empty when the option is absent, which keeps that case apart from an empty value.
  // The format is passed on unchecked, so "xml" parses like the known ones.
  const Case cases[] = {
      {{"run"}, "run", "", ""},
      {{"version"}, "version", "", ""},
      {{"echo"}, "echo", "", ""},
      {{"echo", "--format", "env"}, "echo", "", "env"},
      {{"echo", "--format=yaml"}, "echo", "", "yaml"},
      {{"echo", "--format", "xml"}, "echo", "", "xml"},
      {{"--config", "/etc/x.json", "run"}, "run", "/etc/x.json", ""},
      {{"run", "--config", "/etc/x.json"}, "run", "/etc/x.json", ""},
      {{"echo", "--config", "./a/../b.yaml", "--format", "json"}, "echo", cwd + "/b.yaml", "json"},
      {{"--config=rel.json", "version"}, "version", cwd + "/rel.json", ""},
      // An empty value is a path like any other (the working directory), not the default.
      {{"--config", "", "version"}, "version", cwd, ""},
      // A repeated option: the last one given counts.
      {{"--config", "/a.json", "--config", "/b.json", "run"}, "run", "/b.json", ""},
      {{"--config", "/a.json", "run", "--config", "/b.json"}, "run", "/b.json", ""},
      {{"echo", "--format", "env", "--format", "yaml"}, "echo", "", "yaml"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.words);
    ASSERT_TRUE(std::holds_alternative<cmd::Args>(parsed)) << c.words[0];
    const auto& args = std::get<cmd::Args>(parsed);
    EXPECT_EQ(args.Command, c.command);
    EXPECT_EQ(args.Config, c.config);
    EXPECT_EQ(args.Echo.Format, c.format);
  }
}

TEST(ArgsTest, ErrorsExitOneWithTheProgramPrefix) {
  // Covers a missing or unknown command, surplus words, an unknown option, options without their
  // value, and --format given to a command other than echo.
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"start"},
      {"run", "extra"},
      {"--unknown", "run"},
      {"run", "--format", "env"},
      {"echo", "--format"},
      {"--config"},
      {"run", "version"},
  };
  for (const auto& words : cases) {
    auto parsed = Parse(words);
    ASSERT_TRUE(std::holds_alternative<cmd::ArgsExit>(parsed));
    const auto& exit = std::get<cmd::ArgsExit>(parsed);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.out, "");
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test.
    EXPECT_EQ(exit.err.rfind("database-vertica: error: ", 0), 0u) << exit.err;
    EXPECT_EQ(exit.err.back(), '\n');
  }
  auto unknown = std::get<cmd::ArgsExit>(Parse({"start"}));
  EXPECT_NE(unknown.err.find("\"start\""), std::string::npos) << unknown.err;
}

TEST(ArgsTest, HelpListsCommandsAndOptionsOnStandardOutput) {
  // Help needs no command and is not an error: status 0, with the text on standard output and
  // nothing on standard error.
  for (const char* flag : {"--help", "-h"}) {
    auto parsed = Parse({flag});
    ASSERT_TRUE(std::holds_alternative<cmd::ArgsExit>(parsed));
    const auto& exit = std::get<cmd::ArgsExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    for (const char* text :
         {"run", "Run server", "echo config", "Version", "--config", "Config path"}) {
      EXPECT_NE(exit.out.find(text), std::string::npos) << text;
    }
  }
  // After a command, the help covers that command's own options.
  auto echoHelp = std::get<cmd::ArgsExit>(Parse({"echo", "--help"}));
  EXPECT_EQ(echoHelp.status, 0);
  EXPECT_NE(echoHelp.out.find("What format to use for output: env/yaml/json"), std::string::npos);
}

// Home and working directory are passed in, so the cases depend on neither the environment nor the
// disk. A leading "~/" takes the home directory, and other relative paths are joined to the
// working directory and cleaned: "../x.json" in "/w/d" gives "/w/x.json". In "~x.json" the tilde
// is part of the file name, and a trailing slash on the home directory is not doubled.
TEST(ConfigPathTest, Normalisation) {
  struct Case {
    const char* value;
    const char* home;
    const char* cwd;
    const char* want;
  };
  const Case cases[] = {
      {"", "/home/u", "/w", "/w"},
      {"/abs/./x.json", "/home/u", "/w", "/abs/./x.json"},  // absolute paths are kept as given
      {"~/x.json", "/home/u", "/w", "/home/u/x.json"},
      {"~/a/../x.json", "/home/u/", "/w", "/home/u/x.json"},
      {"~/x.json", "", "/w", "~/x.json"},  // no home directory: kept
      {"x.json", "/home/u", "/w/d", "/w/d/x.json"},
      {"./sub//x.json", "/home/u", "/w", "/w/sub/x.json"},
      {"../x.json", "/home/u", "/w/d", "/w/x.json"},
      {"~x.json", "/home/u", "/w", "/w/~x.json"},
      {"x.json", "/home/u", "", "x.json"},  // no working directory: kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmd::NormalizeConfigPath(c.value, c.home, c.cwd), c.want) << c.value;
  }
}

TEST(VersionTableTest, OwnRowMissingRowAndBrokenTable) {
  auto own = cmd::VersionFromTable(cmd::ConnectorTableJson(), "database_vertica");
  ASSERT_TRUE(own) << own.error().Text();
  // Tied to the row in the connector table; the test of the binary expects the same number, so
  // both change with it.
  EXPECT_EQ(*own, "2.8.2");

  auto missing =
      cmd::VersionFromTable(R"({"file_csv":{"version":"1.0","port":"1"}})", "database_vertica");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "cannot find key for plugin database_vertica in CONNECTORS.json file");

  // Malformed JSON gives an error, and so does a version that is a number: 2 is not converted to
  // text.
  EXPECT_FALSE(cmd::VersionFromTable("{", "database_vertica"));
  EXPECT_FALSE(cmd::VersionFromTable(R"({"database_vertica":{"version":2}})", "database_vertica"));
}

}  // namespace
