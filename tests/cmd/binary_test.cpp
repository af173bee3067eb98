// Runs the real service binary and checks its outputs and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run left behind. The status stays -1 when the pipes could not be created, a value no
// child can report; a child ended by SIGKILL gives 128 + 9 = 137.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Starts the binary with exactly `env` as its environment, in `cwd`, and collects its
// outputs. `onOutput` sees standard output as it grows and may signal the child. The child
// is killed after 20 seconds.
Outcome RunBinary(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const fs::path& cwd,
                  const std::function<void(pid_t, const std::string&)>& onOutput = {}) {
  // Close-on-exec drops the child's original pipe descriptors at execve. The copies that dup2
  // makes on 1 and 2 don't inherit the flag, so the service keeps just those.
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argStore{DV_SERVICE_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // argv and envp hold raw pointers into the two stores, so both stores must be complete by now: a
  // later push_back could move the strings and leave the pointers dangling.
  for (auto& a : argStore) argv.push_back(a.data());
  for (auto& e : envStore) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  pid_t pid = fork();
  // All allocation is done before the fork, so the child makes nothing but system calls until
  // execve.
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // 126 and 127 tell a failed chdir or execve apart from the statuses 0 and 1 that the tests
    // expect. _exit is used so that the child doesn't flush stdio buffers copied from the test
    // process.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to give up its write ends, or read would not report end of file after the child
  // exits and the loop would run to the deadline.
  close(outPipe[1]);
  close(errPipe[1]);

  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    // The 100 ms limit brings a silent child back to the deadline check above; an interrupted poll
    // takes the same path.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe can report POLLHUP without POLLIN, and the read below then returns 0 and
      // retires it. A retired entry has fd -1, which poll skips.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      // The callback gets all standard output so far, not just the new piece, so text split over
      // two reads is still found.
      if (i == 0 && onOutput) onOutput(pid, o.out);
    }
  }
  // Descriptors are still open here just when the deadline broke the loop; at end of file they
  // were closed above.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return o;
}

// Gives each test its own home and working directory and a small environment, which Run hands to
// the real binary.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("cmd_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "home");
    // This directory must exist before Run, because a failed chdir ends the child with 126.
    fs::create_directories(dir_ / "work");
    // The log file goes to the test's own folder, never to the default place.
    env_ = {{"HOME", (dir_ / "home").string()},
            {"QUARRENDEL_PLUGIN_VERTICA_LOG_PATH", (dir_ / "logs" / "service.log").string()}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Run(const std::vector<std::string>& args) { return RunBinary(args, env_, dir_ / "work"); }

  fs::path dir_;
  // The child's complete environment: nothing is inherited from the test process. A variable set
  // here stays for later runs of the same test until it is erased.
  std::map<std::string, std::string> env_;
};

TEST_F(BinaryTest, VersionPrintsOneLineEvenWithoutAConfigFile) {
  Outcome o = Run({"version"});
  EXPECT_EQ(o.status, 0);
  // Comparing the whole text also shows that log lines don't get into standard output.
  EXPECT_EQ(o.out, "Version: 2.8.2\n");
  // A missing default file is only logged, on standard error.
  if (!fs::exists("/etc/quarrendel/platform/plugins/database-vertica/config.json")) {
    EXPECT_NE(o.err.find("tools ConfigEmbedding Init MergeInConfig failed"), std::string::npos);
  }
  EXPECT_NE(o.err.find("Using config file: /etc/quarrendel/platform/plugins/database-vertica/"
                       "config.json"),
            std::string::npos);
}

