// "Panic recording": everything around the panic alarm on one page. The state of a recording that runs or
// still sends, the room it takes on the server, how many devices must keep copies before the server lets
// its own go, the space held in reserve on this device, the emergency number where the user is, a timed
// safety check-in, the trusted contacts in both directions and a pointer to the user's own recordings in
// the hidden chats. Everything it shows of the server is as fresh as its last load: opening it, coming
// back from the vault and every change made on it load again.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"

class AppState;
class PanicRecorder;
class QVBoxLayout;
class Session;

// "<word> <n> clip" for exactly one, else "<word> <n> clips".
QString panicClipsLine(const QString& word, qint64 clips);

class PanicScreen : public QWidget {
    Q_OBJECT
public:
    // The recorder whose state the page shows: the session's own unless tests put in theirs.
    static inline std::function<PanicRecorder&(Session& session)> recorderOf;
    // The platform locale's country code; tests put in their own.
    static inline std::function<QString()> localeCountry;

    PanicScreen(Session& session, AppState& state, QWidget* parent = nullptr);

    // The last answers of the three loads; none until the first load succeeded.
    const std::optional<Json>& trusted() const { return m_trusted; }
    const std::optional<Json>& panic() const { return m_panic; }
    const std::optional<Json>& checkin() const { return m_checkin; }
    // The emergency number as the page works it out now.
    QString emergencyNumber() const;
    // The platform locale's country code, a retired code replaced by its current one; empty without one.
    static QString country(const QString& localeCode);

    // Loads the three answers again; the page takes them only when all three came.
    QCoro::Task<void> load();
    QCoro::Task<void> setCopies(int copies);
    // Trusted contacts.
    QCoro::Task<void> addTrusted();
    QCoro::Task<void> shareLocation(QString id);
    QCoro::Task<void> removeTrusted(QString id);
    QCoro::Task<void> accept(QString id);
    QCoro::Task<void> watch(QString username);
    QCoro::Task<void> save(QString username, Json recording);
    // The safety check-in; the action is "done", "extend" or "cancel".
    QCoro::Task<void> startCheckin();
    QCoro::Task<void> checkinAction(QString action);
    QCoro::Task<void> openVault();

signals:
    // A load ended, whether it succeeded or not.
    void loaded();

private:
    void rebuild();
    void addCopiesRows();
    void addCheckinRows();
    void addTrustedRows();
    void addTrustedByRows();
    void addRecordingsRow();
    PanicRecorder& recorder() const;
    // Runs a change under the busy dialog with the toast, then loads again whatever came of it.
    QCoro::Task<void> change(std::function<QCoro::Task<void>()> action, QString done);

    QPointer<Session> m_session;
    QPointer<AppState> m_state;
    QVBoxLayout* m_rows;
    std::optional<Json> m_trusted;
    std::optional<Json> m_panic;
    std::optional<Json> m_checkin;
    QString m_sim;
    bool m_rebuildQueued = false;
};
