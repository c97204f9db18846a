// The bar at the head of the chat list while the account is set to be deleted: the day, and a way to keep
// the account. It takes no space while no deletion is scheduled.
#pragma once

#include <QPointer>
#include <QWidget>

class Session;
class TextButton;
class TextLabel;

class AccountDeletingBar : public QWidget {
    Q_OBJECT
public:
    explicit AccountDeletingBar(Session& session, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void redraw();
    void keep();

    QPointer<Session> m_session;
    QWidget* m_box;
    TextLabel* m_text;
    TextButton* m_keep;
    bool m_loaded = false;
};
