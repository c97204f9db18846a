/*
 * Lays out the form for a new channel and turns it into the settings the ChannelsModel creates the
 * channel from. The kind, the interaction and the commenter names are held in members, and
 * setKind(), setInteraction() and setNames() keep those in step with the marks on the cards and
 * rows; the first two also show or hide the parts that depend on them. The other values are read
 * from their fields only in create(), which checks them, runs the request and closes the page with
 * the new ChannelInfo. Going back closes it with an empty value.
 */
#include "ui/channels/new_channel_screen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choice_card.h"
#include "ui/kit/common.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace channel_choices {

// The keys go into the settings and the labels into the drop-down. "None" is not an entry here;
// the constructor adds it with an empty key.
const QList<QPair<QString, QString>>& categories() {
    static const QList<QPair<QString, QString>> list = {
        {QStringLiteral("news"), QStringLiteral("News")},
        {QStringLiteral("sport"), QStringLiteral("Sport")},
        {QStringLiteral("local"), QStringLiteral("Local")},
        {QStringLiteral("music"), QStringLiteral("Music")},
        {QStringLiteral("entertainment"), QStringLiteral("Entertainment")},
        {QStringLiteral("tech"), QStringLiteral("Tech")},
        {QStringLiteral("business"), QStringLiteral("Business")},
        {QStringLiteral("education"), QStringLiteral("Education")},
        {QStringLiteral("faith"), QStringLiteral("Faith")},
        {QStringLiteral("health"), QStringLiteral("Health")},
        {QStringLiteral("lifestyle"), QStringLiteral("Lifestyle")},
        {QStringLiteral("community"), QStringLiteral("Community")},
        {QStringLiteral("other"), QStringLiteral("Other")},
    };
    return list;
}

// The order counts: setInteraction() pairs row i with entry i of this list. It also looks for the
// value "comments" to decide whether the commenter names are shown.
const QList<Choice>& interactions() {
    static const QList<Choice> list = {
        {QStringLiteral("reactions"), QStringLiteral("React only"), QStringLiteral("Emoji reactions, shown as counts.")},
        {QStringLiteral("replies"), QStringLiteral("React + reply privately to admins"),
         QStringLiteral("Only the owner and admins see replies.")},
        {QStringLiteral("comments"), QStringLiteral("Public comments"), QStringLiteral("Everyone following sees the comments.")},
    };
    return list;
}

// setNames() pairs these with its rows by position as well.
const QList<Choice>& commentNames() {
    static const QList<Choice> list = {
        {QStringLiteral("nicknames"), QStringLiteral("Nicknames"),
         QStringLiteral("A nickname per person; followers don't learn each other's accounts.")},
        {QStringLiteral("usernames"), QStringLiteral("Usernames"), QStringLiteral("Their real @username.")},
    };
    return list;
}

// Makes one row per choice, without a parent, so the caller has to add them to a layout. A click
// only reports the value; moving the mark from the old row to the new one is up to the changed
// function. The prefix and the value form the object name, as in "channel-interaction-replies".
QList<RadioTile*> radioGroup(const QList<Choice>& choices, const QString& current,
                             std::function<void(const QString&)> changed, const QString& keyPrefix) {
    QList<RadioTile*> rows;
    for (const Choice& choice : choices) {
        auto* row = new RadioTile(choice.title, choice.line, choice.value == current);
        row->setObjectName(keyPrefix + choice.value);
        QObject::connect(row, &QAbstractButton::clicked, row, [changed, value = choice.value] {
            if (changed) changed(value);
        });
        rows << row;
    }
    return rows;
}

}  // namespace channel_choices

