/*
 * Keeps text values as items in the desktop keyring, turning libsecret's callback API into
 * coroutines. The store's public methods only forward to Connection's coroutines: reading and
 * removing go through find, and find and write both begin with open, which makes the service or
 * reuses the cached one. GioCall carries each GIO call from its start to its callback, and the
 * coroutine then calls the matching finish function. Failures leave as SecureStoreUnavailable. A
 * failed search, store or delete also drops the cached service, so the next call connects anew.
 */
#include "platform/libsecret_key_value.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QHash>
#include <coroutine>
#include <functional>
#include <utility>

// GLib's headers use "signals" as a name, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace {

// ---- Owning pointers for GLib values ----

struct GObjectUnref {
    // unique_ptr runs its deleter only for a non-null pointer, so these deleters need no null test
    // of their own.
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Owns exactly one reference. Wrap a pointer that was handed over with its reference, and take
// g_object_ref first when the pointer is only borrowed.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A list of items, each holding a reference.
struct ItemListFree {
    // Frees the list and drops the reference on each item, so an item pointer taken from the list
    // is good only while the list lives, unless it is referenced separately.
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// ---- The schema of our items ----

const SecretSchema* schema() {
    // With SECRET_SCHEMA_NONE the schema's name takes part in matching, so changing the name or
    // the attributes would hide items that are already stored. The entry with the null name ends
    // the attribute list.
    static const SecretSchema ours = {
        LibsecretKeyValue::kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &ours;
}

// ---- A service that never prompts ----
// libsecret asks the service class to show a prompt whenever the daemon wants one (to unlock a keyring, to
// create one). Ours refuses, so the operation fails and the store reports itself unavailable.

struct NoPromptService {
    // The parent must be the first member: GObject treats a pointer to the instance as a pointer
    // to its parent. The class struct below follows the same rule.
    SecretService parent;
};
struct NoPromptServiceClass {
    SecretServiceClass parent_class;
};

// G_DEFINE_TYPE defines this function, which registers the type on its first call. The macro finds
// no_prompt_service_init and no_prompt_service_class_init by their names, so those must keep the
// same prefix.
GType no_prompt_service_get_type();
G_DEFINE_TYPE(NoPromptService, no_prompt_service, SECRET_TYPE_SERVICE)

constexpr char kPromptRefused[] = "the keyring would have to ask for a password";

// Tells the daemon to drop the prompt it prepared; nobody will answer it.
void dismiss(SecretPrompt* prompt) {
    // Without a callback the reply is dropped and nothing waits for it. NO_AUTO_START keeps the
    // call from launching a daemon just to dismiss its prompt.
    g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                      nullptr, nullptr);
}

// A null return together with a set error is how this virtual function reports failure.
GVariant* refusePromptSync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*,
                           GError** error) {
    dismiss(prompt);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kPromptRefused);
    return nullptr;
}

// Fails through a GTask, so libsecret's callback runs and then collects the error in
// refusePromptFinish. The task keeps itself alive until the callback has run, which is why our
// reference can go right after the error is returned.
void refusePromptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
    dismiss(prompt);
    GTask* task = g_task_new(self, cancellable, callback, userData);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kPromptRefused);
    g_object_unref(task);
}

// The task holds nothing but the error from refusePromptAsync, so this moves the error out and
// returns null.
GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_service_init(NoPromptService*) {}

// prompt_async and prompt_finish must be replaced together, because refusePromptFinish unpacks the
// GTask that refusePromptAsync made.
void no_prompt_service_class_init(NoPromptServiceClass* klass) {
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = refusePromptSync;
    service->prompt_async = refusePromptAsync;
    service->prompt_finish = refusePromptFinish;
}

// ---- Awaiting a GIO call ----

