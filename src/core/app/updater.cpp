#include "core/app/updater.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <stdexcept>

#include "core/app/bug_log.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/completer.h"
#include "core/base/console.h"
#include "core/base/private_files.h"
#include "core/crypto/crypto.h"
#include "core/net/api.h"
#include "platform/secure_key_value.h"

namespace {

const QString kDismissedKey = QStringLiteral("update.dismissed");

qint64 nowMs() { return Clock::now().toMSecsSinceEpoch(); }

// A number's whole part; anything else is none.
std::optional<qint64> wholeNumber(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_integer()) return value->get<qint64>();
    const double number = value->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return static_cast<qint64>(std::trunc(number));
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A JSON value used as text: a string as it is, null as "", anything else as its JSON form.
QString asText(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    if (value.is_null()) return {};
    return QString::fromStdString(value.dump());
}

std::optional<qint64> parseInt(const QString& text) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

}  // namespace

QString AppRelease::sizeText() const {
    if (!size || *size <= 0) return {};
    return QString::number(static_cast<double>(*size) / 1'000'000.0, 'f', 1) + QStringLiteral(" MB");
}

QString AppRelease::notesOf(const Json& notes) {
    if (notes.is_string()) return QString::fromStdString(notes.get<std::string>());
    if (!notes.is_array()) return {};
    QStringList lines;
    for (const Json& item : notes) {
        const QString line = asText(item).trimmed();
        if (!line.isEmpty()) lines << line;
    }
    return lines.join(u'\n');
}

Updates::Updates(std::shared_ptr<SecureKeyValue> secure, QObject* parent)
    : QObject(parent), secure_(std::move(secure)) {}

QCoro::Task<void> Updates::loadDismissal() {
    loaded_ = true;
    QPointer<Updates> self(this);
    const std::optional<QString> stored = co_await secure_->read(kDismissedKey);
    if (!self || !stored) co_return;
    const QStringList parts = stored->split(u':');
    if (parts.size() != 2) co_return;
    dismissedBuild_ = parseInt(parts[0]);
    dismissedAtMs_ = parseInt(parts[1]);
}

QCoro::Task<std::optional<AppRelease>> Updates::check(Api& client, bool force) {
    // The state that owns this may go while a request runs: nothing is touched after that.
    QPointer<Updates> self(this);
    if (!loaded_) co_await loadDismissal();
    if (!self) co_return std::nullopt;
    const qint64 now = nowMs();
    if (!force && lastCheckMs_ && now - *lastCheckMs_ < std::chrono::milliseconds(kCheckPause).count())
        co_return std::optional<AppRelease>(release_);  // a copy: the task would move from the member
    lastCheckMs_ = now;
    Api::GetOptions options;
    options.timeout = kCheckTimeout;
    try {
        const Json answer = co_await client.get(QStringLiteral("/app/release"), options);
        if (!self) co_return std::nullopt;
        apply(answer);
    } catch (const ApiException&) {
        if (!self) co_return std::nullopt;
        lastCheckMs_.reset();
        if (force) throw;
    } catch (const std::exception&) {
        if (!self) co_return std::nullopt;
        // Anything else waits for the next pause like an answer would.
    }
    std::optional<AppRelease> offered = release_;
    co_return offered;
}

void Updates::apply(const Json& answer) {
    std::optional<AppRelease> offered;
    const Json* release = member(answer, "release");
    if (release && release->is_object()) {
        const qint64 build = wholeNumber(member(*release, "build")).value_or(0);
        const Json* platform = member(*release, kPlatform);
        const Json* url = platform ? member(*platform, "url") : nullptr;
        const QString address = url && url->is_string() ? asText(*url) : QString();
        if (build >= kBuild + 1 && address.startsWith(QLatin1String("https://"))) {
            AppRelease next;
            const Json* version = member(*release, "version");
            next.version = version ? asText(*version) : QString();
            next.build = build;
            next.url = address;
            next.size = wholeNumber(member(*platform, "size"));
            const Json* notes = member(*release, "notes");
            next.notes = notes ? AppRelease::notesOf(*notes) : QString();
            const Json* digest = member(*platform, "sha256");
            if (digest && digest->is_string()) next.sha256 = asText(*digest);
            offered = next;
        }
    }
    const Json* minimum = member(answer, "min_build");
    const qint64 minBuild = minimum ? wholeNumber(member(*minimum, kPlatform)).value_or(0) : 0;
    release_ = offered;
    forced_ = release_.has_value() && minBuild > kBuild;
    emit changed();
}

bool Updates::showBanner() const {
    if (!release_) return false;
    if (forced_) return true;
    if (dismissedBuild_ && *dismissedBuild_ == release_->build && dismissedAtMs_ &&
        nowMs() - *dismissedAtMs_ < std::chrono::milliseconds(kDismissFor).count())
        return false;
    return true;
}

QCoro::Task<void> Updates::dismiss() {
    if (!release_ || forced_) co_return;
    dismissedBuild_ = release_->build;
    dismissedAtMs_ = nowMs();
    emit changed();
    const QString value = QString::number(*dismissedBuild_) + u':' + QString::number(*dismissedAtMs_);
    co_await secure_->write(kDismissedKey, value);
}

