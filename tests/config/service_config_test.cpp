/*
 * Checks how defaults, a configuration file and environment variables are layered into one
 * settings struct, and how that struct is printed again. A test fills the variables of a Harness,
 * passes its Env() to config::Initialize and compares fields, error text and captured log lines;
 * tests on ConfigFiles first write a real file into a directory of their own. The returned error
 * is true on failure, so ASSERT_FALSE around Initialize means that loading succeeded. An
 * unreadable file is merely logged and leaves the defaults, while a value that can't be converted
 * or is not accepted fails the load.
 */
#include "config/service_config.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "config/convert.h"
#include "vertica/tls_files.h"

namespace {

namespace fs = std::filesystem;

// A fake process environment and a captured console.
struct Harness {
  // Looked up by exact name, so letter case matters.
  std::map<std::string, std::string> vars;
  // Pairs of level and message, in the order they were logged.
  std::vector<std::pair<std::string, std::string>> logged;

  // Both callbacks hold a pointer to this Harness, so it must outlive the returned environment and
  // stay where it is. Variables are looked up at call time, not copied here.
  config::LoadEnvironment Env() {
    config::LoadEnvironment env;
    env.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      // An absent variable gives nullopt, while one set to "" gives an empty string. The loader
      // treats them differently: the empty one replaces the lower layers.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.log = [this](std::string_view level, std::string_view msg) {
      // Copied into strings, because the views need not stay valid after the call.
      logged.emplace_back(std::string(level), std::string(msg));
    };
    return env;
  }
};

// Gives each test a directory of its own, named after process id and test, and removes it
// afterwards.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes a file and returns its full path. The temporary stream is closed before the return, so
  // the loader sees the whole content; an existing file of that name is replaced.
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST(ServiceConfigTest, DefaultsRenderInTheEndpointBody) {
  Harness h;
  config::ServiceConfig cfg;
  ASSERT_FALSE(config::Initialize(cfg, "/nonexistent/dir/config.json", h.Env()));
  // The exact text is compared, so key order and the mixed spelling of keys count, and a new
  // setting must be added here. The RabbitMQ port is text while the http port is a number, and the
  // password doesn't appear.
  EXPECT_EQ(cfg.EndpointJson(),
            R"({"DiscoveryID":0,"log":{"Lvl":4,"Path":"/tmp/platform/database-vertica.log",)"
            R"("WithResponse":false,"ShipQueueRecords":10000,"ShipQueueBytes":16777216},)"
            R"("http":{"host":"0.0.0.0","port":6055,"max_header_size":0,)"
            R"("read_timeout":0,"max_body_size":0,"shutdown_grace":0,"header_timeout":60,"body_timeout":60,)"
            R"("write_timeout":60,"handler_wait_timeout":5,"body_budget":0},)"
            R"("RabbitMQ":{"User":"guest","Host":"127.0.0.1",)"
            R"("Port":"5673",)"
            R"("VHost":""},"Path":{"TmpStoragePath":""},"module":{"back_url":)"
            R"("http://host.docker.internal:6055"},"discovery":{"url":"http://127.0.0.1:6111"},)"
            R"("Database":{"MaxOpenedConnections":10,"MaxIdleConnections":10,"TlsMode":"disable",)"
            R"("TlsCaFile":"","TlsCertFile":"","TlsKeyFile":"","LoadBalance":false,)"
            R"("NodeConnectTimeout":5,"IdleTimeout":0,"MaxLifetime":1800,)"
            R"("MaxIdleConnectionsTotal":256},)"
            R"("Debug":{"SkipCertVerify":false}})");
  // The missing file is logged at error level, then the file path at info level.
  ASSERT_EQ(h.logged.size(), 2u);
  EXPECT_EQ(h.logged[0].first, "error");
  // Just the beginning is compared, since the text after the last colon is the reason the file
  // could not be opened.
  EXPECT_EQ(h.logged[0].second.rfind("tools ConfigEmbedding Init MergeInConfig failed: open "
                                     "/nonexistent/dir/config.json: ",
                                     0),
            0u)
      << h.logged[0].second;
  EXPECT_EQ(h.logged[1], (std::pair<std::string, std::string>{
                             "info", "Using config file: /nonexistent/dir/config.json"}));
}

