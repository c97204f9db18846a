// The operating system's secure key-value store: string values under string keys, kept for this program.
#pragma once

#include <QString>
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
    // SecureStoreUnavailable when the value could not be stored.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing an absent key succeeds; SecureStoreUnavailable when the store cannot be reached.
    virtual QCoro::Task<void> remove(QString key) = 0;
    // Removes every value of this program (and nothing else).
    virtual QCoro::Task<void> removeAll() = 0;
};
