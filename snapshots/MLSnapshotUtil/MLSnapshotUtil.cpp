/*
 * Runs one snapshot command from argument list to exit status. The arguments are parsed into
 * variables that the subcommands share, then the parent process, the volume and the name are
 * checked in that order, and only then is a request filled in and sent. The selector set on the
 * request also picks how the reply is printed. Two kinds of failure come back: a missing reply,
 * which ends the run at once, and an error inside a reply, which goes through exitWithError.
 */
#include "snapshots/MLSnapshotUtil/MLSnapshotUtil.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "foundation/RunningApplication.h"
#include "snapshots/SnapshotErrors.h"
#include "snapshots/SnapshotWardenConnection.h"

namespace snapshots {

namespace {

constexpr int kUsageStatus = 64;

// A failure the parser reports with the usage (status 64) or, for `general`,
// by its description alone (status 1).
struct Failure {
    std::string message;
    bool general = false;
};

// A missing parent counts the same as one that is not legitimate, so the tool refuses to go on in
// both cases.
std::optional<Failure> parentCheck() {
    auto parent = RunningApplication::currentApplication().parentApplication();
    if (!parent || !parent->isLegitimate())
        return Failure{"MLSnapshotUtil can not be used by any application other than Mirrorlark\n"};
    return std::nullopt;
}

// Accepts whatever stat can reach, of any file type. A path that isn't there (ENOENT, or ENOTDIR
// when a middle part is no folder) is treated as a mistyped argument and gets the usage; other
// failures, such as EACCES, are reported by the system's text alone.
std::optional<Failure> validateVolume(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return std::nullopt;
    // Copied at once, because later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Failure{"Volume path does not exist"};
    return Failure{posixError(err, {{kFilePathErrorKey, path}}).localizedDescription, true};
}

std::optional<Failure> validateName(const std::string& name) {
    const std::string prefix = kNamePrefix;
    // compare stops at the end of a short name, so a name shorter than the prefix, an empty one
    // included, is unequal and fails.
    if (name.compare(0, prefix.size(), prefix) != 0)
        return Failure{"Snapshot name must start with “" + prefix + "” prefix"};
    return std::nullopt;
}

// The usage shown is that of the command being run (the root's when none).
int usageFailure(const CLI::App& command, const std::string& message) {
    std::cerr << "Error: " << message;
    // Some messages bring their own newline, as parentCheck's does, and others don't, as
    // validateName's; this gives both exactly one.
    if (message.empty() || message.back() != '\n') std::cerr << '\n';
    std::cerr << command.help() << std::flush;
    return kUsageStatus;
}

// The parser's exit with an error: its label and the error's description.
int exitWithError(const std::optional<MLError>& error) {
    // Standard output is flushed first so that the line about the outcome comes before the error
    // text when both streams go to one terminal.
    std::cout << std::flush;
    if (!error) return 0;
    std::cerr << "Error: " << error->localizedDescription << std::endl;
    return 1;
}

}  // namespace

int runSnapshotUtil(int argc, char** argv) {
    auto connection = SnapshotWardenConnection::configured();

    CLI::App app("Mirrorlark APFS snapshot utility", "MLSnapshotUtil");
    app.set_version_flag("--version", "0.1");
    app.require_subcommand(1, 1);

    // The options write into these by reference, so they must outlive the parse. Sharing them
    // among the subcommands is sound because exactly one subcommand is accepted per run.
    std::string volume, name, newName, mountPoint;
    bool extended = false;
    const char* volumeHelp = "snapshot volume URL (e.g. file://Volumes/Macintosh HD";

    auto* list = app.add_subcommand("list", "List available snapshots on volume");
    list->add_option("-v,--volume", volume, volumeHelp)->required();
    list->add_flag("-x,--extended", extended, "include path, creation date and size");

    auto addVolumeName = [&](CLI::App* c) {
        c->add_option("-v,--volume", volume, volumeHelp)->required();
        c->add_option("-n,--name", name, "name of snapshot")->required();
    };
    auto* create = app.add_subcommand("create", "Create snapshot");
    addVolumeName(create);
    auto* remove = app.add_subcommand("delete", "Remove snapshot");
    addVolumeName(remove);
    auto* rename = app.add_subcommand("rename", "Rename snapshot");
    addVolumeName(rename);
    rename->add_option("--new-name", newName, "new snapshot name")->required();
    auto* mount = app.add_subcommand("mount", "Mount snapshot");
    addVolumeName(mount);
    mount->add_option("-p,--mount-point", mountPoint, "directory mountpoint for snapshot")->required();

    // list is the default subcommand: without a command word the arguments are its own.
    std::vector<std::string> args(argv, argv + argc);
    // Only the first argument is compared with these words. A new subcommand must be added here
    // too, or its word would be passed to list as an argument.
    static const std::set<std::string> words{"list",  "create", "delete", "rename",
                                             "mount", "-h",     "--help", "--version"};
    // For example, "-v /mnt/Data" becomes "list -v /mnt/Data". With no arguments at all, "list"
    // alone is parsed and fails for want of its required volume, which ends in the usage.
    if (args.size() < 2 || !words.contains(args[1])) args.insert(args.begin() + 1, "list");
    // These pointers reach into the strings of args, so they are collected after the insertion,
    // and args must not change until the parse is over.
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());

