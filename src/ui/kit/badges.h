// Small bars and badges that several screens share.
#pragma once

#include <QWidget>
#include <optional>

#include "ui/kit/text.h"

// A full-width bar in place of a chat's composer: an icon and a muted explanation.
class ComposerBar : public QWidget {
    Q_OBJECT
public:
    ComposerBar(Icon icon, const QString& text, int vertical, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shown in place of the composer when the other account is gone.
class GoneBar : public ComposerBar {
    Q_OBJECT
public:
    explicit GoneBar(QWidget* parent = nullptr);
};

// Shown in place of the composer in a chat left behind by a username change.
class LeftBehindBar : public ComposerBar {
    Q_OBJECT
public:
    explicit LeftBehindBar(QWidget* parent = nullptr);
};

// Shown in place of the composer in a read-only copy of a chat: "A copy of a chat", " from @<username>"
// when the copy names where it came from, and why nobody writes here.
class CopyBar : public ComposerBar {
    Q_OBJECT
public:
    explicit CopyBar(const std::optional<QString>& copyFrom, QWidget* parent = nullptr);
    static QString textFor(const std::optional<QString>& copyFrom);
};

// A small rounded tag of text with 6 px of space on its left.
class Pill : public QWidget {
    Q_OBJECT
public:
    Pill(const QString& text, const QFont& font, ColorFn ink, ColorFn fill, int radius, int sides,
         QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    ColorFn m_ink;
    ColorFn m_fill;
    int m_radius;
    int m_sides;
};

// "Auto feed" on channel tiles.
class AutoFeedTag : public Pill {
    Q_OBJECT
public:
    explicit AutoFeedTag(QWidget* parent = nullptr);
};

// "18+" on a fixed red; screen readers hear "for adults only".
class AdultsBadge : public Pill {
    Q_OBJECT
public:
    explicit AdultsBadge(QWidget* parent = nullptr);
};

// The chat list's foot: a lock and "Your personal messages are End-to-End Encrypted". Tapping it asks for
// the privacy sheet.
class PrivateFooter : public QWidget {
    Q_OBJECT
public:
    explicit PrivateFooter(QWidget* parent = nullptr);

signals:
    void tapped();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};
