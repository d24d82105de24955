/*
 * Provides local HTTPS test fixtures. A throwaway PKI is built once per process by running openssl
 * through runProgram, and an HttpsServer spawns a Python server with a chosen certificate. The
 * test and the server talk only through files in the server's temporary folder: setRoutes rewrites
 * routes.json atomically, and requests() reparses requests.jsonl. The port comes back once, over a
 * pipe, on the child's first line of output. SilentPort and closedPort give loopback ports that
 * accept and never answer, or that refuse connections.
 */
#include "support/https/https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "http/detail/test_hooks.h"
#include "support/paths/paths.h"

// The current environment, handed unchanged to every posix_spawn child.
extern char** environ;

namespace orvel::testsupport {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// mkdtemp replaces the trailing six X's in place inside tmpl's buffer, so the returned string is
// the path of the folder it created.
std::string makeTempDir(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    return tmpl;
}

// The pointers borrow from the strings in args, so the result is valid only while args lives
// unchanged; the trailing nullptr ends the array as exec expects.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> out;
    for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Writing to path + ".tmp" and then renaming means a reader of path sees either the old contents
// or the complete new ones, never a half-written file.
void writeFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    fs::rename(tmp, path);
}

// Each alphabet character adds 6 bits to acc, and a byte is emitted whenever 8 or more bits are
// pending. For example, "TWE=": T(19) and W(22) give 12 bits and emit 'M' with 4 left, E(4) gives
// 10 bits and emits 'a' with 2 left, '=' is skipped, and the last 2 bits are dropped.
std::string base64Decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = value(c);
        // Any character outside the alphabet is skipped, including '=', newlines and spaces.
        if (v < 0) continue;  // padding
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// runProgram discards openssl's output, so the error carries only the command line that was run.
void runOpenssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (runProgram(argv) != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("openssl failed: " + line);
    }
}

// A CA key pair: self-signed certificate `name`.pem with its key `name`.key.
void makeCa(const std::string& dir, const std::string& name, const std::string& subject) {
    // The key is a P-256 EC key without a passphrase (-nodes). The certificate is valid for 2 days
    // and marked as a CA, so it can sign the leaves made by makeLeaf.
    runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj", subject,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// A server certificate `name`.pem (key `name`.key) for `altNames`, signed by CA `ca`.
void makeLeaf(const std::string& dir, const std::string& name, const std::string& ca, const std::string& altNames,
              int serial) {
    // The extension file supplies the leaf's subjectAltName and server-auth usage. It must exist
    // before the x509 step below reads it through -extfile.
    const std::string ext = dir + "/" + name + ".ext";
    writeFileAtomically(ext,
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n"
                        "subjectAltName=" + altNames + "\n"
                        "subjectKeyIdentifier=hash\n"
                        "authorityKeyIdentifier=keyid\n");
    // First a key and CSR are made; then CA `ca` signs that CSR. Both steps need `ca`.pem and
    // `ca`.key to exist already.
    runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
    runOpenssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
                dir + "/" + ca + ".key", "-set_serial", std::to_string(serial), "-out",
                dir + "/" + name + ".pem", "-days", "2", "-extfile", ext});
}

// Removes the PKI folder when the process ends normally.
struct PkiHolder {
    // Held by a function-local static in shared(), so the destructor runs at normal process exit.
    // Removal errors are swallowed through ec.
    TestPki pki;
    ~PkiHolder() {
        std::error_code ec;
        if (!pki.dir.empty()) fs::remove_all(pki.dir, ec);
    }
};

}  // namespace

