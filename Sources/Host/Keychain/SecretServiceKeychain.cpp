// The only file that meets glib: libsecret stays behind the Keychain interface.
#include "Host/Keychain/Keychain.hpp"

#include "Host/Log/Logger.hpp"

#include "LazyLibraries/LazySecret.hpp"

#include <mutex>
#include <stdexcept>

namespace host {

// Every call into libsecret follows a connect() that found it, so this only backs that up.
const lazy::LazySecretFunctions& lazy::LazySecret() {
    // Gives the resolved libsecret functions, or throws runtime_error with the reason
    // findLazySecret reported.
    std::string reason;
    if (const LazySecretFunctions* functions = findLazySecret(reason)) return *functions;
    throw std::runtime_error(reason);
}

namespace {

const SecretSchema& itemSchema() {
    // A static local built once on first use. It lists the four string attributes, ends the list
    // with a nullptr name, and sets the remaining fields to zero.
    static const SecretSchema schema = {
        "app.kestovy.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"layout", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return schema;
}

const char* layoutName(KeychainLayout layout) {
    return layout == KeychainLayout::dataProtection ? "data-protection" : "file";
}

// out() is passed to the synchronous calls; whatever GError they leave is freed when the holder
// leaves scope, on every return path.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

// Drops one reference to the table on scope exit; a null table is skipped.
struct HashTableHolder {
    GHashTable* table;
    ~HashTableHolder() {
        if (table) g_hash_table_unref(table);
    }
};

// The attributes searched for: service, account and layout. The access group is
// compared afterwards so that a query without one never matches an item with one.
HashTableHolder searchAttributes(const KeychainItemQuery& query) {
    // The table is made with no destroy functions, so it points into the query's strings without
    // copying them; the query must outlive the table.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
    g_hash_table_insert(table, const_cast<char*>("layout"), const_cast<char*>(layoutName(query.layout)));
    return HashTableHolder{table};
}

// For the file layout the wanted group is always treated as absent, so a file item matches only
// when it has no stored group. Example: a data-protection query with group "g" against an item
// without "access-group" gives false; a query without a group against an item with one also gives
// false.
bool sameAccessGroup(SecretItem* item, const KeychainItemQuery& query) {
    // The attribute table returned for the item is owned by the holder and released when this
    // function returns.
    HashTableHolder attributes{secret_item_get_attributes(item)};
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes.table, "access-group"));
    const std::optional<std::string> wanted =
        query.layout == KeychainLayout::dataProtection ? query.accessGroup : std::nullopt;
    if (!value) return !wanted.has_value();
    return wanted && *wanted == value;
}

struct ServiceHolder {
    SecretService* service = nullptr;
    ~ServiceHolder() {
        if (service) g_object_unref(service);
    }
};

// items becomes non-null only through find, which runs after connect found libsecret, so the unref
// function is then available.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() {
        if (items) g_list_free_full(items, lazy::LazySecret().g_object_unref);
    }
};

class SecretServiceKeychain final : public Keychain {
public:
    // The first item with a matching access group decides the answer; further matches are not
    // looked at.
    KeychainSearchResult search(const KeychainItemQuery& query, bool returnData) override {
        std::lock_guard lock(mutex_);
        ServiceHolder service;
        if (!connect(service)) return {keychainStatus::notAvailable, std::nullopt};
        ItemList items;
        KeychainStatus status = find(service.service, query, items);
        if (status != keychainStatus::success) return {status, std::nullopt};
        for (GList* node = items.items; node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (!sameAccessGroup(item, query)) continue;
            // A locked item answers interactionNotAllowed instead of being unlocked, which could
            // prompt.
            if (secret_item_get_locked(item)) return {keychainStatus::interactionNotAllowed, std::nullopt};
            if (!returnData) return {keychainStatus::success, std::nullopt};
            ErrorHolder error;
            if (!secret_item_load_secret_sync(item, nullptr, error.out())) {
                return {keychainStatus::internalError, std::nullopt};
            }
            SecretValue* value = secret_item_get_secret(item);
            // An item whose secret is unavailable after loading still counts as found, with empty
            // data.
            if (!value) return {keychainStatus::success, std::string()};
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // Copied with the reported length, so bytes after an embedded NUL are kept.
            std::string data(bytes ? bytes : "", bytes ? length : 0);
            secret_value_unref(value);
            return {keychainStatus::success, std::move(data)};
        }
        return {keychainStatus::itemNotFound, std::nullopt};
    }

