#pragma once
// The maker's servers for the application's tests: one HTTPS server on the
// loopback interface, with a certificate authority made for the test that
// the platform configuration tells the application to trust (UpdateCAFile),
// and the application's settings pointing every service of the maker at it.
// Everything the application logs goes to a log file of the test's.
#include "app/ui/controllers/MakerServers.h"
#include "app/ui/controllers/UpdateManager.h"
#include "app/ui/tests/UiTestSupport.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "tests/support/CopyEngineRunner.h"
#include "tests/support/LoopbackHTTPSServer.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mluitest {

// One part of a multipart form body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string contentType;  // "" when the part names none
    std::string content;
};

// The parts of a multipart body with `boundary`, in order; every part must
// be well formed and the closing boundary must end the body (else nothing).
inline std::optional<std::vector<FormPart>> parseMultipart(const std::string& body, const std::string& boundary) {
    std::vector<FormPart> parts;
    const std::string open = "--" + boundary + "\r\n", close = "--" + boundary + "--\r\n";
    size_t at = 0;
    while (body.compare(at, open.size(), open) == 0) {
        at += open.size();
        size_t headEnd = body.find("\r\n\r\n", at);
        if (headEnd == std::string::npos) return std::nullopt;
        FormPart part;
        std::string head = body.substr(at, headEnd - at);
        for (size_t l = 0; l <= head.size();) {
            size_t e = head.find("\r\n", l);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(l, e - l);
            const std::string disposition = "Content-Disposition: form-data; name=\"";
            if (line.starts_with(disposition)) {
                size_t q = line.find('"', disposition.size());
                part.name = line.substr(disposition.size(), q - disposition.size());
                const std::string file = "; filename=\"";
                if (size_t f = line.find(file, q); f != std::string::npos)
                    part.filename = line.substr(f + file.size(), line.rfind('"') - f - file.size());
            } else if (line.starts_with("Content-Type: ")) {
                part.contentType = line.substr(14);
            } else {
                return std::nullopt;
            }
            l = e + 2;
        }
        at = headEnd + 4;
        size_t next = body.find("\r\n--" + boundary, at);
        if (next == std::string::npos) return std::nullopt;
        part.content = body.substr(at, next - at);
        parts.push_back(std::move(part));
        at = next + 2;
    }
    if (body.compare(at, std::string::npos, close) != 0) return std::nullopt;
    return parts;
}

// The text fields of a form, by name (files as their content).
inline std::map<std::string, std::string> formFields(const std::vector<FormPart>& parts) {
    std::map<std::string, std::string> out;
    for (const auto& p : parts) out[p.name] = p.content;
    return out;
}

// The token file the maker publishes: `token` enciphered by openssl with
// the key and IV (hexadecimal), as Base64 lines.
inline std::string supportTokenFile(const std::string& token, const std::string& keyHex, const std::string& ivHex) {
    auto r = mltest::run({"openssl", "enc", "-aes-128-cbc", "-K", keyHex, "-iv", ivHex, "-base64"}, token);
    if (r.status != 0) throw std::runtime_error("openssl enc failed: " + r.err);
    return r.out;
}

