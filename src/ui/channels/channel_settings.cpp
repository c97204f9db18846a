/*
 * Shows a channel's details to its readers and turns them into a form for editors, with further
 * settings for the owner. The constructor copies the channel's settings into working members,
 * build() creates the widgets that the user's role allows, and showChannel() fills in what depends
 * on the channel's current state. Switches, radio rows and the category box change just the
 * working members; save() compares these and the text fields with m_channel and sends the
 * differences. The photo, the admins and the deletion skip that step and go out at once. Requests
 * run under busy() through small coroutines that take the model as a QPointer, and takeFresh()
 * reads the channel back from the model after a save or a new photo.
 */
#include "ui/channels/channel_settings.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/base/console.h"
#include "core/channels/channel_labels.h"
#include "core/channels/channels_model.h"
#include "core/session/session.h"
#include "ui/channels/channel_avatar.h"
#include "ui/channels/channels_tab.h"
#include "ui/channels/new_channel_screen.h"
#include "ui/channels/verify_tick.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/outlined_buttons.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/round_button.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kAvatar = 96;
constexpr int kCamera = 32;
constexpr int kSide = 20;

// Read with fromLatin1() in showChannel(), so it has to stay within Latin-1; other characters
// would come out garbled.
const char* const kHiddenLine = "Hidden from the list after reports - ask us to review it via Settings > Help.";

// The label of a category key in the settings' table; the key itself when the table lacks it.
QString categoryLabel(const QString& key) {
    for (const auto& [known, label] : channel_choices::categories())
        if (known == key) return label;
    return key;
}

// An encrypted channel reads "Encrypted channel · " followed by the label for its number of
// followers.
QString kindLine(const ChannelInfo& channel) {
    return (channel.encrypted() ? QStringLiteral("Encrypted") : QStringLiteral("Public")) +
           QStringLiteral(" channel · ") + followersLabel(channel.followers());
}

// setInteraction() and setNames() match radio rows to this list by index, so the rows have to be
// built from this same list in this same order. The first string of a choice is the value compared
// with m_names and sent on saving.
const QList<channel_choices::Choice>& nameChoices() {
    static const QList<channel_choices::Choice> list = {
        {QStringLiteral("nicknames"), QStringLiteral("Commenters show as nicknames"), QString()},
        {QStringLiteral("usernames"), QStringLiteral("Commenters show as usernames"), QString()},
    };
    return list;
}

// A row of the list, padded at the sides like the page's fields.
QWidget* padded(QWidget* widget, int top = 0, int bottom = 0) {
    auto* box = new QWidget;
    auto* row = new QVBoxLayout(box);
    row->setContentsMargins(kSide, top, kSide, bottom);
    row->addWidget(widget);
    return box;
}

QWidget* section(const QString& title) {
    auto* heading = new SectionTitle(title);
    heading->setContentsMargins(kSide - 16, 20, kSide, 6);
    return heading;
}

// Called inside the coroutines below and not before them, so a model that vanished shows up as an
// exception from the awaited task.
ChannelsModel& alive(const QPointer<ChannelsModel>& model) {
    if (!model) throw std::runtime_error("You're signed out.");
    return *model;
}

// The model's call is given these parameters directly. Taking them by value keeps them alive in
// this coroutine's frame until the update has finished.
QCoro::Task<void> updateOn(QPointer<ChannelsModel> model, ChannelInfo channel, ChannelChanges changes) {
    QCoro::Task<void> updating = alive(model).update(channel, changes);
    co_await updating;
}

QCoro::Task<void> photoOn(QPointer<ChannelsModel> model, ChannelInfo channel, QByteArray bytes, QString name) {
    QCoro::Task<void> sending = alive(model).setPhoto(channel, bytes, name);
    co_await sending;
}

QCoro::Task<void> deleteOn(QPointer<ChannelsModel> model, ChannelInfo channel) {
    QCoro::Task<void> deleting = alive(model).deleteChannel(channel);
    co_await deleting;
}