    // Changes only the first item with a matching access group. The secret is stored before the
    // label, so a failed label change returns internalError with the new secret already in place.
    KeychainStatus update(const KeychainItemQuery& query, const std::string& data, const std::string& label) override {
        std::lock_guard lock(mutex_);
        ServiceHolder service;
        if (!connect(service)) return keychainStatus::notAvailable;
        ItemList items;
        const KeychainStatus status = find(service.service, query, items);
        if (status != keychainStatus::success) return status;
        for (GList* node = items.items; node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (!sameAccessGroup(item, query)) continue;
            if (secret_item_get_locked(item)) return keychainStatus::interactionNotAllowed;
            SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
            ErrorHolder error;
            const bool stored = secret_item_set_secret_sync(item, value, nullptr, error.out());
            secret_value_unref(value);
            if (!stored) return keychainStatus::internalError;
            ErrorHolder labelError;
            if (!secret_item_set_label_sync(item, label.c_str(), nullptr, labelError.out())) {
                return keychainStatus::internalError;
            }
            return keychainStatus::success;
        }
        return keychainStatus::itemNotFound;
    }

    // add never calls find: SECRET_ITEM_CREATE_REPLACE below replaces an item with the same
    // attributes instead.
    KeychainStatus add(const KeychainItemQuery& query, const std::string& data, const std::string& label) override {
        std::lock_guard lock(mutex_);
        ServiceHolder service;
        if (!connect(service)) return keychainStatus::notAvailable;
        ErrorHolder collectionError;
        SecretCollection* collection = secret_collection_for_alias_sync(
            service.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, collectionError.out());
        // Creating a default collection would prompt for a password: never here.
        if (!collection) return collectionError.error ? keychainStatus::internalError : keychainStatus::interactionNotAllowed;
        struct CollectionHolder {
            SecretCollection* collection;
            ~CollectionHolder() { g_object_unref(collection); }
        } holder{collection};
        if (secret_collection_get_locked(collection)) return keychainStatus::interactionNotAllowed;

        HashTableHolder attributes = searchAttributes(query);
        // The group is stored only for data-protection items, matching sameAccessGroup, which
        // ignores a file query's group.
        if (query.layout == KeychainLayout::dataProtection && query.accessGroup) {
            g_hash_table_insert(attributes.table, const_cast<char*>("access-group"),
                                const_cast<char*>(query.accessGroup->c_str()));
        }
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        ErrorHolder error;
        SecretItem* item = secret_item_create_sync(collection, &itemSchema(), attributes.table, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_REPLACE, nullptr, error.out());
        secret_value_unref(value);
        if (!item) return keychainStatus::internalError;
        // Only the status matters, so the reference to the new item is dropped at once.
        g_object_unref(item);
        return keychainStatus::success;
    }

    // Unlike search and update, every matching item is deleted. A locked item or a failed delete
    // returns at once, leaving earlier deletions done.
    KeychainStatus remove(const KeychainItemQuery& query) override {
        std::lock_guard lock(mutex_);
        ServiceHolder service;
        if (!connect(service)) return keychainStatus::notAvailable;
        ItemList items;
        const KeychainStatus status = find(service.service, query, items);
        if (status != keychainStatus::success) return status;
        bool removed = false;
        for (GList* node = items.items; node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (!sameAccessGroup(item, query)) continue;
            if (secret_item_get_locked(item)) return keychainStatus::interactionNotAllowed;
            ErrorHolder error;
            if (!secret_item_delete_sync(item, nullptr, error.out())) return keychainStatus::internalError;
            removed = true;
        }
        return removed ? keychainStatus::success : keychainStatus::itemNotFound;
    }

private:
    // The library is looked for on every call, so a missing library is logged each time a keychain
    // operation is tried.
    static bool connect(ServiceHolder& holder) {
        // Without libsecret there is no Secret Service to ask: the keychain is not
        // available, as when no keyring runs. The log says which library is missing.
        std::string reason;
        if (!lazy::findLazySecret(reason)) {
            static const Logger logger("Kestovy", "Keychain");
            logger.error("The keychain is not available: %{public}s.", {reason});
            return false;
        }
        ErrorHolder error;
        holder.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
        return holder.service != nullptr;
    }

    // Every matching item, locked ones included and nothing unlocked: a locked item is
    // reported, never opened with a prompt.
    static KeychainStatus find(SecretService* service, const KeychainItemQuery& query, ItemList& items) {
        // SECRET_SEARCH_ALL without an unlock flag returns locked items still locked, so callers
        // can report them. A search error is reported as notAvailable, and an empty list as
        // itemNotFound before any access-group filtering.
        HashTableHolder attributes = searchAttributes(query);
        ErrorHolder error;
        items.items = secret_service_search_sync(service, &itemSchema(), attributes.table, SECRET_SEARCH_ALL, nullptr,
                                                 error.out());
        if (error.error) return keychainStatus::notAvailable;
        return items.items ? keychainStatus::success : keychainStatus::itemNotFound;
    }

    // Held for the whole of each operation, so the calls on one object never overlap.
    std::mutex mutex_;
};

}  // namespace

// Each call returns a separate object with its own mutex; calls on two such objects are not
// serialised against each other.
std::shared_ptr<Keychain> makeSecretServiceKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace host
