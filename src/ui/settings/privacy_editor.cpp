/*
 * Shows and edits one chat's privacy: the policy shared by the chat and the user's own preferences
 * in it. load() fetches the chat, build() lays the rows once, and each row adds a closure to
 * m_refreshers that copies the model into its widget. A policy edit changes the working copy
 * m_policy, calls refresh() and waits for save(), which sends what differs from m_loadedPolicy. A
 * preference is sent at once by setPref(). The functions at the end open the editor from the chat
 * menu and the chat info page.
 */
#include "ui/settings/privacy_editor.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/settings/policy.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/chat_menu.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/loading_rows.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/receipt_rings.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

const QString kSaved = QStringLiteral("Saved. Applies to new messages from now on.");

// The position in kLevels is the number stored as tick_level and receipt_level, so the order must
// not change. Entry 4 is offered in groups only.
struct Level {
    const char* label;
    const char* line;
};
constexpr Level kLevels[] = {
    {"None", "Nothing shows, not even sent"},
    {"Sent", "One ring when the server has it"},
    {"Delivered", "Two rings when it reaches them"},
    {"Read", "Filled rings when it’s read"},
    {"Read count", "Groups: how many have read it"},
};

// A label and a drop-down: the drop-down at the right in a box 45% of the window wide (140 to 240), or
// under the label across the whole line in a window narrower than 520.
class ChoiceRow : public QWidget {
public:
    ChoiceRow(const QString& title, QWidget* parent = nullptr) : QWidget(parent) {
        m_layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
        m_layout->setContentsMargins(20, 10, 20, 10);
        m_layout->setSpacing(12);
        m_title = new TextLabel(title, AppFonts::font(15), &AppColors::ink, this);
        m_title->setWordWrap(true);
        m_layout->addWidget(m_title, 1);
        m_choice = new DropDown(true, this);
        // Long labels are cut with an ellipsis rather than widening the row.
        m_choice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        m_choice->setMinimumContentsLength(8);
        m_layout->addWidget(m_choice);
        setAccessibleName(title);
        m_choice->setAccessibleName(title);
    }
    DropDown* choice() const { return m_choice; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        arrange();
    }
    // Arranges again on show, because a row made before it has its place in a window may have
    // measured itself against the wrong top-level widget.
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        arrange();
    }

private:
    // Measures the window and not the row, so all rows switch at the same width. At 519 the box
    // goes under the label; at 520 it is 234 wide; at 600 the 45% would be 270 and is cut to 240.
    void arrange() {
        const int windowWidth = window() ? window()->width() : width();
        const bool narrow = windowWidth < 520;
        m_layout->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        m_layout->setSpacing(narrow ? 4 : 12);
        if (narrow) {
            // setFixedWidth() sets both the minimum and the maximum, so both must be released
            // here. Otherwise a window made narrower would keep the box at its earlier width.
            m_choice->setMinimumWidth(0);
            m_choice->setMaximumWidth(QWIDGETSIZE_MAX);
        } else {
            m_choice->setFixedWidth(qBound(140, int(windowWidth * 0.45), 240));
        }
    }

    QBoxLayout* m_layout;
    TextLabel* m_title;
    DropDown* m_choice;
};

// An empty optional stands for a part that save() found unchanged. A session that has gone is
// reported as an offline error, so the action fails instead of seeming to succeed.
QCoro::Task<void> sendPolicy(QPointer<Session> session, qint64 chatId, std::optional<bool> lock, std::optional<Json> settings) {
    if (!session) throw ApiException::offline();
    QCoro::Task<ChatInfo> sending = session->updatePolicy(chatId, lock, std::move(settings));
    co_await std::move(sending);
}

// Takes the complete preferences object and not just the changed key; setPref() builds it.
QCoro::Task<void> sendPrefs(QPointer<Session> session, qint64 chatId, Json prefs) {
    if (!session) throw ApiException::offline();
    QCoro::Task<void> sending = session->updatePrefs(chatId, std::move(prefs));
    co_await std::move(sending);
}

