// The member rows of the chat details page as a model and a painted view: each row shows the member's
// avatar, name, the line under it and the role marker, and an options button where the member has a menu.
// The rows hold no widgets, so a group of hundreds costs only the rows painted.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QListView>
#include <QPointer>

#include "core/chat/models.h"

class Session;

class MemberListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { LineRole = Qt::UserRole + 1, RoleRole, MenuRole, MemberIdRole, PictureRole, AvatarNameRole };

    explicit MemberListModel(QObject* parent = nullptr);

    // The chat's members in the server's order; `menus` false offers no options menu on any row. Pictures
    // are asked of the session and shown when they arrive.
    void set(Session& session, const ChatInfo& chat, bool menus);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const Member& memberAt(int row) const { return m_rows[row].member; }
    // The row of the member id, or -1.
    int rowOf(qint64 memberId) const;
    // Shows a fetched picture on the member's row (no change for bytes that are no picture).
    void setPicture(int generation, qint64 memberId, const QByteArray& bytes);

private:
    struct Row {
        Member member;
        QString name;
        QString avatarName;  // the name the avatar's letters and colour come from
        QString line;
        QString role;
        bool menu = false;
        qint64 memberId = 0;
        QImage picture;
    };
    QList<Row> m_rows;
    int m_generation = 0;
};

class MemberListView : public QListView {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 56;
    static constexpr int kAvatar = 40;

    explicit MemberListView(QWidget* parent = nullptr);
    MemberListModel* members() const { return m_model; }
    // Where a row's options button sits, in the viewport; empty for a row without one.
    QRect menuRect(int row) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // The options button of a row was pressed; `button` is its place on the screen.
    void optionsRequested(const Member& member, const QRect& button);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    MemberListModel* m_model;
};
