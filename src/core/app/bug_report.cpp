/*
 * Gathers and sends bug reports. Process-wide counts say whether the bug button is hidden and
 * whether a screenshot must be left out, so every add or hold needs its matching remove or
 * release. A large picture is re-encoded on a worker thread by reportPicture() and replaced only
 * if that makes it smaller. bugContext() describes the app's state, sendReport() posts it with the
 * note and any picture, and bugSendError() turns a thrown failure into text for the user.
 */
#include "core/app/bug_report.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QFuture>
#include <QImage>
#include <QImageReader>
#include <QPromise>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <map>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/problem_texts.h"
#include "core/app/screen_guard.h"
#include "core/media/photo_tools.h"
#include "core/net/api.h"
#include "core/session/session.h"

#ifndef QUILVARET_BUILD_ID
// Stands in when the build does not define an id.
#define QUILVARET_BUILD_ID "0dev"
#endif

namespace {

// A count, not a flag, because several places can hide the button at once. With two holders, the
// first remove leaves 1 and the button stays hidden.
int g_hidden = 0;
std::map<NoCapture::Kind, int> g_noCapture;

}  // namespace

BugButtonHidden* BugButtonHidden::notifier() {
    // Created on first use and never deleted, so the signal can be emitted at any time.
    static BugButtonHidden* instance = new BugButtonHidden;
    return instance;
}

int BugButtonHidden::count() { return g_hidden; }

void BugButtonHidden::add() {
    ++g_hidden;
    emit notifier()->countChanged(g_hidden);
}

void BugButtonHidden::remove() {
    // A surplus remove is ignored and sends no signal. A negative count would swallow the next
    // add.
    if (g_hidden == 0) return;
    --g_hidden;
    emit notifier()->countChanged(g_hidden);
}

void BugButtonHidden::resetForTests() {
    g_hidden = 0;
    emit notifier()->countChanged(0);
}

void NoCapture::hold(Kind kind) { ++g_noCapture[kind]; }

void NoCapture::release(Kind kind) {
    int& held = g_noCapture[kind];
    // Stops at zero, since a negative count for one kind would cancel out another kind's hold in
    // count().
    if (held > 0) --held;
}

int NoCapture::count() {
    // Screens held by ScreenGuard count too: one of those and two private chats give 3. A
    // screenshot is fine only at 0.
    int total = ScreenGuard::held();
    for (const auto& [kind, held] : g_noCapture) total += held;
    return total;
}

QString NoCapture::leftOutLine() {
    // Looks up with find() because operator[] would insert an entry for each kind asked about.
    auto up = [](Kind kind) {
        const auto found = g_noCapture.find(kind);
        return found != g_noCapture.end() && found->second > 0;
    };
    // Only one reason is named, the first that applies in this order. If no kind is held, for
    // example when only ScreenGuard is, the general wording is used.
    const char* what = up(Kind::RecoveryPhrase) ? "a recovery phrase"
                       : up(Kind::PrivateChat)  ? "a private chat"
                       : up(Kind::ViewOnce)     ? "a view-once picture"
                                                : "a protected screen";
    return QStringLiteral("screenshot left out: %1 is on screen").arg(QLatin1String(what));
}

void NoCapture::resetForTests() { g_noCapture.clear(); }

// Returns an empty array when the bytes can't be read as a picture or encoded again.
// shrinkPicture() takes that as a sign to keep the original.
QByteArray standardPhoto(const QByteArray& bytes) {
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    // Turns the pixels the way the file's orientation mark says, so the new JPEG is upright
    // without needing that mark.
    reader.setAutoTransform(true);
    // A picked file of any size: a format read whole first may take at most this much.
    reader.setAllocationLimit(64);
    const QImage image = reader.read();
    if (image.isNull()) return {};
    return photo_tools::jpegWithin(image, 1600, 82).value_or(QByteArray());
}

