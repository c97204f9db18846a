// Finding which people of the device's address book have an account: their numbers are brought into one
// international form, the server is asked which of them belong to accounts, the matches are kept in the
// account's meta table, and people who joined since the previous check are announced. One finder per
// session (`contactsFor`). This desktop has no address book, so a check that is switched on only notes
// that it cannot see the contacts; nothing in the program switches matching on or off.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "platform/device_contacts.h"

class Session;

// One account that matched a number of the address book.
struct ContactMatch {
    QString name;  // the address-book entry's name; may be empty
    QString username;
    std::optional<QString> displayName;
    QString phone;  // as the server returned it

    bool operator==(const ContactMatch&) const = default;

    // {"n", "u", "d", "p"}; "d" only with a display name.
    Json toJson() const;
    // None unless the value is an object whose "u" is a text. A "d" that is neither text nor absent
    // throws std::runtime_error.
    static std::optional<ContactMatch> fromJson(const Json& value);
};

class ContactsFinder : public QObject {
    Q_OBJECT
public:
    static constexpr int kBatch = 500;
    static constexpr int kMaxNumbers = 5000;
    static constexpr qint64 kDueSeconds = 20 * 3600;
    static constexpr const char* kEnabledKey = "contacts.find";
    static constexpr const char* kMatchesKey = "contacts.matches";
    static constexpr const char* kCheckedKey = "contacts.checked";
    static constexpr const char* kNoPermission =
        "Quilvaret can't see your contacts any more. Allow it in the system settings, or switch this off.";
    static constexpr const char* kCheckFailed = "Couldn't check your contacts just now. Try again later.";

    // The address book each new finder of `contactsFor` reads: the desktop's (none) unless replaced.
    static std::function<std::shared_ptr<DeviceContacts>()>& deviceSource();

    ContactsFinder(Session& session, std::shared_ptr<DeviceContacts> device, QObject* parent = nullptr);

    Session& session() const { return m_session; }
    DeviceContacts& device() const { return *m_device; }
    bool enabled() const { return m_enabled; }
    bool checking() const { return m_checking; }
    const QList<ContactMatch>& matches() const { return m_matches; }
    const std::optional<QDateTime>& lastChecked() const { return m_lastChecked; }
    bool loaded() const { return m_loaded; }
    const std::optional<QString>& problem() const { return m_problem; }

    // Reads the stored state, once per finder; unreadable state stops the reading quietly.
    QCoro::Task<void> load();
    // Checks when matching is on, no check runs and the last check is 20 hours old or more (or none).
    QCoro::Task<void> checkIfDue();
    // Checks and answers the matches afterwards; with `announce` the people new since the last check are
    // announced through the session's notice.
    QCoro::Task<QList<ContactMatch>> check(bool announce = true);

    // The name to show: the entry's name, else the display name, else "@" + username.
    static QString label(const ContactMatch& match);
    // The announcement of people who joined, led by the first of them.
    static QString joinedLine(const QList<ContactMatch>& matches);
    // The international form (+ and 8 to 15 digits) of a number as typed, or none.
    static std::optional<QString> normalisePhone(const QString& typed, const std::optional<QString>& dialCode);
    // The calling code of the platform's country, or none.
    static std::optional<QString> localDialCode();
    // The calling code of a country code as a locale gives it, or none.
    static std::optional<QString> dialCodeFor(const QString& country);

    // The dial code a check uses; the platform's unless replaced.
    std::function<std::optional<QString>()> dialCode = &ContactsFinder::localDialCode;

signals:
    void changed();

private:
    QCoro::Task<QList<ContactMatch>> lookUp(QList<std::pair<QString, QString>> numbers);
    QCoro::Task<void> commit(QList<ContactMatch> found, bool announce);

    Session& m_session;
    std::shared_ptr<DeviceContacts> m_device;
    bool m_enabled = false;
    bool m_checking = false;
    QList<ContactMatch> m_matches;
    std::optional<QDateTime> m_lastChecked;
    bool m_loaded = false;
    std::optional<QString> m_problem;
};

// The session's finder, made on first use; it goes with its session.
ContactsFinder& contactsFor(Session& session);
