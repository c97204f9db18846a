// The preview before pictures are sent: the pictures one at a time with a counter and arrows, a caption
// field, the choice between the standard size and HD, and Send. It answers a SendChoice when the user
// sends, nothing when they leave. The pictures stay where they are (on disk or in memory); only the one
// on show is decoded.
#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "core/chat/file_drops.h"

class FilledButton;
class QLabel;
class RoundIconButton;
class TextField;
class TextLabel;

struct SendChoice {
    QString caption;                   // trimmed
    QList<file_drops::TakenFile> photos;  // as many as were given, in order
    bool hd = false;                   // true: send the pictures as they are
};

// The bytes of a taken file: its own, else read from disk (empty when that fails).
QByteArray bytesOf(const file_drops::TakenFile& file);

class SendPreview : public QWidget {
    Q_OBJECT
public:
    SendPreview(QList<file_drops::TakenFile> photos, bool viewOnce, QWidget* parent = nullptr);

    int current() const { return m_current; }
    void showPhoto(int index);
    bool hd() const { return m_hd; }
    void setHd(bool hd);
    SendChoice choice() const;
    // Whether every picture opened (Send is disabled while one cannot).
    bool allOpen() const { return m_broken.isEmpty(); }
    FilledButton* sendButton() const { return m_send; }
    TextField* captionField() const { return m_caption; }

signals:
    void sendClicked();
    void closeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    QRect pictureRect() const;

    QList<file_drops::TakenFile> m_photos;
    bool m_viewOnce;
    int m_current = -1;
    bool m_hd = false;
    QImage m_shown;
    QList<int> m_broken;
    RoundIconButton* m_close;
    TextLabel* m_title;
    RoundIconButton* m_prev;
    RoundIconButton* m_next;
    TextLabel* m_counter;
    TextField* m_caption;
    QWidget* m_quality;
    class QualityChip* m_standard;
    class QualityChip* m_hdChip;
    FilledButton* m_send;
};

// Opens the preview as a full-screen dialog page and answers the choice, or nothing when left.
QCoro::Task<std::optional<SendChoice>> showSendPreview(QWidget* context, QList<file_drops::TakenFile> photos,
                                                       bool viewOnce);
