/*
 * Builds the chat menu's two lists of entries and carries out the one that is chosen. Each entry
 * pairs its text with a key, and ChatMenu::run matches that key to an action or to a hook
 * installed from outside. The key "more" opens a second sheet whose chosen key goes back through
 * menu, so both lists share one dispatcher. The actions are static coroutines that take guarded
 * pointers by value, and they check them again after a dialog or request before going on. Settings
 * for this device are written with setChatLocal, where a null value takes a key back to its
 * default.
 */
#include "ui/chat/menu/chat_menu.h"

#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "core/base/json.h"
#include "core/calls/tones.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "ui/chat/attach/chat_files.h"
#include "ui/chat/bubbles/media_view.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/ai_settings_sheet.h"
#include "ui/chat/menu/menu_icons.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chat/menu/safety_code_sheet.h"
#include "ui/chats/starred_screen.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/thumbnail.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

qint64 idOf(const ChatInfo& chat) {
    return json::optInt(chat.row(), "id").value_or(0);
}

// Asked after a wait, before a toast or another sheet: the QPointer is null once the screen is
// destroyed, and a hidden screen counts as gone too.
bool shown(const QPointer<ChatScreen>& screen) {
    return screen && !screen->isHidden();
}

// The platform's save dialog: writes the bytes where the user chooses; cancelling does nothing.
QCoro::Task<void> saveWithDialog(QPointer<ChatScreen> screen, QString name, QByteArray bytes) {
    const QString path = pickFileToSave(screen, {QString(), QString(), folderForName(name)}, name);
    if (path.isEmpty()) co_return;
    QFile file(path);
    // Truncate replaces the content of an existing file. A failed open and a short write both
    // throw, and the exception passes up through exportChat, run and menu to whoever awaits them.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error(QStringLiteral("Couldn't save the file: %1").arg(file.errorString()).toStdString());
}

}  // namespace

// ---- Entries ----

QList<ChatMenuEntry> chatMenuEntries(const ChatInfo& chat) {
    // The second field of each entry must be a key that ChatMenu::run knows, since an unknown key
    // does nothing there. The third is the control key, left empty where the entry has none.
    QList<ChatMenuEntry> entries;
    entries.append({QStringLiteral("Chat info"), QStringLiteral("info"), {}});
    entries.append({QStringLiteral("Search"), QStringLiteral("search"), {}});
    entries.append({chat.muted() ? QStringLiteral("Unmute") : QStringLiteral("Mute"), QStringLiteral("mute"), {}});
    entries.append({QStringLiteral("Chat privacy"), QStringLiteral("privacy"), {}});
    entries.append({QStringLiteral("Wallpaper"), QStringLiteral("wallpaper"), {}});
    entries.append({QStringLiteral("Security code"), QStringLiteral("verify"), {}});
    if (chat.callLink() && chat.myRole() != u"member")
        entries.append({QStringLiteral("Call link"), QStringLiteral("call-link"), QStringLiteral("chat-menu-call-link")});
    // A room needs a chat with several people who may all take part, so direct, solo, request and
    // announcement chats are left out. A chat with a call link is left out as well; there, those
    // above "member" get the "Call link" entry instead.
    if (chat.type() != u"direct" && !chat.solo() && !chat.isRequest() && !json::flag(chat.row(), "announce") &&
        !chat.callLink())
        entries.append({QStringLiteral("Voice room"), QStringLiteral("room"), QStringLiteral("chat-menu-room")});
    entries.append({QStringLiteral("More…"), QStringLiteral("more"), QStringLiteral("chat-menu-more")});
    return entries;
}

QList<ChatMoreRow> chatMoreRows(Session& session, const ChatInfo& chat, bool canCopy) {
    QList<ChatMoreRow> rows;
    // The fields are icon, title, second line, key, control key and danger. With the control key
    // empty, more() names the row after its key, here "menu-starred".
    rows.append({menu_icons::kStarOutline, QStringLiteral("Starred messages"), {}, QStringLiteral("starred"), {}});
    if (!chat.solo()) rows.append({Icon::LocationOn, QStringLiteral("Live locations"), {}, QStringLiteral("locations"), {}});
    rows.append({Icon::AutoAwesome, chat.aiOn() ? QStringLiteral("AI in this chat: on") : QStringLiteral("Add AI to this chat"),
                 {}, QStringLiteral("ai"), {}});
    const QString sound = Tones::of(&chat.local());
    rows.append({sound == u"none" ? menu_icons::kBellOff : menu_icons::kBell, QStringLiteral("Notification sound"),
                 Tones::label(sound) + QStringLiteral(" · just for this chat"), QStringLiteral("tone"),
                 QStringLiteral("menu-tone")});
    rows.append({menu_icons::kPalette, QStringLiteral("Bubble colour"), QStringLiteral("Only you see it"), QStringLiteral("bubbles"),
                 QStringLiteral("menu-bubbles")});
    if (canCopy)
        rows.append({Icon::Copy, QStringLiteral("Give a copy"), QStringLiteral("The whole chat, to someone you know"),
                     QStringLiteral("copy"), QStringLiteral("menu-copy")});
    // Only whether there is a reason matters here; exportChat asks again and shows the reason,
    // since the answer may have changed by the time the row is chosen.
    if (!session.exportBlocked(idOf(chat)))
        rows.append({menu_icons::kShare, QStringLiteral("Export chat"), {}, QStringLiteral("export"), QStringLiteral("menu-export")});
    rows.append({menu_icons::kBroom, QStringLiteral("Clear chat"), {}, QStringLiteral("clear"), QStringLiteral("menu-clear"), true});
    return rows;
}

