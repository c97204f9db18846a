// "Stop using a password": the user types the 12 recovery words, the server checks them and switches the
// password off. The page closes with true once it is off.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class FilledButton;
class Session;
class TextField;

class ConfirmWordsScreen : public QWidget {
    Q_OBJECT
public:
    explicit ConfirmWordsScreen(Session& session, QWidget* parent = nullptr);

    // What "Check my words" does.
    QCoro::Task<void> checkWords();

signals:
    void finished(bool passwordOff);

private:
    QPointer<Session> m_session;
    TextField* m_words;
    FilledButton* m_check;
};
