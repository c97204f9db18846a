/*
 * Builds address-book entries from platform data, and answers for a desktop without an address
 * book.
 */
#include "platform/device_contacts.h"

PhoneContact DeviceContacts::entry(const QString& name, const QList<std::pair<QString, QString>>& phones,
                                   const QStringList& emails) {
    PhoneContact contact;
    contact.name = name;
    // The pair ("0301", "+49301") gives "+49301"; ("112", "") keeps "112".
    for (const auto& [typed, normalised] : phones) contact.phones.append(normalised.isEmpty() ? typed : normalised);
    contact.emails = emails;
    return contact;
}

QCoro::Task<bool> DesktopContacts::hasPermission() {
    co_return false;
}

QCoro::Task<QList<PhoneContact>> DesktopContacts::read() {
    co_return QList<PhoneContact>{};
}
