// The full-screen viewers a bubble opens: the photo (fitted, zoomed with the wheel up to five times and
// dragged about, a "Save" button only when saving is allowed), the video page (it plays the video from a
// private copy once its bytes have come), and the view-once dialog.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "core/media/video_io.h"

class RoundIconButton;
class Spinner;
class TextLabel;

// The two-line heading of a viewer's bar: the title on one line cut with an ellipsis, the subtitle under it.
QWidget* viewerTitle(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

// A photo fitted inside the widget and centred, zoomed with the wheel up to five times and dragged about
// while zoomed.
class ZoomPhoto : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kMaxZoom = 5.0;

    explicit ZoomPhoto(QImage picture, QWidget* parent = nullptr);
    qreal zoom() const { return m_zoom; }
    void setZoom(qreal zoom);
    QPointF offset() const { return m_offset; }
    bool hasPicture() const { return !m_picture.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QSizeF fitted() const;
    void keepInside();

    QImage m_picture;
    qreal m_zoom = 1.0;
    QPointF m_offset;
    QPointF m_grab;
};

class PhotoScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kMaxZoom = ZoomPhoto::kMaxZoom;

    // `save` empty: no Save button.
    PhotoScreen(const QByteArray& bytes, const QString& who, const QString& when, std::function<void()> save,
                QWidget* parent = nullptr);
    qreal zoom() const { return m_photo->zoom(); }
    void setZoom(qreal zoom) { m_photo->setZoom(zoom); }
    ZoomPhoto* photo() const { return m_photo; }
    RoundIconButton* saveButton() const { return m_save; }
    bool hasPicture() const { return m_photo->hasPicture(); }

signals:
    void closeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ZoomPhoto* m_photo;
    RoundIconButton* m_close;
    RoundIconButton* m_save = nullptr;
};

// Decodes a photo for a viewer (at most 4096 px a side; a null picture when it does not decode).
QImage viewerPicture(const QByteArray& bytes);

// The seekable progress of a playing video along the lower edge of its picture: the part played in white
// over a dim track; pressing or dragging on it seeks there.
class VideoSeekBar : public QWidget {
    Q_OBJECT
public:
    explicit VideoSeekBar(QWidget* parent = nullptr);
    void setPlayer(VideoPlayer* player);
    // The share played, 0 to 1.
    double played() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void seekAt(double x);

    QPointer<VideoPlayer> m_player;
};

// The video page: it waits for the bytes, plays them from a private copy at the picture's own shape with
// its progress along the lower edge (tap to pause and play on; a large play mark while paused), and shows
// why when it cannot; Save calls `save` (none: no Save button). The copy goes with the page.
class VideoScreen : public QWidget {
    Q_OBJECT
public:
    using PlayerFor = std::function<std::unique_ptr<VideoPlayer>(const QByteArray& bytes, const QString& name, bool mix)>;
    // Makes the player; the private-copy player unless replaced.
    static inline PlayerFor playerFor;
    using Fetch = std::function<QCoro::Task<std::optional<QByteArray>>()>;

    VideoScreen(const QString& name, const QString& title, const QString& subtitle, std::function<void()> save,
                QWidget* parent = nullptr);
    ~VideoScreen() override;
    // Waits for the bytes (none: they are not on the server any more) and plays them.
    void load(Fetch fetch);
    // The text shown in place of the video, empty once it plays.
    QString status() const;
    VideoPlayer* player() const { return m_player.get(); }
    RoundIconButton* saveButton() const { return m_save; }
    RoundIconButton* playButton() const { return m_play; }
    VideoSeekBar* seekBar() const { return m_seek; }
    Spinner* spinner() const { return m_spinner; }
    // Where the picture is drawn; empty before the first picture.
    QRect videoBox() const;
    // Pauses a playing video and plays a paused one.
    void toggle();

signals:
    void closeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    static QCoro::Task<void> run(QPointer<VideoScreen> self, Fetch fetch, QString name);
    void keep(std::unique_ptr<VideoPlayer> player);
    void fail(const QString& text);
    void refresh();

    QString m_name;
    QWidget* m_bar;
    TextLabel* m_status;
    RoundIconButton* m_save = nullptr;
    RoundIconButton* m_play;
    VideoSeekBar* m_seek;
    Spinner* m_spinner;
    std::unique_ptr<VideoPlayer> m_player;
};

// Opens the photo page over the window and returns when it has closed.
QCoro::Task<void> showPhotoScreen(QWidget* context, QByteArray bytes, QString who, QString when,
                                  std::function<void()> save);
// The view-once dialog: the picture fitted inside, "View once: this photo is gone when you close it."
// under it and "Close"; returns when it has closed.
QCoro::Task<void> showOnce(QWidget* context, QByteArray bytes);
// The widget in the middle of the view-once dialog.
QWidget* onceMiddle(const QByteArray& bytes);
