/*
 * Shows a channel's admins to its owner and lets the owner change them. The constructor draws the
 * loading state and starts loadAdmins; add and remove both go through change, which runs the
 * request under busy. Each successful answer replaces m_admins as a whole, and showRows then
 * rebuilds the rows from it. The section can be destroyed during any request, so the coroutines
 * check a QPointer to it before they touch members again.
 */
#include "ui/channels/channel_admins.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// A free coroutine with parameters by value, so the request keeps its own copies and doesn't
// depend on the section. The exception for a missing model is stored in the task and surfaces
// where the task is awaited, not at the call.
QCoro::Task<QStringList> adminsChange(QPointer<ChannelsModel> model, ChannelInfo channel, QString username, bool adding) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<QStringList> call = adding ? model->addAdmin(std::move(channel), std::move(username))
                                           : model->removeAdmin(std::move(channel), std::move(username));
    QStringList admins = co_await std::move(call);
    co_return admins;
}

}  // namespace

ChannelAdminsSection::ChannelAdminsSection(ChannelsModel& model, ChannelInfo channel, QWidget* parent)
    : QWidget(parent), m_model(&model), m_channel(std::move(channel)) {
    setObjectName(QStringLiteral("channel-admins"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // For anyone but the owner m_rows stays null, which makes showRows do nothing, and no request
    // starts.
    if (!m_channel.isOwner()) {
        setVisible(false);
        return;
    }
    column->addWidget(new SectionTitle(QStringLiteral("Admins")));
    auto* rows = new QWidget;
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(2);
    column->addWidget(rows);
    showRows();
    runDetached(loadAdmins(), "channel admins");
}

void ChannelAdminsSection::showRows() {
    if (!m_rows) return;
    clearRows(m_rows);
    // No value means that no list has arrived yet, which is different from an empty list: that one
    // shows just the add button.
    if (!m_admins) {
        auto* bar = new LinearProgress;
        bar->setObjectName(QStringLiteral("channel-admins-loading"));
        m_rows->addWidget(bar);
        return;
    }
    for (const QString& username : *m_admins) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("channel-admin-") + username);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        line->addWidget(new ElidedLabel(QStringLiteral("@") + username, AppFonts::body(), &AppColors::ink), 1);
        auto* drop = new TextButton(QStringLiteral("Remove admin"));
        drop->setObjectName(QStringLiteral("channel-admin-remove"));
        drop->setDanger(true);
        // The name is captured by value because the list it comes from is replaced after a change.
        connect(drop, &QPushButton::clicked, this, [this, username] { runDetached(remove(username), "channel admins"); });
        line->addWidget(drop);
        m_rows->addWidget(row);
    }
    auto* add = new TextButton(QStringLiteral("Add an admin"));
    add->setObjectName(QStringLiteral("channel-admin-add"));
    connect(add, &QPushButton::clicked, this, [this] { runDetached(this->add(), "channel admins"); });
    m_rows->addWidget(add, 0, Qt::AlignLeft);
}

QCoro::Task<void> ChannelAdminsSection::loadAdmins() {
    // The method is public, so it checks the owner again instead of relying on the constructor.
    if (!m_channel.isOwner() || !m_model) co_return;
    QPointer<ChannelAdminsSection> self(this);
    try {
        QCoro::Task<QStringList> fetching = m_model->admins(m_channel);
        QStringList admins = co_await std::move(fetching);
        if (!self) co_return;
        m_admins = std::move(admins);
        showRows();
    } catch (const std::exception&) {
        // The bar stays; the rest of the page works.
    }
}

// Runs a request that answers with the new admin list. Without an answer the former list and its
// rows stay as they are.
QCoro::Task<void> ChannelAdminsSection::change(std::function<QCoro::Task<QStringList>()> call) {
    QPointer<ChannelAdminsSection> self(this);
    QCoro::Task<std::optional<QStringList>> running = busy<QStringList>(this, std::move(call));
    const std::optional<QStringList> admins = co_await std::move(running);
    if (!admins || !self) co_return;
    m_admins = *admins;
    showRows();
}

QCoro::Task<void> ChannelAdminsSection::add() {
    QPointer<ChannelAdminsSection> self(this);
    QCoro::Task<std::optional<QString>> asking =
        askText(this, QStringLiteral("Add an admin"),
                AskTextOptions{.hint = QStringLiteral("Their username (they must follow the channel)"), .ok = QStringLiteral("Add")});
    const std::optional<QString> typed = co_await std::move(asking);
    if (!typed || !self) co_return;
    QString username = typed->trimmed();
    // Takes out the first "@", so "@mia" is sent as "mia". An input of just "@" ends up empty and
    // sends nothing.
    if (const qsizetype at = username.indexOf(u'@'); at >= 0) username.remove(at, 1);
    if (username.isEmpty()) co_return;
    // The lambda is not a coroutine itself: it passes copies to adminsChange, whose frame holds
    // them, so the request doesn't need the lambda's captures to outlive the call.
    QCoro::Task<void> changing = change([model = m_model, channel = m_channel, username] {
        return adminsChange(model, channel, username, true);
    });
    co_await std::move(changing);
}

QCoro::Task<void> ChannelAdminsSection::remove(QString username) {
    QCoro::Task<void> changing = change([model = m_model, channel = m_channel, username] {
        return adminsChange(model, channel, username, false);
    });
    co_await std::move(changing);
}
