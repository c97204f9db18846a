#include "ui/settings/admin_screen.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/console.h"
#include "core/base/count_text.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/settings/server_status.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/settings/page_frame.h"
#include "ui/settings/page_icons.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

using server_status::count;
using server_status::gb;
using server_status::number;
using server_status::part;
using server_status::text;

namespace {

constexpr const char* kArea = "server status";

QColor mutedState() { return QColor::fromRgba(AppColors::dark() ? 0xFFA9A6B4 : 0xFF5E5B66); }
QColor meterTrack() { return QColor::fromRgba(AppColors::dark() ? 0xFF2C2C37 : 0xFFEFECE6); }

// The bar of a meter: 10 high with round ends, filled to the fraction in the state's colour.
class MeterBar : public QWidget {
public:
    MeterBar(double fraction, QString state, QWidget* parent = nullptr)
        : QWidget(parent), m_fraction(std::clamp(fraction, 0.0, 1.0)), m_state(std::move(state)) {
        setObjectName(QStringLiteral("meter-bar"));
        setFixedHeight(10);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        Theme::follow(this, [this] { update(); });
    }
    double fraction() const { return m_fraction; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QRectF whole(rect());
        painter.setBrush(meterTrack());
        painter.drawRoundedRect(whole, 5, 5);
        if (m_fraction <= 0) return;
        QPainterPath track;
        track.addRoundedRect(whole, 5, 5);
        painter.setClipPath(track);
        painter.setBrush(AdminScreen::stateColour(m_state));
        painter.drawRoundedRect(QRectF(0, 0, std::max(10.0, whole.width() * m_fraction), whole.height()), 5, 5);
    }

private:
    double m_fraction;
    QString m_state;
};

// A meter card: the title in bold and the percentage in the state's colour, the bar, then the lines.
QWidget* meter(const QString& key, const QString& title, double value, const QString& state, const QStringList& lines) {
    auto* card = new SurfaceCard(12);
    card->setObjectName(key);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->addWidget(new TextLabel(title, AppFonts::font(15, QFont::Bold), &AppColors::ink, card), 1);
    auto* share = new TextLabel(server_status::percent(value), AppFonts::font(15, QFont::Bold),
                                [state] { return AdminScreen::stateColour(state); }, card);
    share->setObjectName(key + QStringLiteral("-percent"));
    head->addWidget(share);
    column->addLayout(head);
    auto* bar = new MeterBar(value / 100, state, card);
    column->addWidget(bar);
    for (const QString& line : lines) {
        auto* label = new TextLabel(line, AppFonts::font(12), &AppColors::muted, card);
        label->setObjectName(key + QStringLiteral("-line"));
        label->setWordWrap(true);
        column->addWidget(label);
    }
    auto* holder = new QWidget;
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(16, 6, 16, 6);
    box->addWidget(card);
    return holder;
}

// A compact row: an icon in its colour and one or two lines of text.
Tile* compactRow(Icon icon, ColorFn colour, const QString& title, const QString& line, const QString& key) {
    Tile* row = keyedTile(icon, title, line, key);
    if (auto* view = row->findChild<IconView*>()) view->setIcon(icon, std::move(colour));
    row->layout()->setContentsMargins(20, 6, 20, 6);
    row->setCursor(Qt::ArrowCursor);
    row->setFocusPolicy(Qt::NoFocus);
    return row;
}

QCoro::Task<Json> getSummary(QPointer<Session> session) {
    if (!session) throw ApiException::offline();
    co_return co_await session->api().get(QStringLiteral("/admin/summary"));
}

QCoro::Task<void> postAck(QPointer<Session> session, qint64 id) {
    if (!session) throw ApiException::offline();
    co_await session->api().post(QStringLiteral("/admin/alerts/%1/ack").arg(id), Json::object());
}

}  // namespace

std::function<bool(const QUrl&)> AdminScreen::openUrl = [](const QUrl& address) {
    return QDesktopServices::openUrl(address);
};