namespace {

// Takes the model and the settings by value so that they live in the coroutine's frame until the
// answer is there. A model that is gone becomes an exception for the awaiting side, not a null
// call.
QCoro::Task<ChannelInfo> createOn(QPointer<ChannelsModel> model, NewChannel settings) {
    if (!model) throw std::runtime_error("You're signed out.");
    QCoro::Task<ChannelInfo> making = model->create(std::move(settings));
    ChannelInfo made = co_await making;
    co_return made;
}

// A kind card: the choice card with the kind's icon before its texts.
ChoiceCard* kindCard(Icon icon, const QString& title, const QString& line, const QString& key) {
    auto* card = new ChoiceCard(title, line);
    card->setObjectName(key);
    // The icon goes in after the card's first layout item. If the card's layout is not a
    // horizontal one, the cast gives null and the card simply has no icon.
    if (auto* row = qobject_cast<QHBoxLayout*>(card->layout())) {
        auto* glyph = new IconView(icon, 26, &AppColors::primary);
        // A click on the icon has to reach the card below it.
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->insertWidget(1, glyph, 0, Qt::AlignVCenter);
    }
    return card;
}

// Returns the box and, through out, its layout, so out must not be null. The margins are zero so
// that nested parts line up with the fields around them; the page body sets its own afterwards.
QWidget* column(QVBoxLayout** out, int spacing = 12) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    *out = layout;
    return box;
}

}  // namespace

