/*
 * Works out small decisions for the settings screens from accounts, the user record and window
 * sizes, and holds no state of its own. homeHosts, ownLinks and otherServer compare hosts, which
 * hostOf reduces to lower case. Flags in the user record count only as JSON booleans set to true,
 * so a missing record or a value like 1 reads as false. For the hub, hubLayout sets the window's
 * height against hubEstimate.
 */
#include "core/settings/settings_rules.h"

#include <QRegularExpression>
#include <QUrl>

#include "core/app/app_state.h"
#include "core/session/session.h"

#ifndef QUILVARET_WEB_DOMAIN
// An override has to be a quoted string too, since QStringLiteral takes only a literal.
#define QUILVARET_WEB_DOMAIN "quilvaret.app"
#endif

namespace settings {

namespace {

QString hostOf(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::TolerantMode);
    // host() drops the port, so servers that differ only in port give the same host. A bare name
    // without a scheme parses as a path and gives an empty string.
    return url.isValid() ? url.host().toLower() : QString();
}

}  // namespace

QString webDomain() { return QStringLiteral(QUILVARET_WEB_DOMAIN); }

QStringList homeHosts(const QString& defaultServer) {
    const QString domain = webDomain().toLower();
    QStringList hosts{domain, QStringLiteral("www.") + domain};
    if (const QString host = hostOf(defaultServer); !host.isEmpty()) hosts << host;
    return hosts;
}

QList<QUrl> ownLinks(const QString& text, const QString& accountServer) {
    const QString domain = webDomain().toLower();
    const QString server = hostOf(accountServer);
    QList<QUrl> links;
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        const QUrl url(word, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http")) continue;
        const QString host = url.host().toLower();
        // Has to come before the comparisons: server is empty when the account's address has no
        // host, and an empty host would then match it.
        if (host.isEmpty()) continue;
        if (host == domain || host == QStringLiteral("www.") + domain || host == server) links.append(url);
    }
    return links;
}

QString otherServer(const Account& account, const QString& defaultServer) {
    const QString host = hostOf(account.server());
    if (host.isEmpty() || homeHosts(defaultServer).contains(host)) return {};
    return QStringLiteral(" · ") + host;
}

bool hasName(const Account& account) { return !account.displayName().value_or(QString()).trimmed().isEmpty(); }

std::optional<Account> currentAccount(const AppState& state) {
    const Session* session = state.session();
    if (!session) return std::nullopt;
    const QString id = session->account().id();
    for (const Account& account : state.accounts())
        if (account.id() == id) return account;
    return session->account();
}

QString addAccountTitle(int count) {
    return QStringLiteral("Add another account (%1 of %2)").arg(count).arg(AppState::kMaxAccounts);
}

QString signOutTitle(const QString& username) { return QStringLiteral("Sign out @%1?").arg(username); }

QString appLockLine(const LockConfig& config) {
    if (!config.enabled) return QStringLiteral("Off");
    QString line = config.method == QLatin1String("pattern") ? QStringLiteral("Pattern") : QStringLiteral("PIN");
    if (config.biometric) line += QStringLiteral(" + fingerprint");
    return line;
}

QString phoneLine(const std::optional<Json>& user) {
    const Json* young = user && user->is_object() ? json::find(*user, "under_18") : nullptr;
    if (young && young->is_boolean() && young->get<bool>())
        return QStringLiteral("Optional. People you don't know can't find you. Share your link or QR code with friends.");
    return QStringLiteral("Optional: lets people who have your number find you");
}

QString reportLine(bool bugButton) {
    QString line = QStringLiteral("Tell us what went wrong. Add a picture if it helps.");
    if (bugButton) line += QStringLiteral(" The red bug button adds one of the screen: click X to leave it out.");
    return line;
}

// Compares the whole address text, unlike otherServer, so a different port is enough to show the
// row.
bool showServerRow(const Account& account, const QString& defaultServer) { return account.server() != defaultServer; }

bool isAdmin(const std::optional<Json>& user) {
    const Json* admin = user && user->is_object() ? json::find(*user, "is_admin") : nullptr;
    return admin && admin->is_boolean() && admin->get<bool>();
}

int hubEstimate(const HubShape& shape) { return (shape.head ? 108 : 0) + 12 + 70 * shape.groups + 64 * shape.tiles; }

HubLayout hubLayout(int width, int height, const HubShape& shape) {
    HubLayout layout;
    // With a head, 3 groups and 6 tiles the estimate is 108 + 12 + 210 + 384 = 714. A window 800
    // wide and 700 high is too short for that and gets two columns, cards and a width of 960; at
    // 714 high it keeps one list at 640.
    layout.two = width >= 720 && height < hubEstimate(shape);
    layout.cards = width >= 1000 || layout.two;
    layout.maxWidth = !layout.cards ? 640 : layout.two ? 960 : 760;
    return layout;
}

}  // namespace settings