QColor AdminScreen::stateColour(const QString& state) {
    const QString word = server_status::colourWord(state);
    if (word == QLatin1String("critical")) return QColor::fromRgba(0xFFB3261E);
    if (word == QLatin1String("warning")) return QColor::fromRgba(0xFFC7862A);
    if (word == QLatin1String("ok")) return QColor::fromRgba(0xFF1F7A6B);
    return mutedState();
}

AdminScreen::AdminScreen(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    setObjectName(QStringLiteral("admin-screen"));
    m_rows = pageFrame(this, QStringLiteral("Server status")).rows;
    // A desktop list has no pull-down: the bar's refresh button loads the summary again.
    m_refresh = new GlyphButton(Icon::Refresh, QStringLiteral("Refresh"), 40);
    m_refresh->setObjectName(QStringLiteral("admin-refresh"));
    m_refresh->setToolTip(QStringLiteral("Refresh"));
    if (auto* bar = findChild<TopBar*>())
        if (auto* row = qobject_cast<QHBoxLayout*>(bar->layout())) row->addWidget(m_refresh);
    connect(m_refresh, &QAbstractButton::clicked, this, [this] { runDetached(load(), kArea); });
    redraw();
    runDetached(load(), kArea);
}

QCoro::Task<void> AdminScreen::load() {
    QPointer<AdminScreen> self(this);
    try {
        QCoro::Task<Json> asking = getSummary(m_session);
        Json answer = co_await std::move(asking);
        if (!self) co_return;
        m_summary = answer.is_object() ? std::move(answer) : Json::object();
        m_error.reset();
    } catch (const std::exception& error) {
        if (!self) co_return;
        m_error = failureText(QStringLiteral("Couldn't load the server's settings."), error);
    }
    redraw();
    emit loaded();
}

QCoro::Task<void> AdminScreen::acknowledge(qint64 id) {
    QPointer<AdminScreen> self(this);
    QPointer<Session> owner(m_session);
    std::function<QCoro::Task<void>()> action = [owner, id] { return postAck(owner, id); };
    QCoro::Task<bool> running = busy(this, std::move(action), BusyOptions{.done = QStringLiteral("Acknowledged")});
    co_await std::move(running);
    if (!self) co_return;
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
}

void AdminScreen::openDashboard(const QString& address) {
    const std::optional<QUrl> web = server_status::webAddress(address);
    if (!web) {
        toast(this, QString::fromUtf8(server_status::kNotWebAddress));
        return;
    }
    if (openUrl) openUrl(*web);
}

void AdminScreen::redraw() {
    clearRows(m_rows);
    m_refresh->setVisible(m_summary.has_value());
    if (!m_summary) {
        auto* holder = new QWidget;
        auto* centre = new QVBoxLayout(holder);
        centre->setContentsMargins(24, 120, 24, 24);
        if (m_error) {
            auto* label = new TextLabel(*m_error, AppFonts::body(), &AppColors::muted, holder);
            label->setObjectName(QStringLiteral("admin-error"));
            label->setAlignment(Qt::AlignHCenter);
            label->setWordWrap(true);
            centre->addWidget(label);
        } else {
            auto* spinner = new Spinner(32, 3, &AppColors::primary, holder);
            spinner->setObjectName(QStringLiteral("admin-loading"));
            centre->addWidget(spinner, 0, Qt::AlignHCenter);
        }
        m_rows->addWidget(holder);
        m_rows->addStretch(1);
        return;
    }
    sections(*m_summary);
    m_rows->addStretch(1);
}