QString exportFileName(const QString& chatName) {
    QString name;
    for (const QChar c : chatName) {
        // The test runs on UTF-16 units, so both halves of an emoji fall outside the ranges and
        // are dropped. "Café-Team 2!" becomes "Caf-Team 2.txt".
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' || u == '_' || u == '-')
            name.append(c);
    }
    return name + QStringLiteral(".txt");
}

Json toneLocal(const QString& tone) {
    Json values = Json::object();
    if (tone == u"default") {
        values["tone"] = nullptr;
        values["quiet"] = nullptr;
    } else {
        values["tone"] = tone;
        // "none" is stored both as the tone and as quiet = true. A real sound sets quiet to null,
        // so that choosing one after "none" ends the silence.
        values["quiet"] = tone == u"none" ? Json(true) : Json(nullptr);
    }
    return values;
}

QString toneToast(const QString& tone) {
    if (tone == u"none") return QStringLiteral("Messages in this chat make no sound now.");
    if (tone == u"default") return QStringLiteral("Messages in this chat make the usual sound again.");
    return QStringLiteral("Messages in this chat play ") + Tones::label(tone) + QStringLiteral(" now.");
}

// ---- The dispatcher ----

ChatMenu::ChatMenu(ChatScreen* screen) : QObject(screen), m_screen(screen) {
    // The screen is also the QObject parent, so this menu is deleted with it.
    setObjectName(QStringLiteral("chat-menu-actions"));
}

QCoro::Task<void> ChatMenu::menu(QString key, ChatInfo chat) {
    // Hands over to a static coroutine with a QPointer to this object, because a member coroutine
    // would keep a bare `this` across its waits and could resume after the menu is deleted.
    return run(QPointer<ChatMenu>(this), m_screen, std::move(key), std::move(chat));
}

QCoro::Task<void> ChatMenu::run(QPointer<ChatMenu> self, QPointer<ChatScreen> screen, QString key, ChatInfo chat) {
    if (!self || !screen) co_return;
    // Calls an outside screen's hook if one is installed. Capturing by reference is sound because
    // the lambda runs at once, while this coroutine's frame holds `chat`.
    auto hook = [&](const std::function<void(const ChatInfo&)>& open) {
        if (open) open(chat);
    };
    if (key == u"info") {
        if (screen->onOpenInfo) screen->onOpenInfo(chat);
    } else if (key == u"search") {
        screen->setSearch(QString());
    } else if (key == u"mute") {
        co_await mute(screen, chat);
    } else if (key == u"privacy") {
        hook(self->openPrivacy);
    } else if (key == u"wallpaper") {
        hook(self->pickWallpaper);
    } else if (key == u"verify") {
        co_await verifyChat(screen, chat);
    } else if (key == u"call-link") {
        hook(self->showCallLink);
    } else if (key == u"room") {
        hook(self->voiceRoom);
    } else if (key == u"more") {
        // The chosen row comes back through menu() and run(). None of the sheet's rows has the key
        // "more", so this nests one level deep.
        co_await more(self, screen, chat);
    } else if (key == u"starred") {
        co_await starred(screen, chat);
    } else if (key == u"locations") {
        hook(self->openLocations);
    } else if (key == u"ai") {
        co_await aiSettings(screen, chat);
    } else if (key == u"tone") {
        co_await tone(screen, chat);
    } else if (key == u"bubbles") {
        co_await bubbles(screen, chat);
    } else if (key == u"copy") {
        hook(self->giveCopy);
    } else if (key == u"export") {
        co_await exportChat(self, screen, chat);
    } else if (key == u"clear") {
        co_await clear(screen, chat);
    }
}

