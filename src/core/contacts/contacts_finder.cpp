/*
 * Turns address-book entries into a stored list of matched accounts. A check first loads the saved
 * state, then reads the device, brings the numbers into one form and hands them to lookUp, which
 * asks the server in batches; commit sorts, stores and announces the result. The finder can be
 * destroyed while a coroutine is suspended, so a QPointer is tested after awaits before members
 * are touched again. The m_checking flag keeps a second check from starting while one runs.
 */
#include "core/contacts/contacts_finder.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/net/api.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"

// ---- ContactMatch ----

Json ContactMatch::toJson() const {
    Json out = Json::object();
    out["n"] = name;
    out["u"] = username;
    if (displayName) out["d"] = *displayName;
    out["p"] = phone;
    return out;
}

std::optional<ContactMatch> ContactMatch::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::optional<QString> username = json::optString(value, "u");
    if (!username) return std::nullopt;
    ContactMatch match;
    match.username = *username;
    const Json* name = json::find(value, "n");
    match.name = name ? json::text(*name) : QString();
    if (const Json* shown = json::find(value, "d")) {
        if (!shown->is_string()) throw std::runtime_error("a stored display name is not text");
        match.displayName = shown->get<QString>();
    }
    const Json* phone = json::find(value, "p");
    match.phone = phone ? json::text(*phone) : QString();
    return match;
}

// ---- ContactsFinder ----

std::function<std::shared_ptr<DeviceContacts>()>& ContactsFinder::deviceSource() {
    // Returned by reference so that a caller can replace the factory; finders already made keep
    // the device they were given.
    static std::function<std::shared_ptr<DeviceContacts>()> source = [] {
        return std::make_shared<DesktopContacts>();
    };
    return source;
}

ContactsFinder::ContactsFinder(Session& session, std::shared_ptr<DeviceContacts> device, QObject* parent)
    : QObject(parent), m_session(session), m_device(std::move(device)) {
    // With a null device replaced here, device() and check() can dereference m_device without
    // testing it.
    if (!m_device) m_device = std::make_shared<DesktopContacts>();
}

QCoro::Task<void> ContactsFinder::load() {
    if (m_loaded) co_return;
    // Set before the first await, so overlapping calls do not read the store twice.
    m_loaded = true;
    QPointer<ContactsFinder> self(this);
    LocalStore& store = m_session.store();
    try {
        const std::optional<Json> enabled = co_await store.meta(QString::fromLatin1(kEnabledKey));
        if (!self) co_return;
        m_enabled = enabled && enabled->is_boolean() && enabled->get<bool>();

        const std::optional<Json> stored = co_await store.meta(QString::fromLatin1(kMatchesKey));
        if (!self) co_return;
        if (stored) {
            if (!stored->is_string()) throw std::runtime_error("stored matches are not text");
            // The list is JSON text inside a JSON string, as commit writes it, so it takes a
            // second parse.
            const std::optional<Json> list = json::parse(QByteArray::fromStdString(stored->get<std::string>()));
            if (!list || !list->is_array()) throw std::runtime_error("stored matches are not a list");
            // Built aside and assigned only once the whole list is read: fromJson throws on a bad
            // "d", and m_matches must then stay as it was. Elements without a username are merely
            // dropped.
            QList<ContactMatch> matches;
            for (const Json& element : *list)
                if (std::optional<ContactMatch> match = ContactMatch::fromJson(element)) matches.append(*match);
            m_matches = matches;
        }

        const std::optional<Json> checked = co_await store.meta(QString::fromLatin1(kCheckedKey));
        if (!self) co_return;
        if (checked && checked->is_string()) {
            const QDateTime at = QDateTime::fromString(checked->get<QString>(), Qt::ISODateWithMs);
            if (at.isValid()) m_lastChecked = at;
        }
    } catch (const std::exception&) {
        // What was read so far stays.
    }
    if (!self) co_return;
    emit changed();
}

