#pragma once
// Local HTTPS servers for network tests: a test PKI made with openssl at test
// time and a small Python server (https_server.py beside this file) that serves
// routes a test sets, on 127.0.0.1 only.
//
// How a server starts and stops: the constructor spawns /usr/bin/python3 with
// posix_spawn, reads the port the server prints on its first line, and the
// destructor kills that child by its pid (SIGKILL) and waits for it. The server
// also ends by itself when this process dies.
//
//   const TestPki& pki = TestPki::shared();   // once per process
//   useTestNetwork(pki);                       // CA for new clients, NO_PROXY=*
//   HttpsServer server(pki.server_cert, pki.server_key);
//   server.setRoutes(R"([{"path": "/", "body": "hi"}])"_json);
//   ... request server.url("/") ...
//   server.requests();                         // what the server received

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::testsupport {

// Runs `argv` (argv[0] a path) without a shell, output discarded; returns its
// exit status, or -1 when it could not run or ended by a signal.
int runProgram(const std::vector<std::string>& argv);

// Certificates made in a temporary folder that lives as long as the process.
struct TestPki {
    std::string dir;
    std::string ca_file;        // the test CA, PEM
    std::string server_cert;    // signed by the test CA for IP 127.0.0.1 and DNS localhost
    std::string server_key;
    std::string untrusted_cert; // same names, signed by an unrelated CA
    std::string untrusted_key;
    std::string wrong_name_cert;  // signed by the test CA, for "other.invalid" only
    std::string wrong_name_key;

    // Made on first use; throws std::runtime_error when openssl fails.
    static const TestPki& shared();
};

// Points every HTTP client made from now on at the test CA and sets NO_PROXY=*
// so that no proxy of the environment sees the local traffic.
void useTestNetwork(const TestPki& pki);

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The first header of that name (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class HttpsServer {
public:
    // Starts a server presenting `cert`/`key`; throws std::runtime_error when it
    // does not come up within 10 s.
    HttpsServer(const std::string& cert, const std::string& key);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string host() const;
    // "https://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;

    // Replaces the route table (a JSON array of routes, see https_server.py);
    // the next request already sees it.
    void setRoutes(const nlohmann::json& routes);
    // Every request received so far, oldest first.
    std::vector<RecordedRequest> requests() const;
    void clearRequests();

private:
    std::string dir_;
    std::string routes_path_;
    std::string log_path_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that accepts TCP connections and never says anything:
// a server that never starts TLS. Closed by the destructor.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_; }
    // Whether a connection came in (and waits, never accepted).
    bool connected() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closedPort();

}  // namespace orvel::testsupport
