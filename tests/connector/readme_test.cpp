// The "Try it" section of the README: its commands, taken from the README itself, run
// against the service binary and the test server, and each answer is the one shown there.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "connector/test_server.h"
#include "support/service_process.h"

namespace {

using namespace connector_test;

struct Block {
  std::string tag;  // "sh" or "" (an answer)
  std::string text;
};

// The fenced code blocks of the section headed `heading`, in order.
std::vector<Block> SectionBlocks(const std::string& markdown, const std::string& heading) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  bool inSection = false, inBlock = false;
  Block current;
  while (std::getline(in, line)) {
    if (!inBlock && line.starts_with("## ")) {
      inSection = line == heading;
      continue;
    }
    if (!inSection) continue;
    if (line.starts_with("```")) {
      if (inBlock) {
        blocks.push_back(current);
      } else {
        current = Block{line.substr(3), ""};
      }
      inBlock = !inBlock;
      continue;
    }
    if (inBlock) current.text += line + "\n";
  }
  return blocks;
}

TEST(ReadmeTryIt, CommandsGiveTheAnswersShown) {
  if (!ServerConfigured()) GTEST_SKIP() << kSkipReason;
  std::ifstream file(DV_README);
  std::stringstream markdown;
  markdown << file.rdbuf();
  auto blocks = SectionBlocks(markdown.str(), "## Try it");
  ASSERT_GE(blocks.size(), 13u) << "the section lost its commands";

  testsupport::ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-connector-e2e"});
  ASSERT_TRUE(service.WaitServing());
  const std::string address = "127.0.0.1:" + std::to_string(service.Port());

  // One script: every command block in order, each answered block followed by a separator,
  // so that variables set early (CF) hold for the later commands.
  const std::string separator = "----- end of answer -----";
  std::string script = "set -u\n";
  std::vector<std::string> expected;
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].tag != "sh") continue;
    std::string commandText = std::regex_replace(blocks[i].text, std::regex("127\\.0\\.0\\.1:6055"), address);
    script += commandText;
    if (i + 1 < blocks.size() && blocks[i + 1].tag.empty()) {
      script += "echo '" + separator + "'\n";
      expected.push_back(blocks[i + 1].text);
      commands.push_back(blocks[i].text);
    }
  }
  ASSERT_EQ(expected.size(), 6u) << "info, check-connection, table-list, get-columns, get-rows, load-data";
  EXPECT_NE(script.find("/api/v1/load-data"), std::string::npos);

  std::string path = ::testing::TempDir() + "readme-try-it.sh";
  std::ofstream(path) << script;
  FILE* pipe = ::popen(("bash " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;

  std::vector<std::string> answers;
  for (std::size_t from = 0;;) {
    std::size_t at = output.find(separator + "\n", from);
    if (at == std::string::npos) break;
    answers.push_back(output.substr(from, at - from));
    from = at + separator.size() + 1;
  }
  ASSERT_EQ(answers.size(), expected.size()) << output;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i], expected[i]) << commands[i];
  }
}

}  // namespace
