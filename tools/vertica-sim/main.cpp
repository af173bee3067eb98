// vertica-sim: a Vertica-protocol server in front of PostgreSQL, for tests and benchmarks.
#include <libpq-fe.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "server.h"
#include "users.h"

// Starts the simulator in steps that each end the process with status 1 on failure: parse options,
// load the users, probe PostgreSQL, check the TLS and load-balancing options, bind the listeners,
// and only then announce readiness and serve. The options end up in one ServerContext, which the
// server holds by reference, so it is declared first and outlives the server. The ready file is
// written after Listen has succeeded, because only then are ports requested as 0 known.
int main(int argc, char** argv) {
  CLI::App app{"Vertica-protocol test server in front of PostgreSQL"};
  std::string host = "127.0.0.1";
  int port = 5433;
  int silent_port = -1;
  std::string pg_conninfo;
  std::string users_path;
  std::string database;
  std::string ready_file;
  bool verbose = false;
  std::string tls_cert, tls_key, tls_client_ca, balance_to;
  bool tls_required = false;
  app.add_option("--listen", host, "Address to listen on")->capture_default_str();
  app.add_option("--port", port, "Protocol port (0 picks a free one)")->capture_default_str();
  app.add_option("--silent-port", silent_port,
                 "Port of a listener that accepts and never answers (0 picks one; -1 none)")
      ->capture_default_str();
  app.add_option("--pg", pg_conninfo, "PostgreSQL connection string")->required();
  app.add_option("--users", users_path, "Users file (user:password:method per line)")->required();
  app.add_option("--database", database,
                 "Database name clients must ask for (default: the PostgreSQL database)");
  app.add_option("--ready-file", ready_file,
                 "Written with the bound ports once both listeners accept connections");
  app.add_flag("--verbose", verbose, "Log logins");
  app.add_option("--tls-cert", tls_cert, "Server certificate (PEM): answer SSLRequest with TLS");
  app.add_option("--tls-key", tls_key, "Private key of --tls-cert (PEM)");
  app.add_option("--tls-client-ca", tls_client_ca,
                 "Clients must present a certificate signed by this CA (PEM)");
  app.add_flag("--tls-required", tls_required, "Refuse logins of sessions without TLS");
  app.add_option("--load-balance-to", balance_to,
                 "HOST:PORT named in the answer to a LoadBalanceRequest (without it: declined)");
  CLI11_PARSE(app, argc, argv);

  // Without this, writing to a socket whose client has gone could raise SIGPIPE and end the whole
  // process, with every other session in it.
  std::signal(SIGPIPE, SIG_IGN);

  auto users = vsim::LoadUsersFile(users_path);
  if (!users) {
    std::fprintf(stderr, "vertica-sim: %s\n", users.error().Text().c_str());
    return 1;
  }
  {
    // Fail fast when PostgreSQL is not reachable, and learn the database name.
    vsim::PgConn probe(PQconnectdb(pg_conninfo.c_str()));
    if (PQstatus(probe.get()) != CONNECTION_OK) {
      // The format has no newline of its own because libpq's message already ends with one.
      std::fprintf(stderr, "vertica-sim: cannot connect to PostgreSQL: %s",
                   PQerrorMessage(probe.get()));
      return 1;
    }
    // PQdb points into the probe connection, so the name is copied into the string before the
    // block ends and closes the probe.
    if (database.empty()) database = PQdb(probe.get());
  }

  vsim::ServerContext context(std::move(*users), pg_conninfo, database);
  context.verbose = verbose;
  // True when exactly one of the two is given; both or neither pass.
  if (tls_cert.empty() != tls_key.empty()) {
    std::fprintf(stderr, "vertica-sim: --tls-cert and --tls-key go together\n");
    return 1;
  }
  if (!tls_cert.empty()) {
    std::string error;
    // Filled before the server is created. Sessions answer an SSLRequest with 'N' as long as this
    // pointer is null.
    context.tls = vsim::NewServerTlsContext(tls_cert, tls_key, tls_client_ca, &error);
    if (context.tls == nullptr) {
      std::fprintf(stderr, "vertica-sim: TLS: %s\n", error.c_str());
      return 1;
    }
  } else if (tls_required || !tls_client_ca.empty()) {
    // Without a certificate no session could ever use TLS, so --tls-required would refuse every
    // login and --tls-client-ca would have no effect.
    std::fprintf(stderr, "vertica-sim: --tls-required and --tls-client-ca need --tls-cert\n");
    return 1;
  }
  context.tls_required = tls_required;
  if (!balance_to.empty()) {
    // Searching from the right keeps colons inside the host: "::1:5433" splits into "::1" and
    // 5433.
    size_t colon = balance_to.rfind(':');
    // A missing colon gives port 0, which the range check below rejects together with text that is
    // not a number.
    int balance_port = colon == std::string::npos ? 0 : std::atoi(balance_to.c_str() + colon + 1);
    if (balance_port <= 0 || balance_port > 65535) {
      std::fprintf(stderr, "vertica-sim: --load-balance-to wants HOST:PORT\n");
      return 1;
    }
    context.balance_host = balance_to.substr(0, colon);
    // A port above 0 is what makes sessions answer a LoadBalanceRequest with this node; otherwise
    // they decline it.
    context.balance_port = balance_port;
  }
  vsim::Server server(context);
  std::string error;
  if (!server.Listen(host, port, silent_port, &error)) {
    std::fprintf(stderr, "vertica-sim: %s\n", error.c_str());
    return 1;
  }
  // Prints the ports actually bound, which differ from the options when 0 was asked for.
  std::fprintf(stderr, "vertica-sim: listening on %s:%d (silent %d), database %s\n", host.c_str(),
               server.port(), server.silent_port(), database.c_str());
  if (!ready_file.empty()) {
    // Written under a temporary name and then renamed, so a script waiting for the ready file does
    // not find it half written.
    std::string tmp = ready_file + ".tmp";
    {
      // The inner block closes the stream, and so flushes it, before the rename.
      std::ofstream out(tmp);
      out << "port=" << server.port() << "\nsilent_port=" << server.silent_port() << "\n";
    }
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  server.Serve();
  // Serving is meant to last as long as the process, so coming back from it counts as a failure.
  return 1;
}