NewChannelScreen::NewChannelScreen(Session& session, QWidget* parent)
    : QWidget(parent), m_model(&session.channels()) {
    setObjectName(QStringLiteral("new-channel"));
    // Read once, when the page is made. Both the 18+ switch below and the check in create() depend
    // on it.
    m_under18 = session.user() && json::flag(*session.user(), "under_18");
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("New channel"), true);
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this, {}); });
    page->addWidget(bar);

    QVBoxLayout* list = nullptr;
    QWidget* body = column(&list, 12);
    list->setContentsMargins(20, 16, 20, 32);

    m_encryptedCard = kindCard(Icon::Lock, QStringLiteral("Encrypted (link only)"),
                               QStringLiteral("Only people with the link can read it. The key is inside the link, so our "
                                              "server can't read your posts. Not listed."),
                               QStringLiteral("channel-kind-encrypted"));
    m_publicCard = kindCard(Icon::Public, QStringLiteral("Public"),
                            QStringLiteral("Anyone can find it in the channel list. Our server can read the posts - "
                                           "don't post anything private."),
                            QStringLiteral("channel-kind-public"));
    // The two cards work as a pair. setKind() sets both marks, so a click on the chosen card
    // cannot leave the pair without a choice.
    connect(m_encryptedCard, &QAbstractButton::clicked, this, [this] { setKind(true); });
    connect(m_publicCard, &QAbstractButton::clicked, this, [this] { setKind(false); });
    list->addWidget(m_encryptedCard);
    list->addWidget(m_publicCard);
    list->addSpacing(4);

    m_name = new TextField({.label = QStringLiteral("Name")});
    m_name->setObjectName(QStringLiteral("channel-name"));
    m_name->line()->setMaxLength(100);
    m_description = new TextField({.label = QStringLiteral("Description (optional)"), .lines = 3});
    m_description->setObjectName(QStringLiteral("channel-description"));
    // A QPlainTextEdit has no length limit of its own, so longer text is cut after the change:
    // pasting 620 characters keeps the first 500. Setting the text fires this signal again, but
    // the second pass finds 500, which is not over the limit, and stops.
    connect(m_description->area(), &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_description->text();
        if (text.size() > 500) m_description->setText(text.left(500));
    });
    m_website = new TextField({.label = QStringLiteral("Website (optional)"), .inputHints = Qt::ImhUrlCharactersOnly});
    m_website->setObjectName(QStringLiteral("channel-website"));
    m_website->line()->setMaxLength(200);
    for (TextField* field : {m_name, m_description, m_website}) list->addWidget(field);

    // The public-only part keeps what was typed while the encrypted kind is chosen.
    QVBoxLayout* publicColumn = nullptr;
    m_publicPart = column(&publicColumn, 10);
    auto* categoryLabel = new TextLabel(QStringLiteral("Category (optional)"), AppFonts::fieldLabel(), &AppColors::ink);
    publicColumn->addWidget(categoryLabel);
    m_categoryBox = new DropDown;
    m_categoryBox->setObjectName(QStringLiteral("channel-category"));
    m_categoryBox->setAccessibleName(QStringLiteral("Category (optional)"));
    m_categoryBox->addItem(QStringLiteral("None"), QString());
    for (const auto& [key, label] : channel_choices::categories()) m_categoryBox->addItem(label, key);
    // Connected after the items are in, because adding the first item to an empty box already
    // changes its index. The empty key of "None" becomes an empty optional, so no category is sent
    // for it.
    connect(m_categoryBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        const QString key = m_categoryBox->itemData(index).toString();
        m_category = key.isEmpty() ? std::nullopt : std::optional(key);
    });
    publicColumn->addWidget(m_categoryBox);
    m_country = new TextField({.label = QStringLiteral("Country (optional, e.g. GB, ZA)")});
    m_country->setObjectName(QStringLiteral("channel-country"));
    // The limit stops longer input only; a single letter or digits are caught in create().
    m_country->line()->setMaxLength(2);
    typeCapitals(m_country);
    publicColumn->addWidget(m_country);
    m_listed = new SwitchTile(Icon::Visibility, QStringLiteral("Show in the channel list"),
                              QStringLiteral("Off: only people with the link find it."), true);
    m_listed->setObjectName(QStringLiteral("channel-listed"));
    publicColumn->addWidget(m_listed);
    list->addWidget(m_publicPart);

    list->addWidget(new SectionTitle(QStringLiteral("What followers can do")));
    // The rows stay in the order of the choices, which setInteraction() relies on.
    m_interactionRows = channel_choices::radioGroup(
        channel_choices::interactions(), m_interaction, [this](const QString& value) { setInteraction(value); },
        QStringLiteral("channel-interaction-"));
    for (RadioTile* row : m_interactionRows) list->addWidget(row);

    QVBoxLayout* namesColumn = nullptr;
    // The title and its rows share one box so that they show and hide together.
    m_namesPart = column(&namesColumn, 0);
    namesColumn->addWidget(new SectionTitle(QStringLiteral("Commenters show as")));
    namesColumn->addSpacing(12);
    m_nameRows = channel_choices::radioGroup(
        channel_choices::commentNames(), m_names, [this](const QString& value) { setNames(value); },
        QStringLiteral("channel-names-"));
    for (RadioTile* row : m_nameRows) namesColumn->addWidget(row);
    list->addWidget(m_namesPart);

    m_forward = new SwitchTile(Icon::Forward, QStringLiteral("Followers can forward posts"), QString(), true);
    m_forward->setObjectName(QStringLiteral("channel-forward"));
    list->addWidget(m_forward);
    // For a user under 18 the switch is not made at all, and create() relies on m_adults being
    // null in that case.
    if (!m_under18) {
        m_adults = new SwitchTile(Icon::Shield, QStringLiteral("18+ only"),
                                  QStringLiteral("Under-18s can't find, open or follow it."), false);
        m_adults->setObjectName(QStringLiteral("channel-adults"));
        list->addWidget(m_adults);
    }
    list->addSpacing(8);
    auto* createButton = new FilledButton(QStringLiteral("Create channel"));
    createButton->setObjectName(QStringLiteral("channel-create"));
    // create() is a coroutine and a click handler cannot wait for it, so it runs detached.
    connect(createButton, &QPushButton::clicked, this, [this] { runDetached(create(), "new channel"); });
    list->addWidget(createButton);
    list->addStretch(1);

    QScrollArea* scroll = clearScrollArea();
    scroll->setObjectName(QStringLiteral("new-channel-list"));
    body->setAutoFillBackground(false);
    scroll->setWidget(new Narrow(body, Narrow::kPage));
    page->addWidget(scroll, 1);
    // These come last because they touch the cards, the public part and the names part, which must
    // all exist. The rows already carry their marks from radioGroup(); the second call is what
    // gives the names part its first visibility.
    setKind(true);
    setInteraction(m_interaction);
}

