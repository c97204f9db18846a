// "Linked devices": the devices signed in to the account, how many more may be linked and how, a "New"
// mark on recently linked ones, and renaming a device or signing one out (after the device-holds warning).
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/base/json.h"

class QStackedLayout;
class QVBoxLayout;
class Session;

class DevicesScreen : public QWidget {
    Q_OBJECT
public:
    explicit DevicesScreen(Session& session, QWidget* parent = nullptr);
    ~DevicesScreen() override;

    // The web app's address the notice names.
    static QString webAppAddress();
    static void setWebAppAddress(const QString& address);

    // The notice's text for the answer of GET "/devices".
    static QString noticeText(const Json& answer);
    // Whether a device shows "New": not this device, linked less than 24 hours before now.
    static bool isNew(const Json& device, const QDateTime& now);
    // "Linked <time> · last active <time>".
    static QString subtitleOf(const Json& device);

    QCoro::Task<void> load();
    QCoro::Task<void> rename(Json device);
    QCoro::Task<void> signOut(Json device);
    const std::optional<Json>& answer() const { return m_answer; }

private:
    void redraw();

    QPointer<Session> m_session;
    std::optional<Json> m_answer;
    QStackedLayout* m_stack;
    QWidget* m_list;
    QVBoxLayout* m_column;
};