QCoro::Task<void> ContactsFinder::checkIfDue() {
    QPointer<ContactsFinder> self(this);
    co_await load();
    if (!self || !m_enabled || m_checking) co_return;
    if (m_lastChecked) {
        // A time in the future counts as recent too.
        const qint64 since = m_lastChecked->secsTo(Clock::now());
        // A check 19 hours ago gives 68400, below 72000, so nothing happens yet.
        if (since < kDueSeconds) co_return;
    }
    co_await check(true);
}

QCoro::Task<QList<ContactMatch>> ContactsFinder::check(bool announce) {
    QPointer<ContactsFinder> self(this);
    co_await load();
    if (!self) co_return QList<ContactMatch>{};
    // A check that is switched off or already running answers the matches known now and changes no
    // state.
    if (!m_enabled || m_checking) {
        QList<ContactMatch> now = m_matches;
        co_return now;
    }
    m_checking = true;
    m_problem.reset();
    emit changed();

    // This copy of the pointer keeps the device alive across the awaits, even if the finder goes
    // meanwhile.
    std::shared_ptr<DeviceContacts> device = m_device;
    bool allowed = false;
    try {
        allowed = co_await device->hasPermission();
    } catch (const std::exception&) {
        // Failing to ask counts as a refusal, so the user sees the permission message.
        allowed = false;
    }
    if (!self) co_return QList<ContactMatch>{};
    if (!allowed) {
        m_problem = QString::fromUtf8(kNoPermission);
    } else {
        try {
            const QList<PhoneContact> entries = co_await device->read();
            if (!self) co_return QList<ContactMatch>{};
            const std::optional<QString> code = dialCode ? dialCode() : std::nullopt;
            // Number to the first entry's name, in the address book's order.
            QList<std::pair<QString, QString>> numbers;
            // Duplicates are judged after normalising. With dial code 44, "0123 456789" and "+44
            // 123 456789" both become +44123456789, and the entry that comes first gives the name.
            QSet<QString> seen;
            for (const PhoneContact& entry : entries)
                for (const QString& typed : entry.phones) {
                    const std::optional<QString> number = normalisePhone(typed, code);
                    if (!number || seen.contains(*number)) continue;
                    seen.insert(*number);
                    numbers.append({*number, entry.name});
                }
            // The cap counts distinct numbers and drops those latest in the address book; 5000
            // numbers in batches of 500 mean at most ten requests.
            if (numbers.size() > kMaxNumbers) numbers.resize(kMaxNumbers);
            QList<ContactMatch> found = co_await lookUp(numbers);
            if (!self) co_return QList<ContactMatch>{};
            co_await commit(found, announce);
            if (!self) co_return QList<ContactMatch>{};
        } catch (const std::exception&) {
            if (!self) co_return QList<ContactMatch>{};
            // Failures of the device, the lookup and the store all end here. The earlier matches
            // stay unless commit had already replaced them.
            m_problem = QString::fromUtf8(kCheckFailed);
        }
    }
    // Has to be cleared after a refusal and a failure too, or every later check would be turned
    // away at the top.
    m_checking = false;
    emit changed();
    QList<ContactMatch> result = m_matches;
    co_return result;
}