TEST(ServiceConfigTest, EnvironmentOverridesAndEmptyValuesCount) {
  Harness h;
  h.vars = {{"QUARRENDEL_PLUGIN_VERTICA_HTTP_PORT", "7000"},
            {"QUARRENDEL_PLUGIN_VERTICA_HTTP_MAX_BODY_SIZE", "16"},
            {"QUARRENDEL_PLUGIN_VERTICA_LOG_PATH", ""},
            {"QUARRENDEL_PLUGIN_VERTICA_DISCOVERYID", "0x10"},
            {"QUARRENDEL_PLUGIN_VERTICA_RABBIT_MQ_PASSWORD", "s3cret"},
            {"QUARRENDEL_PLUGIN_VERTICA_DEBUG_SKIP_CERT_VERIFY", "T"},
            {"quarrendel_plugin_vertica_log_lvl", "6"}};  // names are upper case only
  config::ServiceConfig cfg;
  // An empty path selects the default location, as the last log line below shows.
  ASSERT_FALSE(config::Initialize(cfg, "", h.Env()));
  EXPECT_EQ(cfg.Http.Port, 7000u);
  EXPECT_EQ(cfg.Http.MaxBodySize, 16);
  EXPECT_EQ(cfg.Module.BackUrl, "http://host.docker.internal:6055");  // computed before layers
  // The variable is set but empty, and that replaces the default path.
  EXPECT_EQ(cfg.Log.Path, "");
  // Still the default 4 and not 6, because the lower-case variable is not looked up.
  EXPECT_EQ(cfg.Log.Lvl, 4u);
  // Text numbers may carry a base prefix: 0x10 is 16.
  EXPECT_EQ(cfg.DiscoveryID.Load(), 16u);
  EXPECT_EQ(cfg.RabbitMQ.Password, "s3cret");
  EXPECT_TRUE(cfg.Debug.SkipCertVerify);
  // The last entry is taken because the number of lines before it depends on whether this machine
  // has a file at the default path.
  EXPECT_EQ(h.logged.back().second,
            "Using config file: /etc/quarrendel/platform/plugins/database-vertica/config.json");
}

TEST(ServiceConfigTest, WrongTypeFailsTheWholeLoad) {
  struct Case {
    // The variable name without its common prefix; want is a part of the expected error text.
    const char* var;
    const char* value;
    const char* want;
  };
  // The two port failures differ: "-1" is a syntax error because unsigned text takes no sign,
  // while 4294967296 is well formed but one above the largest 32-bit value, 4294967295. "0o" has a
  // base prefix and no digits.
  const Case cases[] = {
      {"LOG_LVL", "abc",
       "tools ConfigEmbedding Init Unmarshal failed: cannot parse 'log.lvl' as uint32: parsing "
       "\"abc\": invalid syntax"},
      {"HTTP_PORT", "-1", "cannot parse 'http.port' as uint32: parsing \"-1\": invalid syntax"},
      {"HTTP_PORT", "4294967296",
       "cannot parse 'http.port' as uint32: parsing \"4294967296\": value out of range"},
      {"LOG_WITH_RESPONSE", "yes",
       "cannot parse 'log.with_response' as bool: parsing \"yes\": invalid syntax"},
      {"HTTP_READ_TIMEOUT", "1.5",
       "cannot parse 'http.read_timeout' as int64: parsing \"1.5\": invalid syntax"},
      {"HTTP_PORT", "0o", "cannot parse 'http.port' as uint32: parsing \"0o\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.vars = {{std::string("QUARRENDEL_PLUGIN_VERTICA_") + c.var, c.value},
              {"QUARRENDEL_PLUGIN_VERTICA_HTTP_HOST", "changed"}};
    config::ServiceConfig cfg;
    core::Error err = config::Initialize(cfg, "/nonexistent.json", h.Env());
    ASSERT_TRUE(err) << c.var;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_EQ(cfg.Http.Host, "0.0.0.0") << "nothing is applied when one value fails";
  }
}

