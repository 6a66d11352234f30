/*
 * Makes throwaway certificates with the openssl command and serves HTTPS on 127.0.0.1. One thread
 * polls the listening socket and gives each accepted connection a thread of its own, which does
 * the TLS handshake, reads one request, records it under the mutex and sends what the handler
 * returns. The handler therefore runs on the connection threads, possibly on several at once. A
 * shared stop flag ends them all: the waits are short, and the loops look at the flag between
 * them.
 */
#include "tests/support/LoopbackHTTPSServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace mltest {

namespace {

// Needs at least two words in argv, since the message names the second: a failing {"openssl",
// "req", ...} reads "openssl req failed: " and then the tool's error output.
void runOrThrow(const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (r.status != 0) throw std::runtime_error(argv.front() + " " + argv.at(1) + " failed: " + r.err);
}

// The unsigned char parameter matters: std::tolower is undefined for the negative values that
// bytes above 127 have where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

// The order follows the signing chain: authority key, self-signed authority certificate, server
// key, signing request, signed server certificate. The files stay in dir_ and go with it.
TestCertificateAuthority::TestCertificateAuthority()
    : ca_(dir_ / "ca.pem"), cert_(dir_ / "server.pem"), key_(dir_ / "server-key.pem") {
    const fs::path caKey = dir_ / "ca-key.pem", request = dir_ / "server.csr", ext = dir_ / "server.ext";
    runOrThrow({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", caKey});
    runOrThrow({"openssl", "req", "-x509", "-new", "-key", caKey, "-subj", "/CN=Mirrorlark Test CA", "-days", "2",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-out", ca_});
    runOrThrow({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key_});
    runOrThrow({"openssl", "req", "-new", "-key", key_, "-subj", "/CN=127.0.0.1", "-out", request});
    writeFile(ext,
              "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    runOrThrow({"openssl", "x509", "-req", "-in", request, "-CA", ca_, "-CAkey", caKey, "-CAcreateserial", "-days", "2",
                "-extfile", ext, "-out", cert_});
}

// Keeps the OpenSSL type out of the header. SSL_CTX_free ignores null, so a context that was never
// made needs no test.
struct LoopbackHTTPSServer::Context {
    SSL_CTX* ctx = nullptr;
    ~Context() { SSL_CTX_free(ctx); }
};

// Wraps the table in a handler and delegates. The whole target is the key, so "/a?x=1" does not
// find an entry "/a", and any method but GET gets 404 even for a listed path.
LoopbackHTTPSServer::LoopbackHTTPSServer(const fs::path& certificate, const fs::path& key,
                                         std::map<std::string, std::string> files)
    : LoopbackHTTPSServer(certificate, key, [files = std::move(files)](const HTTPRequest& r) {
          auto it = r.method == "GET" ? files.find(r.target) : files.end();
          return it == files.end() ? HTTPResponse{404, "not here\n"} : HTTPResponse{200, it->second};
      }) {}

LoopbackHTTPSServer::LoopbackHTTPSServer(const fs::path& certificate, const fs::path& key, Handler handler)
    : handler_(std::move(handler)), context_(std::make_unique<Context>()) {
    context_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context_->ctx, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the server certificate");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, so the kernel picks a free one. getsockname writes the
    // choice back into the same structure, where port_ is read from.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on the loopback interface");
    port_ = ntohs(a.sin_port);
    // Started last, because serve() and the connection threads use the handler, the context and
    // the socket at once.
    thread_ = std::thread([this] { serve(); });
}

// The accept thread is joined first: only it adds to connections_, so the list can no longer grow
// while the loop joins its threads. The listening socket is closed when nobody polls it any more.
LoopbackHTTPSServer::~LoopbackHTTPSServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
}

std::vector<HTTPRequest> LoopbackHTTPSServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHTTPSServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout and an error both lead back to the stop flag, so an idle server notices a stop
        // within about 50 ms.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        connections_.emplace_back([this, c] { answer(c); });
    }
}

// Owns fd from here on: each return goes through finish(), which frees the TLS object and closes
// the socket.
void LoopbackHTTPSServer::answer(int fd) {
    // Short waits, so that a client that stalls never keeps the server from stopping.
    timeval step{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
    SSL* ssl = SSL_new(context_->ctx);
    SSL_set_fd(ssl, fd);
    // Tells a wait that ran into the socket timeout from a real end. Once stop_ is set the answer
    // is false whatever the error, which ends a stalled handshake, read or write.
    auto retry = [&](int result) {
        int e = SSL_get_error(ssl, result);
        return !stop_ && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
                          (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)));
    };
    auto readSome = [&](std::string& into) {
        char buf[16384];
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (!retry(n)) return false;
        }
    };
    auto finish = [&] {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    };
    for (int r; (r = SSL_accept(ssl)) != 1;)
        if (!retry(r)) return finish();
    std::string data;
    size_t headEnd;
    // Searches all the data again after each read, so a blank line split between two reads is
    // still found. Bytes after it already belong to the body.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (!readSome(data)) return finish();
    HTTPRequest request;
    std::string head = data.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last header has no line break of its own, as head stops before the blank line. With "GET
    // / HTTP/1.1\r\nHost: a", lineEnd is 14, the header runs from 16 to 23, and at becomes 25,
    // past the end.
    for (size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2; at < head.size();) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        size_t colon = line.find(':');
        // Lines without a colon are skipped, and a repeated header keeps its last value.
        if (colon != std::string::npos) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            request.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
        }
        at = end + 2;
    }
    size_t length = request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // The 4 is the length of the blank line's "\r\n\r\n". With headEnd 60, 70 bytes read and a
    // length of 10, six body bytes are there and four are awaited.
    while (data.size() - headEnd - 4 < length)
        if (!readSome(data)) return finish();
    request.body = data.substr(headEnd + 4, length);
    {
        // Recorded before the handler runs, so a client that has its answer finds its request in
        // requests(). The lock ends before the handler call, which may thus call requests()
        // itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    ++requestCount;
    HTTPResponse response = handler_(request);
    // What the client still sends is thrown away until it closes the connection or the server
    // stops.
    if (response.silent) {
        std::string ignored;
        while (readSome(ignored)) {}
        return finish();
    }
    std::string all = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) +
                      "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + response.body;
    // After a timeout at is unchanged, so the retry passes the same data and length, as OpenSSL
    // requires of a repeated write.
    for (size_t at = 0; at < all.size();) {
        int n = SSL_write(ssl, all.data() + at, static_cast<int>(all.size() - at));
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (!retry(n))
            break;
    }
    finish();
}

int refusingLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);  // bound, never listened on, closed: the port refuses
    return ntohs(a.sin_port);
}

}  // namespace mltest