void AdminScreen::sections(const Json& summary) {
    // 1. Alerts.
    m_rows->addWidget(new SectionTitle(QStringLiteral("Alerts")));
    const Json* alerts = json::find(summary, "alerts");
    int shown = 0;
    if (alerts && alerts->is_array())
        for (const Json& alert : *alerts) {
            if (!alert.is_object()) continue;
            ++shown;
            const qint64 id = json::find(alert, "id") && json::find(alert, "id")->is_number_integer()
                                  ? json::find(alert, "id")->get<qint64>()
                                  : 0;
            const QString level = text(alert, "level", QStringLiteral("unknown"));
            const Icon icon = level == QLatin1String("critical") ? Icon::Error
                              : level == QLatin1String("warning") ? Icon::Warning
                                                                  : Icon::Info;
            const QString message = text(alert, "message");
            const QString word = server_status::alertWord(level);
            Tile* row = compactRow(icon, [word] { return AdminScreen::stateColour(word); }, text(alert, "title"), message,
                                   QStringLiteral("admin-alert-%1").arg(id));
            // More than 40 characters make a three-line row (the message wraps onto a second line).
            row->setProperty("lines", message.size() > 40 ? 3 : 2);
            const Json* seen = json::find(alert, "acknowledged");
            auto* trailing = static_cast<QHBoxLayout*>(row->layout());
            if (seen && seen->is_boolean() && seen->get<bool>()) {
                auto* mark = new TextLabel(QStringLiteral("Seen"), AppFonts::font(13), &AppColors::muted, row);
                mark->setObjectName(QStringLiteral("admin-alert-seen"));
                // In line with the text of the "OK" buttons above and below it.
                mark->setContentsMargins(0, 0, 12, 0);
                trailing->addWidget(mark, 0, Qt::AlignVCenter);
            } else {
                auto* ok = new TextButton(QStringLiteral("OK"), row);
                ok->setObjectName(QStringLiteral("admin-alert-ok"));
                connect(ok, &QPushButton::clicked, this, [this, id] { runDetached(acknowledge(id), kArea); });
                trailing->addWidget(ok, 0, Qt::AlignVCenter);
            }
            m_rows->addWidget(row);
        }
    if (shown == 0)
        m_rows->addWidget(compactRow(Icon::CheckCircle, [] { return AdminScreen::stateColour(QStringLiteral("ok")); },
                                     QStringLiteral("No alerts"), QString(), QStringLiteral("admin-no-alerts")));

    // 2. This month.
    m_rows->addWidget(new SectionTitle(QStringLiteral("This month")));
    const Json& traffic = part(summary, "traffic");
    const Json* measuredValue = json::find(traffic, "measured");
    const bool measured = measuredValue && measuredValue->is_boolean() && measuredValue->get<bool>();
    const QString resets = text(traffic, "resets");
    const QStringList trafficLines =
        measured ? QStringList{gb(number(traffic, "used")) + QStringLiteral(" of ") + gb(number(traffic, "allowance")) +
                                   QStringLiteral(" (in ") + gb(number(traffic, "in")) + QStringLiteral(", out ") +
                                   gb(number(traffic, "out")) + QStringLiteral(")"),
                               QStringLiteral("At this pace: about ") + gb(number(traffic, "projected")) +
                                   QStringLiteral(" by ") + resets,
                               QStringLiteral("The allowance starts again on ") + resets}
                 : QStringList{QStringLiteral("Not measured yet: the monitor reads the network counters every 5 "
                                              "minutes on the server.")};
    m_rows->addWidget(meter(QStringLiteral("admin-traffic"), QStringLiteral("Traffic"),
                            measured ? number(traffic, "percent") : 0, text(traffic, "state", QStringLiteral("unknown")),
                            trafficLines));
    const Json& disk = part(summary, "disk");
    m_rows->addWidget(meter(QStringLiteral("admin-disk"), QStringLiteral("Disk"), number(disk, "used_percent"),
                            text(disk, "state", QStringLiteral("unknown")),
                            {gb(number(disk, "free")) + QStringLiteral(" free of ") + gb(number(disk, "total"))}));

    // 3. Services, in the server's order.
    m_rows->addWidget(new SectionTitle(QStringLiteral("Services")));
    const Json& services = part(summary, "services");
    int index = 0;
    for (const auto& [name, service] : services.items()) {
        (void)name;
        const Json* ok = service.is_object() ? json::find(service, "ok") : nullptr;
        const bool good = ok && ok->is_boolean() && ok->get<bool>();
        const bool bad = ok && ok->is_boolean() && !ok->get<bool>();
        const Icon icon = good ? Icon::CheckCircle : bad ? page_icons::kCancel : page_icons::kMinus;
        const QString word = good ? QStringLiteral("ok") : bad ? QStringLiteral("critical") : QString();
        m_rows->addWidget(compactRow(icon, [word] { return AdminScreen::stateColour(word); }, text(service, "text"),
                                     QString(), QStringLiteral("admin-service-%1").arg(index++)));
    }

    // 4. People.
    m_rows->addWidget(new SectionTitle(QStringLiteral("People")));
    const Json& counts = part(summary, "counts");
    const auto people = [&](const QString& line, const QString& key) {
        m_rows->addWidget(compactRow(Icon::Groups, &AppColors::muted, line, QString(), key));
    };
    // A count with its noun, singular for one.
    const auto counted = [](const Json& from, const char* key, const char* one, const char* many) {
        return countText(qint64(number(from, key)), QString::fromLatin1(one), QString::fromLatin1(many));
    };
    people(counted(counts, "users", "account", "accounts") + QStringLiteral(", ") + count(counts, "active_24h") +
               QStringLiteral(" active today, ") + count(counts, "new_24h") + QStringLiteral(" new today (") +
               count(counts, "new_7d") + QStringLiteral(" this week)"),
           QStringLiteral("admin-people"));
    people(counted(counts, "messages_24h", "message", "messages") + QStringLiteral(" today, ") +
               count(counts, "queued_messages") + QStringLiteral(" waiting for delivery"),
           QStringLiteral("admin-messages"));
    const double channels = number(counts, "channels_public") + number(counts, "channels_encrypted");
    people(counted(counts, "groups", "group", "groups") + QStringLiteral(", ") +
               countText(qint64(channels), QStringLiteral("channel"), QStringLiteral("channels")) +
               QStringLiteral(", ") + counted(counts, "devices", "device", "devices"),
           QStringLiteral("admin-groups"));

    // 5. To look at.
    m_rows->addWidget(new SectionTitle(QStringLiteral("To look at")));
    const Json& moderation = part(summary, "moderation");
    m_rows->addWidget(compactRow(
        Icon::Flag, &AppColors::muted,
        counted(moderation, "open_reports", "report", "reports") + QStringLiteral(", ") +
            counted(moderation, "open_appeals", "appeal", "appeals") + QStringLiteral(", ") +
            counted(moderation, "new_bug_reports", "new bug report", "new bug reports"),
        counted(moderation, "reported_channels", "channel", "channels") + QStringLiteral(" reported, ") +
            count(moderation, "hidden_channels") + QStringLiteral(" hidden; ") +
            counted(counts, "frozen", "account", "accounts") + QStringLiteral(" frozen, ") + count(counts, "banned") +
            QStringLiteral(" banned"),
        QStringLiteral("admin-moderation")));

    // 6. The web dashboard.
    if (const std::optional<QString> address = server_status::dashboardText(summary)) {
        auto* open = new FilledButton(QStringLiteral("Open the web dashboard"));
        open->setObjectName(QStringLiteral("admin-dashboard"));
        Theme::follow(open, [open] { open->setIcon(glyphIcon(Icon::OpenInNew, 20, AppColors::onPrimary())); });
        const QString target = *address;
        connect(open, &QPushButton::clicked, this, [this, target] { openDashboard(target); });
        auto* holder = new QWidget;
        auto* box = new QVBoxLayout(holder);
        box->setContentsMargins(20, 16, 20, 8);
        box->addWidget(open);
        m_rows->addWidget(holder);
    }
}
