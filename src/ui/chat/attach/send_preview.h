// The send preview between picking photos and sending them: each photo large (zoomable, paged with the
// thumbnail strip, a swipe or the arrow keys), one caption for the batch, HD or the standard size, and
// the photo editor on the photo in view. It sends nothing itself: it answers a SendChoice, or nothing
// when the user backs out. Pictures stay where they are (on disk or in memory) until their page shows.
#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QPlainTextEdit>
#include <QSet>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/chat/file_drops.h"

class PhotoBar;
class PreviewPager;
class QAbstractButton;
class QHBoxLayout;
class RoundIconButton;
class ThumbButton;

struct SendChoice {
    QString caption;                      // trimmed
    QList<file_drops::TakenFile> photos;  // as many as were given, in order, edited ones replaced
    bool hd = false;                      // true: send the pictures as they are
};

// The bytes of a taken file: its own, else read from disk (empty when that fails).
QByteArray bytesOf(const file_drops::TakenFile& file);

// The caption box: white text on a dark rounded panel, one to four lines; Enter without modifiers asks
// to send, Shift+Enter breaks the line.
class CaptionField : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 4;
    explicit CaptionField(QWidget* parent = nullptr);
    QString text() const { return toPlainText(); }
    void setText(const QString& text) { setPlainText(text); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void sendRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();
};

class SendPreview : public QWidget {
    Q_OBJECT
public:
    SendPreview(QList<file_drops::TakenFile> photos, bool viewOnce, QWidget* parent = nullptr);

    int current() const { return m_current; }
    int count() const { return int(m_photos.size()); }
    // Moves the pager to the photo (animated).
    void showPhoto(int index);
    bool hd() const { return m_hd; }
    void setHd(bool hd);
    SendChoice choice() const;
    // Whether every photo whose page was shown opened (Send is disabled while one could not).
    bool allOpen() const { return m_broken.isEmpty(); }
    QSet<int> unreadable() const { return m_broken; }
    QString title() const;
    // The spoken label of a page, and of a thumbnail.
    QString pageName(int index) const;
    QString thumbName(int index) const;
    RoundIconButton* sendButton() const { return m_send; }
    CaptionField* captionField() const { return m_caption; }
    PreviewPager* pager() const { return m_pager; }
    // The photo in view replaced by edited bytes.
    void replaceCurrent(const QByteArray& bytes);

    // The send and close paths (the buttons, Enter, the back action).
    void send();
    QCoro::Task<void> close();
    QCoro::Task<void> edit();

public slots:
    // The window's back action: the same as the close button.
    void requestBack();

signals:
    // The user chose to send (the choice is `choice()`), or to leave without sending.
    void sendClicked();
    void closeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void markBroken(int index);

    QList<file_drops::TakenFile> m_photos;
    bool m_viewOnce;
    int m_current = 0;
    bool m_hd = false;
    QSet<int> m_broken;
    PhotoBar* m_bar;
    QAbstractButton* m_hdSwitch;
    RoundIconButton* m_edit;
    PreviewPager* m_pager;
    QWidget* m_strip = nullptr;
    QList<ThumbButton*> m_thumbs;
    CaptionField* m_caption;
    RoundIconButton* m_send;
};

// The page of the photo in view: the whole photo fitted and centred, zoomed with the wheel (up to five
// times) and panned by dragging; a drag sideways at the fitted size pages. A photo that does not decode
// shows a broken picture and "Can't open this photo. Try picking it again.".
class PreviewPager : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kMaxZoom = 5.0;
    explicit PreviewPager(QWidget* parent = nullptr);
    // Shows the bytes as page `index`; `direction` (-1, 0, 1) slides the new page in from that side.
    void showBytes(int index, const QByteArray& bytes, int direction);
    int index() const { return m_index; }
    bool hasPicture() const { return !m_picture.isNull(); }
    bool decoding() const { return m_decoding > m_done; }
    bool broken() const { return m_broken; }
    qreal zoom() const { return m_zoom; }
    void setZoom(qreal zoom);

signals:
    void failed(int index);
    void swiped(int direction);
    void shown();

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> decode(int ticket, int index, QByteArray bytes);
    QRectF fitted(const QImage& image) const;

    int m_index = -1;
    QImage m_picture;
    QImage m_leaving;
    int m_direction = 0;
    qreal m_slide = 1.0;  // 0: the new page starts; 1: it is in place
    class QVariantAnimation* m_animation;
    int m_decoding = 0;
    int m_done = 0;
    bool m_broken = false;
    qreal m_zoom = 1.0;
    QPointF m_pan;
    QPointF m_pressAt;
    QPointF m_last;
    bool m_pressed = false;
    QWidget* m_brokenNote;
};

// Opens the preview as a full-screen dialog page and answers the choice, or nothing when left.
QCoro::Task<std::optional<SendChoice>> showSendPreview(QWidget* context, QList<file_drops::TakenFile> photos,
                                                       bool viewOnce);
