// The media of a message bubble, painted in the place the bubble keeps for it: a photo (loading, broken
// or shown), a video tile or round video note, a file row, or a view-once line (a voice note only keeps
// its place for the live note laid over it), with the upload ring over my own media while it uploads.
// The photos' bytes and the videos' thumbnails are kept by a MediaPictures per screen, which tells when
// one has come so that its row is drawn again.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <optional>

#include "core/chat/models.h"

class QPainter;
class Session;
struct BubbleRow;

enum class MediaContent { ViewOnce, Voice, Video, VideoNote, Photo, File };

// Everything the media part of a bubble shows, worked out from the message.
struct MediaLook {
    MediaContent content = MediaContent::File;
    QString messageId;
    bool mine = false;
    bool ring = false;      // the upload ring: uploading, not failed
    QString name;           // the file row's name: media "name", else "File"
    QString sizeText;       // the size label of "size" (0 when missing)
    QString caption;        // a video's "1:05 · 2.4 MB"
    QString clock;          // a video's length, empty when unknown
    QString photoName;      // "Photo, Yesterday, sent by you"
    QString onceText;       // the view-once line
    bool opened = false;    // a view-once photo opened on this device
    bool onceTap = false;   // the view-once line opens the photo
    bool download = false;  // the file row's download mark (other people's files)
    QString thumb;          // a video's "th" as sent (base64)
    bool operator==(const MediaLook&) const = default;
};

// `senderName` is "you" for my own messages, else the sender as the bubble names them (may be empty).
MediaLook mediaLookOf(const Msg& msg, const QString& senderName);

// The state of a photo's bytes.
enum class PhotoState { Loading, Failed, Ready };

// The photos and thumbnails of one chat screen. A photo is fetched once per message and kept for the
// screen's life as a picture decoded at the size the bubble draws it; its bytes are read again when the
// viewer or a save asks for them.
class MediaPictures : public QObject {
    Q_OBJECT
public:
    // The base64 of a thumbnail longer than this is not decoded.
    static constexpr qsizetype kMaxThumbText = 65'536;

    MediaPictures(Session* session, qint64 chatId, QObject* parent = nullptr);

    // Starts the photo's fetch when it has not been started.
    void want(const Msg& msg);
    PhotoState state(const QString& messageId) const;
    QImage picture(const QString& messageId) const;
    // The photo's or sticker's bytes, fetched again (from this computer's copy when there is one); nothing
    // when the fetch fails.
    QCoro::Task<std::optional<QByteArray>> bytesOf(Msg msg);
    // A video's thumbnail, decoded once and kept; a null image when it does not decode.
    QImage thumbnail(const QString& messageId, const QString& base64);

    // For tests: the photo as if fetched (empty bytes: failed).
    void setPhotoForTest(const QString& messageId, const QByteArray& bytes);

signals:
    void changed(const QString& messageId);

private:
    QCoro::Task<void> fetch(QString messageId, Json media);
    void take(const QString& messageId, std::optional<QByteArray> bytes);

    struct Photo {
        PhotoState state = PhotoState::Loading;
        bool sticker = false;
        QImage picture;
    };
    QPointer<Session> m_session;
    qint64 m_chatId;
    // Device pixels per point of the densest screen: pictures are decoded that much larger.
    qreal m_pixelRatio;
    // Bytes set by a test stand in for the fetch.
    QHash<QString, QByteArray> m_testBytes;
    QHash<QString, Photo> m_photos;
    QHash<QString, QImage> m_thumbs;
};

class MediaPainter {
public:
    static constexpr qreal kPhotoWidth = 260;
    static constexpr qreal kPhotoMaxHeight = 320;
    static constexpr qreal kFileWidth = 260;

    // The place the media takes in the bubble.
    static QSizeF size(const MediaLook& look, MediaPictures* pictures);
    // Paints into `box` (its size may be narrower than asked in a narrow window).
    static void paint(QPainter& painter, const QRectF& box, const MediaLook& look, MediaPictures* pictures);
    // What screen readers read for the media.
    static QString accessibleLabel(const MediaLook& look, MediaPictures* pictures);
    // The control key of the tap area: "view-once-line", "video-note", "video-play", or empty.
    static QString controlKey(const MediaLook& look);
};

// The name the media's texts give the sender of a bubble's message: "you" for mine, else the bubble's
// sender line (empty in a one-to-one chat).
QString mediaSenderName(const BubbleRow& row);
// Gives the row's media piece the place the media needs and its spoken label, and starts the fetch of a
// photo's bytes.
void placeMedia(BubbleRow& row, const Msg& msg, MediaPictures* pictures);
// Paints the media of a row placed by placeMedia over the place the bubble kept.
void paintMedia(QPainter& painter, const QRect& rect, const BubbleRow& row, const Msg& msg, MediaPictures* pictures);
