/*
 * Runs a Python HTTPS server as a child process and steers it through files in a temporary
 * directory. The constructor prepares the certificates, the routes as JSON and an empty log,
 * spawns the server, then polls until a port file appears or the child ends. Afterwards
 * SetRoutes() replaces the routes file and RequestedPaths() reads the log, so the two processes
 * need no other channel. The process id is above 0 only while there is a child to end and reap,
 * which Stop() relies on.
 */
#include "support/https_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/sha256.h"

// POSIX leaves it to the program to declare this variable; it hands the test's environment to the
// server.
extern char** environ;

namespace nivalet::testing {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartupLimit = std::chrono::seconds(20);
constexpr auto kStartupPoll = std::chrono::milliseconds(20);

// Needs at least one argument, because the failure text names the first one, the subcommand.
void RunOpenssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{kOpenssl};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ProcessResult result = RunProgram(argv);
  if (result.exit_code != 0) {
    throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.err);
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      // An escape takes six characters and the terminating null, so eight bytes are enough.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Bodies and raw responses may hold arbitrary bytes, which a JSON string cannot carry directly.
std::string Hex(const std::string& bytes) {
  return platform::ToHex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string RouteJson(const HttpsRoute& route) {
  std::ostringstream out;
  out << "{\"status\":" << route.status << ",\"headers\":[";
  for (std::size_t i = 0; i < route.headers.size(); ++i) {
    out << (i ? "," : "") << "[" << JsonString(route.headers[i].first) << ","
        << JsonString(route.headers[i].second) << "]";
  }
  out << "],\"interim\":[";
  for (std::size_t i = 0; i < route.interim_statuses.size(); ++i) {
    out << (i ? "," : "") << route.interim_statuses[i];
  }
  out << "]";
  // A generated body travels as its size alone, which keeps the routes file small for large
  // bodies; any bytes in route.body are then ignored.
  if (route.generated_size) {
    out << ",\"body_size\":" << *route.generated_size;
  } else {
    out << ",\"body_hex\":\"" << Hex(route.body) << "\"";
  }
  switch (route.length) {
    case HttpsRoute::Length::Actual: out << ",\"content_length\":\"auto\""; break;
    case HttpsRoute::Length::None: out << ",\"content_length\":\"none\""; break;
    case HttpsRoute::Length::Announced:
      out << ",\"content_length\":" << route.announced_length;
      break;
  }
  out << ",\"chunked\":" << (route.chunked ? "true" : "false")
      << ",\"delay_before_headers\":" << route.delay_before_headers
      << ",\"delay_after_headers\":" << route.delay_after_headers
      << ",\"block_size\":" << route.block_size << ",\"block_delay\":" << route.block_delay
      << ",\"never_answer\":" << (route.never_answer ? "true" : "false")
      << ",\"max_wait\":" << route.max_wait;
  // Tests whether the value is set, not whether it is empty, so an empty raw response is still
  // passed on as such.
  if (route.raw_response) out << ",\"raw_hex\":\"" << Hex(*route.raw_response) << "\"";
  if (!route.raw_repeated.empty()) out << ",\"repeat_hex\":\"" << Hex(route.raw_repeated) << "\"";
  out << "}";
  return out.str();
}

std::string RoutesJson(const std::map<std::string, HttpsRoute>& routes) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, route] : routes) {
    if (!first) out += ",";
    first = false;
    out += JsonString(path) + ":" + RouteJson(route);
  }
  return out + "}";
}

}  // namespace

