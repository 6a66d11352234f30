/*
 * Turns libsecret's synchronous calls and GLib's ownership rules into plain values and
 * std::expected errors. Reading and storing both fill a table of attributes, pass it with one
 * shared schema, and send a failed GError through a helper that also frees it. Reading then copies
 * what it needs out of each match, skips unusable ones and sorts the rest by creation time.
 */
#include "platform/keychain/Keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>

namespace platform {

namespace {
// The entry with a null name ends the attribute list. With SECRET_SCHEMA_NONE libsecret matches
// the schema name too, so equal attributes stored under another schema are not found.
const SecretSchema* schema() {
    static const SecretSchema s = {Keychain::kSchemaName,
                                   SECRET_SCHEMA_NONE,
                                   {{"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"label", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes ownership of the error: message and code are read before it is freed, so callers must not
// touch it again. A null error gives code 0 and the bare text.
MLError keychainError(GError* error, const char* what) {
    std::string text = what;
    if (error && error->message) text += std::string(": ") + error->message;
    int code = error ? error->code : 0;
    if (error) g_error_free(error);
    return MLError("Keychain", code, text);
}

struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
}  // namespace

std::expected<std::vector<Keychain::GenericPassword>, MLError> Keychain::genericPasswords(
    const std::string& description, const std::string& label) {
    GError* error = nullptr;
    // The table has no destroy functions and only borrows its strings, so they must outlive the
    // call below.
    std::unique_ptr<GHashTable, HashTableDeleter> query(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(query.get(), const_cast<char*>("description"), const_cast<char*>(description.c_str()));
    g_hash_table_insert(query.get(), const_cast<char*>("label"), const_cast<char*>(label.c_str()));
    // The query leaves out "service", so items of whatever service match. Secrets are not loaded
    // here; each is fetched in the loop.
    GList* found = secret_password_searchv_sync(
        schema(), query.get(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
        &error);
    // Success is judged by the error, not the list: a null list just means no match and ends as an
    // empty vector.
    if (error) return std::unexpected(keychainError(error, "The keychain could not be searched"));

    struct Found {
        guint64 created;
        GenericPassword item;
    };
    std::vector<Found> items;
    for (GList* l = found; l; l = l->next) {
        auto* retrievable = static_cast<SecretRetrievable*>(l->data);
        GHashTable* attributes = secret_retrievable_get_attributes(retrievable);
        const char* service =
            attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, "service")) : nullptr;
        // Copied because the looked-up pointer belongs to the table released below. The separate
        // flag tells a missing service, which is skipped, from an empty one, which is kept.
        std::string serviceText = service ? service : "";
        bool hasService = service != nullptr;
        if (attributes) g_hash_table_unref(attributes);
        GError* readError = nullptr;
        SecretValue* value = secret_retrievable_retrieve_secret_sync(retrievable, nullptr, &readError);
        if (readError) g_error_free(readError);
        if (!value || !hasService) {
            if (value) secret_value_unref(value);
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Copied by length before the value, which owns the bytes, is released.
        std::string password(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        if (!g_utf8_validate(password.data(), static_cast<gssize>(password.size()), nullptr)) continue;
        items.push_back({secret_retrievable_get_created(retrievable), {std::move(password), std::move(serviceText)}});
    }
    g_list_free_full(found, g_object_unref);
    // Stable, so items created in the same second keep the order libsecret gave them.
    std::stable_sort(items.begin(), items.end(), [](const Found& a, const Found& b) { return a.created < b.created; });
    std::vector<GenericPassword> result;
    for (auto& f : items) result.push_back(std::move(f.item));
    return result;
}

std::expected<void, MLError> Keychain::addGenericPassword(const std::string& description, const std::string& label,
                                                          const std::string& service, const std::string& password) {
    GError* error = nullptr;
    std::unique_ptr<GHashTable, HashTableDeleter> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("description"), const_cast<char*>(description.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("label"), const_cast<char*>(label.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    std::string shown = description + " " + label;
    gboolean ok = secret_password_storev_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, shown.c_str(),
                                              password.c_str(), nullptr, &error);
    // A failure without a GError is reported as well, with code 0.
    if (!ok || error) return std::unexpected(keychainError(error, "The keychain item could not be stored"));
    return {};
}

}  // namespace platform
