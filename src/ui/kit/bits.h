// Small pills: a member's role in a group, a chat's unread count, and the ground of a tappable chip.
#pragma once

#include <QString>
#include <QWidget>

// "Owner", "Admin" or "Member" in the role's colour, on a faint fill of it with a thin border.
class QPainter;

class RoleMarker : public QWidget {
    Q_OBJECT
public:
    explicit RoleMarker(const QString& role, QWidget* parent = nullptr);
    // The text for a role: "Owner" for "owner", "Admin" for "admin", else "Member".
    static QString textFor(const QString& role);
    const QString& text() const { return m_text; }
    QColor colour() const;
    // Paints a role's marker into the box (the font is the painter's), for rows that draw themselves.
    static void paint(QPainter& painter, const QRectF& box, const QString& role);
    // The marker's size for a role in the marker font.
    static QSize sizeFor(const QString& role);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_role;
    QString m_text;
};

// The unread count in full on an amber pill, 22 high and at least 22 wide.
class UnreadBadge : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 22;

    explicit UnreadBadge(qint64 count, QWidget* parent = nullptr);
    const QString& text() const { return m_text; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// The ground of a tappable chip over the whole of rect: a pill with a hairline edge, filled with the surface
// or, while pressed, the soft primary.
void paintChipGround(QPainter& painter, const QRect& rect, bool down);