// Runs the action under the busy dialog without a done text.
QCoro::Task<void> quietly(QPointer<QWidget> context, std::function<QCoro::Task<void>()> action) {
    // With the page already gone the action isn't run at all. The result of busy() is dropped, so
    // the caller doesn't learn whether the action succeeded.
    if (!context) co_return;
    QCoro::Task<bool> running = busy(context, std::move(action));
    co_await std::move(running);
}

// A switch row whose title wraps, so that long titles fit a narrow window.
SwitchTile* wrappingSwitch(Icon icon, const QString& title, const QString& line, bool on) {
    auto* row = new SwitchTile(icon, title, line, on);
    row->set(icon, title, line);
    if (auto* label = row->findChild<QLabel*>(QStringLiteral("tile-title"))) label->setWordWrap(true);
    return row;
}

// A missing key and a stored null both come back as null, which the choices below use for "Off".
Json valueOr(const Json& map, const char* key) {
    const Json* value = json::find(map, key);
    return value ? *value : Json();
}

}  // namespace

PrivacyEditor::PrivacyEditor(Session& session, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("privacy-editor"));
    const BarredPage page = barredPage(this, QStringLiteral("Chat privacy"));
    QVBoxLayout* outer = page.column;
    m_page = outer;
    auto* bar = page.ground->findChild<TopBar*>();
    m_save = new TextButton(QStringLiteral("Save"), bar);
    m_save->setObjectName(QStringLiteral("save-privacy"));
    // Hidden until build() knows whether the user may edit; showing it earlier would offer a save
    // with no chat loaded.
    m_save->hide();
    connect(m_save, &QPushButton::clicked, this, [this] { runDetached(save(), "privacy"); });
    static_cast<QHBoxLayout*>(bar->layout())->addWidget(m_save);
    // the rows' shape while the chat's settings load
    auto* loading = new LoadingRows(6, false);
    loading->setObjectName(QStringLiteral("privacy-loading"));
    m_spinner = new Narrow(loading, Narrow::kPage, this);
    outer->addWidget(m_spinner, 1, Qt::AlignTop);
    runDetached(load(), "privacy");
}

// Fetches the chat and fills the loaded and the working copies before build() runs. After the wait
// the page is tested first, since every line that follows writes to its members.
QCoro::Task<void> PrivacyEditor::load() {
    QPointer<PrivacyEditor> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    try {
        QCoro::Task<ChatInfo> loading = session->chatDetail(m_chatId);
        ChatInfo chat = co_await std::move(loading);
        if (!self) co_return;
        // Both a missing policy and one that isn't an object become an empty object, so the rows
        // can look up and set keys without testing the type again.
        m_loadedPolicy = chat.policy().value_or(Json::object());
        if (!m_loadedPolicy.is_object()) m_loadedPolicy = Json::object();
        m_policy = m_loadedPolicy;
        m_prefs = chat.myPrefs().is_object() ? chat.myPrefs() : Json::object();
        m_loadedLock = m_lock = chat.policyLocked();
        // Moved last, after the policy, preferences and lock were read from it, and before
        // build(), which dereferences m_chat.
        m_chat = std::move(chat);
        build();
    } catch (const std::exception& error) {
        if (self) toast(self, failureText(QStringLiteral("Couldn't load the chat's settings."), error));
    }
}

// This and group() answer false while no chat is loaded. Whatever isn't of type "direct" counts as
// a group.
bool PrivacyEditor::canEdit() const { return m_chat && m_chat->canChangePolicy(); }
bool PrivacyEditor::group() const { return m_chat && m_chat->type() != u"direct"; }

void PrivacyEditor::addSection(const QString& title) {
    m_column->addSpacing(4);
    m_column->addWidget(new SectionTitle(title));
}

