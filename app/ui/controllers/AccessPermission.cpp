/*
 * Works through a set of permissions one at a time: a granted one is struck off, a missing one is
 * explained in an alert. If the user agrees, guidance opens and a detached thread polls until the
 * permission is there; if not, it is skipped. Either way control returns to
 * resolveNextPermission() until the set is empty and the completion is queued. The resolver's
 * state belongs to the main queue, and the thread shares only an atomic flag with it, through
 * which a newer resolution ends an older wait.
 */
#include "app/ui/controllers/AccessPermission.h"

#include "app/session/settings/MLAppSettings.h"
#include "app/session/unattended/ScheduledCopyScans.h"
#include "app/ui/controllers/ModalAlerts.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"
#include "platform/Power.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const Log& resolverLog() {
    static const Log l = LogFactory::setting("AccessPermissionResolver");
    return l;
}

const Log& bundleLog() {
    static const Log l = LogFactory::setting("NSBundle+AppleEventsAuthorization");
    return l;
}

// Returns a reference to the pointer itself, so setShared() can replace the kit through it, also
// with null. The guidance is the initial value and stays alive as a static.
PrivacyPermissionKit*& kitSlot() {
    static PrivacyGuidance guidance;
    static PrivacyPermissionKit* kit = &guidance;
    return kit;
}

constexpr long kNoErr = 0;
constexpr long kErrAEEventNotPermitted = -1743;
constexpr long kProcNotFound = -600;

}  // namespace

// --- AccessPermission -------------------------------------------------------------------

const AccessPermission& AccessPermission::fullDiskAccess() {
    static const AccessPermission p(1);
    return p;
}
const AccessPermission& AccessPermission::appleEventAutomation() {
    static const AccessPermission p(2);
    return p;
}
const AccessPermission& AccessPermission::allPermissions() {
    static const AccessPermission p(3);
    return p;
}

// Holds single permissions only; the combined set 3 is split by testing it against these in turn.
const std::vector<AccessPermission>& AccessPermission::resolutionOrder() {
    static const std::vector<AccessPermission> order{fullDiskAccess(), appleEventAutomation()};
    return order;
}

// Compares for equality, not membership, so a combined set such as 3 has no pane.
std::optional<std::string> AccessPermission::paneIdentifier(const AccessPermission& permission) {
    if (permission == fullDiskAccess()) return "Privacy_AllFiles";
    if (permission == appleEventAutomation()) return "Privacy_Automation";
    return std::nullopt;
}

// --- The tests ------------------------------------------------------------------------------

bool BundlePermissions::hasFullDiskAccessPermission() { return true; }

bool BundlePermissions::permissionToAutomate(const std::string& bundleIdentifier, const std::string& eventClass,
                                             const std::string& eventId) {
    // The target: sleep and shut down are the login manager's to allow.
    std::optional<std::string> method;
    if (bundleIdentifier == "com.apple.finder" && eventClass == "fndr") {
        if (eventId == "slep") method = "CanSuspend";
        if (eventId == "shut") method = "CanPowerOff";
    }
    // Another target or event is refused here, without asking the login manager and without a log
    // line.
    if (!method) return false;
    // Stays at -600 if no answer comes. An answer other than "yes", such as "challenge", becomes
    // -1743, since an unattended copy has nobody to authenticate.
    long status = kProcNotFound;
    if (auto answer = platform::Power::logindCan(*method)) status = *answer == "yes" ? kNoErr : kErrAEEventNotPermitted;
    bundleLog().debug("AE permission status = " + std::to_string(status) + " for " + bundleIdentifier + " " +
                      eventClass + "." + eventId);
    return status == kNoErr;
}

bool BundlePermissions::hasSleepAndShutdownPermission() {
    return permissionToAutomate("com.apple.finder", "fndr", "slep") &&
           permissionToAutomate("com.apple.finder", "fndr", "shut");
}

// --- The guidance -------------------------------------------------------------------------

