/*
 * Prepares a folder with rules and actions, then runs a shell under unshare that mounts these over
 * the system's own, starts a bus daemon and polkitd, and hands over to the test's script. The
 * folder outlives a run, while the mounts and daemons belong to one run, so each run starts them
 * afresh from the rules and actions written so far.
 */
#include "tests/support/PrivatePolkit.h"

#include <unistd.h>

namespace mltest {

namespace {

constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* kSystemExecAction = "/usr/share/polkit-1/actions/org.freedesktop.policykit.policy";

// $1 is the work folder, $2 the script, the rest its arguments. The daemons are
// this shell's children and end with it.
constexpr const char* kSetup = R"SH(
set -eu
work=$1; script=$2; shift 2
mount -t tmpfs tmpfs "$work/ov"
mkdir "$work/ov/u" "$work/ov/w"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/ov/u,workdir=$work/ov/w" /etc
if [ -d /run/dbus ]; then
  mount -t tmpfs tmpfs /run/dbus
else
  mount -t tmpfs tmpfs /run; mkdir /run/dbus
fi
mount --bind "$work/rules" /etc/polkit-1/rules.d
mount --bind "$work/none" /usr/share/polkit-1/rules.d
mount --bind "$work/actions" /usr/share/polkit-1/actions
dbus-daemon --system --nofork 2>>"$work/daemons.log" &
bus=$!
polkit=
trap 'kill $polkit $bus 2>/dev/null; wait' EXIT
i=0
until [ -S /run/dbus/system_bus_socket ]; do
  i=$((i+1)); [ $i -lt 200 ] || { echo "no system bus" >&2; exit 90; }; sleep 0.05
done
/usr/lib/polkit-1/polkitd --no-debug 2>>"$work/daemons.log" &
polkit=$!
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q true; do
  i=$((i+1)); [ $i -lt 200 ] || { echo "no polkitd" >&2; exit 91; }; sleep 0.05
done
set +e
/bin/sh -c "$script" sh "$@"
)SH";

}  // namespace

// The setup script mounts on or from these four folders: "ov" carries the overlay of /etc, and
// "none" stays empty to hide the system's rules.
PrivatePolkit::PrivatePolkit(const std::string& rules) {
    for (const char* d : {"ov", "rules", "none", "actions"}) fs::create_directory(dir_ / d);
    // polkitd reads its rules as its own user.
    for (const fs::path& p : {dir_.path(), dir_ / "rules", dir_ / "actions", dir_ / "none"})
        fs::permissions(p, fs::perms(0755));
    writeFile(dir_ / "rules" / "50-test.rules", rules);
    fs::permissions(dir_ / "rules" / "50-test.rules", fs::perms(0644));
    std::error_code ec;
    // The bind mount over the actions folder hides the system's files, so pkexec's own action has
    // to be copied in. A failed copy is left in ec and does not throw.
    fs::copy_file(kSystemExecAction, dir_ / "actions" / fs::path(kSystemExecAction).filename(), ec);
}

// Gives the first obstacle found. The last check really makes a mount namespace, because root in a
// container may have all the tools and still not be allowed to.
std::string PrivatePolkit::unavailableReason() {
    if (!isRoot()) return "needs root";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", kPolkitd,
                             "/usr/bin/pkexec", "/usr/bin/pkcheck", "/usr/sbin/useradd", "/usr/sbin/runuser"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    if (!fs::is_directory("/etc/polkit-1/rules.d") || !fs::is_directory("/usr/share/polkit-1/rules.d") ||
        !fs::is_directory("/usr/share/polkit-1/actions"))
        return "polkit's folders are missing";
    if (mltest::run({"/usr/bin/unshare", "--mount", "/bin/true"}).status != 0) return "no mount namespaces";
    return {};
}

// A name used before replaces that action's file.
void PrivatePolkit::addAction(const std::string& name, const std::string& text) {
    fs::path p = dir_ / "actions" / (name + ".policy");
    writeFile(p, text);
    fs::permissions(p, fs::perms(0644));
}

// After the -c text come $0 ("sh"), $1 (the folder) and $2 (the script); the setup shifts two
// away, so the arguments reach the script as $1 onwards. Loop mounts inherited from the machine
// are released first, and private propagation keeps that and the later mounts inside the
// namespace. The setup itself exits with 90 when the bus socket does not appear in 200 waits of
// 0.05 s, about ten seconds, and with 91 when polkitd does not take its bus name.
CommandResult PrivatePolkit::run(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/unshare",
                                  "--mount",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  std::string(releaseLoopMountsShell()) + kSetup,
                                  "sh",
                                  dir_.path().string(),
                                  script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return mltest::run(argv);
}

// Empty before the first run. The daemons append, so the output of several runs adds up.
std::string PrivatePolkit::daemonLog() const {
    std::error_code ec;
    return fs::exists(dir_ / "daemons.log", ec) ? readFile(dir_ / "daemons.log") : std::string();
}

}  // namespace mltest