// Gives back the list of admins after the change, and the screen replaces its whole list with it.
// removeAdminOn() works the same way.
QCoro::Task<QStringList> addAdminOn(QPointer<ChannelsModel> model, ChannelInfo channel, QString username) {
    QCoro::Task<QStringList> adding = alive(model).addAdmin(channel, username);
    co_return co_await adding;
}

QCoro::Task<QStringList> removeAdminOn(QPointer<ChannelsModel> model, ChannelInfo channel, QString username) {
    QCoro::Task<QStringList> removing = alive(model).removeAdmin(channel, username);
    co_return co_await removing;
}

}  // namespace

// The order matters: the working members must be set before build(), which starts the controls
// from them, and build() must come before showChannel(), which uses the kind line and the link
// tile without testing them. The admins are loaded last, and only for the owner, because only the
// owner's page has rows for them.
ChannelSettingsScreen::ChannelSettingsScreen(ChannelsModel& model, ChannelInfo channel, QWidget* parent)
    : GroundPage(parent), m_model(&model), m_channel(std::move(channel)) {
    setObjectName(QStringLiteral("channel-settings"));
    // Without a session or a loaded user the flag keeps its initial value.
    if (Session* session = model.session(); session && session->user())
        m_under18 = json::flag(*session->user(), "under_18");
    // From here on m_channel stands for the last known state and these members for what the user
    // has chosen. Keeping them apart is what lets save() find the differences.
    m_category = m_channel.category();
    m_listed = m_channel.listed();
    m_interaction = m_channel.interaction();
    m_names = m_channel.commentNames();
    m_forward = m_channel.allowForward();
    m_adults = m_channel.adultsOnly();
    build();
    showChannel();
    if (owner()) runDetached(loadAdmins(), "channel admins");
}

