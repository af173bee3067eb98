#include "cmd/args.h"

#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace cmd {
namespace {

// Lexical clean-up: no "." or ".." steps, no doubled or trailing separators.
std::string CleanPath(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return {};
}

std::string ProgramName(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return "database-vertica";
  return std::filesystem::path(argv0).filename().string();
}

}  // namespace

std::string NormalizeConfigPath(std::string_view value, std::string_view home,
                                std::string_view cwd) {
  if (!value.empty() && value.front() == '/') return std::string(value);
  if (value.starts_with("~/")) {
    if (home.empty()) return std::string(value);
    return CleanPath(std::filesystem::path(home) / value.substr(2));
  }
  if (cwd.empty()) return std::string(value);
  // An empty value is a value too: the working directory itself.
  if (value.empty()) return CleanPath(std::filesystem::path(cwd));
  return CleanPath(std::filesystem::path(cwd) / value);
}

std::string NormalizeConfigPath(std::string_view value) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd.clear();
  return NormalizeConfigPath(value, value.starts_with("~/") ? HomeDirectory() : std::string(), cwd);
}

std::variant<Args, ArgsExit> ParseArgs(int argc, const char* const* argv) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  CLI::App app("Vertica data-source plugin service", program);
  app.fallthrough();  // --config is accepted after the command too
  app.require_subcommand(1);

  Args args;
  // A repeated option takes its last value, as command lines usually do.
  CLI::Option* config = app.add_option("--config", args.Config, "Config path")
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::App* run = app.add_subcommand("run", "Run server");
  CLI::App* echo = app.add_subcommand("echo", "echo config");
  echo->add_option("--format", args.Echo.Format, "What format to use for output: env/yaml/json")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::App* version = app.add_subcommand("version", "Version");
  CLI::App* healthcheck = app.add_subcommand("healthcheck", "Ask the running service whether it is healthy");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out;
    std::ostringstream err;
    int status = app.exit(e, out, err);
    return ArgsExit{status, out.str(), err.str()};
  } catch (const CLI::ParseError& e) {
    std::string reason = e.what();
    // A word where the command should be: name it rather than report a missing command.
    const auto rest = app.remaining();
    if (!run->parsed() && !echo->parsed() && !version->parsed() && !healthcheck->parsed() &&
        !rest.empty()) {
      reason = "unknown command \"" + rest.front() + "\" (expected run, echo, version or healthcheck)";
    }
    return ArgsExit{1, "", program + ": error: " + reason + "\n"};
  }

  if (run->parsed()) {
    args.Command = "run";
  } else if (echo->parsed()) {
    args.Command = "echo";
  } else if (version->parsed()) {
    args.Command = "version";
  } else if (healthcheck->parsed()) {
    args.Command = "healthcheck";
  }
  // Only an absent option selects the default file; a given one is normalised, even empty.
  if (config->count() > 0) args.Config = NormalizeConfigPath(args.Config);
  return args;
}

}  // namespace cmd
