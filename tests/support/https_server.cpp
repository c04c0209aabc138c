/*
 * Provides local servers for network tests. HttpsServer runs nginx over freshly made certificates,
 * and each of its ports presents a different certificate or TLS setting. It also runs a raw HTTP
 * listener whose replies tests script by path. ConnectProxy tunnels CONNECT requests. TcpListener
 * underlies both the raw listener and the proxy: it runs serve on one thread per connection and
 * signals stop through a pipe. HttpsServer::start makes the folder, the certificates, the raw
 * listener and the nginx configuration in that order, retrying nginx when a chosen port is taken.
 * Its destructor stops nginx before the raw listener.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace valdoria::test_support {

namespace fs = std::filesystem;

// Accepts connections on 127.0.0.1 and serves each on a thread of its own. serve gets the
// connection and a descriptor that turns readable when the listener stops; every wait inside
// serve must watch it, so that the destructor can join all threads.
class TcpListener {
public:
    using Serve = std::function<void(int client, int stop)>;

    // Built with new because the constructor is private. The object stays on the heap, so the
    // acceptor thread's raw pointer remains valid after the unique_ptr is returned.
    static Result<std::unique_ptr<TcpListener>> start(Serve serve) {
        std::unique_ptr<TcpListener> listener(new TcpListener(std::move(serve)));
        // The stop pipe is made first, because its read end is what every connection thread
        // watches.
        if (::pipe2(listener->stop_pipe_.data(), O_CLOEXEC) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
        listener->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0, so bind picks a free port and getsockname reads it back.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // If any step fails, returning drops the unique_ptr, and the destructor closes the
        // descriptors opened so far.
        if (listener->fd_ < 0 || ::bind(listener->fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener->fd_, 16) != 0 ||
            ::getsockname(listener->fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return fail("listening socket: " + std::string(std::strerror(errno)));
        }
        listener->port_ = ntohs(address.sin_port);
        // The acceptor starts only after fd_, the pipe and port_ are set.
        listener->acceptor_ = std::thread([raw = listener.get()] { raw->accept_loop(); });
        return listener;
    }

    ~TcpListener() {
        // The written byte is never read, so the pipe's read end stays readable and every current
        // and later wait sees the stop.
        if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
        if (acceptor_.joinable()) acceptor_.join();
        // Connections are joined after the acceptor, because until it ends the acceptor can still
        // add to connections_.
        for (auto& connection : connections_) connection.join();
        // Descriptors are closed only after all threads have returned, so no thread polls a closed
        // descriptor.
        for (const int fd : {fd_, stop_pipe_[0], stop_pipe_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }

    std::uint16_t port() const { return port_; }

private:
    explicit TcpListener(Serve serve) : serve_(std::move(serve)) {}

    void accept_loop() {
        std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}}};
        // Waits with no timeout on the listening socket and the stop pipe. A readable stop pipe
        // ends the loop even if a connection is waiting.
        while (::poll(fds.data(), fds.size(), -1) >= 0 && !(fds[1].revents & POLLIN)) {
            if (!(fds[0].revents & POLLIN)) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Each connection thread closes the client descriptor after serve returns, so serve
            // must not close it.
            connections_.emplace_back([this, client] {
                serve_(client, stop_pipe_[0]);
                ::close(client);
            });
        }
    }

    Serve serve_;
    int fd_ = -1;
    std::array<int, 2> stop_pipe_{-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
};

namespace {

// True when fd has data (or its end); false once stop turns readable.
bool wait_readable(int fd, int stop) {
    // An interrupted poll is retried, and any other poll error counts as a stop.
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) return false;
    }
    // When data and stop are both ready, stop wins.
    return !(fds[1].revents & POLLIN);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Everything up to and including the blank line that ends a request head.
std::optional<std::string> read_head(int fd, int stop) {
    std::string head;
    std::array<char, 4096> buffer{};
    // Reads in chunks until the terminator appears anywhere in what has been read, so any bytes
    // after it are kept in the result.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (!wait_readable(fd, stop)) return std::nullopt;
        const auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero means the peer closed before the head was complete; a negative value is a receive
        // error.
        if (got <= 0) return std::nullopt;
        head.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return head;
}

// The second word of the request line: the path, or host:port for CONNECT.
std::string request_target(std::string_view head) {
    // For "GET /a HTTP/1.1", start is 4 and the result is "/a".
    const auto start = head.find(' ') + 1;
    return std::string(head.substr(start, head.find(' ', start) - start));
}

// Returns once the peer has closed the connection or the listener stops.
void hold_until_closed(int fd, int stop) {
    std::array<char, 4096> buffer{};
    // Received data is discarded. The loop ends on end of stream, a receive error, or stop.
    while (wait_readable(fd, stop) && ::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Reports whether opening and writing succeeded.
    return static_cast<bool>(out);
}

// Starts argv[0] with its output in log. The child dies with the test process, so a crashed
// test leaves no server behind.
Result<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    // const_cast is needed only because execv takes char* arguments. The strings live in argv for
    // the whole call.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Prepared before fork, so the child only calls prctl, open, dup2 and execv.
    const std::string log_path = log.string();
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork: " + std::string(std::strerror(errno)));
    // In the child, PR_SET_PDEATHSIG makes the Linux kernel send SIGKILL when the parent thread
    // that forked it exits.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        // Standard input comes from /dev/null, and standard output and error both go to the log.
        // Exit status 126 marks a failed set-up here, 127 a failed exec.
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

Result<void> run(const std::vector<std::string>& argv, const fs::path& folder) {
    const fs::path log = folder / "command.log";
    auto pid = spawn(argv, log);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    // A signal, another abnormal end or a nonzero exit all count as failure. The message names the
    // first two arguments and includes the whole log.
    if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(argv[0] + " " + argv[1] + " failed: " + read_file(log));
    }
    return {};
}

// OpenSSL configuration: an empty distinguished-name section, because every subject is given with
// -subj, and one extension section per certificate kind.
constexpr std::string_view pki_config = R"([req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[wrong_host_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong-host.invalid
)";

// ca.crt; server.{crt,key} for 127.0.0.1 and localhost; self.{crt,key}; wrong.{crt,key};
// expired.{crt,key}, CA-signed for 127.0.0.1 but no longer valid. RSA keys: wine 8's crypt32
// refuses an ECDSA signature whose r or s is shorter than 32 bytes (about one in 128), so EC keys
// would make the tests under wine fail now and then.
Result<void> make_certificates(const fs::path& folder) {
    const auto file = [&](std::string_view name) { return (folder / name).string(); };
    if (!write_file(folder / "pki.cnf", pki_config)) return fail("cannot write pki.cnf");
    const auto req = [&](std::initializer_list<std::string> args) {
        // Each req makes a new 2048-bit RSA key, and -nodes leaves the key without a passphrase.
        std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-config", file("pki.cnf"), "-newkey", "rsa:2048",
                                         "-nodes"};
        argv.insert(argv.end(), args);
        return argv;
    };
    const auto sign = [&](const std::string& name, const std::string& serial, const std::string& extensions,
                          const std::string& days = "2") {
        // Signs name.csr with the test CA, using the given serial and extension section. Validity
        // defaults to 2 days.
        return std::vector<std::string>{"/usr/bin/openssl", "x509", "-req", "-in", file(name + ".csr"),
                                        "-CA", file("ca.crt"), "-CAkey", file("ca.key"), "-set_serial", serial,
                                        "-days", days, "-extfile", file("pki.cnf"), "-extensions", extensions,
                                        "-out", file(name + ".crt")};
    };
    // Order matters: the CA is made before any sign step, and each csr before the step that signs
    // it. self.crt is self-signed with the server extensions, so its names match the host but no
    // CA vouches for it.
    const std::vector<std::vector<std::string>> commands = {
        req({"-x509", "-days", "2", "-keyout", file("ca.key"), "-out", file("ca.crt"), "-subj", "/CN=Valdoria Test CA",
             "-extensions", "ca_ext"}),
        req({"-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=localhost"}),
        sign("server", "2", "server_ext"),
        req({"-x509", "-days", "2", "-keyout", file("self.key"), "-out", file("self.crt"), "-subj", "/CN=localhost",
             "-extensions", "server_ext"}),
        req({"-keyout", file("wrong.key"), "-out", file("wrong.csr"), "-subj", "/CN=wrong-host.invalid"}),
        sign("wrong", "3", "wrong_host_ext"),
        req({"-keyout", file("expired.key"), "-out", file("expired.csr"), "-subj", "/CN=localhost"}),
        // Valid until a day before it was made.
        sign("expired", "4", "server_ext", "-1"),
    };
    for (const auto& command : commands) {
        // Stops at the first failing command and returns its error.
        if (auto done = run(command, folder); !done) return done;
    }
    return {};
}

// Ports free at the moment of asking; nginx binds them a little later, so a start can still
// lose a race, which the caller retries.
Result<std::vector<std::uint16_t>> free_ports(std::size_t count) {
    // All sockets stay bound until the loop ends, so the ports returned differ from each other.
    std::vector<int> sockets;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (fd >= 0) ::close(fd);
            // A failure stops the loop early, and the size check below reports it.
            break;
        }
        sockets.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    for (const int fd : sockets) ::close(fd);
    if (ports.size() != count) return fail("no free port: " + std::string(std::strerror(errno)));
    return ports;
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A successful connect means something listens on the port; the connection is closed at once.
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// Nothing outside the folder is written, so nginx runs as any user; as root it stays root,
// since master_process off leaves no worker to switch users.
std::string nginx_config(const fs::path& folder, const std::vector<std::uint16_t>& ports, std::uint16_t raw_port,
                         std::string_view extra_directives) {
    const std::string dir = folder.string();
    // One server block per port. The certificate name selects name.crt and name.key in the folder,
    // and every block shares the documents root.
    const auto server = [&](std::uint16_t port, std::string_view certificate, std::string_view directives) {
        std::ostringstream out;
        out << "  server {\n"
            << "    listen 127.0.0.1:" << port << " ssl;\n"
            << "    ssl_certificate " << dir << "/" << certificate << ".crt;\n"
            << "    ssl_certificate_key " << dir << "/" << certificate << ".key;\n"
            << "    root " << dir << "/documents;\n"
            << directives << "\n"
            << "  }\n";
        return out.str();
    };
    std::ostringstream raw;
    // Only the first server gets these directives. Paths under /raw/ are passed to the raw
    // listener with buffering off, and extra_directives go into the same block.
    raw << "    location ^~ /raw/ { proxy_pass http://127.0.0.1:" << raw_port << "; proxy_buffering off; }\n"
        << extra_directives;
    std::ostringstream out;
    // nginx runs as one process in the foreground, so the pid from spawn is nginx itself and
    // SIGTERM to it stops everything.
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << dir << "/nginx.pid;\nlock_file " << dir << "/nginx.lock;\n"
        << "error_log " << dir << "/error.log warn;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
        << "  ssl_protocols TLSv1.2 TLSv1.3;\n";
    // Temporary paths point inside the folder, so nginx writes nothing outside it.
    for (const std::string_view temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        out << "  " << temp << "_temp_path " << dir << "/temp/" << temp << ";\n";
    }
    // Old protocols need the lowest security level, or OpenSSL 3 offers no cipher for them.
    out << server(ports[0], "server", raw.str()) << server(ports[1], "self", "") << server(ports[2], "wrong", "")
        << server(ports[3], "expired", "")
        << server(ports[4], "server", "    ssl_protocols TLSv1 TLSv1.1;\n    ssl_ciphers DEFAULT@SECLEVEL=0;")
        << "}\n";
    return out.str();
}

// Stops nginx at pid and waits for it.
void stop_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    // Waiting reaps the stopped process; its status is not used.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

// Steps run in order: folder, certificates, raw listener, nginx. Any error is returned at once,
// and the HttpsServer destructor removes what was made so far.
Result<std::unique_ptr<HttpsServer>> HttpsServer::start(std::string_view extra_directives) {
    std::unique_ptr<HttpsServer> server(new HttpsServer());
    std::string pattern = (fs::temp_directory_path() / "valdoria-https-XXXXXX").string();
    // mkdtemp creates a uniquely named folder, replacing the X characters in pattern.
    if (!::mkdtemp(pattern.data())) return fail("mkdtemp: " + std::string(std::strerror(errno)));
    server->folder_ = pattern;
    server->documents_ = server->folder_ / "documents";
    std::error_code error;
    fs::create_directories(server->documents_, error);
    fs::create_directories(server->folder_ / "temp", error);
    if (error) return fail("cannot create " + server->documents_.string() + ": " + error.message());
    if (auto made = make_certificates(server->folder_); !made) return std::unexpected(made.error());

    // The raw listener must exist before the nginx configuration is written, because the
    // configuration needs its port.
    auto raw = TcpListener::start([s = server.get()](int client, int stop) { s->serve_raw(client, stop); });
    if (!raw) return std::unexpected(raw.error());
    server->raw_server_ = std::move(*raw);

    std::string failures;
    // Up to three attempts, each with new ports, since another process may take a port between
    // free_ports and nginx binding it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Five ports in the order the url methods use: main, self-signed, wrong host, expired, old
        // TLS.
        auto ports = free_ports(5);
        if (!ports) return std::unexpected(ports.error());
        const fs::path config = server->folder_ / "nginx.conf";
        if (!write_file(config, nginx_config(server->folder_, *ports, server->raw_server_->port(), extra_directives))) {
            return fail("cannot write " + config.string());
        }
        const fs::path log = server->folder_ / "error.log";
        // nginx's own standard output and error go to nginx.out, and its error log goes to
        // error.log through -e.
        auto pid = spawn({"/usr/sbin/nginx", "-p", server->folder_.string(), "-c", config.string(), "-e", log.string()},
                         server->folder_ / "nginx.out");
        if (!pid) return std::unexpected(pid.error());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        // Checks every 10 ms for up to 10 seconds while nginx is still running. An early exit ends
        // the wait.
        while (std::chrono::steady_clock::now() < deadline && ::waitpid(*pid, &status, WNOHANG) == 0) {
            // nginx counts as ready only when all five ports accept connections.
            if (std::ranges::all_of(*ports, accepts_connections)) {
                server->nginx_ = *pid;
                server->ports_ = *ports;
                return server;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // nginx is stopped only if it is still running, so a process already reaped by the WNOHANG
        // wait is not waited for again.
        if (::waitpid(*pid, &status, WNOHANG) == 0) stop_process(*pid);
        // Both logs of each failed attempt are gathered for the final message.
        failures += read_file(log) + read_file(server->folder_ / "nginx.out");
    }
    return fail("nginx did not start: " + failures);
}

HttpsServer::~HttpsServer() {
    // nginx is stopped first, because it forwards /raw/ to the raw listener that is shut down
    // next.
    if (nginx_ > 0) stop_process(nginx_);
    raw_server_.reset();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::string HttpsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(ports_[0]) + std::string(path);
}

// Port 1 presents a certificate that the test CA did not sign.
std::string HttpsServer::self_signed_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(ports_[1]) + std::string(path);
}

// Port 2 presents a CA-signed certificate whose only name is wrong-host.invalid, so it does not
// match 127.0.0.1.
std::string HttpsServer::wrong_host_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(ports_[2]) + std::string(path);
}

// Port 3 presents a CA-signed certificate that has already expired.
std::string HttpsServer::expired_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(ports_[3]) + std::string(path);
}

// Port 4 accepts only TLS 1.0 and 1.1.
std::string HttpsServer::old_tls_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(ports_[4]) + std::string(path);
}

// Plain http straight to the raw listener, without going through nginx.
std::string HttpsServer::raw_http_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(raw_server_->port()) + std::string(path);
}

void HttpsServer::set_raw_reply(std::string path, RawReply reply) {
    const std::lock_guard lock(mutex_);
    // A later reply for the same path replaces the earlier one.
    raw_replies_.insert_or_assign(std::move(path), std::move(reply));
}

std::string HttpsServer::last_raw_request() const {
    const std::lock_guard lock(mutex_);
    return last_raw_request_;
}

void HttpsServer::serve_raw(int client, int stop) {
    const auto head = read_head(client, stop);
    if (!head) return;
    // Paths without a scripted reply get an empty 404.
    RawReply reply{.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", .hold_open = false};
    {
        const std::lock_guard lock(mutex_);
        last_raw_request_ = *head;
        // The reply is copied under the lock, so set_raw_reply may run while the copy is being
        // sent.
        if (const auto found = raw_replies_.find(request_target(*head)); found != raw_replies_.end()) {
            reply = found->second;
        }
    }
    // With hold_open set, the connection stays open after the bytes are sent, until the peer
    // closes it or the server stops.
    if (send_all(client, reply.bytes) && reply.hold_open) hold_until_closed(client, stop);
}

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::start() {
    std::unique_ptr<ConnectProxy> proxy(new ConnectProxy());
    // Each accepted connection runs serve on this proxy.
    auto listener = TcpListener::start([p = proxy.get()](int client, int stop) { p->serve(client, stop); });
    if (!listener) return std::unexpected(listener.error());
    proxy->listener_ = std::move(*listener);
    return proxy;
}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(listener_->port());
}

std::vector<std::string> ConnectProxy::targets() const {
    const std::lock_guard lock(mutex_);
    return targets_;
}

void ConnectProxy::serve(int client, int stop) {
    const auto head = read_head(client, stop);
    // Any request other than CONNECT gets no reply; its connection is simply closed.
    if (!head || !head->starts_with("CONNECT ")) return;
    const std::string target = request_target(*head);
    {
        const std::lock_guard lock(mutex_);
        // Every target is recorded, including those that later fail to resolve or connect.
        targets_.push_back(target);
    }
    const auto colon = target.rfind(':');
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first address that getaddrinfo returns is tried.
    if (colon == std::string::npos ||
        ::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &found) != 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const int upstream = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = upstream >= 0 && ::connect(upstream, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    // After the 200 reply the connection is a plain tunnel. Bytes are copied from one side to the
    // other until either side ends or fails, or stop is signalled.
    if (connected && send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
        std::array<pollfd, 3> fds{{{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop, POLLIN, 0}}};
        std::array<char, 16384> buffer{};
        while (::poll(fds.data(), fds.size(), -1) > 0 && !(fds[2].revents & POLLIN)) {
            // The client side is read first when it shows input, hang-up or error; otherwise the
            // upstream side is read.
            const int from = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ? client : upstream;
            const int to = from == client ? upstream : client;
            const auto got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got <= 0 || !send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) break;
        }
    } else if (!connected) {
        // Only a failed upstream connection gets a 502. If sending the 200 failed, the client is
        // gone and nothing more is sent.
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
    if (upstream >= 0) ::close(upstream);
}

// Returns the header lines of a request head, without the request line and without each line's
// trailing \r, stopping at the blank line. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the result is
// {"Host: a"}.
std::vector<std::string> header_lines(std::string_view head) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(head)};
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line != "\r") lines.push_back(line.substr(0, line.size() - 1));
    return lines;
}

}  // namespace valdoria::test_support
