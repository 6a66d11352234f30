/*
 * Supplies the addresses and credentials of the maker's services, builds requests to them and
 * turns finished replies into success or an error. Each address getter goes through setting(),
 * which prefers a user default to the constant below. A caller typically joins a host and path
 * with serviceURL(), passes the result to request() and sends it through network(). Once the reply
 * has finished, succeeded() judges it, and connectionError() describes a failure. The only state
 * kept here is the shared network manager.
 */
#include "app/ui/controllers/MakerServers.h"

#include "app/session/settings/MLAppSettings.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/UserDefaults.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>

#include <fmt/format.h>

namespace {

const char* const kUpdateURL = "http://updates.fennik.com/Mirrorlark/mirrorlark-update.xml";
const char* const kSupportTokenHost = "files.fennik.com";
const char* const kIssueTrackerHost = "support.fennik.com";
// The token file is enciphered with these; they keep it from being read by
// whoever fetches it by chance, nothing more: the token it holds is public.
const char* const kSupportTokenKey = "6d4c5f73757070307274546f6b656e31";
const char* const kSupportTokenIV = "4d6972726f726c61726b2d5375707021";
const char* const kSupportAssignee = "Mirrorlark Support";
const char* const kFeedbackAddress = "feedback@fennik.com";
const char* const kSupportAddress = "support@fennik.com";
const char* const kWebHost = "www.fennik.com";

}  // namespace

// Only a non-empty string counts as an override. A missing key, a value of another type or an
// empty string gives the built-in value, so a setting cannot be blanked through the user defaults.
std::string MakerServers::setting(const char* key, const char* builtIn) {
    auto value = MLAppSettings::sharedSettings().defaults().objectForKey(key);
    if (value.isString() && !value.asString().empty()) return value.asString();
    return builtIn;
}

// Three levels: the user default, then the bundle's entry, then the constant. The pointer from
// c_str() stays valid because bundled lives until setting() has returned its own string.
std::string MakerServers::updateURL() {
    std::string bundled = platform::Bundle::main().infoDictionary().getString("UpdateURL");
    return setting(kUpdateURLKey, bundled.empty() ? kUpdateURL : bundled.c_str());
}
std::string MakerServers::supportTokenHost() { return setting(kSupportTokenHostKey, kSupportTokenHost); }
std::string MakerServers::issueTrackerHost() { return setting(kIssueTrackerHostKey, kIssueTrackerHost); }
std::string MakerServers::supportTokenKey() { return setting(kSupportTokenKeyKey, kSupportTokenKey); }
std::string MakerServers::supportTokenIV() { return setting(kSupportTokenIVKey, kSupportTokenIV); }
std::string MakerServers::supportAssignee() { return setting(kSupportAssigneeKey, kSupportAssignee); }
std::string MakerServers::feedbackAddress() { return setting(kFeedbackAddressKey, kFeedbackAddress); }
std::string MakerServers::supportAddress() { return setting(kSupportAddressKey, kSupportAddress); }
std::string MakerServers::webSite() { return "https://" + setting(kWebHostKey, kWebHost); }

QUrl MakerServers::serviceURL(const std::string& host, const std::string& path) {
    return QUrl(QString::fromStdString("https://" + host + path), QUrl::StrictMode);
}

QNetworkRequest MakerServers::request(const QUrl& url, std::chrono::milliseconds timeout, bool reloadIgnoringCache) {
    QNetworkRequest r(url);
    // Qt counts this in milliseconds without any data moving, not as a limit on the whole
    // transfer; zero turns the time-out off.
    r.setTransferTimeout(static_cast<int>(timeout.count()));
    if (reloadIgnoringCache) {
        // Two separate switches: this one bypasses the cache when reading, the next keeps the
        // answer from being stored in it.
        r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        r.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    }
    // Never from https to anything less.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // This is a copy, so the changes below apply to this request alone and leave the application's
    // default configuration as it was.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (auto ca = platform::Config::shared().updateCAFile())
        ssl.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca->string()), QSsl::Pem));
    r.setSslConfiguration(ssl);
    return r;
}

QNetworkAccessManager& MakerServers::network() {
    // Qt ties the manager to the thread that makes the first call here, so later requests must
    // come from that same thread.
    static auto* manager = new QNetworkAccessManager;
    return *manager;
}

bool succeeded(const QNetworkReply& reply) {
    // A reply that never received an HTTP answer has no status attribute; toInt() then gives 0,
    // which fails the range test below.
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply.error() == QNetworkReply::NoError && status >= 200 && status <= 299;
}

// Meant for a reply that has failed: a successful one would fall through to the last line and be
// described by its 2xx status.
std::string connectionErrorText(const QNetworkReply& reply) {
    // Only the time-out aborts a request here.
    if (reply.error() == QNetworkReply::OperationCanceledError) return "The request timed out.";
    if (reply.error() != QNetworkReply::NoError) return reply.errorString().toStdString();
    return fmt::format("The server answered with the HTTP status {}.",
                       reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
}

MLError connectionError(const QNetworkReply& reply) {
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt also reports an error for statuses such as 404, so the status is tested too: a 404
    // becomes "HTTP" with code 404. An unknown host leaves status 0, and a connection lost after a
    // 200 leaves 200; both become "Network".
    if (reply.error() == QNetworkReply::NoError || (status && (status < 200 || status > 299)))
        return MLError("HTTP", status, connectionErrorText(reply));
    return MLError("Network", static_cast<long>(reply.error()), connectionErrorText(reply));
}
