// The page of the signed-in account's phone number: the proved number with the switch for being found
// and a way to remove it, or the ways of adding one the server offers (a message sent from the phone by
// WhatsApp or text, polled until the server has it, or a texted code), with the phone sign-ins that wait
// on the account above a proved number.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "core/base/json.h"

class ClockTimer;
class QVBoxLayout;
class QStackedWidget;
class PhoneSigninsList;
class Session;

class PhoneScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds pollEvery{3000};
    static constexpr int kPollSeconds = 900;

    explicit PhoneScreen(Session& session, QWidget* parent = nullptr);
    ~PhoneScreen() override;

    // Only links of these schemes are handed to other programs: https, sms and whatsapp.
    static bool linkAllowed(const QUrl& link);
    // Hands a link to the desktop; a test puts a recorder in its place. Refused schemes never reach it.
    std::function<bool(const QUrl&)> openUrl;

    const std::optional<Json>& options() const { return m_options; }
    const std::optional<QString>& loadError() const { return m_loadError; }
    const std::optional<Json>& reverse() const { return m_reverse; }
    const std::optional<QString>& matched() const { return m_matched; }
    bool expired() const { return m_expired; }
    bool polling() const;

    // Loads the options again; a failure shows in place of the page until a load succeeds.
    QCoro::Task<void> load();

private:
    bool underEighteen() const;
    void rebuild();
    QWidget* buildWithNumber();
    QWidget* buildWithoutNumber();
    QWidget* buildClosed();
    void openLink(const QString& link);
    void tick();
    QCoro::Task<void> pollOnce();
    void stopPoll();
    void cancelProof();
    QCoro::Task<void> startReverse(QString way);
    QCoro::Task<void> confirmMatched();
    QCoro::Task<void> byCode();
    QCoro::Task<void> setFindable(bool on);
    QCoro::Task<void> removeNumber();

    QPointer<Session> m_session;
    std::optional<Json> m_options;
    std::optional<QString> m_loadError;
    std::optional<Json> m_reverse;
    std::optional<QString> m_matched;
    bool m_expired = false;
    QDateTime m_deadline;
    ClockTimer* m_timer;
    QStackedWidget* m_body;
    QWidget* m_content = nullptr;
    QPointer<PhoneSigninsList> m_signins;
};