// Runs once. Parts that the role or the kind of channel rules out are not created, and the other
// methods test the member pointers to find out which parts exist. A new optional part needs the
// same test wherever it is used.
void ChannelSettingsScreen::build() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Channel info"));
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    if (editor()) {
        auto* saveButton = new TextButton(QStringLiteral("Save"));
        saveButton->setObjectName(QStringLiteral("channel-settings-save"));
        connect(saveButton, &QPushButton::clicked, this, [this] { runDetached(save(), "channel settings"); });
        bar->addAction(saveButton);
    }
    page->addWidget(bar);

    auto* body = new QWidget;
    auto* list = new QVBoxLayout(body);
    list->setContentsMargins(0, 20, 0, 32);
    list->setSpacing(0);

    // The picture, with the camera button at its lower right for editors.
    auto* picture = new QWidget;
    picture->setFixedSize(kAvatar, kAvatar);
    // The avatar sits in a layout of its own so that showChannel() can replace it. The camera
    // button is a plain child of the picture and is not in this layout, so clearing the slot
    // leaves it in place.
    m_avatarSlot = new QVBoxLayout(picture);
    m_avatarSlot->setContentsMargins(0, 0, 0, 0);
    if (editor()) {
        auto* camera = new RoundIconButton(Icon::PhotoCamera, kCamera, 18, RoundIconButton::Look::Filled, picture);
        camera->setObjectName(QStringLiteral("channel-settings-photo"));
        camera->setToolTip(QStringLiteral("Change photo"));
        camera->setAccessibleName(QStringLiteral("Change photo"));
        // 96 - 32 = 64, so the button covers 64 to 96 in both directions and ends flush with the
        // lower right corner.
        camera->move(kAvatar - kCamera, kAvatar - kCamera);
        camera->raise();
        connect(camera, &QAbstractButton::clicked, this, [this] { runDetached(changePhoto(), "channel photo"); });
    }
    list->addWidget(picture, 0, Qt::AlignHCenter);
    list->addSpacing(10);
    m_kindLine = new TextLabel(QString(), AppFonts::font(13), &AppColors::muted);
    m_kindLine->setObjectName(QStringLiteral("channel-settings-kind"));
    m_kindLine->setAlignment(Qt::AlignHCenter);
    list->addWidget(m_kindLine);
    list->addSpacing(12);

    if (editor()) {
        auto* fields = new QWidget;
        auto* column = new QVBoxLayout(fields);
        column->setContentsMargins(kSide, 4, kSide, 0);
        column->setSpacing(12);
        m_name = new TextField({.label = QStringLiteral("Name")});
        m_name->setObjectName(QStringLiteral("channel-settings-name"));
        m_name->line()->setMaxLength(100);
        m_name->setText(m_channel.name());
        m_description = new TextField({.label = QStringLiteral("Description"), .lines = 3});
        m_description->setObjectName(QStringLiteral("channel-settings-description"));
        m_description->setText(m_channel.description());
        // The single-line fields use the line edit's own maximum length; the three-line
        // description gets its limit through this helper instead.
        limitLength(m_description, 500);
        m_website = new TextField({.label = QStringLiteral("Website"), .inputHints = Qt::ImhUrlCharactersOnly});
        m_website->setObjectName(QStringLiteral("channel-settings-website"));
        m_website->line()->setMaxLength(200);
        m_website->setText(m_channel.website());
        for (TextField* field : {m_name, m_description, m_website}) column->addWidget(field);
        // Category and country exist for public channels only. For an encrypted one m_country
        // stays unset, which save() tests for.
        if (!m_channel.encrypted()) {
            column->addWidget(new TextLabel(QStringLiteral("Category"), AppFonts::fieldLabel(), &AppColors::ink));
            m_categoryBox = new DropDown;
            m_categoryBox->setObjectName(QStringLiteral("channel-settings-category"));
            m_categoryBox->setAccessibleName(QStringLiteral("Category"));
            m_categoryBox->setPlaceholderText(QStringLiteral("None"));
            for (const auto& [key, label] : channel_choices::categories()) m_categoryBox->addItem(label, key);
            // Index -1 shows the placeholder "None". findData() also gives -1 for a key that the
            // table lacks; m_category keeps that key, so saving doesn't send a changed category.
            m_categoryBox->setCurrentIndex(m_category ? m_categoryBox->findData(*m_category) : -1);
            // Connected after the first index is set, so filling the box doesn't count as a
            // choice. A negative index carries no key and is ignored.
            connect(m_categoryBox, &QComboBox::currentIndexChanged, this, [this](int index) {
                if (index >= 0) m_category = m_categoryBox->itemData(index).toString();
            });
            column->addWidget(m_categoryBox);
            m_country = new TextField({.label = QStringLiteral("Country"), .inputHints = Qt::ImhPreferUppercase});
            m_country->setObjectName(QStringLiteral("channel-settings-country"));
            // This limits the length only; a single letter can still be typed, and save() checks
            // the form.
            m_country->line()->setMaxLength(2);
            m_country->setText(m_channel.country().value_or(QString()));
            typeCapitals(m_country);
            column->addWidget(m_country);
        }
        list->addWidget(fields);
    } else {
        // Readers get an empty column here. showChannel() fills it and rebuilds it when the
        // channel changes.
        auto* facts = new QWidget;
        m_readOnly = new QVBoxLayout(facts);
        m_readOnly->setContentsMargins(kSide, 4, kSide, 0);
        m_readOnly->setSpacing(8);
        list->addWidget(facts);
    }

    if (owner()) {
        if (!m_channel.encrypted()) {
            list->addSpacing(8);
            // The tile starts without a second line; showChannel() adds one if the channel is
            // hidden.
            m_listedTile = new SwitchTile(Icon::Visibility, QStringLiteral("Show in the channel list"), QString(), m_listed);
            m_listedTile->setObjectName(QStringLiteral("channel-settings-listed"));
            connect(m_listedTile, &SwitchTile::toggledByUser, this, [this](bool on) { m_listed = on; });
            list->addWidget(m_listedTile);
        }
        list->addWidget(section(QStringLiteral("What followers can do")));
        // The rows come out in the order of interactions(), which setInteraction() counts on when
        // it marks the chosen one.
        m_interactionRows = channel_choices::radioGroup(
            channel_choices::interactions(), m_interaction, [this](const QString& value) { setInteraction(value); },
            QStringLiteral("channel-settings-interaction-"));
        for (RadioTile* row : m_interactionRows) list->addWidget(row);
        // The name choices share one widget so that setInteraction() can show or hide them
        // together.
        m_namesPart = new QWidget;
        auto* names = new QVBoxLayout(m_namesPart);
        names->setContentsMargins(0, 4, 0, 0);
        names->setSpacing(0);
        m_nameRows = channel_choices::radioGroup(
            nameChoices(), m_names, [this](const QString& value) { setNames(value); },
            QStringLiteral("channel-settings-names-"));
        for (RadioTile* row : m_nameRows) names->addWidget(row);
        list->addWidget(m_namesPart);
        list->addSpacing(8);
        auto* forward = new SwitchTile(Icon::Forward, QStringLiteral("Followers can forward posts"), QString(), m_forward);
        forward->setObjectName(QStringLiteral("channel-settings-forward"));
        connect(forward, &SwitchTile::toggledByUser, this, [this](bool on) { m_forward = on; });
        list->addWidget(forward);
        // An owner under 18 doesn't get this switch. m_adults then keeps the channel's own value,
        // so save() sees no difference and sends nothing for it.
        if (!m_under18) {
            auto* adults = new SwitchTile(Icon::Shield, QStringLiteral("18+ only"),
                                          QStringLiteral("Under-18s can't find, open or follow it. Turning it on "
                                                         "removes any who follow it now."),
                                          m_adults);
            adults->setObjectName(QStringLiteral("channel-adults"));
            connect(adults, &SwitchTile::toggledByUser, this, [this](bool on) { m_adults = on; });
            list->addWidget(adults);
        }
        list->addWidget(section(QStringLiteral("Admins")));
        // A layout of its own lets showAdmins() clear and refill the rows without touching the
        // rest of the page.
        m_adminRows = new QVBoxLayout;
        m_adminRows->setSpacing(0);
        list->addLayout(m_adminRows);
        auto* add = new IconTextButton(Icon::Add, QStringLiteral("Add an admin"), IconTextButton::Look::Quiet);
        add->setObjectName(QStringLiteral("channel-settings-add-admin"));
        connect(add, &QPushButton::clicked, this, [this] { runDetached(addAdmin(), "channel admins"); });
        auto* addRow = new QWidget;
        auto* addLine = new QHBoxLayout(addRow);
        addLine->setContentsMargins(kSide - 8, 4, kSide, 0);
        addLine->addWidget(add);
        addLine->addStretch(1);
        list->addWidget(addRow);
        // The admins aren't loaded at this point, so this puts the progress bar in place until
        // loadAdmins() has an answer.
        showAdmins();
        if (!m_channel.encrypted()) {
            // Heading and button share one widget, so showChannel() can hide both once the channel
            // is verified.
            m_tickPart = new QWidget;
            auto* tick = new QVBoxLayout(m_tickPart);
            tick->setContentsMargins(0, 0, 0, 0);
            tick->setSpacing(0);
            tick->addWidget(section(QStringLiteral("Verified tick")));
            auto* ask = new OutlinedButton(QStringLiteral("Ask for the verified tick"));
            ask->setObjectName(QStringLiteral("channel-settings-tick"));
            connect(ask, &QPushButton::clicked, this, [this] {
                runDetached(channel_verify::askForTick(this, m_model, m_channel), "verified tick");
            });
            auto* askRow = new QWidget;
            auto* askLine = new QHBoxLayout(askRow);
            askLine->setContentsMargins(kSide, 4, kSide, 0);
            askLine->addWidget(ask);
            askLine->addStretch(1);
            tick->addWidget(askRow);
            list->addWidget(m_tickPart);
        }
        // Called with the value already set, to bring the name choices to their right visibility.
        // It has to come after both groups of rows and m_namesPart exist.
        setInteraction(m_interaction);
    }

    list->addWidget(section(QStringLiteral("Link")));
    m_linkTile = new Tile(Icon::Link, QStringLiteral("Share the channel link"), QString());
    m_linkTile->setObjectName(QStringLiteral("channel-settings-link"));
    connect(m_linkTile, &QAbstractButton::clicked, this, [this] {
        runDetached(showChannelLink(this, m_model, m_channel), "channel link");
    });
    list->addWidget(m_linkTile);

    if (owner()) {
        auto* remove = new DangerOutlinedButton(QStringLiteral("Delete channel"));
        remove->setObjectName(QStringLiteral("channel-settings-delete"));
        connect(remove, &QPushButton::clicked, this, [this] { runDetached(deleteChannel(), "delete channel"); });
        list->addWidget(padded(remove, 28, 0));
    }
    list->addStretch(1);

    QScrollArea* scroll = clearScrollArea();
    scroll->setObjectName(QStringLiteral("channel-settings-list"));
    body->setAutoFillBackground(false);
    scroll->setWidget(new Narrow(body, Narrow::kPage));
    page->addWidget(scroll, 1);
}

