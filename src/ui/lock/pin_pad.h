// The PIN pad: a row of dots for the digits entered so far and twelve keys (1-9, "<", 0, "ok"). It takes
// the keyboard too: digits, Backspace and Enter. A code of at least minLength digits goes out with `done`
// and the entry starts afresh; at most 12 digits are taken.
#pragma once

#include <QString>
#include <QWidget>

class PinPad : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxDigits = 12;

    // light draws in white for a dark or coloured ground; otherwise in the theme's ink.
    explicit PinPad(bool light, int minLength = 4, QWidget* parent = nullptr);

    // The digits entered so far.
    const QString& entered() const { return m_digits; }
    QColor padColour() const;

    // The keys: a digit "0"-"9", "<" or "ok".
    void press(const QString& key);

signals:
    void done(const QString& code);
    void enteredChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool m_light;
    int m_minLength;
    QString m_digits;
};