// The row starts off and gets its real position from the refresher. policyKey is kept as a bare
// pointer in both closures, so it has to be a string literal or something else that lives as long
// as the page.
void PrivacyEditor::addPolicySwitch(const QString& key, Icon icon, const QString& title, const QString& line,
                                    const char* policyKey, bool onUnlessFalse) {
    auto* row = wrappingSwitch(icon, title, line, false);
    row->setObjectName(key);
    connect(row, &SwitchTile::toggledByUser, this, [this, policyKey](bool on) { setKey(policyKey, on); });
    m_column->addWidget(row);
    m_refreshers.append([this, row, policyKey, onUnlessFalse] {
        const Json value = valueOr(m_policy, policyKey);
        // Decides what a missing or non-boolean value means: on with onUnlessFalse, off without
        // it. With show_online absent its switch is off, while copy_notice absent leaves its
        // switch on; a stored false turns both off.
        row->setOn(onUnlessFalse ? !(value.is_boolean() && !value.get<bool>()) : value.is_boolean() && value.get<bool>());
        row->setEnabled(canEdit());
    });
}

// Has no canEdit() test, unlike the policy rows: a member who can't change the chat's policy can
// still change these.
void PrivacyEditor::addPrefSwitch(const QString& key, Icon icon, const QString& title, const QString& line, const char* prefKey) {
    auto* row = wrappingSwitch(icon, title, line, false);
    row->setObjectName(key);
    connect(row, &SwitchTile::toggledByUser, this, [this, prefKey](bool on) { setPref(prefKey, on); });
    m_column->addWidget(row);
    m_refreshers.append([this, row, prefKey] { row->setOn(json::flag(m_prefs, prefKey)); });
}

// Ties each drop-down entry to a JSON value, which may be a string, a number or null. Both
// closures keep their own copy of the list, because the one passed in is often a temporary.
void PrivacyEditor::addChoice(const QString& key, const QString& title, const char* policyKey, const Choices& values) {
    auto* row = new ChoiceRow(title);
    row->setObjectName(key);
    DropDown* choice = row->choice();
    choice->setObjectName(key + QStringLiteral("-choice"));
    for (const auto& [value, label] : values) choice->addItem(label);
    // activated is emitted when the user picks an entry and not by setCurrentIndex(), so the
    // refresher below doesn't set off another edit.
    connect(choice, &QComboBox::activated, this, [this, policyKey, values](int index) {
        if (index >= 0 && index < values.size()) setKey(policyKey, values[index].first);
    });
    m_column->addWidget(row);
    m_refreshers.append([this, choice, policyKey, values] {
        const Json value = valueOr(m_policy, policyKey);
        // The entry equal to the stored value is chosen: 604800 in the disappearing list gives
        // index 2, "7 days". Without a match the first entry shows, and m_policy is left as it is.
        int index = 0;
        for (int i = 0; i < values.size(); ++i)
            if (values[i].first == value) index = i;
        choice->setCurrentIndex(index);
        choice->setEnabled(canEdit());
    });
}

// shown is asked again at each refresh, so a note can appear or vanish as soon as the choice it
// explains is changed.
void PrivacyEditor::addNote(const QString& key, const QString& text, std::function<bool()> shown) {
    auto* note = new TextLabel(text, AppFonts::font(12), &AppColors::muted);
    note->setObjectName(key);
    note->setWordWrap(true);
    note->setContentsMargins(20, 0, 20, 6);
    m_column->addWidget(note);
    m_refreshers.append([note, shown] { note->setVisible(shown()); });
}