// Can be called again at any time after build(): it clears what it fills. The editor's text fields
// are left alone, so a new photo doesn't wipe a name or description that is typed but not saved.
void ChannelSettingsScreen::showChannel() {
    clearRows(m_avatarSlot);
    if (m_model) {
        auto* avatar = new ChannelAvatar(*m_model, m_channel, kAvatar);
        avatar->setObjectName(QStringLiteral("channel-settings-avatar"));
        m_avatarSlot->addWidget(avatar);
        // A new child widget lies on top of its siblings, so without this the avatar would cover
        // the camera button after it is replaced.
        avatar->lower();
    }
    m_kindLine->setText(kindLine(m_channel));
    if (m_readOnly) {
        clearRows(m_readOnly);
        auto* name = new TextLabel(m_channel.name(), AppFonts::withEmoji(AppFonts::font(22, QFont::Bold)), &AppColors::ink);
        name->setObjectName(QStringLiteral("channel-settings-title"));
        name->setWordWrap(true);
        m_readOnly->addWidget(name);
        // An empty description gets no row, so it leaves no gap in the column; the website below
        // is treated alike.
        if (const QString text = m_channel.description(); !text.isEmpty()) {
            auto* description = new TextLabel(text, AppFonts::withEmoji(AppFonts::body()), &AppColors::ink);
            description->setObjectName(QStringLiteral("channel-settings-about"));
            description->setWordWrap(true);
            m_readOnly->addWidget(description);
        }
        if (const QString site = m_channel.website(); !site.isEmpty()) {
            auto* website = new TextLabel(site, AppFonts::body(), &AppColors::primary);
            website->setObjectName(QStringLiteral("channel-settings-site"));
            website->setWordWrap(true);
            // The address is plain text and not a link; these flags let the reader select and copy
            // it.
            website->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            m_readOnly->addWidget(website);
        }
        // The country appears only next to a category. A category labelled News with the country
        // GB gives "News · GB"; without a country the line is just the label.
        if (const std::optional<QString> category = m_channel.category()) {
            QString text = categoryLabel(*category);
            if (const std::optional<QString> country = m_channel.country(); country && !country->isEmpty())
                text += QStringLiteral(" · ") + *country;
            auto* line = new TextLabel(text, AppFonts::font(13), &AppColors::muted);
            line->setObjectName(QStringLiteral("channel-settings-category-line"));
            m_readOnly->addWidget(line);
        }
    }
    if (m_listedTile)
        m_listedTile->set(Icon::Visibility, QStringLiteral("Show in the channel list"),
                          m_channel.hidden() ? QString::fromLatin1(kHiddenLine) : QString());
    if (m_tickPart) m_tickPart->setVisible(!m_channel.verified());
    // The second line depends on the kind of channel because, as it tells the user, the link to an
    // encrypted channel carries the key.
    m_linkTile->set(Icon::Link, QStringLiteral("Share the channel link"),
                    m_channel.encrypted()
                        ? QStringLiteral("Carries the key: only share it with people who may read the channel.")
                        : QStringLiteral("Anyone can follow with it."));
}

