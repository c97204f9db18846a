// The self-updater: the release the server offers for the Windows program, the banner's state, and the
// download, check and start of its installer. Releases are asked of the program's built-in server only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/json.h"

class Api;
class SecureKeyValue;

// One offered release.
struct AppRelease {
    QString version;
    qint64 build = 0;
    QString url;  // always "https://..."
    std::optional<qint64> size;
    QString notes;
    std::optional<QString> sha256;

    // "48.2 MB" for a size above 0, else "".
    QString sizeText() const;
    // The answer's "notes": a text, or a list whose items are trimmed, the empty ones dropped, the rest
    // joined with line breaks; anything else is "".
    static QString notesOf(const Json& notes);
};

class Updates : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kBuild = 306;
    static constexpr const char* kVersionName = "1.0.42";
    static constexpr const char* kPlatform = "windows";
    static constexpr std::chrono::seconds kCheckPause{600};
    static constexpr std::chrono::seconds kDismissFor{259'200};
    static constexpr std::chrono::seconds kCheckTimeout{15};

    explicit Updates(std::shared_ptr<SecureKeyValue> secure, QObject* parent = nullptr);

    // Asks GET /app/release (at most once in 600 s unless forced) and gives the offered release. An
    // ApiException clears the pause and reaches the caller of a forced check; other failures are dropped.
    QCoro::Task<std::optional<AppRelease>> check(Api& client, bool force);
    // Takes the decoded answer: the offered release (or none) and the forced flag.
    void apply(const Json& answer);
    bool showBanner() const;
    // Closes the banner of the offered build for 3 days (never a forced one).
    QCoro::Task<void> dismiss();

    const std::optional<AppRelease>& release() const { return release_; }
    bool forced() const { return forced_; }

signals:
    void changed();

private:
    QCoro::Task<void> loadDismissal();

    std::shared_ptr<SecureKeyValue> secure_;
    std::optional<AppRelease> release_;
    bool forced_ = false;
    std::optional<qint64> lastCheckMs_;
    std::optional<qint64> dismissedBuild_;
    std::optional<qint64> dismissedAtMs_;
    bool loaded_ = false;
};

// What the update steps reach outside the program; tests replace it, so they neither start processes
// nor open a browser nor quit.
struct UpdateHooks {
    // Starts the installer with its arguments without waiting for it; false when it did not start.
    std::function<bool(const QString& path, const QStringList& arguments)> startInstaller;
    // Opens the address in the external browser; false when no browser could be opened.
    std::function<bool(const QUrl& address)> openBrowser;
    // Ends the program so the installer can replace it.
    std::function<void()> quit;
    // The folder the download's private folder is made in.
    QString tempFolder;
};

// The hooks in use: on this build the installer never starts ("not started"), the browser is not opened
// until the user interface sets its opener, and quit does nothing until the program sets it.
UpdateHooks& updateHooks();

namespace update_download {

inline constexpr std::chrono::seconds kStartTimeout{30};
inline constexpr std::chrono::seconds kStallTimeout{60};
inline constexpr const char* kFileName = "quilvaret-setup.exe";
inline const QStringList kInstallerArguments{QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                             QStringLiteral("/NORESTART"), QStringLiteral("/relaunch=1")};

// Downloads the installer and checks it: 200 only, no gap above 60 s, the announced size and the SHA-256
// digest (a release without a digest is refused). The path of "quilvaret-setup.exe" in a new private
// folder "quilvaret-update-*", or none after the console line "update download: <error>".
QCoro::Task<std::optional<QString>> download(AppRelease release, std::function<void(double)> progress);
// Starts the installer with its four arguments; false after "update run: <error>".
bool run(const QString& path);

// The whole update after "Update now": download, start the installer and quit (true); or the bug-log
// line "update: download or installer failed" (false). progress gets none first, then fractions up to
// 0.99, then 1 when the installer started.
QCoro::Task<bool> install(AppRelease release, std::function<void(std::optional<double>)> progress);

// After "Update now": install, and when that fails, the browser fallback.
enum class UpdateOutcome { Installing, BrowserOpened, BrowserFailed };
QCoro::Task<UpdateOutcome> installOrBrowse(AppRelease release, std::function<void(std::optional<double>)> progress);

// The browser fallback: opens the release's address; false when no browser could be opened.
bool openInBrowser(const AppRelease& release);
// "Couldn't open the browser. Go to <host>/download"
QString browserFailedText(const AppRelease& release);

}  // namespace update_download
