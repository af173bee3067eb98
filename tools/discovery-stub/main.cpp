// discovery-stub [--host 127.0.0.1] [--port 0] [--ready-file PATH]
// Serves until SIGINT or SIGTERM. Once listening it prints, and writes to the ready file,
// "port=<port>" and "url=http://<host>:<port>" lines.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "stub.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string readyFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Captures i by reference and advances it, so the loop does not read an option's value as the
    // next option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "discovery-stub: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") {
      host = value();
    } else if (arg == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (arg == "--ready-file") {
      readyFile = value();
    } else {
      std::fprintf(stderr, "usage: discovery-stub [--host H] [--port P] [--ready-file PATH]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask, so both signals stay pending for sigwait below instead of killing
  // the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  try {
    discovery_stub::Stub stub(port, host);
    std::string ready = "port=" + std::to_string(stub.Port()) + "\nurl=" + stub.Url() + "\n";
    std::fputs(ready.c_str(), stdout);
    // Stdout is buffered when it is a pipe, and main blocks soon after; without the flush a parent
    // would wait for the port.
    std::fflush(stdout);
    if (!readyFile.empty()) {
      std::string tmp = readyFile + ".tmp";
      // The temporary stream closes at the end of this statement, so the rename publishes a
      // complete file to anyone polling for it.
      std::ofstream(tmp) << ready;
      std::rename(tmp.c_str(), readyFile.c_str());
    }
    int sig = 0;
    // Leaving the try block destroys the stub, which stops the server.
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "discovery-stub: %s\n", e.what());
    return 1;
  }
  return 0;
}