PrivacyPermissionKit* PrivacyPermissionKit::shared() { return kitSlot(); }
// The kit is not owned and must outlive its use here. Null is allowed: the resolver checks for it
// before asking for access.
void PrivacyPermissionKit::setShared(PrivacyPermissionKit* kit) { kitSlot() = kit; }

// A pane other than the automation one, even an empty name, gets the full-disk text.
AlertRequest PrivacyGuidance::guidanceFor(const std::string& pane) {
    if (pane == "Privacy_Automation")
        return AlertRequest{
            AlertStyle::Informational,
            "Allow Mirrorlark to put the computer to sleep and shut it down",
            "After a copy that ends in Sleep or Shut Down, Mirrorlark asks the login manager (logind) to suspend or "
            "power off the computer, and the login manager does not allow that for you now.\n\nAsk your "
            "administrator to allow the actions “org.freedesktop.login1.suspend” and "
            "“org.freedesktop.login1.power-off” for your user, for example with a polkit rule. Mirrorlark notices "
            "by itself once they are allowed.",
            {"OK"}};
    return AlertRequest{AlertStyle::Informational,
                        "Allow Mirrorlark to read every file",
                        "Mirrorlark reads the whole source volume through its administrator agent; no further "
                        "permission is needed on this system.",
                        {"OK"}};
}

// The button pressed is ignored: the resolver learns of a grant by polling, not from this dialog.
void PrivacyGuidance::requestAccess(const std::string& pane) {
    presentModalWithCompletion(AlertPresenter::shared(), guidanceFor(pane), [](long) {});
}

// --- The resolver ---------------------------------------------------------------------------

AccessPermissionResolver& AccessPermissionResolver::shared() {
    static AccessPermissionResolver resolver;
    return resolver;
}

std::optional<AccessPermissionResolverContext> AccessPermissionResolver::makeResolverContext(
    const AccessPermission& permission) {
    AlertRequest alert;
    alert.style = AlertStyle::Critical;
    std::function<bool()> condition;
    if (permission == AccessPermission::fullDiskAccess()) {
        alert.messageText = "Mirrorlark must be authorized before it can copy your drive.";
        alert.informativeText =
            "This is done by adding the Mirrorlark application to the “Full Disk Access” section of the Security & "
            "Privacy preference pane in System Preferences.\n\nClick \"Open Security & Privacy\" and we’ll guide you "
            "through the process.";
        alert.buttons = {"Open Security & Privacy"};
        condition = [] { return BundlePermissions::hasFullDiskAccessPermission(); };
    } else if (permission == AccessPermission::appleEventAutomation()) {
        // Worked out once, while the context is made. The condition later runs on the waiting
        // thread and uses only this captured bool, not the settings.
        const bool needed =
            ScheduledCopyScans::activeScheduleRequiresSleepOrShutdownPermission(MLAppSettings::sharedSettings());
        alert.messageText = "Authorization Required";
        alert.informativeText =
            "You have scheduled copies set to Shut Down or Sleep, but have denied Mirrorlark’s access to the "
            "Finder.\n\nClick \"Open Security & Privacy\" and we’ll guide you through the process of allowing access "
            "(or recreate your schedules so they do not Sleep or Shut Down).";
        alert.buttons = {"Open Security & Privacy", "Don’t Allow"};
        // With no schedule that needs it, this holds at once: no alert appears and the login
        // manager is not asked.
        condition = [needed] { return !needed || BundlePermissions::hasSleepAndShutdownPermission(); };
    } else {
        // Reached by a combined set such as 3 as well as by an unknown bit such as 4, because the
        // tests above compare for equality.
        std::printf("Unknown permission option\n");
        std::fflush(stdout);
        return std::nullopt;
    }
    // The agreeing button must stay first in both button lists, as its response is fixed here as
    // the first button's.
    return AccessPermissionResolverContext(std::move(alert), kAlertFirstButtonReturn,
                                           AccessPermission::paneIdentifier(permission).value_or(""),
                                           std::move(condition));
}

