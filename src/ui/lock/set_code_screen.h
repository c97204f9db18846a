// Choosing a new code: the pad of the method asks for it twice, and the page closes with the code once
// both entries agree (or with nothing when the user backs out).
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class TextLabel;

class SetCodeScreen : public QWidget {
    Q_OBJECT
public:
    // method "pattern" gives a pattern pad, anything else a PIN pad.
    SetCodeScreen(const QString& method, const QString& title, QWidget* parent = nullptr);

    QString prompt() const;
    const std::optional<QString>& first() const { return m_first; }
    // A code came from the pad.
    void entered(const QString& code);

signals:
    // The confirmed code, or nothing when the user backed out.
    void finished(const std::optional<QString>& code);

private:
    void close(const std::optional<QString>& code);
    void showPrompt();

    bool m_pattern;
    std::optional<QString> m_first;
    QString m_message;
    TextLabel* m_prompt;
};
