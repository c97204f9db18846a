// The status row of the chats tab: the own entry first (see my posts or add one), then one entry per contact
// with live posts, unseen first, and the contacts the user muted at the end, greyed out. Every rebuild
// recomputes the entries from the session's live posts and the mutes.
#pragma once

#include <QAbstractButton>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>

#include "core/media/status_posts.h"
#include "ui/status/status_face.h"

class QHBoxLayout;
class QScrollArea;
class Session;

namespace status_strip {
// The posts whose "exp" is later than now (compared as text, so posts that expired since the last reload
// go), grouped: the own entry and the unmuted contacts in their order, then the muted ones in theirs.
QList<StatusGroup> entries(const Session& session, const QSet<QString>& muted, const QDateTime& now);
// What the row says of an entry to assistive technology.
QString spokenLabel(const StatusGroup& entry, bool muted);
}  // namespace status_strip


// One entry: the face in its ring, the "+" badge on the own entry, and the one-line name under it.
class StatusEntry : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kWidth = 72;
    static constexpr int kFace = 50;
    StatusEntry(StatusGroup entry, QString faceName, bool muted, QWidget* parent = nullptr);
    const StatusGroup& entry() const { return m_entry; }
    bool muted() const { return m_muted; }
    // The ring's colour, transparent when the entry has no posts.
    QColor ringColour() const;
    QRectF faceBox() const;
    QRectF badgeBox() const;
    QSize sizeHint() const override;

signals:
    void badgeClicked();
    void longPressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    StatusGroup m_entry;
    QString m_faceName;
    bool m_muted;
    bool m_hover = false;
    bool m_onBadge = false;
};

class StatusStrip : public QWidget {
    Q_OBJECT
public:
    // The page a tap on an entry with posts opens as a full-screen dialog: the status viewer unless
    // replaced.
    static inline std::function<QWidget*(Session& session, const StatusGroup& entry)> viewer;

    explicit StatusStrip(Session& session, QWidget* parent = nullptr);

    // The entries in display order, as last built.
    const QList<StatusGroup>& groups() const { return m_groups; }
    QList<StatusEntry*> entryWidgets() const;
    StatusEntry* entryWidget(const QString& key) const;
    void rebuild();

    QCoro::Task<void> view(StatusGroup entry);
    QCoro::Task<void> compose();
    QCoro::Task<void> muteMenu(StatusGroup entry);

    QSize sizeHint() const override;

private:
    QPointer<Session> m_session;
    QScrollArea* m_scroll;
    QWidget* m_row;
    QHBoxLayout* m_rowLayout;
    QList<StatusGroup> m_groups;
};

// "Status" in bold over the row and a thin divider under it, rebuilt when the session changes; nothing
// while the window is less than 500 px tall.
class StatusSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinWindowHeight = 500;
    explicit StatusSection(Session& session, QWidget* parent = nullptr);
    StatusStrip* strip() const { return m_strip; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fitWindow();
    StatusStrip* m_strip;
    QPointer<QWidget> m_window;
};
