// The "New status" page: a text on a coloured background, or one photo or one video with an optional
// caption, the sentence saying who sees it, and the post button. Closes itself after a successful post.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class GlyphButton;
class QTextEdit;
class QLabel;
class QAbstractButton;
class Session;
class TextLabel;

class StatusComposer : public QWidget {
    Q_OBJECT
public:
    static constexpr std::array<QRgb, 7> kPalette = {0xFF3B3486, 0xFF8A4B2A, 0xFF1F7A6B, 0xFF7A2D5B,
                                                     0xFF2D5B8A, 0xFFB3261E, 0xFF16161D};
    static constexpr qint64 kMaxPhotoBytes = 10'485'760;
    static constexpr qint64 kMaxVideoBytes = 67'108'864;
    static constexpr qint64 kMaxVideoMs = 60'500;
    static constexpr qint64 kTrimAboveMs = 3'000;
    static constexpr int kMaxLength = 700;

    // The colour after this one: the next of the palette, from the last back to the first, and the first
    // from a colour that is not in it.
    static QRgb nextColour(QRgb colour);
    // The sentence naming who sees the post, before the part that is always there.
    static QString who(const QString& mode, int count);
    // The toast after a post that reached `reached` chats in `parts` parts.
    static QString postedText(int reached, int parts, const QString& mode);

    // A file the user picked.
    struct Picked {
        QString path;
        QString name;
        qint64 size = 0;
    };
    // The platform's picker of one file: filter "image" or "video"; none when nothing was picked.
    static inline std::function<std::optional<Picked>(QWidget* parent, const QString& filter)> pickFile;
    // The length of a picked video in milliseconds, or none; the player-based measure unless replaced.
    static inline std::function<QCoro::Task<std::optional<qint64>>(QByteArray bytes, QString name)> measureVideo;
    // Whether a picked video stays a file that the video tools cut into parts (true where they can cut),
    // rather than being held whole in memory and posted as one part.
    static inline std::function<bool()> cutsVideos;
    // The audience screen, once there is one; without it the audience sentence is not a link.
    static inline std::function<QWidget*(Session& session)> audienceScreen;

    explicit StatusComposer(Session& session, QWidget* parent = nullptr);
    ~StatusComposer() override;

    QRgb colour() const { return m_colour; }
    const std::optional<QByteArray>& photo() const { return m_photo; }
    const std::optional<Picked>& videoFile() const { return m_videoFile; }
    const std::optional<QByteArray>& videoBytes() const { return m_videoBytes; }
    std::optional<qint64> videoLength() const { return m_videoMs; }
    const std::optional<QByteArray>& still() const { return m_still; }
    std::optional<qint64> fromMs() const { return m_fromMs; }
    std::optional<qint64> toMs() const { return m_toMs; }
    // The line under the video preview.
    QString videoLine() const;
    // How many parts the video goes up in.
    int videoParts() const;
    QString text() const;
    void setText(const QString& text);
    // The screen that opened the composer: the toast after posting is raised there.
    void setOpener(QWidget* opener) { m_opener = opener; }
    // Whether the refresh of the audience asked for on opening has come back.
    bool audienceRefreshed() const { return m_refreshed; }

    QCoro::Task<void> pickPhoto();
    QCoro::Task<void> pickVideo();
    QCoro::Task<void> pickAudience();
    QCoro::Task<void> trim();
    QCoro::Task<void> post();
    void stepColour();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> refreshAudience();
    // The picked file's bytes, or none after the toast saying why not.
    QCoro::Task<std::optional<QByteArray>> readPicked(Picked picked, qint64 maxBytes, QString tooBig,
                                                      QString unreadable);
    QCoro::Task<void> postVideo(QString caption);
    void rebuild();
    void close(const QString& toastText);

    QPointer<Session> m_session;
    QPointer<QWidget> m_opener;
    QRgb m_colour = kPalette[0];
    std::optional<QByteArray> m_photo;
    std::optional<Picked> m_videoFile;
    std::optional<QByteArray> m_videoBytes;
    std::optional<qint64> m_videoMs;
    std::optional<qint64> m_fromMs;
    std::optional<qint64> m_toMs;
    std::optional<QByteArray> m_still;
    bool m_refreshed = false;
    bool m_focused = false;

    GlyphButton* m_removeVideo;
    GlyphButton* m_removePhoto;
    GlyphButton* m_trim;
    QWidget* m_media;
    QLabel* m_photoView;
    QWidget* m_videoView;
    QWidget* m_videoCard;
    TextLabel* m_videoLine;
    QTextEdit* m_textEdit;
    TextLabel* m_counter;
    QLabel* m_who;
    QAbstractButton* m_post;
};
