/*
 * Lets a user change the assistant's settings for one chat, from fetching the offered models to
 * storing the result. aiSettings drives it: it loads the models, fills an AiSheetValues from the
 * chat and builds the sheet around a shared pointer to those values. The controls write straight
 * into that struct, so the sheet itself only reports whether its button was pressed. Afterwards an
 * unchanged on/off state goes to setAiOptions, and a changed one goes through turn under busy.
 * Screen and session are held in QPointers and checked again after waits, since either may be gone
 * by then.
 */
#include "ui/chat/menu/ai_settings_sheet.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <memory>

#include "core/session/session.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kNameLimit = 20;

struct DaysChoice {
    const char* label;
    qint64 days;
};
// Chips appear in this order, and sheet pairs kDays[i] with the chip at the same index. Each
// number also ends a chip's object name (7 gives "ai-days-7"), so the numbers must differ; 0
// stands for no limit.
constexpr DaysChoice kDays[] = {{"Last day", 1}, {"Last 7 days", 7}, {"Last 30 days", 30}, {"The whole chat", 0}};

qint64 idOf(const ChatInfo& chat) {
    return json::optInt(chat.row(), "id").value_or(0);
}

// The models list of the server's answer; empty for any other shape.
Json modelsOf(const Json& answer) {
    const Json* models = answer.is_object() ? json::find(answer, "models") : nullptr;
    if (!models || !models->is_array()) return Json::array();
    // Entries without an id are dropped because the sheet needs the id both as the stored choice
    // and in the chip's object name.
    Json kept = Json::array();
    for (const Json& model : *models)
        if (model.is_object() && json::optString(model, "id")) kept.push_back(model);
    return kept;
}

QCoro::Task<Json> loadModels(QPointer<Session> session) {
    // Starting from an empty array gives a missing session and a failed request the same result as
    // a server that offers nothing.
    Json models = Json::array();
    if (!session) co_return models;
    try {
        const Json answer = co_await session->aiModels();
        models = modelsOf(answer);
    } catch (...) {
        // No models offered: the sheet says so.
    }
    co_return models;
}

// The arguments are taken by value so that the coroutine owns them while it is suspended, whatever
// happens to its caller's copies.
QCoro::Task<void> turn(QPointer<Session> session, qint64 chatId, AiSheetValues values) {
    if (session) co_await session->setAiInChat(chatId, values.on, values.days, values.model, values.name);
}

