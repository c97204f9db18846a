// What the devserver knows of phone numbers: the number each account proved, the codes it "texted" (an
// outbox tests and developers read in place of a phone), the sign-ins by number it holds, and the reverse
// proofs that wait for a message from a phone. Held sign-ins run on a clock of their own that tests move
// on, so a wait of days passes at once.
#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <map>

namespace dev {

struct PhoneBook {
    // A sign-in by number held for some days unless the account's devices cancel it.
    struct Held {
        qint64 id = 0;
        qint64 userId = 0;
        QString request;  // the id the signing-in device asks about
        QString deviceName;
        QString platform;
        QDateTime readyAt;
        bool cancelled = false;
    };
    // A code-bought ticket: the account it signs in to.
    struct Ticket {
        qint64 userId = 0;
    };
    // A reverse proof: the person sends `text` from their phone.
    struct Reverse {
        QString id;
        qint64 userId = 0;
        QString text;
        QString status = QStringLiteral("waiting");  // "waiting", "received" or "expired"
        QString phone;                               // the sender, once received
    };
    // A number being added by a texted code.
    struct Adding {
        QString phone;
        QString code;
    };

    std::map<qint64, QString> numbers;            // proved number by user id
    std::map<qint64, bool> discoverable;          // by user id
    std::map<QString, QString> outbox;            // the last code texted, by number
    std::map<QString, QString> signInCodes;       // the sign-in code on offer, by number
    std::map<QString, Ticket> tickets;
    std::map<qint64, Held> held;                  // by id
    std::map<QString, Reverse> reverses;          // by id
    std::map<qint64, Adding> adding;              // by user id
    qint64 lastHeldId = 0;
    int waitDays = 7;
    // Which ways of adding a number the server offers.
    bool whatsapp = true;
    bool smsIn = true;
    bool smsCode = true;
    // How far the phone clock runs ahead of the real one.
    qint64 clockSkewSeconds = 0;

    QDateTime now() const { return QDateTime::currentDateTimeUtc().addSecs(clockSkewSeconds); }
    // The user whose proved number this is, 0 when none.
    qint64 ownerOf(const QString& phone) const {
        for (const auto& [userId, number] : numbers)
            if (number == phone) return userId;
        return 0;
    }
};

}  // namespace dev
