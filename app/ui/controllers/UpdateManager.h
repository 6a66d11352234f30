#pragma once
// The check for a newer version of the application: one HTTPS GET of the
// maker's update-information endpoint, whose answer (a property list) is kept
// in the user defaults so that it survives relaunches. The outcome goes to a
// delegate on the main thread; nothing here waits.
//
//   UpdateManager::defaultManager().checkForUpdate(&delegate);
//   ... delegate.updateManagerDidFinishVersionCheck(manager, updateAvailable)
//
// Versions are compared by their numeric components ("3.10" is newer than
// "3.5"). A download address is handed on only when it is https on the
// platform's update host: it is what an upgrade run downloads.
#include "app/session/text/MLRichText.h"
#include "foundation/Log.h"
#include "foundation/MLSystemVersion.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class UpdateManager;

class UpdateManagerDelegate {
public:
    virtual ~UpdateManagerDelegate() = default;
    // After a reply was read: whether a newer version is offered.
    virtual void updateManagerDidFinishVersionCheck(UpdateManager&, bool /*updateAvailable*/) {}
    // The connection's error text, or "Unable to retrieve/parse update information".
    virtual void updateManagerDidFailWithError(UpdateManager&, const std::string& /*error*/) {}
};

class UpdateManager {
public:
    static constexpr const char* kPublicVersionKey = "UMpublicVersion";
    static constexpr const char* kDownloadURLKey = "UMdownloadURL";
    static constexpr const char* kInfoURLKey = "UMinfoURL";
    static constexpr const char* kFailureCountKey = "UMfailureCount";
    static constexpr const char* kUnreadableReply = "Unable to retrieve/parse update information";

    // The shared manager, made on first use (its request address is built
    // then, from the settings of that moment).
    static UpdateManager& defaultManager();
    // The next defaultManager() is made anew (tests that change the settings).
    static void resetDefaultForTesting();
    // The shared manager, if it was made, forgets the delegate.
    static void defaultManagerForgets(const UpdateManagerDelegate* delegate);

    UpdateManager();
    ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Stores the delegate (not owned; it must outlive the check or be
    // replaced) and sends the request. A second check while one is in
    // flight sends a second request and replaces the delegate.
    void checkForUpdate(UpdateManagerDelegate* delegate);
    // The delegate is going: it hears nothing more.
    void forgetDelegate(const UpdateManagerDelegate* delegate) {
        if (delegate_ == delegate) delegate_ = nullptr;
    }

    // A newer version is published, and the running system is one it runs on.
    bool updateAvailable() const;
    const std::string& localVersion() const { return localVersion_; }
    std::optional<std::string> publicVersion() const;
    // The stored download address, when it is https on the update host.
    std::optional<std::string> downloadURL() const;
    long failureCount() const;
    const QUrl& updateURL() const { return updateURL_; }
    std::optional<MLSystemVersion> minimumSystemVersion() const { return minimumSystemVersion_; }

    // Downloads the release notes ("UMinfoURL", rich text); the completion
    // gets them, or none without an address, data or valid rich text.
    void releaseInfo(std::function<void(std::optional<AttributedString>)> completion);
    const std::optional<AttributedString>& lastReleaseInfo() const { return releaseInfo_; }

    // Whether `candidate` is a higher version than `current`, component by
    // numeric component (missing components are 0).
    static bool isNewerVersion(const std::string& candidate, const std::string& current);
    // The request address for an endpoint, a version and a system text.
    static QUrl requestURL(const std::string& endpoint, bool seedProgramParticipant, const std::string& localVersion,
                           const std::string& systemText);

private:
    void _postRequest(const QUrl& url);
    void finished(QNetworkReply* reply);
    bool _processResponse(const std::string& data);
    void _setFailureCount(long count);
    std::optional<std::string> storedString(const char* key) const;

    std::string localVersion_;
    std::optional<MLSystemVersion> minimumSystemVersion_;
    std::optional<AttributedString> releaseInfo_;
    QUrl updateURL_;
    UpdateManagerDelegate* delegate_ = nullptr;
    Log log_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