// Starts a GIO asynchronous call when awaited and resumes the coroutine in its callback, handing back the
// call's result for the matching _finish function.
class GioCall {
public:
    using Start = std::function<void(GAsyncReadyCallback, gpointer)>;
    explicit GioCall(Start start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    // The handle is stored before the call starts because done needs it. The awaiter lives in the
    // suspended coroutine's frame, so this pointer, and whatever the start function captured by
    // reference, stay valid until the callback resumes the coroutine.
    void await_suspend(std::coroutine_handle<> waiting) {
        waiting_ = waiting;
        start_(&GioCall::done, this);
    }
    GPtr<GAsyncResult> await_resume() { return std::move(result_); }

private:
    static void done(GObject*, GAsyncResult* result, gpointer self) {
        auto* call = static_cast<GioCall*>(self);
        // The result is only lent for the duration of the callback, so a reference is taken for
        // await_resume to hand on.
        call->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
        // Resuming must come last: the coroutine may run past the await at once and destroy this
        // object.
        call->waiting_.resume();
    }

    Start start_;
    std::coroutine_handle<> waiting_;
    GPtr<GAsyncResult> result_;
};

// ---- Failures ----

[[noreturn]] void unavailable(const char* what) {
    throw SecureStoreUnavailable(QByteArray("secure store: ").append(what).toStdString());
}

// The daemon's and D-Bus's error texts name the failure, never a value.
[[noreturn]] void unavailable(const char* what, const ErrorPtr& error) {
    // Falls back to the short message when a finish function failed without giving an error;
    // error->message would otherwise read through null.
    if (!error) unavailable(what);
    throw SecureStoreUnavailable(
        QByteArray("secure store: ").append(what).append(": ").append(error->message).toStdString());
}

// Callbacks arrive through the GLib main context; an event loop that does not run it would never resume us.
void requireGlibLoop() {
    // Looks at the dispatcher of the calling thread, which may have none. Testing with inherits
    // also accepts classes derived from Qt's GLib dispatcher.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib"))
        unavailable("the event loop does not run GLib");
}

// The table frees its keys and values with g_free, so even the literal names must be duplicated.
// Without a key the table matches every item of the app; with one, only the items under that key.
Attributes attributes(const QString& app, const std::optional<QString>& key) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("app"), g_strdup(app.toUtf8().constData()));
    if (key) g_hash_table_insert(table.get(), g_strdup("key"), g_strdup(key->toUtf8().constData()));
    return table;
}

}  // namespace

// ---- The connection ----

struct LibsecretKeyValue::Connection {
    QString app;
    // Null until the first open succeeds, and again after a failed call.
    GPtr<SecretService> service;

    // The service, opened on first use with a session for passing secrets.
    static QCoro::Task<GPtr<SecretService>> open(std::shared_ptr<Connection> self);
    // Our items with the attributes, each unlocked (without a prompt) and, when asked, with its secret.
    static QCoro::Task<ItemList> find(std::shared_ptr<Connection> self, Attributes query, bool loadSecrets);
    // These functions are static and take self by value: a coroutine keeps its parameters in its
    // frame, so the Connection lives until the call ends, even if the store is gone by then.
    static QCoro::Task<std::optional<QString>> read(std::shared_ptr<Connection> self, QString key);
    static QCoro::Task<QList<std::optional<QString>>> readMany(std::shared_ptr<Connection> self, QStringList keys);
    static QCoro::Task<void> write(std::shared_ptr<Connection> self, QString key, QString value);
    static QCoro::Task<void> removeMatching(std::shared_ptr<Connection> self, Attributes query);
};

QCoro::Task<GPtr<SecretService>> LibsecretKeyValue::Connection::open(std::shared_ptr<Connection> self) {
    requireGlibLoop();
    // The caller gets its own reference, so another call that resets the cached service cannot
    // take it away in the middle of an operation.
    if (self->service) co_return GPtr<SecretService>(SECRET_SERVICE(g_object_ref(self->service.get())));
    GPtr<GAsyncResult> result = co_await GioCall([&](GAsyncReadyCallback callback, gpointer data) {
        secret_service_open(no_prompt_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                            callback, data);
    });
    GError* rawError = nullptr;
    GPtr<SecretService> opened(secret_service_open_finish(result.get(), &rawError));
    ErrorPtr error(rawError);
    if (!opened) unavailable("no Secret Service", error);
    // Two calls may both find no service and open one each while the other is suspended. The first
    // to finish is cached; the second still uses its own for this one call.
    if (!self->service) self->service.reset(SECRET_SERVICE(g_object_ref(opened.get())));
    co_return opened;
}