TEST(ConvertTest, TextToNumbers) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  // Accepted forms: empty text counts as 0, a leading 0 or 0o means octal (017 is 8 + 7 = 15), and
  // a single underscore may stand between digits or after a base prefix. The last entry has a
  // magnitude one above INT64_MAX and is valid only with its minus sign.
  const Case good[] = {{"", 0},
                       {"0", 0},
                       {"42", 42},
                       {"-42", -42},
                       {"+7", 7},
                       {"0x1F", 31},
                       {"0X1f", 31},
                       {"0o17", 15},
                       {"017", 15},
                       {"0b101", 5},
                       {"1_000", 1000},
                       {"0x_ff", 255},
                       {"-0x10", -16},
                       {"00", 0},
                       {"9223372036854775807", INT64_MAX},
                       {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : good) {
    // Both limits are inclusive, as the two extreme values in the table show.
    auto v = config::ParseInt(c.in, INT64_MIN, INT64_MAX);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.in;
  }
  // Rejected forms: "08" because the leading 0 makes it octal and 8 is no octal digit, underscores
  // that are doubled, leading or trailing, a base prefix without digits, and blanks, fractions or
  // exponents.
  const char* bad[] = {"abc", "08",  "0x", "0b2", "1__0", "_1",
                       "1_",  "1.0", " 1", "1e3", "--1",  "0o",
                       "0O",  "-0o", "0b", "0o_", "0x_",  "9223372036854775808"};
  for (const char* in : bad) {
    EXPECT_FALSE(config::ParseInt(in, INT64_MIN, INT64_MAX)) << in;
  }
  EXPECT_FALSE(config::ParseUint("-1", UINT32_MAX));
  // Unsigned text takes no sign at all, although ParseInt accepts "+7".
  EXPECT_FALSE(config::ParseUint("+1", UINT32_MAX));
  // The largest 32-bit value itself is still in range.
  EXPECT_EQ(*config::ParseUint("0xffffffff", UINT32_MAX), 4294967295u);
}

TEST(ConvertTest, TextToFlagsAndValuesToText) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The fallback is the opposite of the expected value, so a failed parse fails the check as
    // well.
    EXPECT_EQ(config::ParseBool(t).value_or(false), true) << t;
  }
  // Empty text is false, just as it is 0 for numbers.
  for (const char* f : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(config::ParseBool(f).value_or(true), false) << f;
  }
  // Of the mixed spellings just "True" and "False" are known; "tRUE" is an error and not false.
  for (const char* bad : {"tRUE", "yes", "on", "2"}) EXPECT_FALSE(config::ParseBool(bad)) << bad;

  EXPECT_EQ(*config::ToText(config::RawValue{std::int64_t{5673}}), "5673");
  // A whole floating-point number gets no decimal part, so a port reads the same whichever way the
  // file stored it.
  EXPECT_EQ(*config::ToText(config::RawValue{5673.0}), "5673");
  // A flag becomes "1" and not "true".
  EXPECT_EQ(*config::ToText(config::RawValue{true}), "1");
  EXPECT_EQ(*config::ToInt(config::RawValue{7.9}, INT64_MIN, INT64_MAX), 7);  // fraction dropped
  // Rounds toward zero: -7.9 gives -7 and not -8.
  EXPECT_EQ(*config::ToInt(config::RawValue{-7.9}, INT64_MIN, INT64_MAX), -7);
  // A negative number is refused instead of wrapping to a large unsigned value.
  EXPECT_FALSE(config::ToUint(config::RawValue{-1.0}, UINT32_MAX));
  EXPECT_FALSE(config::ToText(config::RawValue{config::Complex{"{}"}}));
}