QCoro::Task<void> ChatMenu::mute(QPointer<ChatScreen> screen, ChatInfo chat) {
    QPointer<Session> session = screen->session();
    if (!session) co_return;
    const qint64 chatId = idOf(chat);
    // The entry is a toggle: a muted chat is unmuted without a question, and both keys are cleared
    // so that neither a plain nor a timed mute is left behind.
    if (chat.muted()) {
        Json values = Json::object();
        values["muted"] = nullptr;
        values["muted_until"] = nullptr;
        co_await session->setChatLocal(chatId, std::move(values));
        if (shown(screen)) toast(screen, QStringLiteral("Unmuted"));
        co_return;
    }
    // Mentions are only offered as a matter of their own where several people write, so not in
    // direct or solo chats.
    const bool mentions = chat.type() != u"direct" && !chat.solo();
    std::optional<Json> choice = co_await askMute(screen, mentions);
    // No choice means the dialog was dismissed. The session is checked again because it may have
    // ended while the dialog was open.
    if (!choice || !session) co_return;
    Json values = std::move(*choice);
    co_await session->setChatLocal(chatId, std::move(values));
    if (shown(screen)) toast(screen, QStringLiteral("Muted"));
}

QCoro::Task<void> ChatMenu::more(QPointer<ChatMenu> self, QPointer<ChatScreen> screen, ChatInfo chat) {
    // A plain pointer is enough here because it is last used before the first co_await.
    Session* session = screen->session();
    if (!session) co_return;
    // With no canCopy installed this is false, and the "Give a copy" row is left out.
    const bool copy = self->canCopy && self->canCopy(chat);
    const QList<ChatMoreRow> rows = chatMoreRows(*session, chat, copy);
    QList<QWidget*> widgets;
    for (const ChatMoreRow& row : rows) {
        auto* tile = new MenuRow(row.icon, row.title, row.line, row.danger);
        tile->setObjectName(row.name.isEmpty() ? QStringLiteral("menu-") + row.key : row.name);
        const QString key = row.key;
        // The key becomes the sheet's result, so the action starts only after the sheet has closed
        // and the coroutine below has resumed.
        QObject::connect(tile, &QAbstractButton::clicked, tile, [tile, key] { closeSheetOf(tile, key); });
        widgets.append(tile);
    }
    QWidget* content = sheetColumn(widgets);
    const QVariant chosen = co_await showMenuSheet(screen, content, QStringLiteral("chat-more-sheet"));
    // An invalid result means that no row was chosen. `self` is checked as well, since menu() is
    // called on it next.
    if (!chosen.isValid() || !shown(screen) || !self) co_return;
    co_await self->menu(chosen.toString(), chat);
}

QCoro::Task<void> ChatMenu::tone(QPointer<ChatScreen> screen, ChatInfo chat) {
    QPointer<Session> session = screen->session();
    if (!session) co_return;
    const QString before = Tones::of(&chat.local());
    const std::optional<QString> picked = co_await pickTone(screen, before);
    // Picking the sound that is already set writes nothing and shows no toast.
    if (!picked || *picked == before || !session) co_return;
    Json values = toneLocal(*picked);
    co_await session->setChatLocal(idOf(chat), std::move(values));
    if (shown(screen)) toast(screen, toneToast(*picked));
}

QCoro::Task<void> ChatMenu::bubbles(QPointer<ChatScreen> screen, ChatInfo chat) {
    QPointer<Session> session = screen->session();
    if (!session) co_return;
    const std::optional<qint64> stored = json::optInt(chat.local(), "bubble");
    // Stored values outside 1 to 6 count as the default: 4 marks swatch 4, while 9 or a missing
    // value marks swatch 0.
    const int current = stored && *stored >= 1 && *stored <= 6 ? int(*stored) : 0;
    const std::optional<int> picked = co_await pickBubble(screen, current);
    if (!picked || !session) co_return;
    Json values = Json::object();
    // 0 is a real answer meaning the default colour and is stored as null; a dismissed picker gave
    // no value and has already returned above.
    values["bubble"] = *picked == 0 ? Json(nullptr) : Json(*picked);
    co_await session->setChatLocal(idOf(chat), std::move(values));
}