// required_ keeps the full request while toResolve_ shrinks. Turning the old flag false ends the
// earlier thread at its next check and disarms a completion it may already have queued.
void AccessPermissionResolver::resolveWithPermissions(AccessPermission permissions, std::function<void()> completion) {
    if (waitWanted_) *waitWanted_ = false;
    waitWanted_.reset();
    required_ = permissions;
    toResolve_ = permissions;
    completion_ = std::move(completion);
    resolveNextPermission();
}

// Loops over permissions that are already granted and returns as soon as one needs an alert; the
// alert's response or the wait's completion calls it again. With the set 3, full disk access is
// granted at once, leaving 3 & ~1 = 2, and automation comes next.
void AccessPermissionResolver::resolveNextPermission() {
    for (;;) {
        if (toResolve_.isEmpty()) {
            // Queued with its own copy of the completion, so a later resolution that replaces
            // completion_ cannot change which one runs.
            platform::dispatch::Queue::main().async([completion = completion_] {
                if (completion) completion();
            });
            return;
        }
        std::optional<AccessPermission> next;
        for (const auto& p : AccessPermission::resolutionOrder())
            if (toResolve_.contains(p)) {
                next = p;
                break;
            }
        // Only bits outside the resolution order are left, for example 4. No context exists for
        // them, so the resolution stops below with an error in the log and the completion is not
        // queued.
        if (!next) next = toResolve_;
        resolverLog().debug(">Resolving permission " + std::to_string(next->rawValue()));
        auto context = makeResolverContext(*next);
        if (!context) {
            resolverLog().error("Internal error, nil resolverContext");
            return;
        }
        if (context->condition()()) {
            markPermissionResolved(*next);
            continue;
        }
        const AccessPermission permission = *next;
        // The context is copied into the callback because the local one ends with this pass, while
        // the response may come later. The resolver is captured as a plain pointer and must
        // outlive the alert, as the shared one does.
        presentModalWithCompletion(AlertPresenter::shared(), context->alert(),
                                   [this, permission, context = *context](long response) {
                                       handleResolverAlertResponse(response, permission, context);
                                   });
        return;
    }
}

void AccessPermissionResolver::handleResolverAlertResponse(long response, const AccessPermission& permission,
                                                           const AccessPermissionResolverContext& context) {
    if (response != context.alertButton()) {
        // Skipped for this launch, not granted: asked again at the next.
        markPermissionResolved(permission);
        resolveNextPermission();
        return;
    }
    platform::dispatch::Queue::main().async([pane = context.panel()] {
        if (auto* kit = PrivacyPermissionKit::shared()) kit->requestAccess(pane);
    });
    // Owned jointly by the resolver, the thread and the completion, since the detached thread may
    // outlast the resolution that started it.
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    waitWanted_ = wanted;
    Context waiting{context.condition(), [this, permission, wanted] {
                        // Checked again on the main queue: a new resolution may have begun after
                        // the thread queued this, and its set must not be changed by the old wait.
                        if (!*wanted) return;
                        markPermissionResolved(permission);
                        resolveNextPermission();
                    }};
    std::thread(&AccessPermissionResolver::threadedWaitForConditionWithContext, std::move(waiting), wanted).detach();
}

void AccessPermissionResolver::threadedWaitForConditionWithContext(Context context,
                                                                   std::shared_ptr<std::atomic<bool>> stillWanted) {
    // A test already running is not interrupted, so a cancelled wait ends only after that test
    // and, if it fails, the check that follows it.
    while (!context.condition()) {
        if (!*stillWanted) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The condition may come true just after the wait was cancelled; then nothing is queued.
    if (!*stillWanted) return;
    // Only the main queue touches the resolver.
    platform::dispatch::Queue::main().async(std::move(context.completion));
}

// Clears the bits for a skipped permission as well as a granted one, so an empty set means
// settled, not that everything was granted.
void AccessPermissionResolver::markPermissionResolved(const AccessPermission& permission) {
    resolverLog().debug("<Resolved permission " + std::to_string(permission.rawValue()));
    toResolve_.remove(permission);
}
