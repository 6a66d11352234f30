#pragma once
// An HTTPS server on 127.0.0.1 for tests of the programs' network clients,
// with a certificate authority of its own made by openssl in the test: the
// clients are told to trust that authority, never to skip the check.
//
//   mltest::TestCertificateAuthority ca;               // ca.caFile() to trust
//   mltest::LoopbackHTTPSServer server(ca, [](const auto& request) {
//       return mltest::HTTPResponse{200, "answer"};
//   });
//   ... "https://127.0.0.1:" + std::to_string(server.port()) + "/path"
//   server.requests()                                  // what came in
//
// Every connection is served on a thread of its own; the server answers one
// request per connection and closes it.
#include "tests/support/TestSupport.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mltest {

// A CA certificate and a server certificate it signed for 127.0.0.1 and
// localhost, in a temporary folder.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    const fs::path& caFile() const { return ca_; }
    const fs::path& serverCertificate() const { return cert_; }
    const fs::path& serverKey() const { return key_; }

private:
    TempDir dir_{"mltest-ca"};
    fs::path ca_, cert_, key_;
};

struct HTTPRequest {
    std::string method, target;                  // "GET", "/path?query"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct HTTPResponse {
    int status = 200;
    std::string body;
    // Say nothing: hold the connection open until the client gives up.
    bool silent = false;
};

class LoopbackHTTPSServer {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest&)>;
    LoopbackHTTPSServer(const fs::path& certificate, const fs::path& key, Handler handler);
    LoopbackHTTPSServer(const TestCertificateAuthority& ca, Handler handler)
        : LoopbackHTTPSServer(ca.serverCertificate(), ca.serverKey(), std::move(handler)) {}
    // Answers GET requests from a table of paths and contents, 404 for the rest.
    LoopbackHTTPSServer(const fs::path& certificate, const fs::path& key, std::map<std::string, std::string> files);
    ~LoopbackHTTPSServer();
    LoopbackHTTPSServer(const LoopbackHTTPSServer&) = delete;
    LoopbackHTTPSServer& operator=(const LoopbackHTTPSServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT".
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<HTTPRequest> requests() const;
    // Requests read so far (also those of connections still open).
    std::atomic<int> requestCount{0};

private:
    void serve();
    void answer(int fd);

    Handler handler_;
    struct Context;
    std::unique_ptr<Context> context_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<HTTPRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
int refusingLoopbackPort();

}  // namespace mltest