QCoro::Task<ItemList> LibsecretKeyValue::Connection::find(std::shared_ptr<Connection> self, Attributes query,
                                                          bool loadSecrets) {
    GPtr<SecretService> service = co_await open(self);
    // SECRET_SEARCH_ALL asks for every match instead of just the first. SECRET_SEARCH_UNLOCK may
    // lead to a prompt, which NoPromptService refuses.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                      (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GPtr<GAsyncResult> result = co_await GioCall([&](GAsyncReadyCallback callback, gpointer data) {
        secret_service_search(service.get(), schema(), query.get(), flags, nullptr, callback, data);
    });
    GError* rawError = nullptr;
    ItemList items(secret_service_search_finish(service.get(), result.get(), &rawError));
    ErrorPtr error(rawError);
    // A null list is also the normal answer when nothing matches, so only the error tells a failed
    // search from an empty one.
    if (error) {
        self->service.reset();  // opened afresh next time, in case the daemon went away
        unavailable("search failed", error);
    }
    // A search can succeed and still return items that stayed locked. One such item fails the
    // whole call, so callers never mistake a locked value for a missing one.
    for (GList* it = items.get(); it; it = it->next)
        if (secret_item_get_locked(SECRET_ITEM(it->data))) unavailable("the keyring is locked");
    co_return items;
}

namespace {

// The text of an item's loaded value.
QString valueOf(SecretItem* item) {
    ValuePtr value(secret_item_get_secret(item));
    if (!value) unavailable("the value could not be loaded");
    gsize length = 0;
    // The bytes belong to the secret value and are copied before it is released. Passing the
    // length keeps any zero bytes inside the text.
    const gchar* bytes = secret_value_get(value.get(), &length);
    return QString::fromUtf8(bytes, static_cast<qsizetype>(length));
}

// The item's "key" attribute.
QString keyOf(SecretItem* item) {
    Attributes held(secret_item_get_attributes(item));
    // The found text belongs to the table, so it is converted while held still owns it.
    const auto* key = static_cast<const gchar*>(held ? g_hash_table_lookup(held.get(), "key") : nullptr);
    return key ? QString::fromUtf8(key) : QString();
}

// Should an older copy linger in another keyring, the newest wins.
bool newer(SecretItem* item, SecretItem* than) {
    // A null second item loses to anything, which starts off the search for the newest. On equal
    // times the item seen first stays.
    return !than || secret_item_get_modified(item) > secret_item_get_modified(than);
}

}  // namespace

QCoro::Task<std::optional<QString>> LibsecretKeyValue::Connection::read(std::shared_ptr<Connection> self,
                                                                        QString key) {
    ItemList items = co_await find(self, attributes(self->app, key), true);
    // No item gives nullopt, while a stored empty text gives an empty string. Past this line the
    // list has at least one item, so newest is set.
    if (!items) co_return std::nullopt;
    SecretItem* newest = nullptr;
    for (GList* it = items.get(); it; it = it->next)
        if (auto* item = SECRET_ITEM(it->data); newer(item, newest)) newest = item;
    co_return valueOf(newest);
}

QCoro::Task<QList<std::optional<QString>>> LibsecretKeyValue::Connection::readMany(std::shared_ptr<Connection> self,
                                                                                   QStringList keys) {
    // Without a key in the query a single search loads all of the app's values, and the loop below
    // keeps just the requested ones.
    ItemList items = co_await find(self, attributes(self->app, std::nullopt), true);
    QHash<QString, SecretItem*> newest;
    for (GList* it = items.get(); it; it = it->next) {
        auto* item = SECRET_ITEM(it->data);
        const QString key = keyOf(item);
        if (!keys.contains(key)) continue;
        // A key met for the first time gets a null pointer here, which newer treats as older than
        // any item.
        SecretItem*& kept = newest[key];
        if (newer(item, kept)) kept = item;
    }
    QList<std::optional<QString>> values;
    values.reserve(keys.size());
    // Walking keys keeps the answers in the order asked, repeats included: for a, b, a with only a
    // stored, the result is a's value, nullopt, a's value.
    for (const QString& key : keys) {
        SecretItem* item = newest.value(key);
        values.append(item ? std::optional<QString>(valueOf(item)) : std::nullopt);
    }
    co_return values;
}

