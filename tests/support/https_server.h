#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

// A real HTTPS server for tests: Python's http.server wrapped in TLS
// (tests/support/https_server.py), listening on 127.0.0.1 only, with a
// certificate signed by a CA made for this server alone by the openssl CLI.
// Because the program's trust is fixed when it is built, clients reach it by
// trusting CaFile() explicitly (HttpsRequestOptions::ca_file_for_tests).
namespace nivalet::testing {

// A CA and a server certificate it signed, as PEM files in a directory.
struct TestCertificates {
  std::string ca_file;
  std::string certificate_file;
  std::string key_file;
};

// Makes a new CA and a server certificate with the given subjectAltName
// (e.g. "IP:127.0.0.1") into the directory, with the openssl CLI.
TestCertificates MakeTestCertificates(const std::string& directory,
                                      const std::string& subject_alt_name = "IP:127.0.0.1");

// What the server answers on one path. The defaults give "200" with an
// empty body and "Content-Length: 0".
struct HttpsRoute {
  enum class Length { Actual, None, Announced };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<int> interim_statuses;  // 1xx responses sent first
  // The body is either these bytes or, when generated_size is set, that many
  // bytes of PatternBytes.
  std::string body;
  std::optional<std::size_t> generated_size;
  // Actual: "Content-Length" is the body's size. None: no Content-Length;
  // the connection closes after the body. Announced: announced_length is
  // sent instead, and the connection closes after the body.
  Length length = Length::Actual;
  std::int64_t announced_length = 0;
  bool chunked = false;
  double delay_before_headers = 0;  // seconds
  double delay_after_headers = 0;
  std::size_t block_size = 65'536;
  double block_delay = 0;  // seconds between two blocks
  // Read the request, then send nothing for max_wait seconds.
  bool never_answer = false;
  double max_wait = 120;
  // Written as they are in place of a response; the connection then closes.
  std::optional<std::string> raw_response;
  // With raw_response: written after it again and again, until the client
  // goes away or max_wait seconds pass.
  std::string raw_repeated;

  static HttpsRoute Ok(std::string body);
  static HttpsRoute Status(int status, std::string body = {});
  static HttpsRoute Redirect(int status, const std::string& location);
  // Sends the headers at once, then `size` bytes in blocks of block_size
  // with block_delay seconds between them.
  static HttpsRoute Trickle(std::size_t size, std::size_t block_size, double block_delay);
  static HttpsRoute NeverAnswer(double max_wait = 120);
  // `start`, then `unit` repeated without end.
  static HttpsRoute Flood(std::string start, std::string unit, double max_wait = 120);
};

// The generated body: byte i is i % 251.
std::string PatternBytes(std::size_t size, std::size_t offset = 0);

class HttpsServer {
 public:
  struct Options {
    std::string subject_alt_name = "IP:127.0.0.1";
    // 0 takes a free port; another value binds exactly that one.
    int port = 0;
    // Present these instead of making new certificates.
    std::optional<TestCertificates> certificates;
  };

  // Makes the certificates, starts the server and waits until it listens.
  explicit HttpsServer(std::map<std::string, HttpsRoute> routes);
  HttpsServer(std::map<std::string, HttpsRoute> routes, const Options& options);
  // Kills the server process and waits for it.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by the path (which begins with '/').
  std::string Url(const std::string& path) const;
  // The CA that signed the server's certificate.
  const std::string& CaFile() const { return certificates_.ca_file; }
  // The paths requested so far, in order of arrival.
  std::vector<std::string> RequestedPaths() const;
  // Replaces every route for the requests that arrive from now on, e.g.
  // with ones that name the server's own port.
  void SetRoutes(const std::map<std::string, HttpsRoute>& routes);

 private:
  void Stop();

  TempDir directory_;
  TestCertificates certificates_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace nivalet::testing
