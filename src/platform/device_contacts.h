// The device's address book: whether the program may read it, and all of its entries with their phone
// numbers and e-mail addresses. This desktop has no address book, so `DesktopContacts` never grants
// reading and holds no entries.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

// One address-book entry.
struct PhoneContact {
    QString name;  // "" when the entry has none
    QStringList phones;
    QStringList emails;
    bool operator==(const PhoneContact&) const = default;
};

class DeviceContacts {
public:
    virtual ~DeviceContacts() = default;
    virtual QCoro::Task<bool> hasPermission() = 0;
    // Every entry, in the address book's order.
    virtual QCoro::Task<QList<PhoneContact>> read() = 0;

    // An entry as a platform address book reports it: each number in the platform's normalised form when
    // it has one, else as typed ((typed, normalised) pairs).
    static PhoneContact entry(const QString& name, const QList<std::pair<QString, QString>>& phones,
                              const QStringList& emails);
};

// The desktop's: no address book, so never any permission and no entries.
class DesktopContacts : public DeviceContacts {
public:
    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<QList<PhoneContact>> read() override;
};
