// Files and media of one chat screen: pasting pictures and files into the composer, dropping them on the
// screen (with its cover), the attach sheet's photos, files, view-once photo and video, the question
// before a file over 200 MB goes device-to-device, and what a tap on a bubble's media does (the photo
// viewer, the video page, saving, a view-once photo). Every step after a wait checks that the screen is
// still open and stops quietly when it is not; an upload already handed to the session goes on.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/chat/file_drops.h"
#include "core/chat/models.h"
#include "ui/chat/attach/send_preview.h"

class ChatScreen;
class Composer;
class DropCover;
class MediaPictures;
class Session;

// Writes the bytes to the path as a whole (the file is replaced only once all is written); false when that
// failed.
bool writeTo(const QString& path, const QByteArray& bytes);

class ChatFiles : public QObject {
    Q_OBJECT
public:
    // How long one wait on the clipboard, and the wait on the standard text paste, may last.
    static constexpr std::chrono::milliseconds kClipboardWait{3000};

    explicit ChatFiles(ChatScreen* screen);
    ~ChatFiles() override;

    // Whether saving media is switched off in the chat (its policy's "save_media" is "blocked").
    static bool saveBlocked(Session& session, qint64 chatId);
    // The viewer's title for the sender of a message, and its subtitle for the message's time.
    static QString whoOf(const Msg& msg, const std::optional<ChatInfo>& chat);
    static QString whenOf(const QDateTime& at);

    MediaPictures* pictures() const { return m_pictures; }
    bool dragOver() const;
    DropCover* cover() const;

    // Mounts the composer's paste and attach control.
    void connectWriter(Composer* composer);

    // The composer's paste: a picture on the clipboard wins over files, and both over text.
    QCoro::Task<void> paste(std::function<void()> standardPaste);
    // Files dropped on the screen or pasted as paths.
    QCoro::Task<void> sendDropped(QList<file_drops::DroppedItem> items);
    // The photo preview; none when left without sending or when the screen has closed.
    QCoro::Task<std::optional<SendChoice>> preview(QList<file_drops::TakenFile> photos, bool viewOnce = false);
    // The photos of a choice as they go out: as they are in HD, else each at the standard size, and
    // without the place or other notes their files hold (prepared on a worker thread, one after another).
    QCoro::Task<QList<file_drops::TakenFile>> quality(SendChoice choice);
    // Sends the files without waiting; a failure shows as a toast while the screen is open.
    void sendInBackground(QList<file_drops::TakenFile> files, QString caption, bool viewOnce = false);

    // Opens the attach sheet and acts on the entry chosen.
    QCoro::Task<void> openAttachSheet();
    // Acts on an attach-sheet key.
    QCoro::Task<void> attach(QString key);
    // Asks before a file over the upload limit goes device-to-device, and hands it over on consent.
    QCoro::Task<void> sendBig(file_drops::TakenFile file, qint64 length);
    // Picks one video and sends it.
    QCoro::Task<void> sendVideo();

    // A tap on a bubble's media.
    QCoro::Task<void> tapMedia(Msg msg, QString senderName);
    // A tapped sticker: where a built-in or KLIPY sticker comes from; any other is offered for My stickers
    // once its picture has come.
    QCoro::Task<void> tapSticker(Msg msg);
    // Saves a message's file (the file row and the video page).
    QCoro::Task<void> save(Msg msg);
    // The message menu's "Save": the proposed name falls back by the media's kind.
    QCoro::Task<void> saveMedia(Msg msg);
    // Opens a view-once photo once.
    QCoro::Task<void> openOnce(Msg msg);

    // The platform's services, replaceable for tests.
    struct Picked {
        QString path;
        QString name;
        qint64 length = 0;
    };
    // filter: "image", "video" or "" (any file).
    std::function<QList<Picked>(const QString& filter, bool multiple)> pickFiles;
    // The path the user picked for saving the proposed name, or empty when cancelled.
    std::function<QString(const QString& proposed)> savePath;
    std::function<QCoro::Task<std::optional<QByteArray>>()> clipboardImage;
    std::function<QCoro::Task<QStringList>()> clipboardFiles;
    // The device-to-device hand-over of a file on disk, with its progress (0 to 1); the session's
    // big-file send unless replaced.
    std::function<QCoro::Task<void>(qint64 chatId, QString name, QString path, qint64 length,
                                    std::function<void(double)> progress)>
        sendBigFile;
    // The attach-sheet entries other parts of the screen answer ("location", "contact", "poll", "event",
    // "callsched", "fx", "later").
    std::function<void(const QString& key)> onOtherEntry;

signals:
    void dragOverChanged(bool over);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool open() const;
    Session* session() const;
    qint64 chatId() const;
    void setDragOver(bool over);
    bool dropsAllowed() const;
    QCoro::Task<void> pasteNow(std::function<void()> standardPaste);
    QCoro::Task<void> pick(QString key);
    QCoro::Task<void> viewPhoto(Msg msg, QByteArray bytes);
    QCoro::Task<void> openVideo(Msg msg);
    QCoro::Task<void> saveWith(Msg msg, QString fallback);
    QCoro::Task<void> saveDraft();

    QPointer<ChatScreen> m_screen;
    MediaPictures* m_pictures;
    QPointer<DropCover> m_cover;
};
