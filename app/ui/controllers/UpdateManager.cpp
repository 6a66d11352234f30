/*
 * Asks the update server for a property list, stores the published version and addresses in the
 * user defaults, and tells a delegate whether the program is out of date. checkForUpdate starts
 * the request, finished judges the reply, _processResponse stores its values, and updateAvailable
 * then compares them with the bundle's version. Failures are counted in the defaults too, and a
 * good reply sets the count back to zero. releaseInfo is a separate fetch that uses the info
 * address stored by an earlier check. Replies arrive asynchronously, so their handlers test alive_
 * before touching the manager.
 */
#include "app/ui/controllers/UpdateManager.h"

#include "app/session/settings/MLAppSettings.h"
#include "app/ui/controllers/MakerServers.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <fmt/format.h>

#include <cctype>
#include <chrono>

namespace {

// Returns a reference to the pointer itself, so callers can fill, test and clear the one shared
// slot.
UpdateManager*& defaultSlot() {
    static UpdateManager* manager = nullptr;
    return manager;
}

platform::UserDefaults& defaults() { return MLAppSettings::sharedSettings().defaults(); }

// The leading digits of each dot-separated component.
std::vector<unsigned long long> numericComponents(const std::string& text) {
    std::vector<unsigned long long> out;
    size_t at = 0;
    // The `<=` lets an empty text or a trailing dot yield a final 0: "5." gives {5, 0}. Digits
    // stop at the first other character, so "5.2b3" gives {5, 2}.
    while (at <= text.size()) {
        size_t end = text.find('.', at);
        if (end == std::string::npos) end = text.size();
        unsigned long long n = 0;
        for (size_t i = at; i < end && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            n = n * 10 + static_cast<unsigned>(text[i] - '0');
        out.push_back(n);
        at = end + 1;
    }
    return out;
}

// Each blank-separated word with its first letter upper case and the rest lower.
std::string capitalized(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isspace(u)) {
            start = true;
            continue;
        }
        // Lowering the rest matters as well: "updateFeed" becomes "Updatefeed". Only white space
        // starts a new word, so "my-feed" becomes "My-feed".
        c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
        start = false;
    }
    return out;
}

}  // namespace

UpdateManager& UpdateManager::defaultManager() {
    // Kept to the end of the program: its connections may outlive any owner.
    if (!defaultSlot()) defaultSlot() = new UpdateManager;
    return *defaultSlot();
}

void UpdateManager::defaultManagerForgets(const UpdateManagerDelegate* delegate) {
    // Does not create a manager just to tell it to forget. A delegate has to be withdrawn before
    // it is destroyed, because the manager keeps only a bare pointer to it.
    if (defaultSlot()) defaultSlot()->forgetDelegate(delegate);
}

void UpdateManager::resetDefaultForTesting() {
    delete defaultSlot();
    defaultSlot() = nullptr;
}

UpdateManager::UpdateManager() : log_(LogFactory::utility("UpdateManager")) {
    const bool seed = MLAppSettings::sharedSettings().isSeedProgramParticipant();
    localVersion_ = platform::Bundle::main().bundleVersion();
    auto system = platform::systemVersionDictionary();
    std::string systemText =
        fmt::format("{}({})", system.getString("ProductVersion"), system.getString("ProductBuildVersion"));
    // Built once here, so checkForUpdate keeps using the seed setting as it stood when the manager
    // was created.
    updateURL_ = requestURL(MakerServers::updateURL(), seed, localVersion_, systemText);
}

UpdateManager::~UpdateManager() = default;

