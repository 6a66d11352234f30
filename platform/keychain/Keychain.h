#pragma once
// Generic passwords of the keychain: Secret Service items of the schema
// "com.fennik.Mirrorlark.EncryptedVolumePassword" with the text attributes
// "description", "label" and "service", read and written through libsecret on
// the session bus. A locked collection is unlocked through the Secret
// Service's own prompt when an item in it is read.
//
//   auto items = platform::Keychain::genericPasswords("Encrypted Volume Password", "Backup");
//   for (const auto& i : *items) use(i.password, i.service);
#include <expected>
#include <string>
#include <vector>

#include "platform/base/MLError.h"

namespace platform {

class Keychain {
public:
    static constexpr const char* kSchemaName = "com.fennik.Mirrorlark.EncryptedVolumePassword";

    struct GenericPassword {
        std::string password;  // the item's secret as UTF-8 text
        std::string service;
    };

    // The items of that description and label, oldest first. Items whose
    // secret cannot be read, is not UTF-8 text, or that have no service are
    // left out. An error when the Secret Service cannot be asked.
    static std::expected<std::vector<GenericPassword>, MLError> genericPasswords(const std::string& description,
                                                                                 const std::string& label);
    // Stores an item in the default collection (replacing one with the same
    // attributes).
    static std::expected<void, MLError> addGenericPassword(const std::string& description, const std::string& label,
                                                           const std::string& service, const std::string& password);
};

}  // namespace platform
