// The 12 recovery words, shown once after a sign-up, a recovery or a new phrase. The screen keeps the
// screen guard held while it exists, and cannot be left until the user ticks that the words are written
// down.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class AppState;
class CheckRow;
class FilledButton;

// Puts a secret text on the clipboard, marked so that clipboard managers keep it out of their history,
// and empties the clipboard after the delay when it still holds exactly that text (also when the screen
// that copied it has gone).
void copySecretText(const QString& text, std::chrono::milliseconds clearAfter = std::chrono::seconds(60));

class RecoveryPhraseScreen : public QWidget {
    Q_OBJECT
public:
    RecoveryPhraseScreen(QString phrase, bool isNew, std::function<void()> done = {},
                         std::optional<QString> username = std::nullopt, QWidget* parent = nullptr);
    ~RecoveryPhraseScreen() override;

    bool ticked() const;
    // Going back by a key or the system's back: refused (false) until the box is ticked.
    bool goBack();

signals:
    void closed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void leave();

    QString m_phrase;
    std::function<void()> m_done;
    CheckRow* m_check;
    FilledButton* m_continue;
};

// The root's page for the recovery words the application state waits to have noted: the waiting words,
// their new-phrase flag, the active account's username, and forgetting the words when done.
QWidget* makeRecoveryPhrasePage(AppState& state);