UpdateHooks& updateHooks() {
    static UpdateHooks hooks{
        .startInstaller =
            [](const QString&, const QStringList&) {
                consoleLine("update run", QStringLiteral("not started: this build cannot start a Windows installer"));
                return false;
            },
        .openBrowser = [](const QUrl&) { return false; },
        .quit = [] {},
        .tempFolder = QDir::tempPath(),
    };
    return hooks;
}

namespace update_download {

namespace {

// The body of a 200 answer, read with a time limit for its start and for every gap; throws the reason.
QCoro::Task<QByteArray> fetch(const AppRelease& release, const std::function<void(double)>& progress) {
    auto* net = new QNetworkAccessManager;
    auto* gap = new ClockTimer;
    QNetworkRequest request{QUrl(release.url)};
    QNetworkReply* reply = net->get(request);
    Completer<QString> done;  // "" when the whole body arrived, else the reason
    QByteArray body;
    qint64 expected = 0;

    auto report = [&] {
        if (expected < 1) return;
        const double fraction = static_cast<double>(body.size()) / static_cast<double>(expected);
        if (progress) progress(std::clamp(fraction, 0.0, 0.99));
    };
    QObject::connect(gap, &ClockTimer::timeout, gap, [&] { done.complete(QStringLiteral("stalled")); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, gap, [&] {
        gap->start(kStallTimeout);
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() != 200) {
            done.complete(QStringLiteral("status ") + QString::number(status.toInt()));
            return;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        expected = length.isValid() ? length.toLongLong() : release.size.value_or(0);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, gap, [&] {
        body += reply->readAll();
        gap->start(kStallTimeout);
        report();
    });
    QObject::connect(reply, &QNetworkReply::finished, gap, [&] {
        body += reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError && status == 0)
            done.complete(reply->errorString());
        else if (status != 200)
            done.complete(QStringLiteral("status ") + QString::number(status));
        else
            done.complete(QString());
    });
    gap->start(kStartTimeout);

    const QString problem = co_await done;
    QObject::disconnect(reply, nullptr, gap, nullptr);
    gap->stop();
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
    gap->deleteLater();
    net->deleteLater();
    if (!problem.isEmpty()) throw std::runtime_error(problem.toStdString());
    QByteArray bytes = body;
    co_return bytes;
}

QString check(const AppRelease& release, const QByteArray& bytes) {
    if (!release.sha256 || release.sha256->isEmpty()) return QStringLiteral("the release has no SHA-256 digest");
    if (release.size && *release.size >= 1 && bytes.size() != *release.size)
        return QStringLiteral("size %1, expected %2").arg(bytes.size()).arg(*release.size);
    const QString digest = QString::fromLatin1(crypto::sha256(bytes).toHex());
    if (digest != release.sha256->toLower()) return QStringLiteral("SHA-256 digest differs");
    return {};
}

QCoro::Task<std::optional<QString>> fetchAndKeep(AppRelease release, std::function<void(double)> progress) {
    const QByteArray bytes = co_await fetch(release, progress);
    const QString problem = check(release, bytes);
    if (!problem.isEmpty()) throw std::runtime_error(problem.toStdString());
    QTemporaryDir folder(QDir(updateHooks().tempFolder).filePath(QStringLiteral("quilvaret-update-XXXXXX")));
    if (!folder.isValid()) throw std::runtime_error(folder.errorString().toStdString());
    folder.setAutoRemove(false);
    const QString path = folder.filePath(QString::fromLatin1(kFileName));
    if (!private_files::writeWhole(path, bytes)) {
        folder.remove();
        throw std::runtime_error("the installer could not be written");
    }
    std::optional<QString> kept = path;
    co_return kept;
}

}  // namespace

QCoro::Task<std::optional<QString>> download(AppRelease release, std::function<void(double)> progress) {
    try {
        std::optional<QString> path = co_await fetchAndKeep(release, progress);
        co_return path;
    } catch (const std::exception& error) {
        consoleLine("update download", errorText(error));
    }
    co_return std::nullopt;
}

bool run(const QString& path) { return updateHooks().startInstaller(path, kInstallerArguments); }

QCoro::Task<bool> install(AppRelease release, std::function<void(std::optional<double>)> progress) {
    if (progress) progress(std::nullopt);
    std::function<void(double)> fraction = [progress](double value) {
        if (progress) progress(value);
    };
    const std::optional<QString> path = co_await download(release, fraction);
    if (path && run(*path)) {
        if (progress) progress(1.0);
        BugLog::add(QStringLiteral("update: installer started for ") + release.version);
        updateHooks().quit();
        co_return true;
    }
    // An installer that did not start is of no further use: its private folder goes with it.
    if (path) QDir(QFileInfo(*path).absolutePath()).removeRecursively();
    BugLog::add(QStringLiteral("update: download or installer failed"));
    co_return false;
}

QCoro::Task<UpdateOutcome> installOrBrowse(AppRelease release, std::function<void(std::optional<double>)> progress) {
    const bool installing = co_await install(release, progress);
    if (installing) co_return UpdateOutcome::Installing;
    co_return openInBrowser(release) ? UpdateOutcome::BrowserOpened : UpdateOutcome::BrowserFailed;
}

bool openInBrowser(const AppRelease& release) { return updateHooks().openBrowser(QUrl(release.url)); }

QString browserFailedText(const AppRelease& release) {
    return QStringLiteral("Couldn't open the browser. Go to ") + QUrl(release.url).host() + QStringLiteral("/download");
}

}  // namespace update_download
