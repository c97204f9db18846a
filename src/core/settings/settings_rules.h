// The rules behind the settings screens that need no screen: which account the settings speak of, the
// texts of its name and server, the subtitles that follow a setting, and how the hub is laid out for a
// window's size.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "core/base/json.h"
#include "core/net/account.h"

class AppState;
struct LockConfig;

namespace settings {

// The product's own web domain (a build setting).
QString webDomain();
// The hosts that count as home: the web domain, the same with "www.", and the default server's host.
QStringList homeHosts(const QString& defaultServer);
// The words of the text (split at white space) that are the program's own links: http or https addresses
// on the web domain, the same with "www.", or the account's server; in the order they come.
QList<QUrl> ownLinks(const QString& text, const QString& accountServer);
// " · " and the host of the account's server when it is not a home host; "" otherwise or when the
// address does not parse.
QString otherServer(const Account& account, const QString& defaultServer);
// Whether the account has a display name that is not blank.
bool hasName(const Account& account);
// The app state's entry for the session's account, else the session's own account; none without a
// session.
std::optional<Account> currentAccount(const AppState& state);

// "Add another account (<count> of 5)".
QString addAccountTitle(int count);
// "Sign out @<username>?"
QString signOutTitle(const QString& username);
inline constexpr const char* kSignOutText = "Its chats are removed from this device. Your other devices keep them.";

// The app lock's subtitle: "Off", or the method ("PIN" or "Pattern") with " + fingerprint" when
// biometric unlock is on.
QString appLockLine(const LockConfig& config);
// The phone number row's subtitle for the user record: the longer one when "under_18" is exactly true.
QString phoneLine(const std::optional<Json>& user);
// The "Report a problem" subtitle; the bug button's sentence only while the button is on.
QString reportLine(bool bugButton);
// Whether the Help page shows the server address row: the account is not on the built-in server.
bool showServerRow(const Account& account, const QString& defaultServer);
// Whether the user record makes the user an administrator ("is_admin" exactly true).
bool isAdmin(const std::optional<Json>& user);

// How the hub's rows are laid out at a width and height.
struct HubShape {
    bool head = false;  // rows before the first heading
    int groups = 0;     // headings
    int tiles = 0;      // rows after the first heading that are not headings
};
struct HubLayout {
    bool cards = false;  // one card per group rather than one list
    bool two = false;    // two tiles side by side in each card
    int maxWidth = 640;  // of the centred column
    bool operator==(const HubLayout&) const = default;
};
// The height the hub's rows take in one list.
int hubEstimate(const HubShape& shape);
HubLayout hubLayout(int width, int height, const HubShape& shape);

}  // namespace settings
