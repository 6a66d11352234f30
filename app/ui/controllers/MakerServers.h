#pragma once
// Where the maker's services are and how they are reached: the update
// endpoint, the support-token file and its cipher, the issue tracker and the
// person who receives support requests, the feedback and support addresses
// and the web site. Each is a user default of the application's domain whose
// default is the value here, so that a site (or a test) can point the
// application at servers of its own.
//
// Every request to these servers goes over HTTPS with the certificates
// checked: against the system's authorities, or only against those in the
// platform configuration's UpdateCAFile when it names one.
#include "platform/base/MLError.h"

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

// What went wrong with a finished request: its time-out, the connection's
// own error text, or an HTTP status outside 2xx.
std::string connectionErrorText(const QNetworkReply& reply);
// A finished request that got a 2xx answer.
bool succeeded(const QNetworkReply& reply);
// The error of a request that did not succeed: domain "HTTP" with the status
// as its code, or "Network" with Qt's error number; the text as above.
MLError connectionError(const QNetworkReply& reply);

class MakerServers {
public:
    // The user-default keys.
    static constexpr const char* kUpdateURLKey = "UpdateURL";
    static constexpr const char* kSupportTokenHostKey = "MLsupportTokenHost";
    static constexpr const char* kSupportTokenKeyKey = "MLsupportTokenKey";
    static constexpr const char* kSupportTokenIVKey = "MLsupportTokenIV";
    static constexpr const char* kIssueTrackerHostKey = "MLissueTrackerHost";
    static constexpr const char* kSupportAssigneeKey = "MLsupportAssignee";
    static constexpr const char* kFeedbackAddressKey = "MLfeedbackAddress";
    static constexpr const char* kSupportAddressKey = "MLsupportAddress";
    static constexpr const char* kWebHostKey = "MLwebHost";

    // The update endpoint as the bundle names it (Info.plist "UpdateURL"),
    // unless the user default replaces it.
    static std::string updateURL();
    // Hosts, each "name" or "name:port".
    static std::string supportTokenHost();
    static std::string issueTrackerHost();
    // The support-token cipher: 32 hexadecimal digits each.
    static std::string supportTokenKey();
    static std::string supportTokenIV();
    static std::string supportAssignee();
    static std::string feedbackAddress();
    static std::string supportAddress();
    // "https://" and the web host.
    static std::string webSite();

    // "https://" + host + path.
    static QUrl serviceURL(const std::string& host, const std::string& path);
    // A request for one of the maker's servers: certificates checked as said
    // above, no cached data used, the given time-out.
    static QNetworkRequest request(const QUrl& url, std::chrono::milliseconds timeout, bool reloadIgnoringCache);
    // The connections of the support token and the tracker (made on first
    // use, kept to the end of the program: its replies may outlive any owner).
    static QNetworkAccessManager& network();

private:
    static std::string setting(const char* key, const char* builtIn);
};