class MakerServersWorld {
public:
    // `trustTestAuthority` false: the platform names no authority of its
    // own, so only the system's count.
    explicit MakerServersWorld(bool trustTestAuthority = true) {
        platform::plist::Dict config{
            {"UpdateHost", "127.0.0.1"}, {"SystemVersion", "12.0"}, {"LogFile", (dir / "log").string()}};
        if (trustTestAuthority) config.set("UpdateCAFile", ca.caFile().string());
        mlcopytest::writePlatformConfig(dir / "platform.plist", std::move(config), false);
        setenv("MIRRORLARK_PLATFORM", (dir / "platform.plist").c_str(), 1);
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        platform::Config::reloadForTesting();
        UpdateManager::resetDefaultForTesting();
        MLAppSettings::sharedSettings().setShouldAutomaticallyCheckForNewVersions(true);
    }
    ~MakerServersWorld() {
        UpdateManager::resetDefaultForTesting();
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    MakerServersWorld(const MakerServersWorld&) = delete;
    MakerServersWorld& operator=(const MakerServersWorld&) = delete;

    // Every service of the maker at `host` ("127.0.0.1:PORT"); the update
    // endpoint as the bundle would name it, with plain http.
    void pointAt(const std::string& host) {
        auto& d = MLAppSettings::sharedSettings().defaults();
        (void)d.setString("http://" + host + "/Mirrorlark/mirrorlark-update.xml", MakerServers::kUpdateURLKey);
        (void)d.setString(host, MakerServers::kSupportTokenHostKey);
        (void)d.setString(host, MakerServers::kIssueTrackerHostKey);
        UpdateManager::resetDefaultForTesting();
    }
    // What the application logged.
    std::string logText() const {
        std::error_code ec;
        return std::filesystem::exists(dir / "log", ec) ? mltest::readFile(dir / "log") : std::string();
    }

    FreshApplication app;
    mltest::TestCertificateAuthority ca;
    mltest::TempDir dir{"mlui-maker"};
};

// The maker's file host and issue tracker on one loopback server: the token
// file (enciphered with a key and IV of the test's, which the application's
// settings are given), and the API that validates tokens and files cases.
class FakeTracker {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };

private:
    // Before the server: its thread answers from these.
    std::mutex mutex_;
    Answer tokenAnswer_;
    Answer validationAnswer_{200,
                             "<?xml version=\"1.0\"?><response><priorities><priority><ixPriority>3</ixPriority>"
                             "</priority></priorities></response>"};
    Answer caseAnswer_{200,
                       "<?xml version=\"1.0\"?><response><case ixBug=\"12345\" operations=\"edit\"></case>"
                       "</response>"};

public:
    explicit FakeTracker(MakerServersWorld& world)
        : tokenFile(supportTokenFile(token + "\n", key, iv)),
          server(world.ca, [this](const mltest::HTTPRequest& r) { return answer(r); }) {
        world.pointAt(server.host());
        auto& d = MLAppSettings::sharedSettings().defaults();
        (void)d.setString(key, MakerServers::kSupportTokenKeyKey);
        (void)d.setString(iv, MakerServers::kSupportTokenIVKey);
        (void)d.setString("Pat Helpdesk", MakerServers::kSupportAssigneeKey);
    }
    void setTokenAnswer(Answer a) { set(tokenAnswer_, std::move(a)); }
    void setValidationAnswer(Answer a) { set(validationAnswer_, std::move(a)); }
    void setCaseAnswer(Answer a) { set(caseAnswer_, std::move(a)); }
    // The POSTs to the API whose "cmd" is `cmd`, as their form parts.
    std::vector<std::vector<FormPart>> posts(const std::string& cmd) const {
        std::vector<std::vector<FormPart>> out;
        for (const auto& r : server.requests()) {
            if (r.method != "POST") continue;
            auto type = r.headers.contains("content-type") ? r.headers.at("content-type") : "";
            const std::string prefix = "multipart/form-data; boundary=";
            if (!type.starts_with(prefix)) continue;
            auto parts = parseMultipart(r.body, type.substr(prefix.size()));
            if (parts && formFields(*parts)["cmd"] == cmd) out.push_back(*parts);
        }
        return out;
    }

    const std::string token = "public-token-7f3a9c";
    const std::string key = "00112233445566778899aabbccddeeff";
    const std::string iv = "0f0e0d0c0b0a09080706050403020100";
    const std::string tokenFile;
    mltest::LoopbackHTTPSServer server;

private:
    mltest::HTTPResponse answer(const mltest::HTTPRequest& r) {
        std::lock_guard lock(mutex_);
        if (r.method == "GET" && r.path() == "/tallowbrook/Mirrorlark/supportToken")
            return {tokenAnswer_.status,
                    tokenAnswer_.status == 200 && tokenAnswer_.body.empty() ? tokenFile : tokenAnswer_.body};
        if (r.method == "POST" && r.path() == "/api.asp") {
            bool validation = r.body.find("viewPriority") != std::string::npos;
            const Answer& a = validation ? validationAnswer_ : caseAnswer_;
            return {a.status, a.body};
        }
        return {404, "not here"};
    }
    void set(Answer& slot, Answer a) {
        std::lock_guard lock(mutex_);
        slot = std::move(a);
    }
};

}  // namespace mluitest