TEST_F(ConfigFiles, JsonFileKeysAnyCaseNumbersForTextAndEnvOnTop) {
  // Mixes upper and lower case keys, an unknown key, text where a number is expected and a number
  // where text is expected; all of it has to load.
  std::string path = Write("config.json", R"({
    "LOG": {"Lvl": 5, "path": "/var/log/x.log", "unknown": 1},
    "http": {"PORT": "0x1f90", "read_timeout": 2.9},
    "rabbit_mq": {"port": 5672, "user": "u"},
    "database": {"max_idle_connections": null},
    "DiscoveryID": 12
  })");
  Harness h;
  h.vars = {{"QUARRENDEL_PLUGIN_VERTICA_RABBIT_MQ_USER", "env-user"}};
  config::ServiceConfig cfg;
  ASSERT_FALSE(config::Initialize(cfg, path, h.Env()));
  EXPECT_EQ(cfg.Log.Lvl, 5u);
  EXPECT_EQ(cfg.Log.Path, "/var/log/x.log");
  // Text in the file follows the same number rules as a variable: 0x1f90 is 4096 + 3840 + 144 =
  // 8080.
  EXPECT_EQ(cfg.Http.Port, 8080u);
  // The JSON number 2.9 loses its fraction, whereas the text "1.5" from a variable is a syntax
  // error.
  EXPECT_EQ(cfg.Http.ReadTimeout, 2);
  EXPECT_EQ(cfg.RabbitMQ.Port, "5672");
  // The file says "u", but the environment is the higher layer.
  EXPECT_EQ(cfg.RabbitMQ.User, "env-user");
  EXPECT_EQ(cfg.Database.MaxIdleConnections, 10);  // null keeps the default
  EXPECT_EQ(cfg.DiscoveryID.Load(), 12u);
  // A single line means that the file loaded without an error entry.
  ASSERT_EQ(h.logged.size(), 1u);
  EXPECT_EQ(h.logged[0].second, "Using config file: " + path);
}

TEST_F(ConfigFiles, FormatComesFromTheExtension) {
  const std::string yaml = "http:\n  port: 7001\n  host: \"10.0.0.1\"\nrabbit_mq:\n  vhost: 042\n";
  {
    Harness h;
    config::ServiceConfig cfg;
    ASSERT_FALSE(config::Initialize(cfg, Write("config.yaml", yaml), h.Env()));
    EXPECT_EQ(cfg.Http.Port, 7001u);
    EXPECT_EQ(cfg.Http.Host, "10.0.0.1");
    // The leading 0 makes it octal, 4 * 8 + 2 = 34, and the number is then turned into text for
    // this setting.
    EXPECT_EQ(cfg.RabbitMQ.VHost, "34");  // a plain YAML scalar 042 is the number 34
    EXPECT_EQ(h.logged.size(), 1u);
  }
  {
    Harness h;
    config::ServiceConfig cfg;
    ASSERT_FALSE(config::Initialize(cfg, Write("config.yml", yaml), h.Env()));
    EXPECT_EQ(cfg.Http.Port, 7001u);
  }
  // The same content under other names fails to load and is only logged.
  for (const char* name : {"config.json", "config", "config.ini"}) {
    Harness h;
    config::ServiceConfig cfg;
    // Loading still succeeds, since a file that can't be used counts like a missing one.
    ASSERT_FALSE(config::Initialize(cfg, Write(name, yaml), h.Env())) << name;
    // The default and not 7001, so nothing of the file was taken over.
    EXPECT_EQ(cfg.Http.Port, 6055u) << name;
    ASSERT_EQ(h.logged.size(), 2u) << name;
    EXPECT_EQ(h.logged[0].first, "error");
    EXPECT_EQ(h.logged[0].second.rfind("tools ConfigEmbedding Init MergeInConfig failed: ", 0), 0u);
  }
}

TEST_F(ConfigFiles, WrongTypeInTheFileIsFatal) {
  Harness h;
  config::ServiceConfig cfg;
  // The file is valid JSON, but an object stands where a number belongs. Unlike a file that can't
  // be parsed, this stops the load.
  auto err = config::Initialize(cfg, Write("c.json", R"({"http":{"port":{"a":1}}})"), h.Env());
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text().rfind("tools ConfigEmbedding Init Unmarshal failed: cannot parse 'http.port'", 0),
      0u)
      << err.Text();
  // A negative number for an unsigned setting. The same cfg can be used again because a failed
  // load applies nothing.
  EXPECT_TRUE(config::Initialize(cfg, Write("d.json", R"({"log":{"lvl":-1}})"), h.Env()));
  EXPECT_TRUE(
      config::Initialize(cfg, Write("e.json", R"({"debug":{"skip_cert_verify":"x"}})"), h.Env()));
}