namespace {

// A starred photo's row shows the photo at its end, from the chat's pictures once it has come; a photo
// that cannot be had leaves the row without one.
void showPhotoOf(Tile* row, const Msg& message, MediaPictures* pictures) {
    const std::optional<Json> media = message.media();
    // Other kinds of message and photos flagged "once" keep a plain row without a thumbnail.
    if (message.kind() != u"image" || !media || json::flag(*media, "once")) return;
    const QString id = json::string(message.row(), "id");
    auto* thumb = new Thumbnail(48);
    thumb->setObjectName(QStringLiteral("starred-photo-") + id);
    row->setTrailing(thumb);
    // Copies the present state into the thumbnail. While the photo is loading nothing changes, and
    // a later signal runs this again.
    const auto update = [thumb, pictures, id] {
        switch (pictures->state(id)) {
            case PhotoState::Ready: thumb->setPicture(pictures->picture(id)); break;
            case PhotoState::Failed: thumb->hide(); break;
            case PhotoState::Loading: break;
        }
    };
    // The signal names whichever picture changed, so other ids are ignored. With `thumb` as the
    // context object, the connection ends when the row is destroyed.
    QObject::connect(pictures, &MediaPictures::changed, thumb, [update, id](const QString& changed) {
        if (changed == id) update();
    });
    // Connected first, then requested, so a change signalled during the request isn't missed. The
    // update() after it covers a photo that is already there, for which no signal may come.
    pictures->want(message);
    update();
}

}  // namespace

QCoro::Task<void> ChatMenu::starred(QPointer<ChatScreen> screen, ChatInfo chat) {
    QPointer<Session> session = screen->session();
    if (!session) co_return;
    const qint64 chatId = idOf(chat);
    const std::vector<Json> all = co_await session->store().starred();
    if (!shown(screen)) co_return;
    QList<Msg> mine;
    // The list isn't limited to this chat, so it is filtered here; a row without a chat_id matches
    // nothing.
    for (const Json& row : all)
        if (json::optInt(row, "chat_id") == chatId) mine.append(Msg(row));
    QList<QWidget*> widgets;
    auto* title = new TextLabel(QStringLiteral("Starred messages"), AppFonts::strong(), &AppColors::ink);
    title->setContentsMargins(20, 0, 20, 8);
    widgets.append(title);
    if (mine.isEmpty()) {
        auto* none = new TextLabel(QStringLiteral("None"), AppFonts::body(), &AppColors::muted);
        none->setObjectName(QStringLiteral("starred-none"));
        none->setContentsMargins(20, 8, 20, 8);
        widgets.append(none);
    }
    // Without a files object the rows are still built, just without photos.
    MediaPictures* pictures = screen->files() ? screen->files()->pictures() : nullptr;
    for (const Msg& message : mine) {
        const std::optional<QDateTime> at = message.at();
        const QString when = timeLabel(at ? at->toLocalTime() : QDateTime::currentDateTime());
        auto* row = new MenuRow(Icon::Star, StarredScreen::textOf(message), when, false, &AppColors::secondary);
        const QString id = json::string(message.row(), "id");
        row->setObjectName(QStringLiteral("starred-") + id);
        // The message id is the sheet's result, and jumpTo below receives it.
        QObject::connect(row, &QAbstractButton::clicked, row, [row, id] { closeSheetOf(row, id); });
        if (pictures) showPhotoOf(row, message, pictures);
        widgets.append(row);
    }
    QWidget* content = sheetColumn(widgets, 20);
    const QVariant chosen = co_await showMenuSheet(screen, content, QStringLiteral("starred-sheet"));
    if (!chosen.isValid() || !shown(screen)) co_return;
    co_await screen->jumpTo(chosen.toString());
}

QCoro::Task<void> ChatMenu::exportChat(QPointer<ChatMenu> self, QPointer<ChatScreen> screen, ChatInfo chat) {
    QPointer<Session> session = screen->session();
    if (!session) co_return;
    const qint64 chatId = idOf(chat);
    // Checked here too because the key can reach menu() without going through the sheet that hides
    // the row.
    if (const std::optional<QString> reason = session->exportBlocked(chatId)) {
        if (shown(screen)) toast(screen, *reason);
        co_return;
    }
    const QString text = co_await session->exportText(chatId);
    // Only existence matters here: the export goes on for a hidden screen, unlike the actions that
    // need shown(). `self` is needed for its saveFile hook.
    if (!self || !screen) co_return;
    const QString name = exportFileName(chat.name());
    const QByteArray bytes = text.toUtf8();
    if (self->saveFile) {
        co_await self->saveFile(name, bytes);
    } else {
        co_await saveWithDialog(screen, name, bytes);
    }
}

QCoro::Task<void> ChatMenu::clear(QPointer<ChatScreen> screen, ChatInfo chat) {
    QPointer<Session> session = screen->session();
    if (!session) co_return;
    ConfirmOptions options;
    options.yes = QStringLiteral("Clear");
    options.danger = true;
    const QString title = QStringLiteral("Clear this chat?");
    const QString text = QStringLiteral("All its messages, photos and files are deleted from this device. "
                                        "Others keep theirs, and new messages still arrive.");
    // Nothing is deleted before this answer; the session is then checked again, as it may have
    // ended while the question was open.
    const bool yes = co_await confirm(screen, title, text, options);
    if (!yes || !session) co_return;
    co_await session->clearChat(idOf(chat));
}