TEST_F(BinaryTest, EchoFormats) {
  const std::string header =
      "ENV prefix: quarrendel_plugin_vertica \nDefault config path: "
      "/etc/quarrendel/platform/plugins/database-vertica/config.json\n";
  // A recognisable password, so that the searches below would notice it in the output.
  env_["QUARRENDEL_PLUGIN_VERTICA_RABBIT_MQ_PASSWORD"] = "hunter2";

  Outcome env = Run({"echo", "--format", "env"});
  EXPECT_EQ(env.status, 0);
  // rfind with position 0 can match at the start only, so this means "begins with". It is an
  // ASSERT because the substr below relies on the header being there.
  ASSERT_EQ(env.out.rfind(header, 0), 0u) << env.out;
  std::istringstream lines(env.out.substr(header.size()));
  std::string line;
  int assignments = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    EXPECT_EQ(line.rfind("QUARRENDEL_PLUGIN_VERTICA_", 0), 0u) << line;
    EXPECT_NE(line.find('='), std::string::npos) << line;
    ++assignments;
  }
  // One line for each setting except the password: 1 DiscoveryID, 5 log, 11 http, 4 rabbit_mq, 11
  // database, and 1 each for path, module, discovery and debug make 36. A new setting changes this
  // number.
  EXPECT_EQ(assignments, 36);
  // The newlines on both sides pin the whole line, so a longer name or a value such as 05 would
  // not match.
  EXPECT_NE(env.out.find("\nQUARRENDEL_PLUGIN_VERTICA_DATABASE_IDLE_TIMEOUT=0\n"), std::string::npos);
  EXPECT_NE(env.out.find("\nQUARRENDEL_PLUGIN_VERTICA_HTTP_WRITE_TIMEOUT=60\n"), std::string::npos);
  // The bounds of the log shipping queue, with their defaults.
  EXPECT_NE(env.out.find("\nQUARRENDEL_PLUGIN_VERTICA_LOG_SHIP_QUEUE_RECORDS=10000\n"), std::string::npos);
  EXPECT_NE(env.out.find("\nQUARRENDEL_PLUGIN_VERTICA_LOG_SHIP_QUEUE_BYTES=16777216\n"), std::string::npos);
  EXPECT_EQ(env.out.find("hunter2"), std::string::npos);

  Outcome plain = Run({"echo"});
  Outcome xml = Run({"echo", "--format", "xml"});
  Outcome json = Run({"--format=json", "echo"});  // --format belongs to echo: an error
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(plain.status, 0);
  // No format and an unknown format both give the JSON form.
  EXPECT_EQ(plain.out, xml.out);
  ASSERT_EQ(plain.out.rfind(header, 0), 0u);
  std::string body = plain.out.substr(header.size());
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  // parse throws on anything but blanks after the document, so the body is exactly one JSON value.
  auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["http"]["port"], 6055);
  EXPECT_EQ(body.find("hunter2"), std::string::npos);
  EXPECT_EQ(body.rfind("{\n    \"DiscoveryID\": 0,\n", 0), 0u);

  Outcome yaml = Run({"echo", "--format", "yaml"});
  EXPECT_EQ(yaml.status, 0);
  EXPECT_NE(yaml.out.find("\nhttp:\n"), std::string::npos) << yaml.out;
}

TEST_F(BinaryTest, ConfigOptionReadsRelativeAndHomePaths) {
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the child starts.
  std::ofstream(dir_ / "work" / "other.json") << R"({"http":{"port":7100}})";
  std::ofstream(dir_ / "home" / "x.yaml") << "http:\n  port: 7200\n";

  Outcome rel = Run({"echo", "--config", "./other.json"});
  EXPECT_EQ(rel.status, 0);
  // The header still names the default path; the values come from the given file.
  EXPECT_NE(rel.out.find("Default config path: /etc/quarrendel/platform/plugins/"
                         "database-vertica/config.json\n"),
            std::string::npos);
  EXPECT_NE(rel.out.find("\"port\": 7100"), std::string::npos) << rel.out;
  // The logged path is absolute, with the leading "./" resolved against the child's working
  // directory.
  EXPECT_NE(rel.err.find("Using config file: " + (dir_ / "work" / "other.json").string()),
            std::string::npos)
      << rel.err;

  // No shell is involved, so the binary itself expands "~", using HOME from env_. Unlike --format,
  // --config is accepted before the command.
  Outcome home = Run({"--config", "~/x.yaml", "echo", "--format", "env"});
  EXPECT_EQ(home.status, 0);
  EXPECT_NE(home.out.find("QUARRENDEL_PLUGIN_VERTICA_HTTP_PORT=7200\n"), std::string::npos);
}

