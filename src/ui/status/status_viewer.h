// The full-screen status viewer: the posts of one status entry one after another, each for 6 s (a video for
// its own length, at most 60 s), with a bar per post at the top. A contact's posts are marked seen as they
// show and can be answered in the direct chat with the post quoted; on the own entry each post says who has
// seen it and can be deleted. A tap on the left third steps back, elsewhere forward; holding pauses.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "core/base/json.h"
#include "core/media/status_posts.h"

class ClockTimer;
class GlyphButton;
class QAbstractButton;
class QVBoxLayout;
class Session;
class StatusProgress;
class TextField;
class TextLabel;

class StatusViewer : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kDefaultColour = 0xFF3B3486;
    static constexpr std::chrono::milliseconds kHold{400};

    StatusViewer(Session& session, StatusGroup group, QWidget* parent = nullptr);
    ~StatusViewer() override;

    const QList<Json>& items() const { return m_items; }
    int index() const { return m_index; }
    StatusProgress* progress() const { return m_progress; }
    // The widget showing the current post's media (a picture or a StatusVideo), or none.
    QWidget* mediaView() const { return m_media; }

    void next();
    void previous();
    // Submitting the reply field with this text.
    QCoro::Task<void> reply(QString text);
    // Deleting the shown own post, after asking.
    QCoro::Task<void> deleteShown();
    // Who has seen the shown own post: the session's live record, else the viewer's copy.
    Json seenBy() const;
    QCoro::Task<void> showSeenBy();
    // The time of one viewer in the seen-by sheet.
    static QString seenTime(const QString& at);

signals:
    // The viewer is done (closed, past the last post, or the last post deleted).
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showItem();
    void buildPost();
    void refreshLive();
    void close();
    // A reply is being written: the field has the focus or holds text.
    bool replying() const;
    void pressAt(const QPoint& at);
    void releaseAt(const QPoint& at);
    QColor ground() const;

    QPointer<Session> m_session;
    StatusGroup m_group;
    QList<Json> m_items;
    int m_index = 0;
    StatusProgress* m_progress;
    ClockTimer* m_hold;
    bool m_held = false;
    bool m_pressed = false;
    bool m_closed = false;

    QWidget* m_segments;
    TextLabel* m_time;
    QWidget* m_body;
    QVBoxLayout* m_bodyColumn;
    QWidget* m_media = nullptr;
    QWidget* m_words = nullptr;
    TextField* m_reply = nullptr;
    QAbstractButton* m_seenBy = nullptr;
    QWidget* m_bottom;
};
