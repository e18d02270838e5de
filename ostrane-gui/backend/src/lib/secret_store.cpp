#include "secret_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrane::gui {
namespace {

constexpr const char* kLabel = "Ostrane API key";

// Matches on the two attributes alone: without DONT_MATCH_NAME libsecret would add an
// xdg:schema attribute to every search and miss an item that carries only ours.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "com.vorlanth.ostrane.ApiKey",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &kSchema;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using Service = std::unique_ptr<SecretService, GObjectUnref>;
using Collection = std::unique_ptr<SecretCollection, GObjectUnref>;
using Error = std::unique_ptr<GError, GErrorFree>;
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using Value = std::unique_ptr<SecretValue, SecretValueUnref>;
using Item = std::unique_ptr<SecretItem, GObjectUnref>;

Attributes attributes() {
    return Attributes(secret_attributes_build(schema(), "application", "com.vorlanth.ostrane",
                                              "setting", "api_key", nullptr));
}

struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemListFree>;

// Cancels the operation's GCancellable when the timeout passes first. The blocking libsecret
// calls run their own main loop on the calling thread, so the clock has to live on another.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()), watchdog_([this, timeout] { watch(timeout); }) {}

    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
        g_object_unref(cancellable_);
    }

    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return expired_.load(); }

  private:
    void watch(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, timeout, [this] { return finished_; })) {
            expired_.store(true);
            g_cancellable_cancel(cancellable_);
        }
    }

    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::atomic<bool> expired_{false};
    std::thread watchdog_;
};

// One operation: a deadline, the service, and the way its failures are reported.
class Conversation {
  public:
    explicit Conversation(std::chrono::milliseconds timeout)
        : timeout_(timeout), deadline_(timeout) {}

    GCancellable* cancellable() const { return deadline_.cancellable(); }

    SecretError failure(GError* raw) const {
        Error error(raw);
        if (deadline_.expired()) {
            return {SecretFailure::unavailable, "Secret store did not answer within " +
                                                    std::to_string(timeout_.count()) + " ms"};
        }
        return {SecretFailure::unavailable,
                std::string("Secret store: ") + (error ? error->message : "unknown error")};
    }

    // The shared connection to the Secret Service, or the reason there is none.
    std::optional<SecretError> connect() {
        GError* error = nullptr;
        service_.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable(), &error));
        if (!service_) {
            return failure(error);
        }
        return std::nullopt;
    }

    SecretService* service() const { return service_.get(); }

    // A locked collection hides its items: a lookup finds nothing and a removal removes
    // nothing, both without an error. Only its Locked property tells the two apart.
    std::optional<SecretError> refuse_if_locked() const {
        GError* error = nullptr;
        Collection collection(secret_collection_for_alias_sync(
            service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), &error));
        if (error != nullptr) {
            return failure(error);
        }
        if (collection && secret_collection_get_locked(collection.get())) {
            return SecretError{SecretFailure::locked, "Secret store is locked"};
        }
        return std::nullopt;
    }

  private:
    std::chrono::milliseconds timeout_;
    Deadline deadline_;
    Service service_;
};

}  // namespace

SecretStore::SecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

SecretRead SecretStore::read() const {
    Conversation talk(timeout_);
    if (auto error = talk.connect()) {
        return {std::nullopt, error};
    }
    GError* error = nullptr;
    Value value(secret_service_lookup_sync(talk.service(), schema(), attributes().get(),
                                           talk.cancellable(), &error));
    if (error != nullptr) {
        return {std::nullopt, talk.failure(error)};
    }
    if (!value) {
        return {std::nullopt, talk.refuse_if_locked()};
    }
    gsize length = 0;
    const gchar* secret = secret_value_get(value.get(), &length);
    if (!g_utf8_validate(secret, static_cast<gssize>(length), nullptr)) {
        return {std::nullopt,
                SecretError{SecretFailure::unavailable, "Secret store: the API key is not text"}};
    }
    return {std::string(secret, length), std::nullopt};
}

std::optional<SecretError> SecretStore::store(std::string_view key) const {
    Conversation talk(timeout_);
    if (auto error = talk.connect()) {
        return error;
    }
    if (auto error = talk.refuse_if_locked()) {
        return error;
    }
    const std::string text(key);
    Value value(secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain"));
    GError* error = nullptr;
    // The new item is created beside whatever matches our attributes (copies, items made by
    // other programs, items carrying extra attributes such as a schema name), never folded
    // into one of them: the keyring's own replace would keep the other item's extra
    // attributes. Only once it exists are the earlier ones removed, so a lookup cannot find a
    // stale key and a failure never leaves no key at all.
    Items earlier(secret_service_search_sync(talk.service(), schema(), attributes().get(),
                                             SECRET_SEARCH_ALL, talk.cancellable(), &error));
    if (error != nullptr) {
        return talk.failure(error);
    }
    Collection collection(
        secret_collection_for_alias_sync(talk.service(), SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, talk.cancellable(), &error));
    if (!collection) {
        return error != nullptr
                   ? talk.failure(error)
                   : SecretError{SecretFailure::unavailable, "Secret store: no default collection"};
    }
    // Without a schema the item carries exactly our two attributes.
    Item created(secret_item_create_sync(collection.get(), nullptr, attributes().get(), kLabel,
                                         value.get(), SECRET_ITEM_CREATE_NONE, talk.cancellable(),
                                         &error));
    if (!created) {
        return talk.failure(error);
    }
    for (GList* item = earlier.get(); item != nullptr; item = item->next) {
        if (!secret_item_delete_sync(static_cast<SecretItem*>(item->data), talk.cancellable(),
                                     &error)) {
            return talk.failure(error);
        }
    }
    return std::nullopt;
}

std::optional<SecretError> SecretStore::remove() const {
    Conversation talk(timeout_);
    if (auto error = talk.connect()) {
        return error;
    }
    if (auto error = talk.refuse_if_locked()) {
        return error;
    }
    GError* error = nullptr;
    secret_service_clear_sync(talk.service(), schema(), attributes().get(), talk.cancellable(),
                              &error);
    if (error != nullptr) {
        return talk.failure(error);
    }
    return std::nullopt;
}

}  // namespace ostrane::gui
