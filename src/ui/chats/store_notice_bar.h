// The bar at the head of the chat list after this device's chats could not be locked to its key store: an
// open lock and the store's notice, in the notice colours. It takes no space while the store has no notice.
#pragma once

#include <QWidget>

class TextLabel;

class StoreNoticeBar : public QWidget {
    Q_OBJECT
public:
    explicit StoreNoticeBar(QWidget* parent = nullptr);

    // The text shown, empty while there is none.
    QString text() const;

private:
    void follow();

    QWidget* m_box;
    TextLabel* m_text;
};
