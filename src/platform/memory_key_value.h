// A secure key-value store kept in memory, for tests: it can be switched to "unavailable" to play a
// locked keyring or a missing service.
#pragma once

#include <QMap>

#include "platform/secure_key_value.h"

class MemoryKeyValue : public SecureKeyValue {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<void> removeAll() override;

    // While set, every operation fails with SecureStoreUnavailable.
    void setUnavailable(bool unavailable) { unavailable_ = unavailable; }
    // Direct access for test set-up and checks.
    QMap<QString, QString>& values() { return values_; }

private:
    void check() const;

    QMap<QString, QString> values_;
    bool unavailable_ = false;
};