// Standard output and error go to /dev/null and standard input is inherited. argv[0] is used as a
// path with no PATH search. The result is -1 when the spawn fails, when waitpid fails other than
// by EINTR, or when the child dies by a signal.
int runProgram(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = argvOf(argv);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // Retries only when a signal interrupted the wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// call_once runs the builder once even with concurrent callers. If the builder throws, the flag
// stays unset and a later call retries; the unique_ptr h then dies and its PkiHolder removes the
// half-built folder, because dir is set before any openssl call.
const TestPki& TestPki::shared() {
    static std::once_flag once;
    static std::unique_ptr<PkiHolder> holder;
    std::call_once(once, [] {
        auto h = std::make_unique<PkiHolder>();
        const std::string dir = makeTempDir("orvel-test-pki");
        h->pki.dir = dir;
        // Two independent CAs, so a leaf signed by other_ca fails verification against ca.pem
        // alone.
        makeCa(dir, "ca", "/CN=Orvel Test CA");
        makeCa(dir, "other_ca", "/CN=Unrelated Test CA");
        // Serials 2, 3 and 4 keep the three leaves distinct.
        makeLeaf(dir, "server", "ca", "IP:127.0.0.1,DNS:localhost", 2);
        makeLeaf(dir, "untrusted", "other_ca", "IP:127.0.0.1,DNS:localhost", 3);
        makeLeaf(dir, "wrong_name", "ca", "DNS:other.invalid", 4);
        h->pki.ca_file = dir + "/ca.pem";
        h->pki.server_cert = dir + "/server.pem";
        h->pki.server_key = dir + "/server.key";
        h->pki.untrusted_cert = dir + "/untrusted.pem";
        h->pki.untrusted_key = dir + "/untrusted.key";
        h->pki.wrong_name_cert = dir + "/wrong_name.pem";
        h->pki.wrong_name_key = dir + "/wrong_name.key";
        holder = std::move(h);
    });
    if (!holder) throw std::runtime_error("test PKI could not be made");
    return holder->pki;
}

// Both spellings are set, with overwrite on, and each replaces any value already in the process
// environment.
void useTestNetwork(const TestPki& pki) {
    platform::detail::setCaFileForTests(pki.ca_file);
    setenv("NO_PROXY", "*", 1);
    setenv("no_proxy", "*", 1);
}

// Linear scan in arrival order with ASCII case-insensitive comparison. An absent header and an
// empty value both give "", and hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

// The routes file and an empty log are created before the spawn, so both paths exist when the
// child starts.
HttpsServer::HttpsServer(const std::string& cert, const std::string& key) {
    dir_ = makeTempDir("orvel-https-server");
    routes_path_ = dir_ + "/routes.json";
    log_path_ = dir_ + "/requests.jsonl";
    setRoutes(json::array());
    std::ofstream(log_path_, std::ios::trunc).close();

    int out[2];
    // Both pipe ends are close-on-exec. The dup2 onto fd 1 makes a copy without that flag, so the
    // child keeps only its stdout.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string errLog = dir_ + "/server.stderr";
    // The child's stderr goes to server.stderr in the server folder; it is read back into the
    // exception if startup fails.
    posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string script = sourceDir() + "/tests/support/https/https_server.py";
    const std::vector<std::string> argv{"/usr/bin/python3", script, "--cert", cert, "--key", key,
                                        "--routes", routes_path_, "--log", log_path_};
    auto args = argvOf(argv);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read returns 0 once the child exits, which ends the
    // wait below early instead of at the deadline.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start /usr/bin/python3: " + std::string(std::strerror(rc)));
    }

    // The first line is the port.
    std::string line;
    // Waits up to 10 s in 100 ms polls, appending chunks until a newline arrives. A chunk may hold
    // more than the first line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        const ssize_t n = read(out[0], buf, sizeof buf);
        // End of file or a read error means the child closed stdout, usually by exiting, so
        // waiting longer is pointless.
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // atoi stops at the first non-digit, so "43817\n" gives 43817. Empty or non-numeric text gives
    // 0, which counts as failure below.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::ifstream err(errLog);
        std::stringstream text;
        text << err.rdbuf();
        throw std::runtime_error("test HTTPS server did not start: " + text.str());
    }
}

// SIGKILL gives no graceful shutdown. The child is reaped before its folder, including the routes
// and log, is removed.
HttpsServer::~HttpsServer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string HttpsServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string HttpsServer::url(const std::string& path) const { return "https://" + host() + path; }

// The array is wrapped as {"routes": [...]}; for example, [{"path":"/"}] becomes
// {"routes":[{"path":"/"}]}.
void HttpsServer::setRoutes(const json& routes) {
    writeFileAtomically(routes_path_, json{{"routes", routes}}.dump());
}

// Reads the whole log on each call. Parsing runs with exceptions off, so a malformed line is
// skipped. Each header entry must be an array of at least two items, or at() throws.
std::vector<RecordedRequest> HttpsServer::requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(log_path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const json j = json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;  // a line still being written
        RecordedRequest r;
        r.method = j.value("method", "");
        r.target = j.value("target", "");
        for (const auto& h : j.value("headers", json::array())) r.headers.emplace_back(h.at(0), h.at(1));
        // A missing body_b64 decodes to an empty body.
        r.body = base64Decode(j.value("body_b64", ""));
        out.push_back(std::move(r));
    }
    return out;
}

void HttpsServer::clearRequests() { std::ofstream(log_path_, std::ios::trunc).close(); }

// The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it
// back. Because the socket listens, the kernel completes incoming handshakes into its backlog of
// 64 without any accept.
SilentPort::SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error("cannot open a silent port");
    }
    port_ = ntohs(addr.sin_port);
}

// A zero timeout makes this a non-blocking check. A listening socket is readable while a completed
// connection waits in its queue, and since none is ever accepted, the answer stays true once one
// arrives.
bool SilentPort::connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

SilentPort::~SilentPort() {
    if (fd_ >= 0) close(fd_);
}

// Binds to port 0 without listening, reads the kernel's choice, then closes, so nothing listens on
// that port when it is returned.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot find a closed port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace orvel::testsupport