    CLI::App* chosen = &app;
    // The help and version requests are thrown as kinds of ParseError, so their handlers have to
    // stand before the general one; otherwise asking for help would end as a usage error with
    // status 64.
    try {
        app.parse(static_cast<int>(cargs.size()), cargs.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usageFailure(app, e.what());
    }
    // After a successful parse this holds just the one subcommand that was given.
    for (auto* c : app.get_subcommands()) chosen = c;

    // The root command's validation comes first, then the option groups'.
    if (auto f = parentCheck()) return usageFailure(app, f->message);
    if (auto f = validateVolume(volume)) {
        // Wrapped only so that exitWithError can print it; that function shows the description, so
        // the code 0 is not seen.
        if (f->general) return exitWithError(MLError(kPOSIXErrorDomain, 0, f->message));
        return usageFailure(app, f->message);
    }
    // list has no name option, so its name is empty and would fail the prefix check.
    if (chosen != list) {
        if (auto f = validateName(name)) return usageFailure(app, f->message);
    }

    Request request;
    request.volume = ServiceURL::fromPath(volume);
    request.name = name;
    if (chosen == list) {
        request.selector = Selector::listSnapshots;
        request.detailed = extended;
    } else if (chosen == create) {
        request.selector = Selector::createSnapshot;
    } else if (chosen == remove) {
        request.selector = Selector::deleteSnapshot;
    } else if (chosen == rename) {
        request.selector = Selector::renameSnapshot;
        request.newName = newName;
    } else {
        request.selector = Selector::mountSnapshot;
        request.mountPoint = ServiceURL::fromPath(mountPoint);
    }

    auto reply = connection.send(request);
    // This is a failure of the exchange itself; an error that the service reports arrives inside a
    // reply and is handled below.
    if (!reply) {
        // No reply will come: say what broke and end.
        std::cout << "Received error: " << errorDescription(reply.error()) << std::endl;
        return 1;
    }
    const Reply& r = *reply;
    switch (request.selector) {
        case Selector::listSnapshots:
            // An empty list prints no line at all; the message in the other branch is for a reply
            // whose object is not a list.
            if (auto* items = std::get_if<std::vector<Snapshot>>(&r.object)) {
                for (const auto& s : *items) std::cout << (extended ? s.debugDescription() : s.description()) << '\n';
            } else {
                std::cout << "No snapshots available on " << request.volume.absoluteString() << '\n';
            }
            std::cout << std::flush;
            return 0;
        case Selector::createSnapshot:
            // Success needs both an object of the expected type and no error, here and in the
            // cases below; an object that comes with an error is not reported as created.
            if (auto* s = std::get_if<Snapshot>(&r.object); s && !r.error) {
                std::cout << "Created snapshot " << s->description() << std::endl;
                return 0;
            }
            std::cout << "Failed to create snapshot " << name << "." << std::endl;
            return exitWithError(r.error);
        case Selector::deleteSnapshot:
            // The object for a deletion is a string, and that string is printed instead of the
            // name typed.
            if (auto* n = std::get_if<std::string>(&r.object); n && !r.error) {
                std::cout << "Deleted snapshot " << *n << std::endl;
                return 0;
            }
            std::cout << "Failed to delete snapshot " << name << std::endl;
            return exitWithError(r.error);
        case Selector::renameSnapshot:
            // The new name shown is the one in the returned snapshot, not the argument.
            if (auto* s = std::get_if<Snapshot>(&r.object); s && !r.error) {
                std::cout << "Renamed snapshot " << name << " -> " << s->name() << std::endl;
                return 0;
            }
            std::cout << "Failed to rename snapshot to " << newName << std::endl;
            return exitWithError(r.error);
        case Selector::mountSnapshot:
            if (auto* u = std::get_if<ServiceURL>(&r.object); u && !r.error) {
                std::cout << "Mounted snapshot " << u->path() << std::endl;
                return 0;
            }
            std::cout << "Failed to mount snapshot " << name << std::endl;
            return exitWithError(r.error);
        // No branch above sets this selector; the case only completes the switch.
        case Selector::reportId:
            break;
    }
    return 0;
}

}  // namespace snapshots