// Runs once, from load(), with m_chat set. The kind of chat decides here which rows exist; what
// they show and whether they are enabled is left to the refreshers, which the last line runs for
// the first time.
void PrivacyEditor::build() {
    const bool isGroup = group();
    const bool direct = !isGroup;
    const bool solo = m_chat->solo();
    m_save->setVisible(canEdit());
    auto* column = new QWidget;
    m_column = new QVBoxLayout(column);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    auto* name = new TextLabel(m_chat->name(), AppFonts::font(16, QFont::Bold), &AppColors::ink);
    name->setObjectName(QStringLiteral("privacy-chat-name"));
    name->setContentsMargins(20, 8, 20, 8);
    m_column->addWidget(name);
    if (!canEdit()) {
        // The direct case is tested first. In a group, an admin who still can't edit is told of
        // the owner's lock, and other members are told who may edit.
        const QString text =
            direct ? QStringLiteral("The other person set this chat up, so only they can change these. You can still make "
                                    "things more private for yourself below.")
            : m_chat->myRole() == u"admin"
                ? QStringLiteral("The owner has locked these settings.")
                : QStringLiteral("Only the owner or an admin can change these. You can still make things more private for "
                                 "yourself below.");
        auto* notice = new Notice(text, Icon::InfoOutline);
        notice->setObjectName(QStringLiteral("privacy-read-only"));
        auto* box = new QWidget;
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(16, 4, 16, 4);
        boxLayout->addWidget(notice);
        m_column->addWidget(box);
    }

    // Presets.
    addSection(QStringLiteral("Presets"));
    auto* chipBox = new QWidget;
    auto* chipLayout = new QVBoxLayout(chipBox);
    chipLayout->setContentsMargins(20, 4, 20, 4);
    auto* chips = new ChipRow(chipBox);
    chipLayout->addWidget(chips);
    QList<Chip*> list;
    for (const PolicyPreset& preset : Policy::presets()) {
        // The announcement preset is for groups, so a direct chat gets no chip for it.
        if (direct && preset.name == u"announcement") continue;
        auto* chip = new Chip(preset.label, true);
        chip->setObjectName(QStringLiteral("preset-") + preset.name);
        chip->setToolTip(preset.description);
        const QString presetName = preset.name;
        // The loop variable is also called preset and hides the method, so the call needs this->.
        // The name is copied because the handler outlives the loop.
        connect(chip, &QAbstractButton::clicked, this, [this, presetName] { this->preset(presetName); });
        list.append(chip);
    }
    chips->setChips(list);
    m_column->addWidget(chipBox);
    auto* line = new TextLabel(QString(), AppFonts::font(12), &AppColors::muted);
    line->setObjectName(QStringLiteral("preset-line"));
    line->setContentsMargins(20, 4, 20, 8);
    m_column->addWidget(line);
    m_refreshers.append([this, list, line] {
        // The active preset is worked out from the policy's present values and isn't remembered.
        // Editing a row below can therefore uncheck the chip, and the line then speaks of the
        // user's own mix.
        const std::optional<QString> now = Policy::presetNow(m_policy);
        for (Chip* chip : list) {
            chip->setChecked(now && chip->objectName() == QStringLiteral("preset-") + *now);
            chip->setEnabled(canEdit());
        }
        const PolicyPreset* current = now ? Policy::preset(*now) : nullptr;
        line->setText(current ? current->label + QStringLiteral(": ") + current->description + QLatin1Char('.')
                              : QStringLiteral("Your own mix of the settings below."));
    });

    // Ticks.
    addSection(QStringLiteral("Ticks"));
    // Rows 0 to 3 in a direct chat and 0 to 4 in a group, so that "Read count" isn't offered
    // between two people.
    for (int level = 0; level <= (isGroup ? 4 : 3); ++level) {
        auto* row = new RadioTile(QString::fromUtf8(kLevels[level].label), QString::fromUtf8(kLevels[level].line), false);
        row->setObjectName(QStringLiteral("tick-%1").arg(level));
        if (level > 0) {
            // ReceiptRings gets 1, 2 or 3 for those levels, and 3 again for level 4, so "Read
            // count" has the same rings as "Read". Level 0 has none.
            auto* rings = new ReceiptRings(level == 4 ? 3 : level, row);
            rings->setAttribute(Qt::WA_TransparentForMouseEvents);
            static_cast<QHBoxLayout*>(row->layout())->addWidget(rings, 0, Qt::AlignVCenter);
        }
        connect(row, &QAbstractButton::clicked, this, [this, level] {
            if (canEdit()) setKey("tick_level", level);
        });
        m_column->addWidget(row);
        m_refreshers.append([this, row, level] {
            // A policy without tick_level counts as 3, "Read". The contains() test comes first
            // also because operator[] on a JSON object that isn't const would add the missing key.
            const std::optional<qint64> now = m_policy.contains("tick_level") ? json::toInt(m_policy["tick_level"]) : 3;
            row->setChosen(now == level);
            row->setEnabled(canEdit());
        });
    }

    // Activity.
    addSection(QStringLiteral("Activity"));
    addPolicySwitch(QStringLiteral("show-online"), Icon::Public, QStringLiteral("Online"), {}, "show_online");
    addPolicySwitch(QStringLiteral("show-last-seen"), Icon::AccessTime, QStringLiteral("Last seen"), {}, "show_last_seen");
    addPolicySwitch(QStringLiteral("show-typing"), Icon::Edit, QStringLiteral("Typing…"), {}, "show_typing");
    addPolicySwitch(QStringLiteral("show-recording"), Icon::Mic, QStringLiteral("Recording a voice note…"), {}, "show_recording");
    addPolicySwitch(QStringLiteral("show-readers"), Icon::MarkChatRead, QStringLiteral("Who read it (names)"), {}, "show_readers");

    // The chat, or its members.
    addSection(direct ? QStringLiteral("This chat") : QStringLiteral("Members"));
    const Choices adminsOrEveryone{{Json("admins"), QStringLiteral("Admins only")}, {Json("everyone"), QStringLiteral("Everyone")}};
    if (isGroup) {
        addChoice(QStringLiteral("member-list"), QStringLiteral("Member list"), "member_list",
                  {{Json("visible"), QStringLiteral("Everyone")}, {Json("admins"), QStringLiteral("Admins")},
                   {Json("hidden"), QStringLiteral("Only the owner")}});
        addPolicySwitch(QStringLiteral("anonymous-names"), Icon::PersonOff, QStringLiteral("Anonymous nicknames instead of names"),
                        {}, "anonymous_names");
        addPolicySwitch(QStringLiteral("history-for-new"), Icon::History, QStringLiteral("Share history with new members"),
                        QStringLiteral("On: when someone is added, they get the earlier messages from the device that adds "
                                       "them. Off: they see only new messages."),
                        "history_for_new_members");
        // Offered when the policy as loaded already has the key and the chat isn't solo. The
        // loaded copy is asked, so edits made on this page don't affect the decision. The same
        // holds for info_by below.
        if (!solo && m_loadedPolicy.contains("pin_by"))
            addChoice(QStringLiteral("pin-by"), QStringLiteral("Who can pin messages"), "pin_by", adminsOrEveryone);
        if (!solo && m_loadedPolicy.contains("info_by"))
            addChoice(QStringLiteral("info-by"), QStringLiteral("Who can change the name, photo and description"), "info_by",
                      adminsOrEveryone);
    }
    addChoice(QStringLiteral("forwarding"), QStringLiteral("Forwarding"), "forwarding",
              {{Json("labelled"), QStringLiteral("Allowed, marked \"Forwarded\"")}, {Json("blocked"), QStringLiteral("Not allowed")}});
    addNote(QStringLiteral("forwarding-copy-note"), QStringLiteral("People can still copy the words of a message."),
            [this] { return json::string(m_policy, "forwarding") == u"blocked"; });
    addChoice(QStringLiteral("save-media"), QStringLiteral("Saving media"), "save_media",
              {{Json("allowed"), QStringLiteral("Allowed")}, {Json("blocked"), QStringLiteral("Not allowed")}});
    addChoice(QStringLiteral("screenshots"), QStringLiteral("Screenshots"), "screenshots",
              {{Json("allowed"), QStringLiteral("Allowed")}, {Json("blocked"), QStringLiteral("Off for everyone in this chat")}});
    addNote(QStringLiteral("screenshots-note"), QStringLiteral("You too. On a computer the chat blurs when you click away from it."),
            [this] { return json::string(m_policy, "screenshots") == u"blocked"; });
    // Off is stored as null, not as 0. The others are seconds: 86400 is one day, 604800 is 7 times
    // that and 7776000 is 90 times that.
    addChoice(QStringLiteral("disappearing"), QStringLiteral("Disappearing messages"), "disappearing_seconds",
              {{Json(), QStringLiteral("Off")}, {Json(86400), QStringLiteral("24 hours")}, {Json(604800), QStringLiteral("7 days")},
               {Json(7776000), QStringLiteral("90 days")}});
    addChoice(QStringLiteral("read-disappear"), QStringLiteral("Gone after they're read"), "read_disappear_seconds",
              {{Json(), QStringLiteral("Off")}, {Json(300), QStringLiteral("5 minutes")}, {Json(3600), QStringLiteral("1 hour")},
               {Json(43200), QStringLiteral("12 hours")}});

    addSection(QStringLiteral("Call recording (on the device, never on our server)"));
    // One list of values serves two separate policy keys, so voice and video can be set
    // differently.
    const Choices recording{{Json("allowed"), QStringLiteral("Allowed")},
                            {Json("notify"), QStringLiteral("Allowed, others told")},
                            {Json("blocked"), QStringLiteral("Not allowed")}};
    addChoice(QStringLiteral("record-voice"), QStringLiteral("Voice calls"), "record_voice_calls", recording);
    addChoice(QStringLiteral("record-video"), QStringLiteral("Video calls"), "record_video_calls", recording);
    m_column->addSpacing(8);
    addPolicySwitch(QStringLiteral("ai-allowed"), Icon::AutoAwesome,
                    direct ? QStringLiteral("Either of us may ask an AI about messages we pick")
                           : QStringLiteral("Members may ask an AI about messages they pick"),
                    {}, "ai_allowed");
    addPolicySwitch(QStringLiteral("copy-allowed"), Icon::Copy, QStringLiteral("Others may give a copy of this chat"),
                    QStringLiteral("Off: only you can. On: anyone here can send the chat history to someone else."),
                    "copy_allowed");
    // The last argument makes a missing copy_notice count as on.
    addPolicySwitch(QStringLiteral("copy-notify"), Icon::Notifications, QStringLiteral("Tell the chat when a copy is given"), {},
                    "copy_notice", true);

    // The lock is kept in m_lock, apart from the policy object, and save() passes it separately.
    // Flipping the switch changes nothing on the server until then.
    if (m_chat->canLockPolicy()) {
        addSection(QStringLiteral("Who can change this"));
        auto* lock = wrappingSwitch(Icon::Lock, QStringLiteral("Only me (lock for admins)"),
                                    QStringLiteral("Admins can still see the settings."), m_lock);
        lock->setObjectName(QStringLiteral("policy-lock"));
        connect(lock, &SwitchTile::toggledByUser, this, [this](bool on) {
            m_lock = on;
            refresh();
        });
        m_column->addWidget(lock);
        m_refreshers.append([this, lock] { lock->setOn(m_lock); });
    }

    addSection(QStringLiteral("Just for me"));
    auto* mine = new TextLabel(QStringLiteral("These only make YOU more private here. You still see ") +
                                   (direct ? QStringLiteral("the other person's") : QStringLiteral("other people's")) +
                                   QStringLiteral(" ticks."),
                               AppFonts::font(13), &AppColors::muted);
    mine->setWordWrap(true);
    mine->setContentsMargins(20, 0, 20, 6);
    m_column->addWidget(mine);
    addPrefSwitch(QStringLiteral("pref-hide-online"), Icon::Public, QStringLiteral("Hide my online status"), {}, "hide_online");
    addPrefSwitch(QStringLiteral("pref-hide-last-seen"), Icon::AccessTime, QStringLiteral("Hide my last seen"), {}, "hide_last_seen");
    addPrefSwitch(QStringLiteral("pref-hide-typing"), Icon::Edit, QStringLiteral("Hide when I'm typing"), {}, "hide_typing");
    addPrefSwitch(QStringLiteral("pref-hide-recording"), Icon::Mic, QStringLiteral("Hide when I'm recording"), {}, "hide_recording");
    {
        auto* row = new ChoiceRow(QStringLiteral("Ticks I send back"));
        row->setObjectName(QStringLiteral("receipts-i-send"));
        row->setToolTip(QStringLiteral("Never more than this, whatever the chat's ticks are set to."));
        DropDown* choice = row->choice();
        choice->setObjectName(QStringLiteral("receipts-i-send-choice"));
        const int top = isGroup ? 4 : 3;
        for (int level = 0; level <= top; ++level) choice->addItem(QString::fromUtf8(kLevels[level].label));
        // The index itself is the level to store, as the entries are added from 0 upwards. It goes
        // to the user's preferences through setPref(), which is why addChoice() doesn't fit here.
        connect(choice, &QComboBox::activated, this, [this](int index) { setPref("receipt_level", index); });
        m_column->addWidget(row);
        auto* under = new TextLabel(QStringLiteral("Never more than this, whatever the chat's ticks are set to."),
                                    AppFonts::font(12), &AppColors::muted);
        under->setWordWrap(true);
        under->setContentsMargins(20, 0, 20, 6);
        m_column->addWidget(under);
        m_refreshers.append([this, choice, top] {
            // No stored level means 4, the highest, and the result is held within the entries
            // offered. In a direct chat 4 becomes 3, "Read"; in a group it stays 4.
            const qint64 level = json::optInt(m_prefs, "receipt_level").value_or(4);
            choice->setCurrentIndex(int(qBound<qint64>(0, level, qint64(top))));
        });
    }
    addPrefSwitch(QStringLiteral("pref-read-always"), Icon::MarkEmailRead, QStringLiteral("Always send read ticks here"),
                  QStringLiteral("Even with read receipts off in Settings > Privacy."), "read_always");
    m_column->addSpacing(96);

    // Deleting the widget also takes it out of the page's layout, so the scroll area added below
    // gets its place. The pointer is cleared so that it doesn't dangle.
    delete m_spinner;
    m_spinner = nullptr;
    auto* scroll = scrollingColumn(column, Narrow::kPage, pagePadding(this, {.bottom = 0, .sides = 0, .top = 8}));
    m_scroll = scroll;
    m_page->addWidget(scroll, 1);
    refresh();
}

