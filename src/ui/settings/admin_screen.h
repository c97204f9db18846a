// "Server status": the dashboard for the administrators of the messaging server. It shows the server's
// summary (open alerts to acknowledge, this month's traffic against its allowance, disk use, the health
// of the services, counts of people and messages, the moderation queue) and a link to the server's web
// dashboard when the server offers one. All judgement is the server's; the page checks nothing.
#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/base/json.h"

class GlyphButton;
class QUrl;
class QVBoxLayout;
class Session;

class AdminScreen : public QWidget {
    Q_OBJECT
public:
    // Opens an address outside the program; tests put a recorder in its place.
    static std::function<bool(const QUrl&)> openUrl;

    explicit AdminScreen(Session& session, QWidget* parent = nullptr);

    // The colour of a state word ("critical", "warning", "cleanup", "ok"; the muted colour for others).
    static QColor stateColour(const QString& state);

    const std::optional<Json>& summary() const { return m_summary; }
    const std::optional<QString>& error() const { return m_error; }

    QCoro::Task<void> load();
    QCoro::Task<void> acknowledge(qint64 id);
    // Opens the web dashboard when its address is a web address; says why not otherwise.
    void openDashboard(const QString& address);

signals:
    void loaded();

private:
    void redraw();
    void sections(const Json& summary);

    QPointer<Session> m_session;
    QVBoxLayout* m_rows;
    GlyphButton* m_refresh;
    std::optional<Json> m_summary;
    std::optional<QString> m_error;
};
