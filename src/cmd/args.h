#pragma once
// The command line: [--config PATH] run | echo [--format env|yaml|json] | version, with
// --config accepted before or after the command, and --help/-h.
#include <string>
#include <string_view>
#include <variant>

namespace cmd {

struct EchoArgs {
  std::string Format;  // "env", "yaml"; anything else (or nothing) is JSON
};

struct Args {
  std::string Config;   // normalised path; empty (option absent) selects the default path
  std::string Command;  // "run", "echo", "version" or "healthcheck"
  EchoArgs Echo;
};

// What the parser decided instead of a command: help text (status 0) or an error (status 1,
// message "<program>: error: <reason>").
struct ArgsExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

std::variant<Args, ArgsExit> ParseArgs(int argc, const char* const* argv);

// A path from --config: "/..." is kept; "~/..." is resolved against `home`; anything else,
// the empty value included, is made absolute against `cwd`. When a base is unknown (empty),
// the value is kept as given.
std::string NormalizeConfigPath(std::string_view value, std::string_view home,
                                std::string_view cwd);

// NormalizeConfigPath with the user's home directory and the working directory.
std::string NormalizeConfigPath(std::string_view value);

}  // namespace cmd