// The CA comes first because signing the server's request needs both its certificate and its key.
// File names are fixed, so each set of certificates needs a directory of its own.
TestCertificates MakeTestCertificates(const std::string& directory,
                                      const std::string& subject_alt_name) {
  TestCertificates files{directory + "/ca.pem", directory + "/server.pem",
                         directory + "/server.key"};
  const std::string ca_config = directory + "/ca.cnf";
  const std::string server_config = directory + "/server.cnf";
  const std::string extensions = directory + "/server-extensions.cnf";
  // The random part gives each CA its own subject name, so that CAs of different servers are not
  // mistaken for one another when an issuer is looked up by name.
  WriteFile(ca_config,
            "[req]\ndistinguished_name = dn\nx509_extensions = ca\nprompt = no\n"
            "[dn]\nCN = Nivalet Test CA " + platform::RandomHex128() + "\n"
            "[ca]\nbasicConstraints = critical,CA:TRUE\n"
            "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
  WriteFile(server_config, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Nivalet test server\n");
  // Kept apart from the request's configuration because the signing step applies these extensions
  // itself, through -extfile. Clients match the address against subjectAltName, not the CN.
  WriteFile(extensions,
            "[server]\nbasicConstraints = critical,CA:FALSE\n"
            "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
            "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
            "subjectAltName = " + subject_alt_name + "\n");
  const std::string ca_key = directory + "/ca.key";
  const std::string request = directory + "/server.csr";
  // With -noenc the key is stored without a passphrase, so nothing stops to ask for one.
  RunOpenssl({"req", "-x509", "-config", ca_config, "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-noenc", "-keyout", ca_key, "-out", files.ca_file,
              "-days", "2"});
  RunOpenssl({"req", "-new", "-config", server_config, "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-noenc", "-keyout", files.key_file, "-out",
              request});
  RunOpenssl({"x509", "-req", "-in", request, "-CA", files.ca_file, "-CAkey", ca_key,
              "-set_serial", "0x" + platform::RandomHex128().substr(1), "-days", "2",
              "-extfile", extensions, "-extensions", "server", "-out", files.certificate_file});
  return files;
}

// The offset lets a test compute a later slice of a body by itself: offset 250 with size 3 gives
// 250, 0, 1. As 251 does not divide the usual block sizes, blocks start differently (the second
// block of 65536 starts with 25), and a swapped or repeated one shows.
std::string PatternBytes(std::size_t size, std::size_t offset) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((offset + i) % 251);
  return bytes;
}

HttpsRoute HttpsRoute::Ok(std::string body) {
  HttpsRoute route;
  route.body = std::move(body);
  return route;
}

HttpsRoute HttpsRoute::Status(int status, std::string body) {
  HttpsRoute route;
  route.status = status;
  route.body = std::move(body);
  return route;
}

HttpsRoute HttpsRoute::Redirect(int status, const std::string& location) {
  HttpsRoute route;
  route.status = status;
  route.headers.emplace_back("Location", location);
  return route;
}

HttpsRoute HttpsRoute::Trickle(std::size_t size, std::size_t block_size, double block_delay) {
  HttpsRoute route;
  route.generated_size = size;
  route.block_size = block_size;
  route.block_delay = block_delay;
  return route;
}

HttpsRoute HttpsRoute::NeverAnswer(double max_wait) {
  HttpsRoute route;
  route.never_answer = true;
  route.max_wait = max_wait;
  return route;
}

HttpsRoute HttpsRoute::Flood(std::string start, std::string unit, double max_wait) {
  HttpsRoute route;
  route.raw_response = std::move(start);
  route.raw_repeated = std::move(unit);
  route.max_wait = max_wait;
  return route;
}

HttpsServer::HttpsServer(std::map<std::string, HttpsRoute> routes)
    : HttpsServer(std::move(routes), Options{}) {}

HttpsServer::HttpsServer(std::map<std::string, HttpsRoute> routes, const Options& options) {
  // Given certificates are used where they lie, so their files must exist when the server starts;
  // subject_alt_name then has no effect.
  certificates_ = options.certificates
                      ? *options.certificates
                      : MakeTestCertificates(directory_.path(), options.subject_alt_name);
  const std::string routes_file = directory_ / "routes.json";
  const std::string port_file = directory_ / "port";
  WriteFile(routes_file, RoutesJson(routes));
  // Lets RequestedPaths() read a log even before the first request.
  WriteFile(directory_ / "requests.log", "");

  std::vector<std::string> argv{kPython,
                                std::string(NIVALET_SOURCE_DIR) + "/tests/support/https_server.py",
                                "--cert", certificates_.certificate_file,
                                "--key", certificates_.key_file,
                                "--routes", routes_file,
                                "--port-file", port_file,
                                "--log", directory_ / "requests.log",
                                "--port", std::to_string(options.port)};
  std::vector<char*> argv_pointers;
  // The pointers lead into the strings of argv, so argv must stay unchanged until the spawn. The
  // list has to end in a null pointer.
  for (std::string& argument : argv) argv_pointers.push_back(argument.data());
  argv_pointers.push_back(nullptr);

  const std::string output = directory_ / "server.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the opening of descriptor 1, so that errors land in the same file, which the
  // failure texts below quote.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawn_error =
      posix_spawn(&pid_, kPython, &actions, nullptr, argv_pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    // A failed spawn leaves the id unspecified, so it is set back to the value for no child.
    pid_ = -1;
    throw std::runtime_error("cannot start the test HTTPS server");
  }

  try {
    const auto give_up = std::chrono::steady_clock::now() + kStartupLimit;
    while (port_ == 0) {
      if (PathExists(port_file)) {
        port_ = std::stoi(ReadFile(port_file));
        break;
      }
      int status = 0;
      // This call also reaps a child that has ended. The id is cleared before the throw, so that
      // Stop() does not signal a number the system may have given to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the test HTTPS server ended: " + ReadFile(output));
      }
      if (std::chrono::steady_clock::now() > give_up) {
        throw std::runtime_error("the test HTTPS server did not start: " + ReadFile(output));
      }
      std::this_thread::sleep_for(kStartupPoll);
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the child has to be ended here.
    Stop();
    throw;
  }
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Stop() {
  // The check makes a second call harmless and keeps -1 from reaching kill(), where it would
  // address every process the test may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Waiting keeps the child from staying a zombie; a signal that interrupts the wait only starts
    // it again.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string HttpsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::SetRoutes(const std::map<std::string, HttpsRoute>& routes) {
  // Written aside and renamed over, so the server never reads half a file.
  const std::string next = directory_ / "routes.json.next";
  WriteFile(next, RoutesJson(routes));
  // Both names are in one directory and so on one file system, where rename replaces the old file
  // in a single step.
  if (std::rename(next.c_str(), (directory_ / "routes.json").c_str()) != 0) {
    throw std::runtime_error("cannot replace the test HTTPS server's routes");
  }
}

std::vector<std::string> HttpsServer::RequestedPaths() const {
  std::vector<std::string> paths;
  std::istringstream log(ReadFile(directory_ / "requests.log"));
  for (std::string line; std::getline(log, line);) {
    // Searching back from position 0 tests for the prefix only. "GET /a" gives "/a"; lines that
    // begin otherwise are skipped.
    if (line.rfind("GET ", 0) == 0) paths.push_back(line.substr(4));
  }
  return paths;
}

}  // namespace nivalet::testing
