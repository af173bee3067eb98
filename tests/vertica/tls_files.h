#pragma once
// Throw-away certificates for TLS tests, made with the openssl command in a temporary folder
// that is removed with the object: a CA, server certificates for chosen names and addresses,
// and client certificates, all signed by that CA.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tlstest {

class TlsFiles {
 public:
  // A new CA called `caName` in a new folder.
  explicit TlsFiles(const std::string& caName = "Test CA") {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("dv_tls_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=" + caName + "' -keyout " + Path("ca.key") + " -out " + Path("ca.pem"));
  }
  ~TlsFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  std::string CaFile() const { return Path("ca.pem"); }

  // A certificate and key `name`.pem / `name`.key signed by the CA. `altNames` is the
  // subjectAltName value ("DNS:localhost,IP:127.0.0.1"); empty for none. `clientAuth` marks
  // it for client authentication instead of server authentication.
  struct Pair {
    std::string cert, key;
  };
  Pair Issue(const std::string& name, const std::string& commonName,
             const std::string& altNames, bool clientAuth = false) const {
    std::string ext = Path(name + ".ext");
    {
      std::ofstream out(ext);
      out << "basicConstraints=CA:FALSE\n";
      out << "extendedKeyUsage=" << (clientAuth ? "clientAuth" : "serverAuth") << "\n";
      if (!altNames.empty()) out << "subjectAltName=" << altNames << "\n";
    }
    Pair p{Path(name + ".pem"), Path(name + ".key")};
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
        commonName + "' -keyout " + p.key + " -out " + Path(name + ".csr"));
    Run("openssl x509 -req -days 2 -in " + Path(name + ".csr") + " -CA " + CaFile() +
        " -CAkey " + Path("ca.key") + " -CAcreateserial -extfile " + ext + " -out " + p.cert);
    return p;
  }

  // Any file in the folder, with the given content.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name)) << content;
    return Path(name);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  static void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }
  std::filesystem::path dir_;
};

}  // namespace tlstest
