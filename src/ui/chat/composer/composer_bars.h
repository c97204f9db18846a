// The bars above the composer's writing row: the quote card (a reply, an edit or a private quote) and the
// assistant's offer; and the rounded box the writing row sits in.
#pragma once

#include <QString>
#include <QWidget>

class IconTextButton;
class RoundIconButton;
class TextLabel;

// One line of plain text cut with an ellipsis at the widget's width.
class OneLineText : public QWidget {
    Q_OBJECT
public:
    OneLineText(const QFont& font, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// A card with an accent stripe on its left edge (corner radius 12): a bold accent title, one line under
// it, and a small close button ("Cancel") that emits `closed`.
class QuoteCard : public QWidget {
    Q_OBJECT
public:
    explicit QuoteCard(QWidget* parent = nullptr);
    void set(const QString& title, const QString& line);
    QString title() const;
    QString line() const;
    RoundIconButton* closeButton() const { return m_close; }

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* m_title;
    OneLineText* m_line;
    RoundIconButton* m_close;
};

// "Add <name> to this chat? ..." with the buttons "Add <name>" and "Send as a message".
class AiOfferBar : public QWidget {
    Q_OBJECT
public:
    explicit AiOfferBar(QWidget* parent = nullptr);
    void setName(const QString& name);
    QString text() const;

signals:
    void addPressed();
    void sendPressed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextLabel* m_text;
    IconTextButton* m_add;
};

// The writing row's box: corner radius 24 in the surface colour with a thin line around it.
class WritingBox : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};
