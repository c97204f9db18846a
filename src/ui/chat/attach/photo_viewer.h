// The full-screen viewers a bubble opens: the photo (fitted, zoomed with the wheel up to five times, a
// "Save" button only when saving is allowed), the video page (its bytes fetched when it opens, with
// "Save"), and the view-once dialog.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>

class RoundIconButton;
class TextLabel;

class PhotoScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kMaxZoom = 5.0;

    // `save` empty: no Save button.
    PhotoScreen(const QByteArray& bytes, const QString& who, const QString& when, std::function<void()> save,
                QWidget* parent = nullptr);
    qreal zoom() const { return m_zoom; }
    void setZoom(qreal zoom);
    RoundIconButton* saveButton() const { return m_save; }
    bool hasPicture() const { return !m_picture.isNull(); }

signals:
    void closeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QImage m_picture;
    qreal m_zoom = 1.0;
    RoundIconButton* m_close;
    RoundIconButton* m_save = nullptr;
    QWidget* m_bar;
};

// The video page: it waits for the bytes, then shows the file with its size; Save calls `save`.
class VideoScreen : public QWidget {
    Q_OBJECT
public:
    VideoScreen(const QString& name, const QString& who, const QString& when, std::function<void()> save,
                QWidget* parent = nullptr);
    // The bytes came (none: they could not be had, with the text to show).
    void setBytes(std::optional<QByteArray> bytes, const QString& failure = {});
    QString status() const;

signals:
    void closeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    TextLabel* m_status;
};

// Opens the photo page over the window and returns when it has closed.
QCoro::Task<void> showPhotoScreen(QWidget* context, QByteArray bytes, QString who, QString when,
                                  std::function<void()> save);
// The view-once dialog: the picture fitted inside, "View once: this photo is gone when you close it."
// under it and "Close"; returns when it has closed.
QCoro::Task<void> showOnce(QWidget* context, QByteArray bytes);
// The widget in the middle of the view-once dialog.
QWidget* onceMiddle(const QByteArray& bytes);