// The sheet's content; its result is true when the button was pressed, with the values in `out`.
QWidget* sheet(const ChatInfo& chat, const Json& models, bool allowed, std::shared_ptr<AiSheetValues> out) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("ai-sheet"));
    page->setProperty("sheetMaxWidth", 520);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(14);
    auto* title = new TextLabel(QStringLiteral("AI in this chat"), AppFonts::font(22, QFont::Black), &AppColors::ink, page);
    column->addWidget(title);
    // This branch returns before any button exists, so nothing in this version of the sheet closes
    // it with true and aiSettings then stores nothing.
    if (!allowed) {
        auto* text = new TextLabel(chat.canChangePolicy()
                                       ? QStringLiteral("AI is off for this chat. Turn on \"Members may ask an AI\" in Chat privacy first.")
                                       : QStringLiteral("The owner of this chat hasn't allowed AI here."),
                                   AppFonts::body(), &AppColors::ink, page);
        text->setObjectName(QStringLiteral("ai-not-allowed"));
        text->setWordWrap(true);
        column->addWidget(text);
        return page;
    }
    auto* on = new SwitchTile(Icon::AutoAwesome, QStringLiteral("AI on in this chat"),
                              QStringLiteral("Everyone sees when you add or remove it"), out->on, page);
    on->setObjectName(QStringLiteral("ai-on"));
    column->addWidget(on);

    TextFieldOptions nameOptions;
    nameOptions.label = QStringLiteral("Its name in this chat");
    auto* name = new TextField(nameOptions, page);
    name->setObjectName(QStringLiteral("ai-name"));
    name->line()->setMaxLength(kNameLimit);
    name->setText(out->name);
    column->addWidget(name);
    auto* hint = new TextLabel(QStringLiteral("Start a message with this name to ask it, e.g. \"Zuli, sum this up\""),
                               AppFonts::small(), &AppColors::muted, page);
    hint->setWordWrap(true);
    column->addWidget(hint);
    // Connected after the first setText, so filling the field doesn't count as an edit. The
    // captured shared pointer keeps the values alive as long as the connection.
    QObject::connect(name, &TextField::textChanged, page, [out](const QString& text) { out->name = text; });

    // Without models the rest still works: out->model keeps what the chat had, and the switch,
    // name and days can be saved.
    if (models.empty()) {
        auto* none = new TextLabel(QStringLiteral("No AI models are set up on the server yet (GROQ_API_KEY)."),
                                   AppFonts::small(), &AppColors::muted, page);
        none->setObjectName(QStringLiteral("ai-no-models"));
        none->setWordWrap(true);
        column->addWidget(none);
    } else {
        column->addWidget(new TextLabel(QStringLiteral("Model"), AppFonts::fieldLabel(), &AppColors::muted, page));
        auto* row = new ChipRow(page);
        row->setObjectName(QStringLiteral("ai-model"));
        QList<Chip*> chips;
        for (const Json& model : models) {
            const QString id = json::string(model, "id");
            const std::optional<QString> label = json::optString(model, "name");
            auto* chip = new Chip(label && !label->isEmpty() ? *label : id, true);
            chip->setObjectName(QStringLiteral("ai-model-") + id);
            chip->setCheckable(true);
            // An unset model, or a stored one that is no longer offered, matches no chip; it stays
            // in the values until a chip is clicked.
            chip->setChecked(out->model == id);
            chip->setAutoExclusive(false);
            chips.append(chip);
        }
        row->setChips(chips);
        // A second loop, because each handler captures a copy of the chip list and that copy has
        // to be complete.
        for (Chip* chip : chips) {
            const QString id = chip->objectName().mid(QStringLiteral("ai-model-").size());
            QObject::connect(chip, &QAbstractButton::clicked, page, [out, chips, chip, id] {
                out->model = id;
                // Qt toggles a checkable button before it emits clicked, so clicking the selected
                // chip would clear it; this loop checks it again and clears the others. setChecked
                // doesn't emit clicked, so the handler isn't re-entered.
                for (Chip* other : chips) other->setChecked(other == chip);
            });
        }
        column->addWidget(row);
    }

    auto* heading = new TextLabel(QStringLiteral("How far back it reads"), AppFonts::strong(), &AppColors::ink, page);
    column->addWidget(heading);
    auto* days = new ChipRow(page);
    days->setObjectName(QStringLiteral("ai-days"));
    QList<Chip*> dayChips;
    for (const DaysChoice& choice : kDays) {
        auto* chip = new Chip(QString::fromUtf8(choice.label), true);
        chip->setObjectName(QStringLiteral("ai-days-") + QString::number(choice.days));
        chip->setCheckable(true);
        chip->setChecked(out->days == choice.days);
        dayChips.append(chip);
    }
    days->setChips(dayChips);
    for (int i = 0; i < dayChips.size(); ++i) {
        Chip* chip = dayChips[i];
        const qint64 value = kDays[i].days;
        QObject::connect(chip, &QAbstractButton::clicked, page, [out, dayChips, chip, value] {
            out->days = value;
            for (Chip* other : dayChips) other->setChecked(other == chip);
        });
    }
    column->addWidget(days);

    auto* save = new FilledButton(aiSaveLabel(chat, out->on), false, page);
    save->setObjectName(QStringLiteral("ai-save"));
    column->addSpacing(4);
    column->addWidget(save);
    // The label follows the switch: in a chat without the assistant it reads "Add to this chat",
    // and "Save" once the switch is off.
    QObject::connect(on, &SwitchTile::toggledByUser, page, [out, save, chat](bool value) {
        out->on = value;
        save->setText(aiSaveLabel(chat, value));
    });
    QObject::connect(save, &QPushButton::clicked, page, [page] { closeSheetOf(page, true); });
    return page;
}

}  // namespace

AiSheetValues aiSheetStart(const ChatInfo& chat, const Json& models) {
    AiSheetValues values;
    // On even when the chat has it off, so that opening the sheet there already proposes adding it
    // and one press is enough.
    values.on = true;
    values.days = chat.aiDays();
    values.model = chat.aiModel();
    // The first offered model is only a fallback for a chat that has none stored.
    if (!values.model && models.is_array() && !models.empty()) values.model = json::optString(models.front(), "id");
    values.name = chat.aiOn() ? chat.aiName() : QStringLiteral("Zuli");
    return values;
}

QString aiSaveLabel(const ChatInfo& chat, bool on) {
    return !chat.aiOn() && on ? QStringLiteral("Add to this chat") : QStringLiteral("Save");
}

QCoro::Task<void> aiSettings(QPointer<ChatScreen> screen, ChatInfo chat) {
    if (!screen) co_return;
    QPointer<Session> session = screen->session();
    const std::optional<Json> policy = chat.policy();
    const bool allowed = policy && json::flag(*policy, "ai_allowed");
    const Json models = co_await loadModels(session);
    // The wait for the models may outlast the screen; a destroyed or hidden screen gets no sheet.
    if (!screen || screen->isHidden() || !session) co_return;
    // Shared between the sheet's handlers and this coroutine, so the choices can still be read
    // once the sheet's widgets are gone.
    auto values = std::make_shared<AiSheetValues>(aiSheetStart(chat, models));
    QWidget* content = sheet(chat, models, allowed, values);
    const QVariant pressed = co_await showMenuSheet(screen, content, QStringLiteral("ai-settings"), 520);
    if (!pressed.toBool() || !session) co_return;
    const qint64 chatId = idOf(chat);
    const AiSheetValues chosen = *values;
    // Same state as before: only the options are stored. With the assistant on, moving from 7 to
    // 30 days ends here; switching it off goes on to turn.
    if (chosen.on == chat.aiOn()) {
        co_await session->setAiOptions(chatId, chosen.days, chosen.model, chosen.name);
        co_return;
    }
    std::function<QCoro::Task<void>()> action = [session, chatId, chosen] { return turn(session, chatId, chosen); };
    co_await busy(screen, std::move(action));
}