// Asks for the accounts behind the numbers and keeps the server's order. An exception from any
// batch leaves the function, so the matches of earlier batches are dropped with it.
QCoro::Task<QList<ContactMatch>> ContactsFinder::lookUp(QList<std::pair<QString, QString>> numbers) {
    QHash<QString, QString> names;
    for (const auto& [number, name] : numbers) names.insert(number, name);
    QList<ContactMatch> found;
    QSet<QString> usernames;
    Api& api = m_session.api();
    for (qsizetype start = 0; start < numbers.size(); start += kBatch) {
        Json phones = Json::array();
        // The last batch may be short: 1200 numbers go out as 500, 500 and 200.
        for (qsizetype i = start; i < std::min(numbers.size(), start + kBatch); ++i) phones.push_back(numbers[i].first);
        Json body = Json::object();
        body["phones"] = std::move(phones);
        const Json answer = co_await api.post(QStringLiteral("/contacts/lookup"), std::move(body));
        const Json* list = json::find(answer, "matches");
        // An absent or null list means no matches in this batch; any other non-list ends the whole
        // lookup.
        if (!list || list->is_null()) continue;
        if (!list->is_array()) throw std::runtime_error("the lookup's matches are not a list");
        for (const Json& element : *list) {
            if (!element.is_object()) continue;
            const std::optional<QString> username = json::optString(element, "username");
            // The set spans all batches, so an account found under two numbers is kept once, with
            // the phone of its first appearance.
            if (!username || usernames.contains(*username)) continue;
            usernames.insert(*username);
            ContactMatch match;
            match.username = *username;
            const Json* phone = json::find(element, "phone");
            match.phone = phone && !phone->is_null() ? json::text(*phone) : QString();
            // Finds the name only if the server returns the number exactly as it was sent;
            // otherwise the name is empty and label falls back to the display name or username.
            match.name = names.value(match.phone);
            match.displayName = json::optString(element, "display_name");
            found.append(match);
        }
    }
    co_return found;
}

QCoro::Task<void> ContactsFinder::commit(QList<ContactMatch> found, bool announce) {
    // Stable, so people with equal labels keep the order of the server's answers.
    std::stable_sort(found.begin(), found.end(), [](const ContactMatch& a, const ContactMatch& b) {
        return label(a).toLower() < label(b).toLower();
    });
    // The old usernames and the missing check time must be noted before both members are
    // overwritten below. On a first check everyone would count as new, so nobody is announced.
    QSet<QString> before;
    for (const ContactMatch& match : m_matches) before.insert(match.username);
    const bool firstEver = !m_lastChecked;

    m_matches = found;
    m_lastChecked = Clock::now();
    Json list = Json::array();
    for (const ContactMatch& match : found) list.push_back(match.toJson());
    QPointer<ContactsFinder> self(this);
    LocalStore& store = m_session.store();
    co_await store.setMeta(QString::fromLatin1(kEnabledKey), Json(m_enabled));
    if (!self) co_return;
    co_await store.setMeta(QString::fromLatin1(kMatchesKey), Json(QString::fromUtf8(json::dump(list))));
    if (!self) co_return;
    // The time is written last: if an earlier write throws, the store keeps its old time and not a
    // fresh one.
    co_await store.setMeta(QString::fromLatin1(kCheckedKey), Json(payload::isoUtc(*m_lastChecked)));
    if (!self) co_return;

    QList<ContactMatch> newcomers;
    if (!firstEver)
        for (const ContactMatch& match : found)
            if (!before.contains(match.username)) newcomers.append(match);
    // The newcomers follow the sorted order, so the notice is led by the first label of the
    // alphabet.
    if (announce && !newcomers.isEmpty()) m_session.showNotice(joinedLine(newcomers));
}

QString ContactsFinder::label(const ContactMatch& match) {
    // Trimmed before the test, so a name made only of spaces falls through to the next choice.
    const QString name = match.name.trimmed();
    if (!name.isEmpty()) return name;
    const QString shown = match.displayName.value_or(QString()).trimmed();
    if (!shown.isEmpty()) return shown;
    return u'@' + match.username;
}

QString ContactsFinder::joinedLine(const QList<ContactMatch>& matches) {
    if (matches.isEmpty()) return {};
    const QString first = label(matches.first());
    const qsizetype n = matches.size();
    if (n == 1) return first + QStringLiteral(" from your contacts joined Quilvaret. Say hi from New chat.");
    const QString others = n == 2 ? QStringLiteral("1 other") : QString::number(n - 1) + QStringLiteral(" others");
    return first + QStringLiteral(" and ") + others +
           QStringLiteral(" from your contacts joined Quilvaret. See them in New chat > My contacts.");
}

