/*
 * Lets the user pick and confirm a chat to forward to, and moves to a chat afterwards.
 * pickForwardChat shows a sheet with a row for each chat on offer; a click starts askThenClose,
 * which on a yes closes the sheet with the chat's id, the result pickForwardChat is waiting for. A
 * no leaves the sheet open, so another chat can be chosen. openForwarded is a separate step that
 * takes the ids from its caller.
 */
#include "ui/chat/actions/forward_sheet.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/base/json.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "ui/chat/actions/action_rows.h"
#include "ui/kit/avatars.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// One chat of the forward sheet: its letter avatar, its name and its second line.
class ForwardRow : public HoverRow {
public:
    ForwardRow(const ChatInfo& chat) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 8, 20, 8);
        row->setSpacing(14);
        auto* avatar = new Avatar(chat.name(), 36, chat.type() != u"direct", this);
        avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(avatar, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new TextLabel(chat.name(), AppFonts::font(15, QFont::DemiBold), &AppColors::ink, this);
        auto* line = new TextLabel(forwardLine(chat), AppFonts::font(13), &AppColors::muted, this);
        for (TextLabel* label : {name, line}) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            // Names and messages are free text, so anything in them that looks like rich text is
            // shown as typed.
            label->setTextFormat(Qt::PlainText);
            label->setMinimumWidth(40);
            // The labels do not ask for the width of their text, so a long message cannot widen
            // the sheet; elide() cuts it to the width they get.
            label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            texts->addWidget(label);
        }
        m_name = name;
        m_line = line;
        row->addLayout(texts, 1);
        setAccessibleName(chat.name());
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo({240, 56}); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        HoverRow::resizeEvent(event);
        elide(m_name);
        elide(m_line);
    }

private:
    // One line each, cut with an ellipsis.
    static void elide(TextLabel* label) {
        // The uncut text is saved on the first call, because setText below replaces it. Without
        // that copy, a row cut while narrow could not show more once it is widened. Later calls
        // start from the copy, so a text set on the label in between would be overwritten.
        if (!label->property("full").isValid()) label->setProperty("full", label->text());
        const QString full = label->property("full").toString();
        label->setText(label->fontMetrics().elidedText(full, Qt::ElideRight, std::max(10, label->width())));
    }
    TextLabel* m_name;
    TextLabel* m_line;
};

// The question can outlast the sheet, so the row is held by a QPointer and checked again after the
// wait; if it has gone, there is nothing left to close.
QCoro::Task<void> askThenClose(QPointer<QWidget> row, QString name, qint64 chatId) {
    const bool yes = co_await confirmForward(row, name);
    if (yes && row) Navigator::closeRouteOf(row, QVariant(chatId));
}

}  // namespace

QString forwardLine(const ChatInfo& chat) {
    // Tested first, so the last message of a locked chat does not appear in the sheet.
    if (chat.lockedHere()) return QStringLiteral("Locked chat");
    const QString last = json::string(chat.local(), "last_text");
    if (!last.isEmpty()) return last;
    if (chat.type() == u"direct") return QStringLiteral("No messages yet");
    // A missing count is taken as 1 and reads "1 member"; 0 and 5 read "0 members" and "5
    // members".
    const qint64 n = json::optInt(chat.row(), "member_count").value_or(1);
    return QString::number(n) + QStringLiteral(" member") + (n == 1 ? QString() : QStringLiteral("s"));
}

QCoro::Task<bool> confirmForward(QWidget* context, QString name) {
    co_return co_await confirm(context, QStringLiteral("Forward to ") + name + QStringLiteral("?"),
                               QStringLiteral("It shows there as Forwarded."), ConfirmOptions{.yes = QStringLiteral("Forward")});
}

QCoro::Task<std::optional<qint64>> pickForwardChat(QWidget* context, Session* session) {
    if (!session) co_return std::nullopt;
    const QList<ChatInfo> chats = session->chats();
    // The builder carries its own copy of the chats, so it does not depend on the session's list
    // when it runs. The callback it is offered goes unused, because the rows close the sheet
    // themselves after the question.
    RowBuilder rows = [chats](std::function<void(QVariant)>) {
        QList<QWidget*> out{sheetTitle(QStringLiteral("Forward to…"))};
        for (const ChatInfo& chat : chats) {
            if (chat.isRequest() || chat.inVault()) continue;
            const qint64 id = json::optInt(chat.row(), "id").value_or(0);
            auto* row = new ForwardRow(chat);
            row->setObjectName(QStringLiteral("forward-to-") + QString::number(id));
            const QString name = chat.name();
            QObject::connect(row, &QAbstractButton::clicked, row, [row, name, id] {
                // A signal handler cannot wait for a coroutine, so the question runs detached with
                // its own copies of the name and the id.
                runDetached(askThenClose(QPointer<QWidget>(row), name, id), nullptr);
            });
            out << row;
        }
        return out;
    };
    const QVariant chosen = co_await showRowSheet(context, std::move(rows));
    // An invalid value means the sheet closed without a confirmed chat.
    if (!chosen.isValid()) co_return std::nullopt;
    co_return chosen.toLongLong();
}

void openForwarded(QWidget* context, qint64 fromChatId, qint64 toChatId) {
    if (!Notifier::onOpenChat || fromChatId == toChatId) return;
    if (Navigator* navigator = context ? Navigator::of(context) : nullptr) {
        Route* route = navigator->routeOf(context);
        // Closes the source chat only when it is a page with another route beneath it; the route
        // at index 0 stays, as do dialogs and sheets. The context may go with its route, so it is
        // not used after this.
        if (route && navigator->canPop() && navigator->routes().indexOf(route) > 0 && route->kind() == RouteKind::Page)
            navigator->close(route, {});
    }
    Notifier::onOpenChat(toChatId);
}