// The closures hold plain pointers to the rows, so the rows must live as long as the list. Running
// them all after any edit keeps chips, notes and rows that depend on the same key in step.
void PrivacyEditor::refresh() {
    for (const auto& show : m_refreshers) show();
}

// Changes the working copy alone; nothing is sent before save(). The canEdit() test here covers
// all the policy rows, whatever state their widgets are in.
void PrivacyEditor::setKey(const char* key, Json value) {
    if (!canEdit()) return;
    m_policy[key] = std::move(value);
    refresh();
}

// Lets Policy write the preset's values into the working copy, as if the rows had been set by
// hand. It too waits for save().
void PrivacyEditor::preset(const QString& name) {
    if (!canEdit()) return;
    Policy::apply(m_policy, name);
    refresh();
}

// Shows the new value first, then sends the whole preferences object. The action captures the
// session, chat id and its own copy of the object and not the page, so a later toggle doesn't
// alter what this call sends.
void PrivacyEditor::setPref(const char* key, Json value) {
    Json next = m_prefs;
    next[key] = std::move(value);
    m_prefs = next;
    refresh();
    QPointer<Session> session = m_session;
    const qint64 chatId = m_chatId;
    std::function<QCoro::Task<void>()> action = [session, chatId, next] { return sendPrefs(session, chatId, next); };
    runDetached(quietly(QPointer<QWidget>(this), std::move(action)), "privacy");
}