QCoro::Task<void> LibsecretKeyValue::Connection::write(std::shared_ptr<Connection> self, QString key,
                                                       QString value) {
    GPtr<SecretService> service = co_await open(self);
    const Attributes query = attributes(self->app, key);
    const QByteArray label = QStringLiteral("Quilvaret: %1").arg(key).toUtf8();
    QByteArray text = value.toUtf8();
    ValuePtr secret(secret_value_new(text.constData(), text.size(), "text/plain"));
    // secret_value_new has made its own copy, so this buffer can be overwritten right away. The
    // fill must stay below that call.
    text.fill('\0');
    // Only the default keyring is written. An older copy in another keyring stays there, and for
    // that case the reading functions pick the newest item.
    GPtr<GAsyncResult> result = co_await GioCall([&](GAsyncReadyCallback callback, gpointer data) {
        // An item of ours with the same attributes in the default keyring is replaced.
        secret_service_store(service.get(), schema(), query.get(), SECRET_COLLECTION_DEFAULT,
                             label.constData(), secret.get(), nullptr, callback, data);
    });
    GError* rawError = nullptr;
    const bool stored = secret_service_store_finish(service.get(), result.get(), &rawError);
    ErrorPtr error(rawError);
    if (!stored) {
        self->service.reset();
        unavailable("the value could not be stored", error);
    }
}

QCoro::Task<void> LibsecretKeyValue::Connection::removeMatching(std::shared_ptr<Connection> self,
                                                                Attributes query) {
    // Deleting needs no values, so they are not loaded. The search covers all keyrings, so older
    // copies go too, and finding nothing counts as success.
    ItemList items = co_await find(self, std::move(query), false);
    for (GList* it = items.get(); it; it = it->next) {
        auto* item = SECRET_ITEM(it->data);
        GPtr<GAsyncResult> result = co_await GioCall([&](GAsyncReadyCallback callback, gpointer data) {
            secret_item_delete(item, nullptr, callback, data);
        });
        GError* rawError = nullptr;
        const bool deleted = secret_item_delete_finish(item, result.get(), &rawError);
        ErrorPtr error(rawError);
        // The first failure ends the loop; items deleted before it stay deleted.
        if (!deleted) {
            self->service.reset();
            unavailable("a value could not be removed", error);
        }
    }
}

// ---- The store ----

LibsecretKeyValue::LibsecretKeyValue() : LibsecretKeyValue(QStringLiteral("quilvaret")) {}

LibsecretKeyValue::LibsecretKeyValue(QString app) : connection_(std::make_shared<Connection>()) {
    connection_->app = std::move(app);
}

LibsecretKeyValue::~LibsecretKeyValue() = default;

QCoro::Task<std::optional<QString>> LibsecretKeyValue::read(QString key) {
    return Connection::read(connection_, std::move(key));
}

QCoro::Task<QList<std::optional<QString>>> LibsecretKeyValue::readMany(QStringList keys) {
    return Connection::readMany(connection_, std::move(keys));
}

QCoro::Task<void> LibsecretKeyValue::write(QString key, QString value) {
    return Connection::write(connection_, std::move(key), std::move(value));
}

QCoro::Task<void> LibsecretKeyValue::remove(QString key) {
    // Differs from removeAll only in the query: with the key attribute set, other keys do not
    // match.
    return Connection::removeMatching(connection_, attributes(connection_->app, key));
}

QCoro::Task<void> LibsecretKeyValue::removeAll() {
    return Connection::removeMatching(connection_, attributes(connection_->app, std::nullopt));
}