// Tells three states apart: no list yet shows the progress bar, an empty list shows no rows, and a
// filled list shows one row for each name. Without the owner's part of the page it does nothing.
void ChannelSettingsScreen::showAdmins() {
    if (!m_adminRows) return;
    clearRows(m_adminRows);
    if (!m_admins) {
        auto* progress = new LinearProgress;
        progress->setObjectName(QStringLiteral("channel-settings-admins-loading"));
        m_adminRows->addWidget(padded(progress, 8, 8));
        return;
    }
    for (const QString& username : *m_admins) {
        auto* row = new Tile(Icon::Shield, QStringLiteral("@") + username, QString());
        row->setObjectName(QStringLiteral("channel-admin-") + username);
        // The row has no action of its own, so keyboard focus passes over it to the remove button.
        row->setFocusPolicy(Qt::NoFocus);
        auto* remove = new GlyphButton(Icon::Close, QStringLiteral("Remove admin"), 36);
        remove->setObjectName(QStringLiteral("channel-admin-remove"));
        remove->setToolTip(QStringLiteral("Remove admin"));
        // The name is captured by value, because the list it comes from is replaced after a
        // change.
        connect(remove, &QAbstractButton::clicked, this,
                [this, username] { runDetached(removeAdmin(username), "channel admins"); });
        row->setTrailing(remove);
        m_adminRows->addWidget(row);
    }
}