TEST(DatabaseSettingsTest, TlsSettingsAreReadFromEveryLayerAndShownWithoutTheKey) {
  // Real certificate files are needed, because the loader opens and checks them and would fail on
  // made-up paths.
  tlstest::TlsFiles files;
  auto client = files.Issue("client", "dv", "", /*clientAuth=*/true);
  Harness h;
  h.vars = {{"QUARRENDEL_PLUGIN_VERTICA_DATABASE_TLS_MODE", "verify-full"},
            {"QUARRENDEL_PLUGIN_VERTICA_DATABASE_TLS_CA_FILE", files.CaFile()},
            {"QUARRENDEL_PLUGIN_VERTICA_DATABASE_TLS_CERT_FILE", client.cert},
            {"QUARRENDEL_PLUGIN_VERTICA_DATABASE_TLS_KEY_FILE", client.key},
            {"QUARRENDEL_PLUGIN_VERTICA_DATABASE_LOAD_BALANCE", "true"},
            {"QUARRENDEL_PLUGIN_VERTICA_DATABASE_NODE_CONNECT_TIMEOUT", "3"}};
  config::ServiceConfig cfg;
  ASSERT_FALSE(config::Initialize(cfg, "/nonexistent.json", h.Env()));
  EXPECT_EQ(cfg.Database.TlsMode, "verify-full");
  EXPECT_EQ(cfg.Database.TlsCaFile, files.CaFile());
  EXPECT_TRUE(cfg.Database.LoadBalance);
  EXPECT_EQ(cfg.Database.NodeConnectTimeout, 3);

  std::ifstream keyFile(client.key);
  std::string keyText((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  // Proves that the key file does contain this marker; otherwise the searches for it below would
  // pass without showing anything.
  ASSERT_NE(keyText.find("PRIVATE KEY"), std::string::npos);
  auto body = nlohmann::json::parse(cfg.EndpointJson());
  EXPECT_EQ(body["Database"]["TlsMode"], "verify-full");
  // The path of the key file may be shown; its content may not.
  EXPECT_EQ(body["Database"]["TlsKeyFile"], client.key);
  EXPECT_EQ(body["Database"]["TlsCertFile"], client.cert);
  EXPECT_EQ(body["Database"]["LoadBalance"], true);
  for (std::string format : {"env", "yaml", "json"}) {
    // The path must be present and the key text absent in each of the three forms.
    std::string shown = cfg.Marshal(format);
    EXPECT_NE(shown.find(client.key), std::string::npos) << format;
    EXPECT_EQ(shown.find("PRIVATE KEY"), std::string::npos) << format;
  }
  EXPECT_EQ(cfg.EndpointJson().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ConfigFiles, SessionReuseSettingsAreReadAndShown) {
  Harness h;
  h.vars = {{"QUARRENDEL_PLUGIN_VERTICA_DATABASE_IDLE_TIMEOUT", "30"},
            {"QUARRENDEL_PLUGIN_VERTICA_DATABASE_MAX_LIFETIME", "600"},
            {"QUARRENDEL_PLUGIN_VERTICA_DATABASE_MAX_IDLE_CONNECTIONS_TOTAL", "64"}};
  config::ServiceConfig cfg;
  // Three settings come from variables and one from the file, so a single load covers both layers.
  ASSERT_FALSE(config::Initialize(cfg, Write("s.json", R"({"database":{"max_idle_connections":4}})"),
                                  h.Env()));
  EXPECT_EQ(cfg.Database.IdleTimeout, 30);
  EXPECT_EQ(cfg.Database.MaxLifetime, 600);
  EXPECT_EQ(cfg.Database.MaxIdleConnectionsTotal, 64);
  EXPECT_EQ(cfg.Database.MaxIdleConnections, 4);
  auto body = nlohmann::json::parse(cfg.EndpointJson());
  EXPECT_EQ(body["Database"]["IdleTimeout"], 30);
  EXPECT_EQ(body["Database"]["MaxLifetime"], 600);
  EXPECT_EQ(body["Database"]["MaxIdleConnectionsTotal"], 64);
  std::string env = cfg.Marshal("env");
  EXPECT_NE(env.find("QUARRENDEL_PLUGIN_VERTICA_DATABASE_IDLE_TIMEOUT=30"), std::string::npos) << env;
  EXPECT_NE(env.find("QUARRENDEL_PLUGIN_VERTICA_DATABASE_MAX_IDLE_CONNECTIONS_TOTAL=64"),
            std::string::npos);
}

TEST(DatabaseSettingsTest, BadTlsSettingsStopTheStartNamingTheKey) {
  tlstest::TlsFiles files;
  auto client = files.Issue("client", "dv", "", /*clientAuth=*/true);
  // A second valid pair. Its key doesn't belong to the client certificate, which the mismatch case
  // needs.
  auto other = files.Issue("other", "dv2", "", /*clientAuth=*/true);
  // Exists and can be read but holds no certificate, which sets this failure apart from a missing
  // file.
  std::string garbage = files.Write("garbage.pem", "this is no certificate\n");
  struct Case {
    // Names without the common DATABASE_ prefix; a case may need two variables, such as
    // certificate and key.
    std::map<std::string, std::string> vars;
    std::vector<std::string> want;  // parts of the error text
  };
  // Mode names must match exactly, so "REQUIRE" and a set but empty value are refused. The file
  // cases leave the mode at its default "disable", so the files are checked even when TLS is off.
  // A certificate without a key, or with another certificate's key, is reported under the key
  // setting.
  const Case cases[] = {
      {{{"TLS_MODE", "verify"}},
       {"database.tls_mode", "\"verify\"", "disable, prefer, require, verify-ca, verify-full"}},
      {{{"TLS_MODE", "REQUIRE"}}, {"database.tls_mode"}},
      {{{"TLS_MODE", ""}}, {"database.tls_mode"}},
      {{{"TLS_CA_FILE", "/nonexistent/ca.pem"}}, {"database.tls_ca_file", "/nonexistent/ca.pem"}},
      {{{"TLS_CA_FILE", garbage}}, {"database.tls_ca_file", garbage}},
      {{{"TLS_CERT_FILE", garbage}, {"TLS_KEY_FILE", client.key}}, {"database.tls_cert_file"}},
      {{{"TLS_CERT_FILE", client.cert}, {"TLS_KEY_FILE", garbage}}, {"database.tls_key_file"}},
      {{{"TLS_CERT_FILE", client.cert}, {"TLS_KEY_FILE", other.key}},
       {"database.tls_key_file", other.key}},
      {{{"TLS_CERT_FILE", client.cert}}, {"database.tls_key_file", "needs both"}},
      {{{"NODE_CONNECT_TIMEOUT", "0"}}, {"database.node_connect_timeout"}},
      {{{"IDLE_TIMEOUT", "-1"}}, {"database.idle_timeout", "-1"}},
  };
  for (const auto& c : cases) {
    Harness h;
    for (const auto& [name, value] : c.vars) {
      h.vars["QUARRENDEL_PLUGIN_VERTICA_DATABASE_" + name] = value;
    }
    config::ServiceConfig cfg;
    core::Error err = config::Initialize(cfg, "/nonexistent.json", h.Env());
    ASSERT_TRUE(err) << c.vars.begin()->first << "=" << c.vars.begin()->second;
    // Each part is searched for separately, so their order in the message doesn't matter.
    for (const auto& part : c.want) {
      EXPECT_NE(err.Text().find(part), std::string::npos) << err.Text();
    }
  }
  // Every mode of the list is accepted.
  for (std::string_view mode : config::TlsModes) {
    // The mode is set alone, so even verify-full is accepted without a CA file.
    Harness h;
    h.vars["QUARRENDEL_PLUGIN_VERTICA_DATABASE_TLS_MODE"] = std::string(mode);
    config::ServiceConfig cfg;
    EXPECT_FALSE(config::Initialize(cfg, "/nonexistent.json", h.Env())) << mode;
  }
}

TEST(ServiceConfigMarshalTest, EnvLinesAreAssignmentsOfEveryKeyButThePassword) {
  config::ServiceConfig cfg = config::Defaults();
  // A non-default password, so that a leak would show up in the text.
  cfg.RabbitMQ.Password = "hunter2";
  std::string env = cfg.Marshal("env");
  std::istringstream lines(env);
  std::string line;
  std::set<std::string> names;
  Harness back;  // feed the lines back through the loader
  while (std::getline(lines, line)) {
    // Splits at the first "=", so a value may itself contain that character.
    auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    names.insert(line.substr(0, eq));
    back.vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The set holds distinct names, so a line printed twice can't make up for a missing one. A new
  // setting that is left out of the env form fails here.
  EXPECT_EQ(names.size(), cfg.Settings().size() - 1);  // every key but the password
  EXPECT_EQ(env.find("hunter2"), std::string::npos);
  // The name of the password variable is left out too, not just its value.
  EXPECT_EQ(env.find("PASSWORD"), std::string::npos);
  EXPECT_TRUE(names.count("QUARRENDEL_PLUGIN_VERTICA_DISCOVERYID"));
  EXPECT_TRUE(names.count("QUARRENDEL_PLUGIN_VERTICA_RABBIT_MQ_VHOST"));
  EXPECT_NE(env.find("QUARRENDEL_PLUGIN_VERTICA_HTTP_PORT=6055\n"), std::string::npos);
  EXPECT_NE(env.find("QUARRENDEL_PLUGIN_VERTICA_HTTP_MAX_BODY_SIZE=0\n"), std::string::npos);
  EXPECT_NE(env.find("QUARRENDEL_PLUGIN_VERTICA_LOG_WITH_RESPONSE=false\n"), std::string::npos);

  // The other lines carry default values, so one is changed to show that the loader really reads
  // the variables fed back to it.
  back.vars["QUARRENDEL_PLUGIN_VERTICA_HTTP_PORT"] = "6100";
  config::ServiceConfig reloaded;
  ASSERT_FALSE(config::Initialize(reloaded, "/nonexistent.json", back.Env()));
  EXPECT_EQ(reloaded.Http.Port, 6100u);
  EXPECT_EQ(reloaded.Log.Path, cfg.Log.Path);
}

TEST(ServiceConfigMarshalTest, JsonIsSortedAndIndentedByFourBlanks) {
  config::ServiceConfig cfg = config::Defaults();
  cfg.Log.Path = "/tmp/a<b>&.log";
  std::string out = cfg.Marshal("json");
  // Capital letters sort before small ones, so DiscoveryID comes ahead of database.
  EXPECT_EQ(out.rfind("{\n    \"DiscoveryID\": 0,\n    \"database\": {\n"
                      "        \"idle_timeout\": 0,\n"
                      "        \"load_balance\": false,\n        \"max_idle_connections\": 10,\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\"path\": \"/tmp/a\\u003cb\\u003e\\u0026.log\""), std::string::npos);
  EXPECT_EQ(out.find("password"), std::string::npos);
  auto parsed = nlohmann::json::parse(out);
  // The parsed object sorts its keys by itself, so this list checks which sections exist; the
  // order in the output is checked by the prefix above.
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"DiscoveryID", "database", "debug", "discovery", "http",
                                            "log", "module", "path", "rabbit_mq"}));
  // User, host, port and vhost; the password would be the fifth.
  EXPECT_EQ(parsed["rabbit_mq"].size(), 4u);
  // An unknown format name falls back to the JSON form.
  EXPECT_EQ(cfg.Marshal("xml"), out);
}

TEST(ServiceConfigMarshalTest, YamlReadsBackToTheSameSettings) {
  config::ServiceConfig cfg = config::Defaults();
  cfg.RabbitMQ.VHost = "";
  cfg.RabbitMQ.Port = "5673";
  YAML::Node doc = YAML::Load(cfg.Marshal("yaml"));
  EXPECT_EQ(doc["http"]["port"].as<int>(), 6055);
  EXPECT_EQ(doc["rabbit_mq"]["port"].as<std::string>(), "5673");
  // A bare empty value would read back from YAML as null, so empty text has to be written in a way
  // that keeps it a string.
  EXPECT_EQ(doc["rabbit_mq"]["vhost"].as<std::string>(), "");
  // Looking up a missing key gives a node that converts to false.
  EXPECT_FALSE(doc["rabbit_mq"]["password"]);
  EXPECT_EQ(doc["module"]["back_url"].as<std::string>(), "http://host.docker.internal:6055");
  EXPECT_EQ(doc["DiscoveryID"].as<int>(), 0);
}

}  // namespace
