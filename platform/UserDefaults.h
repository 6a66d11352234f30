#pragma once
// User defaults: one property list per domain in the Preferences folder
// ($XDG_CONFIG_HOME/Mirrorlark/<domain>.plist).
//
// A lookup searches, in order: the argument domain ("-Key value" pairs of the
// program's arguments, process-wide), the instance's own domain, the suites
// added to it, then its registration domain. Every write is synchronous and
// atomic (the whole domain goes to a temporary file that is renamed over the
// old one) and is made under a lock after re-reading the file, so writes from
// other processes are not lost. Reads notice when the file was changed (by
// inode, size or modification time) and load it again.
//
//   auto& d = platform::UserDefaults::standard();
//   d.registerDefaults({{"MLAutomount", true}});
//   if (d.boolForKey("MLAutomount")) ...
//   d.setObject(plist::Dict{...}, "MLDiskKnownVolumes");
//   platform::UserDefaults suite("com.fennik.Mirrorlark");   // another domain
#include "platform/Plist.h"
#include "platform/base/MLError.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform {

class UserDefaults {
public:
    // The program's own domain: its bundle identifier when it has one
    // (Bundle::programBundleIdentifier), else its executable's name.
    static UserDefaults& standard();
    static void resetStandardForTesting();
    static std::string standardDomainName();

    // The defaults of `domain` (initWithSuiteName). Throws std::invalid_argument
    // for a name that is not a plain file name.
    explicit UserDefaults(std::string domain);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // <Preferences>/<domain>.plist; whether that file exists.
    static std::filesystem::path fileForDomain(std::string_view domain);
    static bool domainExists(std::string_view domain);

    // The argument domain: "-Key value" pairs of argv (argv[0] skipped).
    static void setArguments(int argc, const char* const* argv);
    static void setArguments(const std::vector<std::string>& argsWithoutProgram);

    const std::string& domain() const { return domain_.name; }
    std::filesystem::path filePath() const { return domain_.path; }

    void registerDefaults(const plist::Dict& defaults);
    void addSuiteNamed(const std::string& domain);
    void removeSuiteNamed(const std::string& domain);

    // Lookups (copies, so values stay valid while other threads write).
    plist::Value objectForKey(std::string_view key) const;
    // Text of a string (or of a number); "" otherwise.
    std::string stringForKey(std::string_view key) const;
    std::vector<std::string> stringArrayForKey(std::string_view key) const;  // only when every element is text
    plist::Array arrayForKey(std::string_view key) const;
    plist::Dict dictionaryForKey(std::string_view key) const;
    std::optional<plist::Data> dataForKey(std::string_view key) const;
    // Numbers, and texts that read as numbers ("12", "YES", "true"); 0 / false otherwise.
    int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    bool boolForKey(std::string_view key) const;

    // Writes to the instance's own domain; a None value removes the key.
    std::expected<void, MLError> setObject(plist::Value value, std::string_view key);
    std::expected<void, MLError> setString(std::string_view value, std::string_view key) {
        return setObject(plist::Value(value), key);
    }
    std::expected<void, MLError> setInteger(int64_t value, std::string_view key) {
        return setObject(plist::Value(value), key);
    }
    std::expected<void, MLError> setDouble(double value, std::string_view key) {
        return setObject(plist::Value(value), key);
    }
    std::expected<void, MLError> setBool(bool value, std::string_view key) {
        return setObject(plist::Value(value), key);
    }
    std::expected<void, MLError> removeObjectForKey(std::string_view key) { return setObject(plist::Value(), key); }

    // The stored dictionary of a domain, and replacing or removing it whole.
    plist::Dict persistentDomain() const;
    std::expected<void, MLError> setPersistentDomain(const plist::Dict& values);
    std::expected<void, MLError> removePersistentDomain();
    // Every value the lookups can see, merged by the search order.
    plist::Dict dictionaryRepresentation() const;
    // Writes are already on disk; this re-reads the domain now. False when the
    // file exists but cannot be read as a dictionary.
    bool synchronize();

private:
    struct Domain {
        std::string name;
        std::filesystem::path path;
        plist::Dict values;
        // Identity of the file the values came from.
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeNs = 0;
        bool readable = true;
        void refresh(bool force = false);
    };
    std::expected<void, MLError> modify(const std::function<void(plist::Dict&)>& change);
    const plist::Value* lookup(std::string_view key) const;

    mutable std::mutex mutex_;
    mutable Domain domain_;
    mutable std::vector<Domain> suites_;
    plist::Dict registration_;
};

}  // namespace platform