// Serves both a click and the first setup. The i-th row is taken to stand for the i-th entry of
// interactions(). Going from "comments" to "replies" hides the name choices but keeps m_names, so
// going back shows the earlier choice.
void ChannelSettingsScreen::setInteraction(const QString& value) {
    m_interaction = value;
    for (int i = 0; i < m_interactionRows.size(); ++i)
        m_interactionRows[i]->setChosen(channel_choices::interactions()[i].value == m_interaction);
    if (m_namesPart) m_namesPart->setVisible(m_interaction == u"comments");
    for (int i = 0; i < m_nameRows.size(); ++i) m_nameRows[i]->setChosen(nameChoices()[i].value == m_names);
}

// Marks the rows by comparing values, so exactly the row whose value equals m_names is chosen. An
// unknown value leaves them all unmarked.
void ChannelSettingsScreen::setNames(const QString& value) {
    m_names = value;
    for (int i = 0; i < m_nameRows.size(); ++i) m_nameRows[i]->setChosen(nameChoices()[i].value == m_names);
}

// Reads the channel from the model again. If the model no longer has it, the page keeps what it
// shows. The working members are not reset, so switches that were changed but not saved survive a
// new photo.
void ChannelSettingsScreen::takeFresh() {
    if (!m_model) return;
    if (std::optional<ChannelInfo> fresh = m_model->byId(m_channel.id())) {
        m_channel = *fresh;
        showChannel();
    }
}

QCoro::Task<void> ChannelSettingsScreen::loadAdmins() {
    QPointer<ChannelSettingsScreen> self(this);
    if (!m_model) co_return;
    try {
        QCoro::Task<QStringList> loading = m_model->admins(m_channel);
        const QStringList names = co_await loading;
        // The members below belong to the screen, so it must still exist before the names are
        // stored and the rows rebuilt.
        if (!self) co_return;
        m_admins = names;
        showAdmins();
    } catch (const std::exception&) {
        // The progress bar stays.
    }
}

