#pragma once
// The privacy permissions the application needs, how each is tested, and the
// resolver that explains a missing one and waits until it is granted.
//
// Here Full Disk Access has no counterpart and is always granted; the
// permission to put the computer to sleep and shut it down is logind's
// answer "yes" to CanSuspend and then to CanPowerOff for this user.
//
//   AccessPermissionResolver::shared().resolveWithPermissions(AccessPermission::allPermissions(), [] { ... });
#include "app/session/ports/AlertPresenter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// An option set over one signed 64-bit raw value.
class AccessPermission {
public:
    using RawValue = std::int64_t;
    constexpr AccessPermission() = default;
    constexpr explicit AccessPermission(RawValue raw) : raw_(raw) {}

    static const AccessPermission& fullDiskAccess();        // 1
    static const AccessPermission& appleEventAutomation();  // 2
    static const AccessPermission& allPermissions();        // 3
    // The order permissions are resolved in: Full Disk Access, then automation.
    static const std::vector<AccessPermission>& resolutionOrder();
    // The guidance kit's identifier of the permission's privacy list.
    static std::optional<std::string> paneIdentifier(const AccessPermission& permission);

    constexpr RawValue rawValue() const { return raw_; }
    constexpr std::size_t hash() const { return static_cast<std::size_t>(raw_); }
    constexpr bool isEqual(const AccessPermission& o) const { return raw_ == o.raw_; }
    constexpr bool operator==(const AccessPermission& o) const = default;

    constexpr bool isEmpty() const { return raw_ == 0; }
    constexpr bool contains(const AccessPermission& o) const { return (raw_ & o.raw_) == o.raw_; }
    constexpr AccessPermission unionWith(const AccessPermission& o) const { return AccessPermission(raw_ | o.raw_); }
    constexpr AccessPermission intersection(const AccessPermission& o) const { return AccessPermission(raw_ & o.raw_); }
    constexpr AccessPermission symmetricDifference(const AccessPermission& o) const {
        return AccessPermission(raw_ ^ o.raw_);
    }
    constexpr AccessPermission subtracting(const AccessPermission& o) const { return AccessPermission(raw_ & ~o.raw_); }
    constexpr void insert(const AccessPermission& o) { raw_ |= o.raw_; }
    constexpr void remove(const AccessPermission& o) { raw_ &= ~o.raw_; }
    constexpr bool isSubsetOf(const AccessPermission& o) const { return o.contains(*this); }
    constexpr bool isSupersetOf(const AccessPermission& o) const { return contains(o); }
    constexpr bool isDisjointWith(const AccessPermission& o) const { return (raw_ & o.raw_) == 0; }

private:
    RawValue raw_ = 0;
};

// The permission tests of the running application.
namespace BundlePermissions {
// Always: this system keeps no list of programs that may read every file.
bool hasFullDiskAccessPermission();
// May this application send the event ("fndr" "slep" or "shut") to the
// target? Here the target is the login manager: "slep" asks CanSuspend,
// "shut" CanPowerOff; only the answer "yes" grants. Logged with its status
// (0 granted, -1743 not permitted, -600 no login manager answering).
bool permissionToAutomate(const std::string& bundleIdentifier, const std::string& eventClass,
                          const std::string& eventId);
// "slep" granted, and only then "shut".
bool hasSleepAndShutdownPermission();
}  // namespace BundlePermissions

// How to resolve one permission: the alert that explains it, the response
// that agrees to open its privacy list, the list, and the test that tells
// whether it is granted.
class AccessPermissionResolverContext {
public:
    AccessPermissionResolverContext(AlertRequest alert, long button, std::string panel, std::function<bool()> condition)
        : alert_(std::move(alert)), button_(button), panel_(std::move(panel)), condition_(std::move(condition)) {}
    AccessPermissionResolverContext() = delete;

    const AlertRequest& alert() const { return alert_; }
    long alertButton() const { return button_; }
    const std::string& panel() const { return panel_; }
    const std::function<bool()>& condition() const { return condition_; }

private:
    AlertRequest alert_;
    long button_;
    std::string panel_;
    std::function<bool()> condition_;
};

// The privacy-permission guidance: asked to help the user grant the
// permission of a privacy list. The application's own explains, in a dialog,
// what the user (or an administrator) does to grant it.
class PrivacyPermissionKit {
public:
    virtual ~PrivacyPermissionKit() = default;
    virtual void requestAccess(const std::string& pane) = 0;
    // The shared kit (the application's guidance unless replaced); none: nothing opens.
    static PrivacyPermissionKit* shared();
    static void setShared(PrivacyPermissionKit* kit);
};

// The guidance dialog through the alert presenter.
class PrivacyGuidance : public PrivacyPermissionKit {
public:
    void requestAccess(const std::string& pane) override;
    static AlertRequest guidanceFor(const std::string& pane);
};

class AccessPermissionResolver {
public:
    static AccessPermissionResolver& shared();
    AccessPermissionResolver() = default;

    // Resolves the permissions in resolution order; the completion runs on
    // the main queue once none is left. A new call replaces the sets and the
    // completion (and ends the wait of the one before).
    void resolveWithPermissions(AccessPermission permissions, std::function<void()> completion);

    AccessPermission requiredPermissions() const { return required_; }
    AccessPermission permissionsToResolve() const { return toResolve_; }

    // The context of one permission, none for an unknown one.
    static std::optional<AccessPermissionResolverContext> makeResolverContext(const AccessPermission& permission);

    // What the waiting thread gets: the test, and what follows once it holds.
    struct Context {
        std::function<bool()> condition;
        std::function<void()> completion;
    };
    // The waiting thread: tests the condition at once and then every 0.15 s
    // until it holds or `stillWanted` turns false, then runs the completion on
    // the main queue.
    static void threadedWaitForConditionWithContext(Context context, std::shared_ptr<std::atomic<bool>> stillWanted);

private:
    void resolveNextPermission();
    void handleResolverAlertResponse(long response, const AccessPermission& permission,
                                     const AccessPermissionResolverContext& context);
    void markPermissionResolved(const AccessPermission& permission);

    AccessPermission required_;
    AccessPermission toResolve_;
    std::function<void()> completion_;
    // The wait of the current resolution; a new resolution ends it.
    std::shared_ptr<std::atomic<bool>> waitWanted_;
};
