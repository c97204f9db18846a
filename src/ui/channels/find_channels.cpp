/*
 * Lets the user look through a channel directory by words and category. Typing, submitting the
 * field and clicking a chip all lead to search(), which asks the ChannelsModel, stores either a
 * sorted list or an error, and calls showState() to replace the one widget below the chips.
 * Searches can overlap, so m_requests numbers them and an overtaken answer is dropped. The rows
 * are built from the stored list and open a channel when tapped.
 */
#include "ui/channels/find_channels.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/problem_texts.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/channels/channel_labels.h"
#include "core/channels/channels_model.h"
#include "ui/channels/channel_avatar.h"
#include "ui/channels/channel_link_card.h"
#include "ui/kit/badges.h"
#include "ui/kit/choices.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr int kAvatar = 50;

// No key, or one outside the directory's list such as "music", gives an empty string, and lineOf()
// then leaves the category out.
QString categoryLabel(const std::optional<QString>& key) {
    if (!key) return {};
    for (const auto& [known, label] : FindChannelsScreen::categories())
        if (known == *key) return label;
    return {};
}

// The box becomes the widget's parent, so deleting the box in showState() deletes both. The
// stretch keeps the widget near the top.
QWidget* centred(QWidget* widget) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 48, 24, 24);
    column->addWidget(widget, 0, Qt::AlignHCenter | Qt::AlignTop);
    column->addStretch(1);
    return box;
}

}  // namespace

// ---- FindChannelTile ----

QString FindChannelTile::lineOf(const ChannelInfo& channel) {
    // Parts are added only when they have something to say, so a channel that is neither official
    // nor in a known category shows its follower text alone, without a separator.
    QStringList parts;
    if (channel.official()) parts << QStringLiteral("Official");
    const QString label = categoryLabel(channel.category());
    if (!label.isEmpty()) parts << label;
    parts << followersLabel(channel.followers());
    return parts.join(QStringLiteral(" · "));
}

