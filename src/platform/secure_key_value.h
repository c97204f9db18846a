// The operating system's secure key-value store: string values under string keys, kept for this program.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <optional>
#include <stdexcept>

// The store cannot answer now (locked, no service, D-Bus failure). Never to be read as "absent": a caller
// that made a new key on this error would replace a key it cannot see.
class SecureStoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecureKeyValue {
public:
    virtual ~SecureKeyValue() = default;

    // The value, or nothing when the key is absent; SecureStoreUnavailable when the store cannot tell.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // The values of the keys, in their order (nothing for an absent key), as read would give them one by
    // one; a store that can answer them with one look overrides it.
    virtual QCoro::Task<QList<std::optional<QString>>> readMany(QStringList keys) {
        QList<std::optional<QString>> values;
        values.reserve(keys.size());
        for (const QString& key : keys) values.append(co_await read(key));
        co_return values;
    }
    // SecureStoreUnavailable when the value could not be stored.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing an absent key succeeds; SecureStoreUnavailable when the store cannot be reached.
    virtual QCoro::Task<void> remove(QString key) = 0;
    // Removes every value of this program (and nothing else).
    virtual QCoro::Task<void> removeAll() = 0;
};