std::optional<QString> ContactsFinder::normalisePhone(const QString& typed, const std::optional<QString>& dialCode) {
    static const QRegularExpression stripped(QStringLiteral("[\\s().\\-/]"));
    static const QRegularExpression national(QStringLiteral("^[0-9]{6,14}$"));
    static const QRegularExpression international(QStringLiteral("^\\+[1-9][0-9]{7,14}$"));
    QString text = typed;
    text.remove(stripped);
    // Has to come before the national branch, which would take the 13 digits of "0033 1 23 45 67
    // 89" for a local number. Here they become +33123456789, and no dial code is needed.
    if (text.startsWith(QStringLiteral("00"))) text = u'+' + text.mid(2);
    if (!text.startsWith(u'+')) {
        if (!dialCode) return std::nullopt;
        if (!national.match(text).hasMatch()) return std::nullopt;
        // Drops a single leading zero: with code 44, 0123456789 becomes +44123456789.
        if (text.startsWith(u'0')) text.remove(0, 1);
        text = u'+' + *dialCode + text;
    }
    // Both routes are checked here, as a short national number can pass its own pattern and still
    // fail: 234567 with code 1 gives +1234567, only 7 digits.
    if (!international.match(text).hasMatch()) return std::nullopt;
    return text;
}

std::optional<QString> ContactsFinder::localDialCode() {
    const QLocale::Territory territory = QLocale::system().territory();
    if (territory == QLocale::AnyTerritory) return std::nullopt;
    return dialCodeFor(QLocale::territoryToCode(territory));
}

std::optional<QString> ContactsFinder::dialCodeFor(const QString& country) {
    // Superseded country codes are replaced before the table is asked, so "DD" becomes "DE" and
    // gives 49. For a country outside the table there is no code, and normalisePhone then accepts
    // only numbers written internationally.
    static const QHash<QString, QString> aliases{{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"},
                                                 {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
    static const QHash<QString, QString> codes{
        {"GB", "44"},  {"IE", "353"}, {"US", "1"},   {"CA", "1"},   {"AU", "61"},  {"NZ", "64"},  {"ZA", "27"},
        {"NG", "234"}, {"KE", "254"}, {"GH", "233"}, {"UG", "256"}, {"TZ", "255"}, {"ZW", "263"}, {"IN", "91"},
        {"PK", "92"},  {"BD", "880"}, {"LK", "94"},  {"AE", "971"}, {"SA", "966"}, {"EG", "20"},  {"TR", "90"},
        {"DE", "49"},  {"FR", "33"},  {"ES", "34"},  {"PT", "351"}, {"IT", "39"},  {"NL", "31"},  {"BE", "32"},
        {"CH", "41"},  {"AT", "43"},  {"SE", "46"},  {"NO", "47"},  {"DK", "45"},  {"FI", "358"}, {"PL", "48"},
        {"RO", "40"},  {"GR", "30"},  {"BR", "55"},  {"MX", "52"},  {"PH", "63"},  {"MY", "60"},  {"SG", "65"},
        {"ID", "62"},  {"JP", "81"},  {"KR", "82"},  {"CN", "86"},  {"HK", "852"}};
    if (country.isEmpty()) return std::nullopt;
    const QString code = aliases.value(country, country).toUpper();
    const auto found = codes.constFind(code);
    if (found == codes.constEnd()) return std::nullopt;
    return *found;
}

ContactsFinder& contactsFor(Session& session) {
    // The session's child list serves as the registry: a new finder gets the session as its
    // parent, which is how the next call finds it.
    if (auto* finder = session.findChild<ContactsFinder*>(QString(), Qt::FindDirectChildrenOnly)) return *finder;
    return *new ContactsFinder(session, ContactsFinder::deviceSource()(), &session);
}