// A tile is a snapshot of the record it is given: a later change to the channel shows only once
// the tile is built again. The tap function may be empty.
FindChannelTile::FindChannelTile(ChannelsModel& model, const ChannelInfo& channel, std::function<void()> tap, QWidget* parent)
    : HoverRow(parent) {
    setObjectName(QStringLiteral("find-channel-%1").arg(channel.id()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    row->addWidget(new ChannelAvatar(model, channel, kAvatar), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* top = new QHBoxLayout;
    top->setSpacing(4);
    auto* name = new ElidedLabel(channel.name(), AppFonts::withEmoji(AppFonts::font(15, QFont::DemiBold)), &AppColors::ink);
    name->setObjectName(QStringLiteral("find-channel-name"));
    // As wide as the name, cut only when the marks after it need the room.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    top->addWidget(name, 0);
    // Official channels get the mark even when verified() is false.
    if (channel.verified() || channel.official()) {
        auto* tick = new IconView(Icon::Verified, 16, &AppColors::primary);
        tick->setObjectName(QStringLiteral("find-channel-verified"));
        tick->setAccessibleName(QStringLiteral("Verified"));
        top->addWidget(tick);
    }
    if (channel.adultsOnly()) top->addWidget(new AdultsBadge);
    top->addStretch(1);
    texts->addLayout(top);
    auto* second = new QHBoxLayout;
    second->setSpacing(6);
    if (channel.autoFeed()) second->addWidget(new AutoFeedTag);
    auto* line = new ElidedLabel(lineOf(channel), AppFonts::font(13), &AppColors::muted);
    line->setObjectName(QStringLiteral("find-channel-line"));
    second->addWidget(line, 1);
    texts->addLayout(second);
    row->addLayout(texts, 1);
    if (channel.following()) {
        auto* check = new IconView(Icon::Check, 18, &AppColors::muted);
        check->setObjectName(QStringLiteral("find-channel-following"));
        check->setAccessibleName(QStringLiteral("Following"));
        row->addWidget(check, 0, Qt::AlignVCenter);
    }
    // The labels and icons let the mouse through so that the row itself gets the hover and the
    // click. This has to come after all the children are in the row's layout, since findChildren()
    // sees only those that exist by then.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(channel.name());
    setAccessibleDescription(lineOf(channel));
    connect(this, &QAbstractButton::clicked, this, [tap] {
        if (tap) tap();
    });
}

// ---- FindChannelsScreen ----

const QList<QPair<QString, QString>>& FindChannelsScreen::categories() {
    // Built once, so the returned reference stays good. The keys also end up in the chips' object
    // names, where "all" stands for no category; no entry may use that key.
    static const QList<QPair<QString, QString>> list = {
        {QStringLiteral("news"), QStringLiteral("News")},          {QStringLiteral("sport"), QStringLiteral("Sport")},
        {QStringLiteral("tech"), QStringLiteral("Tech")},          {QStringLiteral("business"), QStringLiteral("Business")},
        {QStringLiteral("lifestyle"), QStringLiteral("Lifestyle")}, {QStringLiteral("faith"), QStringLiteral("Faith")},
        {QStringLiteral("local"), QStringLiteral("Local")},        {QStringLiteral("fun"), QStringLiteral("Fun")},
    };
    return list;
}

// An official channel with 10 followers comes before an unofficial one with 5000, which comes
// before one with 200. Equal counts fall back to the name, where "alpha" precedes "Beta" whatever
// the case. The sort is stable, so channels that tie on everything keep the order they came in.
QList<ChannelInfo> FindChannelsScreen::orderChannels(QList<ChannelInfo> channels) {
    std::stable_sort(channels.begin(), channels.end(), [](const ChannelInfo& a, const ChannelInfo& b) {
        if (a.official() != b.official()) return a.official();
        if (a.followers() != b.followers()) return a.followers() > b.followers();
        return a.name().toLower() < b.name().toLower();
    });
    return channels;
}

FindChannelsScreen::FindChannelsScreen(ChannelsModel& model, QWidget* parent) : QWidget(parent), m_model(&model) {
    setObjectName(QStringLiteral("find-channels"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Find channels"), true);
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this, {}); });
    page->addWidget(bar);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(8);
    m_field = new TextField({.hint = QStringLiteral("Search channels"), .icon = Icon::Search});
    m_field->setObjectName(QStringLiteral("find-search"));
    m_field->setContentsMargins(16, 0, 16, 0);
    connect(m_field, &TextField::textChanged, this, [this] { later(); });
    connect(m_field, &TextField::submitted, this, [this] { runDetached(search(), "channel directory"); });
    column->addWidget(m_field);

    m_chips = new ChipLine;
    m_chips->setObjectName(QStringLiteral("find-chips"));
    m_chips->setFixedHeight(48);
    QList<Chip*> chips;
    // The lambda refers to the local chip list and is used only inside this constructor. The click
    // handler outlives it and therefore holds its own copy of the category.
    auto chip = [this, &chips](const QString& label, const QString& key, std::optional<QString> category) {
        auto* made = new Chip(label, true);
        made->setTick(false);
        made->setObjectName(QStringLiteral("find-cat-") + key);
        // No category is chosen at first, so "All" starts out checked: two empty optionals compare
        // equal.
        made->setChecked(category == m_category);
        connect(made, &QAbstractButton::clicked, this, [this, category] { pick(category); });
        chips << made;
    };
    chip(QStringLiteral("All"), QStringLiteral("all"), std::nullopt);
    for (const auto& [key, label] : categories()) chip(label, key, key);
    m_chips->setChips(chips);
    auto* chipBox = new QWidget;
    auto* chipRow = new QHBoxLayout(chipBox);
    chipRow->setContentsMargins(16, 0, 16, 0);
    chipRow->addWidget(m_chips);
    column->addWidget(chipBox);
    m_content = new QVBoxLayout;
    m_content->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_content, 1);
    body->setAutoFillBackground(false);
    page->addWidget(new Narrow(body, Narrow::kPage), 1);

    // later() uses this timer, so the field's text must not change in the constructor before this
    // point.
    m_typing = new ClockTimer(this);
    connect(m_typing, &ClockTimer::timeout, this, [this] { runDetached(search(), "channel directory"); });
    // Puts the spinner up before the first search begins.
    showState();
    runDetached(search(), "channel directory");
}

// Each change starts the full delay again: keys at 0, 100 and 250 ms lead to one search at 650 ms.
void FindChannelsScreen::later() {
    m_typing->stop();
    m_typing->start(kTypingDelay);
}

// Every chip is set anew, including the clicked one, so clicking the chosen chip again leaves it
// checked.
void FindChannelsScreen::pick(std::optional<QString> category) {
    m_category = std::move(category);
    for (Chip* chip : m_chips->chips()) {
        // Cuts the nine characters of the prefix: "find-cat-news" becomes "news".
        const QString key = chip->objectName().mid(int(qstrlen("find-cat-")));
        chip->setChecked(m_category ? key == *m_category : key == u"all");
    }
    // The spinner shows until the new category's answer is there.
    m_results.reset();
    showState();
    runDetached(search(), "channel directory");
}

QCoro::Task<void> FindChannelsScreen::search() {
    // The number tells this search from later ones. If searches 4 and 5 are both waiting and 5
    // answers first, the answer to 4 finds m_requests at 5 and is dropped, whether it is a list or
    // an error.
    const int mine = ++m_requests;
    if (!m_model) co_return;
    QPointer<FindChannelsScreen> self(this);
    try {
        QCoro::Task<QList<ChannelInfo>> asking = m_model->directory(m_category, m_field->text().trimmed());
        const QList<ChannelInfo> found = co_await asking;
        // The page may have been closed during the wait, so self is tested before any member is
        // read, and members are reached through it from here on.
        if (!self || self->m_requests != mine) co_return;
        self->m_results = orderChannels(found);
        self->m_error.reset();
        self->showState();
    } catch (const std::exception& error) {
        if (!self || self->m_requests != mine) co_return;
        // An earlier list stays in m_results, but showState() looks at the error first, so the
        // list is hidden until a search succeeds.
        self->m_error = failureText(QStringLiteral("Couldn't load the channels."), error);
        self->showState();
    }
}

// Keeps exactly one widget in the content area. The old one is deleted at once, not later, so this
// must not be called from a signal of a widget inside it. On the first call the pointer is null
// and the delete does nothing.
void FindChannelsScreen::showState() {
    delete m_shown;
    m_shown = nullptr;
    if (m_error) {
        auto* text = new TextLabel(*m_error, AppFonts::body(), &AppColors::muted);
        text->setObjectName(QStringLiteral("find-error"));
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignHCenter);
        m_shown = centred(text);
    } else if (!m_results) {
        auto* spinner = new Spinner(32, 3, &AppColors::primary);
        spinner->setObjectName(QStringLiteral("find-progress"));
        // No list at all means that no answer has come yet; an empty list is an answer and gets
        // its own text below.
        m_shown = centred(spinner);
    } else if (m_results->isEmpty()) {
        auto* text = new TextLabel(QStringLiteral("No channels found."), AppFonts::body(), &AppColors::muted);
        text->setObjectName(QStringLiteral("find-empty"));
        m_shown = centred(text);
    } else {
        QScrollArea* scroll = clearScrollArea();
        scroll->setObjectName(QStringLiteral("find-list"));
        auto* rows = new QWidget;
        rows->setAutoFillBackground(false);
        auto* column = new QVBoxLayout(rows);
        column->setContentsMargins(0, 0, 0, 16);
        column->setSpacing(0);
        QPointer<FindChannelsScreen> self(this);
        // Each tap function holds a copy of the channel, because the loop's reference points into
        // m_results, which the next search replaces.
        for (const ChannelInfo& channel : *m_results)
            column->addWidget(new FindChannelTile(*m_model, channel, [self, channel] {
                if (self) runDetached(channel_screens::openChannel(self, self->m_model, channel), "channel directory");
            }));
        // Keeps a short list at the top instead of spreading its rows.
        column->addStretch(1);
        scroll->setWidget(rows);
        m_shown = scroll;
    }
    m_content->addWidget(m_shown, 1);
}

void FindChannelsScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), AppColors::ground());
}
