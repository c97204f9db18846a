// The secure key-value store on Linux: the Secret Service (a keyring daemon on the session bus) through
// libsecret. Values are items of this program's own schema, so removeAll never touches other programs' items.
//
// Every call goes through libsecret's asynchronous API; its callbacks run on the GLib main context, which
// Qt's event dispatcher runs on Linux, so nothing blocks the event loop. The store never shows a password
// prompt: a locked keyring that the daemon cannot unlock by itself makes the store "unavailable".
#pragma once

#include <memory>

#include "platform/secure_key_value.h"

class LibsecretKeyValue : public SecureKeyValue {
public:
    // The program's items on the standard Secret Service.
    LibsecretKeyValue();
    // Items whose "app" attribute is app: tests keep their items apart from the program's this way.
    explicit LibsecretKeyValue(QString app);
    ~LibsecretKeyValue() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    // One search through this program's items, with their values.
    QCoro::Task<QList<std::optional<QString>>> readMany(QStringList keys) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<void> removeAll() override;

    // The schema name of the items.
    static constexpr const char* kSchemaName = "app.quilvaret.Secret";

private:
    // The connection to the service, shared with calls still running when the store is destroyed.
    struct Connection;
    std::shared_ptr<Connection> connection_;
};