// Only the visibility changes. The category, country and listing switch keep their values, so
// switching to encrypted and back loses nothing.
void NewChannelScreen::setKind(bool encrypted) {
    m_encrypted = encrypted;
    m_encryptedCard->setChecked(encrypted);
    m_publicCard->setChecked(!encrypted);
    m_publicPart->setVisible(!encrypted);
}

void NewChannelScreen::setInteraction(const QString& value) {
    // An empty value falls back to "reactions". The constructor passes m_interaction itself as the
    // argument; that works because the conditional makes a new string before the assignment.
    m_interaction = value.isEmpty() ? QStringLiteral("reactions") : value;
    for (int i = 0; i < m_interactionRows.size(); ++i)
        m_interactionRows[i]->setChosen(channel_choices::interactions()[i].value == m_interaction);
    // Hiding the part leaves m_names as it is, and create() sends it with every interaction.
    m_namesPart->setVisible(m_interaction == u"comments");
}

void NewChannelScreen::setNames(const QString& value) {
    // An empty value falls back to "nicknames".
    m_names = value.isEmpty() ? QStringLiteral("nicknames") : value;
    for (int i = 0; i < m_nameRows.size(); ++i)
        m_nameRows[i]->setChosen(channel_choices::commentNames()[i].value == m_names);
}

// Checks come before any request, and each one that fails shows a toast and leaves the page open
// with its text. A name made of spaces is empty once trimmed.
QCoro::Task<void> NewChannelScreen::create() {
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        toast(this, QStringLiteral("Give the channel a name."));
        co_return;
    }
    // Checked whatever the kind: the field keeps its text while the encrypted kind is chosen.
    const QString country = m_country->text().trimmed().toUpper();
    // The text is in capitals by now, so "gb" passes as "GB", while "G" and "G1" are refused. An
    // empty country is allowed and skips the match.
    static const QRegularExpression twoLetters(QStringLiteral("^[A-Z]{2}$"));
    if (!country.isEmpty() && !twoLetters.match(country).hasMatch()) {
        toast(this, QStringLiteral("Country: two letters, like GB or ZA."));
        co_return;
    }
    NewChannel settings;
    settings.name = name;
    settings.description = m_description->text().trimmed();
    settings.website = m_website->text().trimmed();
    settings.encrypted = m_encrypted;
    settings.listed = m_listed->isOn();
    // The public part may still hold values while hidden, so the kind decides here what is sent:
    // choosing "Tech" and then the encrypted kind sends no category. The listing switch above is
    // copied for either kind.
    if (!m_encrypted) {
        settings.category = m_category;
        if (!country.isEmpty()) settings.country = country;
    }
    settings.interaction = m_interaction;
    settings.commentNames = m_names;
    settings.allowForward = m_forward->isOn();
    // The pointer test must come first, as the switch may not exist.
    settings.adultsOnly = m_adults && m_adults->isOn() && !m_under18;
    QPointer<NewChannelScreen> self(this);
    // The lambda holds copies of the model pointer and the settings, so the request does not
    // depend on this page staying open. It passes them on to createOn(), which has its own copies.
    std::function<QCoro::Task<ChannelInfo>()> make = [model = m_model, settings] { return createOn(model, settings); };
    QCoro::Task<std::optional<ChannelInfo>> making = busy<ChannelInfo>(this, make);
    const std::optional<ChannelInfo> made = co_await making;
    // Without a channel the page stays open with everything typed, ready for another try. The self
    // test covers a page closed during the wait.
    if (made && self) Navigator::closeRouteOf(self, QVariant::fromValue(*made));
}

// The scrolled body does not fill its own background, so the page paints the ground colour behind
// it.
void NewChannelScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), AppColors::ground());
}