// Collects only what differs from m_channel, so a setting the user didn't touch is left out of the
// request. The country is checked first, and a bad one stops the whole save before anything is
// sent.
QCoro::Task<void> ChannelSettingsScreen::save() {
    if (!editor()) co_return;
    const bool open = !m_channel.encrypted();
    // Typing "gb" gives "GB", which passes the check below, while "G" is refused with the toast.
    // An empty field passes too, since a country isn't required.
    const QString country = m_country ? m_country->text().trimmed().toUpper() : QString();
    static const QRegularExpression twoLetters(QStringLiteral("^[A-Z]{2}$"));
    if (open && !country.isEmpty() && !twoLetters.match(country).hasMatch()) {
        toast(this, QStringLiteral("Country: two letters, like GB or ZA."));
        co_return;
    }
    ChannelChanges changes;
    // No value means unchanged, which is not the same as empty: clearing a description that had
    // text gives an optional holding an empty string, and that is sent as a change. Spaces at the
    // ends are cut before comparing.
    const auto changed = [](TextField* field, const QString& now) -> std::optional<QString> {
        const QString text = field->text().trimmed();
        return text == now ? std::nullopt : std::optional(text);
    };
    changes.name = changed(m_name, m_channel.name());
    changes.description = changed(m_description, m_channel.description());
    changes.website = changed(m_website, m_channel.website());
    // These settings have controls on the owner's page only. An encrypted channel has no list
    // switch, so listed is considered just for public ones.
    if (owner()) {
        if (open && m_listed != m_channel.listed()) changes.listed = m_listed;
        if (m_interaction != m_channel.interaction()) changes.interaction = m_interaction;
        if (m_names != m_channel.commentNames()) changes.commentNames = m_names;
        if (m_forward != m_channel.allowForward()) changes.allowForward = m_forward;
        if (m_adults != m_channel.adultsOnly()) changes.adultsOnly = m_adults;
    }
    if (open) {
        // A category that was never set and never picked stays out of the changes.
        if (m_category && m_category != m_channel.category()) changes.category = m_category;
        if (!country.isEmpty() && country != m_channel.country().value_or(QString())) changes.country = country;
    }
    QPointer<ChannelSettingsScreen> self(this);
    // The request holds copies of the model pointer, the channel and the changes, so it needs
    // nothing from the screen while it runs.
    std::function<QCoro::Task<void>()> send = [model = m_model, channel = m_channel, changes] {
        return updateOn(model, channel, changes);
    };
    QCoro::Task<bool> saving = busy(this, send, {.done = QStringLiteral("Saved")});
    co_await saving;
    // The result of busy() isn't tested; after a failure this simply shows again what the model
    // holds.
    if (self) self->takeFresh();
}

QCoro::Task<void> ChannelSettingsScreen::changePhoto() {
    QPointer<ChannelSettingsScreen> self(this);
    const QString path = pickFileToOpen(this, {.title = QStringLiteral("Change photo"),
                                               .filter = QStringLiteral("Pictures (*.jpg *.jpeg *.png *.gif *.webp)"),
                                               .folder = StartFolder::Pictures});
    // Nothing is awaited before this point, yet the screen is tested along with the path, since
    // both are needed for the next step.
    if (path.isEmpty() || !self) co_return;
    QCoro::Task<void> taking = takePhoto(path);
    co_await taking;
}

// Checks the size twice, first from the file's details so that a large file isn't opened at all,
// then from the bytes that were really read. A path that doesn't exist counts as size 0 here and
// gets the "Couldn't read" toast when opening fails.
QCoro::Task<void> ChannelSettingsScreen::takePhoto(QString path) {
    const QFileInfo info(path);
    const qint64 size = info.exists() ? info.size() : 0;
    if (size > kMaxPhoto) {
        toast(this, QStringLiteral("Pick a picture under 2 MB."));
        co_return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        toast(this, QStringLiteral("Couldn't read that picture."));
        co_return;
    }
    // Reading one byte more than allowed shows that the file is too big without loading all of it.
    // A file of exactly kMaxPhoto bytes passes; one byte more is refused, even if the file grew
    // after the first check.
    const QByteArray bytes = file.read(kMaxPhoto + 1);
    if (bytes.size() > kMaxPhoto) {
        toast(this, QStringLiteral("Pick a picture under 2 MB."));
        co_return;
    }
    QPointer<ChannelSettingsScreen> self(this);
    // The picture goes out under its file name without the folders, as fileName() gives only the
    // last part of the path.
    std::function<QCoro::Task<void>()> send = [model = m_model, channel = m_channel, bytes, name = info.fileName()] {
        return photoOn(model, channel, bytes, name);
    };
    QCoro::Task<bool> sending = busy(this, send);
    co_await sending;
    if (self) self->takeFresh();
}