namespace bug_button {

QString newBugReportId() {
    QString id;
    id.reserve(32);
    for (int i = 0; i < 16; ++i) {
        const quint32 byte = QRandomGenerator::system()->bounded(256);
        // Pads to two digits, so 10 becomes "0a" and the id always has 32 characters.
        id += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return id;
}

namespace {

const QString kTooBig = QStringLiteral("The picture is too big for the server. Remove it or choose a smaller one");

// Searches strings and arrays, nested ones included, so ["The shot failed to upload."] matches.
// Objects, numbers and null never do.
bool speaksOfSize(const Json& value) {
    static const QRegularExpression words(QStringLiteral("greater than|too large|failed to upload|kilobytes"),
                                          QRegularExpression::CaseInsensitiveOption);
    if (value.is_string()) return words.match(QString::fromStdString(value.get<std::string>())).hasMatch();
    if (value.is_array())
        for (const Json& item : value)
            if (speaksOfSize(item)) return true;
    return false;
}

}  // namespace

QString bugSendError(const std::exception& failure) {
    if (const auto* api = dynamic_cast<const ApiException*>(&failure)) {
        // The size cases come first because they tell the user what to change. A server may report
        // them as status 413 or as an error on the "shot" field.
        if (api->status() == 413) return kTooBig;
        const Json& errors = api->errors();
        if (errors.is_object()) {
            const auto shot = errors.find("shot");
            if (shot != errors.end() && speaksOfSize(*shot)) return kTooBig;
        }
        if (api->timedOut()) return QStringLiteral("The server didn't answer in time. Check your connection");
    }
    // Other failures use the app's general wording, stripped of trailing full stops and blanks, so
    // "Not allowed. " becomes "Not allowed", without a full stop like the texts above.
    QString text = problems::errorText(failure);
    while (!text.isEmpty() && (text.back() == QLatin1Char('.') || text.back().isSpace())) text.chop(1);
    return text;
}

QString jpegName(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at the start is not an extension: "a.b.png" gives "a.b.jpg", but ".png" gives
    // ".png.jpg".
    const QString stem = dot > 0 ? name.left(dot) : name;
    return stem + QStringLiteral(".jpg");
}

Picture shrinkPicture(Picture picture, const std::function<QByteArray(const QByteArray&)>& convert) {
    if (picture.bytes.size() <= kUnchangedLimit) return picture;
    const QByteArray smaller = convert(picture.bytes);
    // A failed conversion, or one that saves nothing, keeps the original bytes and name.
    if (smaller.isEmpty() || smaller.size() >= picture.bytes.size()) return picture;
    // FF D8 opens every JPEG file. The name changes only for such bytes, so the extension keeps
    // matching the content. The size test guards both index reads.
    const bool jpeg = smaller.size() > 2 && quint8(smaller[0]) == 0xFF && quint8(smaller[1]) == 0xD8;
    return {smaller, jpeg ? jpegName(picture.name) : picture.name};
}

QCoro::Task<Picture> reportPicture(QByteArray bytes, QString name) {
    if (bytes.size() <= kUnchangedLimit) co_return Picture{bytes, name};
    QPromise<QByteArray> promise;
    // The future must be taken before the promise is moved into the worker's lambda, as the local
    // promise is empty afterwards.
    QFuture<QByteArray> result = promise.future();
    promise.start();
    QThread* worker = QThread::create([promise = std::move(promise), bytes]() mutable {
        promise.addResult(standardPhoto(bytes));
        promise.finish();
    });
    worker->setObjectName(QStringLiteral("report picture"));
    // The thread object deletes itself once it has finished, so nothing here has to keep or join
    // it.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    const QByteArray converted = co_await result;
    Picture original{bytes, name};
    // The conversion is already done, so the function passed in just returns its result and
    // shrinkPicture() decides which version to keep.
    co_return shrinkPicture(original, [&converted](const QByteArray&) { return converted; });
}

bool looksLikeRecoveryPhrase(const QString& text) {
    // One word and at least eleven more, so twelve or longer, in the letters a to z only. A digit
    // or comma anywhere prevents a match, while an ordinary twelve-word sentence without
    // punctuation also matches.
    static const QRegularExpression phrase(QStringLiteral("^\\s*[a-z]+(\\s+[a-z]+){11,}\\s*$"));
    return phrase.match(text.toLower()).hasMatch();
}

QString statusLabel(const QString& status) {
    if (status == QLatin1String("new")) return QStringLiteral("New");
    if (status == QLatin1String("seen")) return QStringLiteral("Looked at");
    if (status == QLatin1String("fixed")) return QStringLiteral("Fixed");
    if (status == QLatin1String("wontfix")) return QStringLiteral("Won't fix");
    // An unknown status is shown as the server sent it.
    return status;
}

QString buildId() { return QStringLiteral(QUILVARET_BUILD_ID); }

// Reports made with the button carry more: the screens, locale, open chat and lock state. Those
// keys are absent otherwise, whereas null means the value was asked for but there is none, such as
// no open chat.
Json bugContext(const AppState& state, const ContextView& view) {
    Json context = Json::object();
    context["build"] = buildId().toStdString();
    context["platform"] = "windows";
    context["screen"] = view.screen.toStdString();
    if (view.fromButton) {
        Json screens = Json::array();
        for (const QString& name : view.screens) screens.push_back(name.toStdString());
        context["screens"] = screens;
    }
    // A 1280 by 720 window at ratio 1.5 reads "1280x720 @1.50".
    context["size"] = QStringLiteral("%1x%2 @%3")
                          .arg(view.size.width())
                          .arg(view.size.height())
                          .arg(view.pixelRatio, 0, 'f', 2)
                          .toStdString();
    context["dark"] = view.dark;
    if (view.fromButton) context["locale"] = view.locale ? Json(view.locale->toStdString()) : Json(nullptr);
    context["server"] = state.server().toStdString();
    Session* session = state.session();
    context["signed_in"] = session != nullptr;
    if (session) {
        const std::optional<Account>& account = state.activeAccount();
        context["username"] = account ? Json(account->username().toStdString()) : Json(nullptr);
        context["device_id"] = account ? Json(account->deviceId()) : Json(nullptr);
        if (view.fromButton) {
            const std::optional<qint64> open = session->openChatId();
            context["open_chat"] = open ? Json(*open) : Json(nullptr);
        }
        context["online"] = session->online();
        context["live_connection"] = session->live();
    }
    if (view.fromButton) context["app_locked"] = state.appLocked();
    context["time"] = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
    Json errors = Json::array();
    for (const QString& line : BugLog::recent()) errors.push_back(line.toStdString());
    context["errors"] = errors;
    return context;
}

QCoro::Task<QString> sendReport(Api& api, QString note, Json context, QString clientId,
                                std::optional<Picture> picture) {
    // The context is sent as JSON text inside a string, because form fields hold only text. Both
    // branches do so, and the server gets the same shape with or without a picture.
    const QString contextText = QString::fromStdString(context.dump());
    Json answer;
    if (!picture) {
        Json body{{"note", note.toStdString()},
                  {"context", contextText.toStdString()},
                  {"client_id", clientId.toStdString()}};
        const std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(90'000);
        answer = co_await api.post(QStringLiteral("/bug-reports"), body, timeout);
    } else {
        Api::FormFields fields{{QStringLiteral("note"), note},
                               {QStringLiteral("context"), contextText},
                               {QStringLiteral("client_id"), clientId}};
        Api::UploadOptions options;
        options.field = QStringLiteral("shot");
        options.filename = picture->name;
        // Twice the time allowed without a picture, as the upload is larger.
        options.timeout = std::chrono::milliseconds(180'000);
        answer = co_await api.upload(QStringLiteral("/bug-reports"), fields, picture->bytes, options);
    }
    // The id may arrive as a number or a string and is returned as text. An empty result means the
    // report was accepted without a usable id, since failures throw.
    const auto id = answer.find("id");
    if (id == answer.end()) co_return QString();
    if (id->is_number_integer()) co_return QString::number(id->get<qint64>());
    if (id->is_string()) co_return QString::fromStdString(id->get<std::string>());
    co_return QString();
}

}  // namespace bug_button