// Rebuilds the endpoint with https, a file name chosen by the seed setting, and a query carrying
// both versions. The pieces "http:", "host", "dir", "feed.plist" become host/dir/Feed.xml under
// https, or Feed.php for a seed participant.
QUrl UpdateManager::requestURL(const std::string& endpoint, bool seedProgramParticipant,
                               const std::string& localVersion, const std::string& systemText) {
    std::vector<std::string> components;
    for (size_t at = 0; at < endpoint.size();) {
        size_t end = endpoint.find('/', at);
        if (end == std::string::npos) end = endpoint.size();
        // Skips empty pieces, such as the one between the two slashes after the scheme. The scheme
        // is therefore the first component, and the endpoint must have one, or its host would be
        // erased instead.
        if (end > at) components.push_back(endpoint.substr(at, end - at));
        at = end + 1;
    }
    // The scheme goes: the request is always https, whatever the bundle names.
    if (!components.empty()) components.erase(components.begin());
    if (!components.empty()) {
        std::string& last = components.back();
        size_t dot = last.rfind('.');
        // A name without a dot, or with its only dot in front, is kept whole as the stem.
        std::string stem = dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
        last = capitalized(stem) + (seedProgramParticipant ? ".php" : ".xml");
    }
    // One slash only: the loop puts another before each component, which completes the "//" ahead
    // of the host.
    std::string text = "https:/";
    for (const auto& c : components) text += "/" + c;
    text += fmt::format("?VSN={},{}", localVersion, systemText);
    // URL syntax characters stay as they are; everything else is escaped as UTF-8.
    QByteArray escaped = QUrl::toPercentEncoding(QString::fromStdString(text), ":/?#[]@!$&'()*+,;=%");
    return QUrl::fromEncoded(escaped, QUrl::StrictMode);
}

bool UpdateManager::isNewerVersion(const std::string& candidate, const std::string& current) {
    auto a = numericComponents(candidate), b = numericComponents(current);
    // Padding with zeros makes 5.1 equal to 5.1.0; unpadded, the shorter list would compare as
    // older. The comparison is by number, so 5.10 is newer than 5.9.
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    return a > b;
}

void UpdateManager::checkForUpdate(UpdateManagerDelegate* delegate) {
    // Replaces the previous delegate, so a reply still on its way from an earlier check goes to
    // the new one.
    delegate_ = delegate;
    _postRequest(updateURL_);
}

void UpdateManager::_postRequest(const QUrl& url) {
    if (!network_) {
        network_ = std::make_unique<QNetworkAccessManager>();
        // The endpoint never gets a credential.
        QObject::connect(
            network_.get(), &QNetworkAccessManager::authenticationRequired,
            [this](QNetworkReply* reply, QAuthenticator*) {
                log_.default_(fmt::format("Received Authentication Challenge: \n{}\nFor Connection: \n{}\n",
                                          "HTTP authentication", reply->url().toDisplayString().toStdString()));
            });
    }
    QNetworkReply* reply = network_->get(MakerServers::request(url, std::chrono::seconds(10), true));
    QObject::connect(reply, &QNetworkReply::finished, [this, reply, alive = std::weak_ptr<int>(alive_)] {
        // Scheduled before the alive_ test so that the reply is disposed of in either case.
        // Deletion waits for the event loop, which leaves the reply readable in finished.
        reply->deleteLater();
        if (alive.lock()) finished(reply);
    });
}

void UpdateManager::finished(QNetworkReply* reply) {
    if (!succeeded(*reply)) {
        std::string description = connectionErrorText(*reply);
        // The count is stored before the delegate is called, so a delegate that asks for
        // failureCount sees this failure included.
        _setFailureCount(failureCount() + 1);
        log_.default_(fmt::format("Connection failed! Error - {}", description));
        if (delegate_) delegate_->updateManagerDidFailWithError(*this, description);
        return;
    }
    QByteArray body = reply->readAll();
    // The new values must be stored first, because updateAvailable reads the published version
    // back from the defaults.
    if (_processResponse(body.toStdString())) {
        _setFailureCount(0);
        if (delegate_) delegate_->updateManagerDidFinishVersionCheck(*this, updateAvailable());
    } else {
        _setFailureCount(failureCount() + 1);
        if (delegate_) delegate_->updateManagerDidFailWithError(*this, kUnreadableReply);
    }
}

