// Bug reports from inside the program: the screens that hide the bug button or must not be captured, the
// report's client id, the picture's size rules, the failure texts and the calls to the server.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QSize>
#include <QString>
#include <exception>
#include <optional>

#include "core/base/json.h"

class Api;
class AppState;

// The number of open screens that must not show the bug button (calls, linked devices).
class BugButtonHidden : public QObject {
    Q_OBJECT
public:
    static BugButtonHidden* notifier();
    static int count();
    static void add();
    // Never below 0.
    static void remove();
    static void resetForTests();

signals:
    void countChanged(int count);

private:
    BugButtonHidden() = default;
};

// Screens that must not end up in a bug report's screenshot, by kind, so that the log can say which kind
// kept the picture out without saying anything about what it shows.
class NoCapture {
public:
    enum class Kind { RecoveryPhrase, PrivateChat, ViewOnce };
    static void hold(Kind kind);
    static void release(Kind kind);
    // Open screens of every kind, together with the screen guard's holds.
    static int count();
    // The bug-log line for a left-out screenshot, naming the kind of screen up.
    static QString leftOutLine();
    static void resetForTests();
};

// A picture made smaller for sending: at most 1,600 px on its longer side, as a JPEG of quality 82. Empty
// when the bytes are not a picture.
QByteArray standardPhoto(const QByteArray& bytes);

namespace bug_button {

constexpr qint64 kUnchangedLimit = 358'400;  // 350 KiB
constexpr qint64 kPickLimit = 8'388'608;     // 8 MiB
constexpr int kNoteLimit = 5'000;

struct Picture {
    QByteArray bytes;
    QString name;
};

// 16 bytes from the secure random source as 32 lower-case hexadecimal digits.
QString newBugReportId();
// The short reason of a failed send, shown and logged.
QString bugSendError(const std::exception& failure);
// The name with its extension (from the last "." that is not the first character) replaced by ".jpg".
QString jpegName(const QString& name);
// The rules for a large picture with the conversion given (for tests); see reportPicture.
Picture shrinkPicture(Picture picture, const std::function<QByteArray(const QByteArray&)>& convert);
// Pictures up to 350 KiB go as they are; larger ones become the standard photo, on a worker thread, when
// that is smaller (named ".jpg" when it is a JPEG).
QCoro::Task<Picture> reportPicture(QByteArray bytes, QString name);
// 12 or more words of the letters a to z only, separated by white space, in any letter case.
bool looksLikeRecoveryPhrase(const QString& text);
// "New", "Looked at", "Fixed", "Won't fix"; any other status as it is.
QString statusLabel(const QString& status);

// What the report context says about the screen and the program.
struct ContextView {
    bool fromButton = true;
    QString screen;
    QStringList screens;
    QSize size;
    qreal pixelRatio = 1.0;
    bool dark = false;
    std::optional<QString> locale;
};
// The report context, keys in their fixed order; the settings variant leaves out "screens", "locale",
// "open_chat" and "app_locked".
Json bugContext(const AppState& state, const ContextView& view);
// The build identifier sent with every report.
QString buildId();

// POST "/bug-reports": JSON (90 s) without a picture, multipart with the file field "shot" (180 s) with
// one. Gives the report number.
QCoro::Task<QString> sendReport(Api& api, QString note, Json context, QString clientId,
                                std::optional<Picture> picture);

}  // namespace bug_button