TEST_F(BinaryTest, FatalStartFailures) {
  env_["QUARRENDEL_PLUGIN_VERTICA_LOG_LVL"] = "abc";
  Outcome badValue = Run({"version"});
  EXPECT_EQ(badValue.status, 1);
  EXPECT_EQ(badValue.out, "");
  EXPECT_NE(badValue.err.find("tools ConfigEmbedding Init Unmarshal failed: "), std::string::npos)
      << badValue.err;
  // Left in place, this value would make the runs below fail for the wrong reason.
  env_.erase("QUARRENDEL_PLUGIN_VERTICA_LOG_LVL");

  // Database TLS settings and the shutdown grace are checked at start, not when first used.
  struct BadSetting {
    // The variable name without its common prefix; named is the dotted key that the error has to
    // mention.
    const char* var;
    const char* value;
    const char* named;
  };
  for (const BadSetting& bad :
       {BadSetting{"DATABASE_TLS_MODE", "strict", "database.tls_mode"},
        BadSetting{"DATABASE_TLS_CA_FILE", "/nonexistent/ca.pem", "database.tls_ca_file"},
        BadSetting{"HTTP_SHUTDOWN_GRACE", "21", "http.shutdown_grace"},
        BadSetting{"HTTP_SHUTDOWN_GRACE", "-1", "http.shutdown_grace"}}) {
    env_[std::string("QUARRENDEL_PLUGIN_VERTICA_") + bad.var] = bad.value;
    Outcome run = Run({"run"});
    EXPECT_EQ(run.status, 1) << bad.var;
    EXPECT_NE(run.err.find(bad.named), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(bad.value), std::string::npos) << run.err;
    env_.erase(std::string("QUARRENDEL_PLUGIN_VERTICA_") + bad.var);
  }

  Outcome noCommand = Run({});
  EXPECT_EQ(noCommand.status, 1);
  EXPECT_EQ(noCommand.out, "");
  // The error stands at the very start of standard error, so no log line comes before it.
  EXPECT_EQ(noCommand.err.rfind("database-vertica: error: ", 0), 0u) << noCommand.err;

  Outcome unknown = Run({"--verbose", "run"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("database-vertica: error: ", 0), 0u);

  Outcome help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Run server"), std::string::npos);
}

TEST_F(BinaryTest, RunStopsOnSigintAndSigterm) {
  // A port of its own: a port in use ends the run with status 1, whoever holds it.
  env_["QUARRENDEL_PLUGIN_VERTICA_HTTP_HOST"] = "127.0.0.1";
  // Port 0 lets the system pick a free port, so parallel runs don't collide.
  env_["QUARRENDEL_PLUGIN_VERTICA_HTTP_PORT"] = "0";
  for (int sig : {SIGTERM, SIGINT}) {
    bool signalled = false;
    Outcome o = RunBinary({"run"}, env_, dir_ / "work", [&](pid_t pid, const std::string& out) {
      // A complete first line shows that the service is up. The flag limits this to one signal, as
      // the callback runs again with each further piece of output.
      if (!signalled && out.find('\n') != std::string::npos) {
        signalled = true;
        kill(pid, sig);
      }
    });
    EXPECT_TRUE(signalled);
    // Status 0 means the service handled the signal and left by itself; dying from it would give
    // 143 for SIGTERM or 130 for SIGINT.
    EXPECT_EQ(o.status, 0) << "signal " << sig << "\n" << o.err << o.out;
    EXPECT_EQ(o.out.rfind("Running with ", 0), 0u);
    EXPECT_NE(o.out.find(" CPUs\n"), std::string::npos);
  }
}

}  // namespace