bool UpdateManager::_processResponse(const std::string& data) {
    platform::plist::Format format = platform::plist::Format::XML;
    auto parsed = platform::plist::parse(data, &format);
    // An unreadable reply returns before anything is stored, so the values from the last good
    // check stay.
    if (!parsed || !parsed->isDict()) {
        log_.default_(fmt::format("Error de-serializing update propertylist..., error: {}, plistFormat: {}",
                                  parsed ? std::string("the root is no dictionary") : parsed.error().describe(),
                                  static_cast<unsigned long>(format)));
        return false;
    }
    auto& d = defaults();
    // A key that is absent or not a string removes its stored value, so an address from an earlier
    // reply is not paired with a newer version.
    for (auto [key, stored] : {std::pair{"version", kPublicVersionKey}, std::pair{"downloadURL", kDownloadURLKey},
                               std::pair{"infoURL", kInfoURLKey}}) {
        const auto& v = (*parsed)[key];
        if (v.isString())
            (void)d.setString(v.asString(), stored);
        else
            (void)d.removeObjectForKey(stored);
    }
    d.synchronize();
    const auto& minimum = (*parsed)["minimumSystemVersionExtended"];
    minimumSystemVersion_ = MLSystemVersion::initWithLong(minimum.isInteger() ? minimum.intOr(0) : 0);
    return true;
}

std::optional<std::string> UpdateManager::storedString(const char* key) const {
    auto v = defaults().objectForKey(key);
    if (!v.isString()) return std::nullopt;
    return v.asString();
}

std::optional<std::string> UpdateManager::publicVersion() const { return storedString(kPublicVersionKey); }

// Needs a stored version newer than the local one and a system that meets the minimum; with
// nothing stored the answer is false.
bool UpdateManager::updateAvailable() const {
    auto published = publicVersion();
    bool newer = published && isNewerVersion(*published, localVersion_);
    // A packed minimum above the running system's keeps the offer back.
    bool systemFits = !minimumSystemVersion_ ||
                      MLSystemVersion::currentSystemVersion().systemVersion() >= minimumSystemVersion_->systemVersion();
    if (newer && systemFits) {
        log_.debug(fmt::format("Application requires update; local version is {}, public version is {}\n",
                               localVersion_, *published));
        return true;
    }
    log_.debug("Application is current; update not required");
    return false;
}

// Checked at each read, not when stored. The host has to match in full apart from letter case, so
// a subdomain of the update host is refused, as is an address with a user name in it.
std::optional<std::string> UpdateManager::downloadURL() const {
    auto stored = storedString(kDownloadURLKey);
    if (!stored) return std::nullopt;
    QUrl url(QString::fromStdString(*stored), QUrl::TolerantMode);
    const std::string host = platform::Config::shared().updateHost();
    if (!url.isValid() || url.scheme() != "https" || !url.userInfo().isEmpty() ||
        url.host().compare(QString::fromStdString(host), Qt::CaseInsensitive) != 0) {
        log_.error(
            fmt::format("The download address {} is not https on the update host {}; it is not used", *stored, host));
        return std::nullopt;
    }
    return stored;
}

long UpdateManager::failureCount() const { return static_cast<long>(defaults().integerForKey(kFailureCountKey)); }

void UpdateManager::_setFailureCount(long count) {
    (void)defaults().setInteger(count, kFailureCountKey);
    defaults().synchronize();
}

// Without a usable address, completion is called with nothing before this returns; otherwise it is
// called once the reply is in, and not at all if the manager has gone by then.
void UpdateManager::releaseInfo(std::function<void(std::optional<AttributedString>)> completion) {
    auto info = storedString(kInfoURLKey);
    QUrl url(info ? QString::fromStdString(*info) : QString(), QUrl::StrictMode);
    if (!info || !url.isValid() || (url.scheme() != "https" && url.scheme() != "http")) {
        releaseInfo_.reset();
        completion(std::nullopt);
        return;
    }
    if (!network_) network_ = std::make_unique<QNetworkAccessManager>();
    QNetworkReply* reply = network_->get(MakerServers::request(url, std::chrono::seconds(60), false));
    QObject::connect(reply, &QNetworkReply::finished,
                     [this, reply, completion = std::move(completion), alive = std::weak_ptr<int>(alive_)] {
                         reply->deleteLater();
                         if (!alive.lock()) return;
                         // Cleared first, so a failed fetch reports nothing instead of the text of
                         // an earlier one.
                         releaseInfo_.reset();
                         if (succeeded(*reply))
                             releaseInfo_ = AttributedString::fromRTF(reply->readAll().toStdString());
                         completion(releaseInfo_);
                     });
}