// Collects the keys of working whose value differs from loaded. Only working's keys are walked, so
// a key that exists in loaded alone isn't reported.
Json PrivacyEditor::changedSettings(const Json& loaded, const Json& working) {
    Json changed = Json::object();
    if (!working.is_object()) return changed;
    for (auto it = working.begin(); it != working.end(); ++it) {
        const Json* before = json::find(loaded, it.key());
        // A key that wasn't loaded counts as null. Picking "Off" where disappearing_seconds was
        // absent is therefore no change, while going from 86400 to "Off" puts a null into the
        // result.
        if (!(before ? *before == it.value() : it.value().is_null())) changed[it.key()] = it.value();
    }
    return changed;
}

// Sends the differences and closes the page. With nothing to send it closes at once, without a
// request or a message.
QCoro::Task<void> PrivacyEditor::save() {
    QPointer<PrivacyEditor> self(this);
    if (!m_chat) co_return;
    const Json changed = changedSettings(m_loadedPolicy, m_policy);
    // m_lock alone isn't enough: a user who may not lock the policy must not send the field.
    const bool lockChanged = m_chat->canLockPolicy() && m_lock != m_loadedLock;
    if (changed.empty() && !lockChanged) {
        Navigator::closeRouteOf(this);
        co_return;
    }
    QPointer<Session> session = m_session;
    const qint64 chatId = m_chatId;
    // The lock and the settings are handed over independently, so a change to one leaves the other
    // as an empty optional.
    const std::optional<bool> lock = lockChanged ? std::optional<bool>(m_lock) : std::nullopt;
    const std::optional<Json> settings = changed.empty() ? std::nullopt : std::optional<Json>(changed);
    std::function<QCoro::Task<void>()> action = [session, chatId, lock, settings] {
        return sendPolicy(session, chatId, lock, settings);
    };
    QCoro::Task<bool> running = busy(this, std::move(action), BusyOptions{.done = kSaved});
    const bool ok = co_await std::move(running);
    // The page closes after a success only, so after a failure the edits are still there to be
    // saved again. self is tested because the page may have been closed during the wait.
    if (ok && self) Navigator::closeRouteOf(self);
}

void openPrivacyEditor(QWidget* from, Session& session, qint64 chatId) {
    // The editor is created only once a navigator is found, so no widget without an owner is left
    // behind when there is none.
    Navigator* navigator = from ? Navigator::of(from) : nullptr;
    if (navigator) navigator->push(new PrivacyEditor(session, chatId), QStringLiteral("PrivacyEditor"));
}

void connectPrivacyEditor(ChatScreen* screen) {
    ChatMenu* menu = screen ? screen->chatMenu() : nullptr;
    if (!menu) return;
    // The menu keeps this closure, which may be called after the screen has gone; the guarded
    // pointer then makes it do nothing. The session is asked for at each call and not stored.
    QPointer<ChatScreen> guard(screen);
    menu->openPrivacy = [guard](const ChatInfo& chat) {
        if (!guard || !chat.id()) return;
        if (Session* session = guard->session()) openPrivacyEditor(guard, *session, *chat.id());
    };
}

void installPrivacyEditor() {
    // Gives the chat info page the same opener through a hook. Nothing is captured, so it can be
    // set once for the whole program.
    ChatInfoHooks::openPrivacy = [](QWidget* page, Session& session, qint64 chatId) { openPrivacyEditor(page, session, chatId); };
}
