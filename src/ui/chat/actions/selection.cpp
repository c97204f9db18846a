/*
 * Works out what can be done with a set of picked messages and shows it in a bar.
 * selectionViewOf() turns the messages and their chat into a plain SelectionView, and
 * SelectionBar::show() copies that onto the buttons. The bar carries out nothing itself: its
 * clicks leave as signals for the owner, who is expected to pass in a fresh view when the
 * selection changes. The free functions keep no state, so they can be called in any order.
 */
#include "ui/chat/actions/selection.h"

#include <QAccessible>

#include "core/base/json.h"
#include "core/chat/group_perms.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/text.h"

namespace {

// A chat without a policy, or with any other value there, allows forwarding.
bool forwardingBlocked(const ChatInfo& chat) {
    const std::optional<Json> policy = chat.policy();
    return policy && json::string(*policy, "forwarding") == u"blocked";
}

bool viewOnce(const Msg& msg) {
    const std::optional<Json> media = msg.media();
    return media && json::flag(*media, "once");
}

// The value also makes the key: "pin" becomes "select-pin".
MenuEntry moreEntry(const char* value, const QString& label, Icon icon) {
    return MenuEntry{QString::fromLatin1(value), label, {}, icon, QStringLiteral("select-") + QString::fromLatin1(value), false};
}

}  // namespace

QList<Msg> liveOf(const QList<Msg>& picked) {
    QList<Msg> live;
    for (const Msg& msg : picked)
        if (!msg.deleted()) live << msg;
    return live;
}

SelectionView selectionViewOf(const QList<Msg>& picked, const ChatInfo& chat) {
    SelectionView view;
    // The count includes deleted messages, although most of the offers below look only at live
    // ones.
    view.count = int(picked.size());
    const QList<Msg> live = liveOf(picked);
    // Points into the caller's list, which stays unchanged during this call.
    const Msg* single = picked.size() == 1 ? &picked.first() : nullptr;
    view.reply = single && !single->deleted() && !chat.isRequest();
    // One live message with text is enough for "Copy"; the others need not have any.
    for (const Msg& msg : picked)
        if (!msg.body().isEmpty() && !msg.deleted()) view.copy = true;
    // Starts true for a non-empty selection and falls at the first message without a star, deleted
    // ones included. An empty selection is never "all starred".
    view.allStarred = !picked.isEmpty();
    for (const Msg& msg : picked)
        if (!msg.starred()) view.allStarred = false;
    // Forwarding is all or nothing: one deleted or view-once message among ten withdraws it for
    // the whole selection.
    view.forward = !forwardingBlocked(chat) && !picked.isEmpty();
    for (const Msg& msg : picked)
        if (msg.deleted() || viewOnce(msg)) view.forward = false;

    if (!live.isEmpty()) view.more << moreEntry("react", QStringLiteral("React"), Icon::AddReaction);
    // "Translate" needs an on-device translator, which this desktop does not have.
    if (!live.isEmpty() && canPinHere(chat)) {
        const QStringList pins = chat.pins();
        // "Unpin" appears only when every live message is pinned. With two of three pinned the
        // entry reads "Pin"; deleted messages have no say.
        bool allPinned = true;
        for (const Msg& msg : live)
            if (!pins.contains(messageIdOf(msg))) allPinned = false;
        view.more << moreEntry("pin", allPinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"), Icon::PushPin);
    }
    // Only a single live message of mine has "Info", and ids that start with "call-" are left out.
    if (single && single->mine() && !single->deleted() && !messageIdOf(*single).startsWith(QStringLiteral("call-")))
        view.more << moreEntry("info", QStringLiteral("Info"), Icon::InfoOutline);
    // Offered for a deleted message too, so a single pick always has at least this entry.
    if (single) view.more << moreEntry("options", QStringLiteral("More options"), Icon::MoreHoriz);
    return view;
}

std::optional<QString> commonReaction(const QList<Msg>& live, const ChatInfo& chat) {
    if (live.isEmpty()) return std::nullopt;
    // When the first message has no reaction of mine, the loop still compares the rest with that;
    // either way the result is then none.
    const std::optional<QString> first = myReactionOn(live.first(), chat);
    for (const Msg& msg : live)
        if (myReactionOn(msg, chat) != first) return std::nullopt;
    return first;
}

QString deleteManyTitle(int count) {
    return QStringLiteral("Delete ") + QString::number(count) + QStringLiteral(" message") +
           (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral("?");
}

QString deletedNote(int count) {
    return count == 1 ? QStringLiteral("Message deleted") : QString::number(count) + QStringLiteral(" messages deleted");
}

SelectionBar::SelectionBar(QWidget* parent) : TopBar(QString(), true, parent) {
    setObjectName(QStringLiteral("selection-bar"));
    auto button = [&](Icon icon, const QString& label, const char* key) {
        auto* b = new GlyphButton(icon, label, 40, this);
        b->setObjectName(QString::fromLatin1(key));
        b->setCursor(Qt::PointingHandCursor);
        addAction(b);
        return b;
    };
    // The top bar's own leading button is reused as "Cancel", which is why its back signal is what
    // becomes clear() below.
    GlyphButton* cancel = leading();
    cancel->setGlyph(Icon::Close, QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("select-clear"));
    m_count = title();
    m_count->setObjectName(QStringLiteral("select-count"));
    m_reply = button(Icon::Reply, QStringLiteral("Reply"), "select-reply");
    m_copy = button(Icon::Copy, QStringLiteral("Copy"), "select-copy");
    m_star = button(Icon::StarBorder, QStringLiteral("Star"), "select-star");
    m_forward = button(Icon::Forward, QStringLiteral("Forward"), "select-forward");
    m_delete = button(Icon::DeleteOutline, QStringLiteral("Delete"), "select-delete");
    m_more = button(Icon::MoreVert, QStringLiteral("More"), "select-more");
    connect(this, &TopBar::back, this, &SelectionBar::clear);
    connect(m_reply, &QAbstractButton::clicked, this, &SelectionBar::reply);
    connect(m_copy, &QAbstractButton::clicked, this, &SelectionBar::copy);
    connect(m_star, &QAbstractButton::clicked, this, &SelectionBar::star);
    connect(m_forward, &QAbstractButton::clicked, this, &SelectionBar::forward);
    connect(m_delete, &QAbstractButton::clicked, this, &SelectionBar::remove);
    // A lambda is needed here because more() carries the button as its anchor, while clicked()
    // carries a bool.
    connect(m_more, &QAbstractButton::clicked, this, [this] { emit more(m_more); });
}

// Fills in the bar but does not make it visible. It also hides QWidget::show() by name, so showing
// the widget through a SelectionBar pointer needs setVisible(true) or a qualified call.
void SelectionBar::show(const SelectionView& view) {
    // Must be compared before m_view is overwritten.
    const bool countChanged = view.count != m_view.count;
    m_view = view;
    m_count->setText(QString::number(view.count));
    m_count->setAccessibleName(QString::number(view.count) + QStringLiteral(" selected"));
    m_reply->setVisible(view.reply);
    m_copy->setVisible(view.copy);
    m_star->setGlyph(view.allStarred ? Icon::Star : Icon::StarBorder,
                     view.allStarred ? QStringLiteral("Unstar") : QStringLiteral("Star"));
    m_forward->setVisible(view.forward);
    // Sent after the new name is set, so that a screen reader reads the new count. A refresh with
    // the same count, such as after starring, sends nothing from here.
    if (countChanged && isVisible()) {
        QAccessibleEvent event(m_count, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}
