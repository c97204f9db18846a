// An address book that lets the program read it and holds the entries a test gives.
#pragma once

#include <QList>
#include <utility>

#include "platform/device_contacts.h"

namespace test {

class AddressBook : public DeviceContacts {
public:
    explicit AddressBook(QList<PhoneContact> entries) : entries(std::move(entries)) {}
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<QList<PhoneContact>> read() override {
        QList<PhoneContact> out = entries;
        co_return out;
    }
    QList<PhoneContact> entries;
};

}  // namespace test