QCoro::Task<void> ChannelSettingsScreen::deleteChannel() {
    QPointer<ChannelSettingsScreen> self(this);
    QCoro::Task<bool> asking =
        confirm(this, QStringLiteral("Delete ") + m_channel.name() + QStringLiteral("?"),
                QStringLiteral("All posts go for every follower. This can't be undone."),
                {.yes = QStringLiteral("Delete"), .danger = true});
    const bool yes = co_await asking;
    if (!yes || !self) co_return;
    std::function<QCoro::Task<void>()> remove = [model = m_model, channel = m_channel] { return deleteOn(model, channel); };
    QCoro::Task<bool> removing = busy(this, remove);
    const bool done = co_await removing;
    // The page closes only if the deletion went through; otherwise it stays open on the same
    // channel.
    if (done && self) Navigator::closeRouteOf(self);
}

QCoro::Task<void> ChannelSettingsScreen::addAdmin() {
    QPointer<ChannelSettingsScreen> self(this);
    QCoro::Task<std::optional<QString>> asking =
        askText(this, QStringLiteral("Add an admin"),
                {.hint = QStringLiteral("Their username (they must follow the channel)"), .ok = QStringLiteral("Add")});
    const std::optional<QString> typed = co_await asking;
    // Dismissing the question and entering nothing but spaces both end here without a request.
    if (!typed || typed->trimmed().isEmpty() || !self) co_return;
    QString username = typed->trimmed();
    // Lets the user type the name with or without the sign: "@ann" becomes "ann". Only the first @
    // is removed, wherever it stands.
    if (const qsizetype at = username.indexOf(QLatin1Char('@')); at >= 0) username.remove(at, 1);
    std::function<QCoro::Task<QStringList>()> add = [model = m_model, channel = m_channel, username] {
        return addAdminOn(model, channel, username);
    };
    QCoro::Task<std::optional<QStringList>> adding = busy<QStringList>(this, add);
    const std::optional<QStringList> names = co_await adding;
    // No list means that the request gave no result, so the rows stay as they were.
    if (!names || !self) co_return;
    m_admins = *names;
    showAdmins();
}

// Runs straight from the button without a question first. The name is taken by value because the
// row whose button holds it is rebuilt when the new list arrives.
QCoro::Task<void> ChannelSettingsScreen::removeAdmin(QString username) {
    QPointer<ChannelSettingsScreen> self(this);
    std::function<QCoro::Task<QStringList>()> remove = [model = m_model, channel = m_channel, username] {
        return removeAdminOn(model, channel, username);
    };
    QCoro::Task<std::optional<QStringList>> removing = busy<QStringList>(this, remove);
    const std::optional<QStringList> names = co_await removing;
    if (!names || !self) co_return;
    m_admins = *names;
    showAdmins();
}

namespace channel_settings {

QCoro::Task<void> open(QWidget* context, ChannelsModel& model, ChannelInfo channel) {
    Navigator* navigator = Navigator::of(context);
    // Tested before the page is created, as a page without a navigator would have no owner.
    if (!navigator) co_return;
    // Prefers the model's present copy of the channel to the caller's, which may be out of date,
    // and falls back to the caller's if the model doesn't know the id.
    auto* page = new ChannelSettingsScreen(model, model.byId(channel.id()).value_or(channel));
    QCoro::Task<QVariant> shown = navigator->pushForResult(page, QStringLiteral("ChannelSettingsScreen"));
    // Ends when the page is closed, so a caller that awaits this can refresh its own view
    // afterwards. The model reference isn't used past this point.
    co_await shown;
}

}  // namespace channel_settings
