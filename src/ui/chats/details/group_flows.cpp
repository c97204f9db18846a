/*
 * Runs the group flows of the chat details page: changing the photo, adding people, making an
 * invite link, deciding join requests and listing past members. A flow asks in a dialog or sheet,
 * does its server call behind `busy`, then shows the outcome or hands over to the history sharing.
 * Page and session are held as `QPointer`, because either can go while a flow waits; the flow
 * checks the page after a wait and the small `…Run` coroutines check the session before the call.
 * The hooks supply the file picker, sharing, link opening and history sending.
 */
#include "ui/chats/details/group_flows.h"

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <QVBoxLayout>
#include <memory>

#include "core/media/photo_tools.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/chat/menu/menu_rows.h"
#include "ui/chats/details/details_rules.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

QCoro::Task<std::optional<PickedFile>> platformPicker(QWidget* context) {
    const QString path = pickFileToOpen(context, {QStringLiteral("Choose a group photo"),
                                                  QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp)"),
                                                  StartFolder::Pictures});
    // An empty path means no file was chosen, and the photo flow then ends without a message.
    if (path.isEmpty()) co_return std::nullopt;
    const QFileInfo info(path);
    co_return PickedFile{path, info.fileName(), info.size()};
}

void copyToClipboard(QWidget* context, const QString& text) {
    QApplication::clipboard()->setText(text);
    toast(context, QStringLiteral("The invite is copied. Paste it wherever you want to share it."));
}

// A dialog's column: the title, the caller's middle part and the buttons at the right.
class FlowCard : public QWidget {
public:
    // The name given here is also the start of the button names, "add-people" giving
    // "add-people-cancel" and "add-people-ok", so it has to be set before the buttons are made.
    FlowCard(const QString& name, const QString& title) {
        setObjectName(name);
        setMinimumWidth(400);
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(24, 24, 24, 18);
        m_column->setSpacing(14);
        auto* heading = new TextLabel(title, AppFonts::font(19, QFont::DemiBold), &AppColors::ink, this);
        heading->setObjectName(QStringLiteral("dialog-title"));
        heading->setWordWrap(true);
        m_column->addWidget(heading);
        // The row of buttons stays outside the card's layout until `finish`. The stretch comes
        // first so that buttons added later are pushed to the right.
        m_buttons = new QHBoxLayout;
        m_buttons->setSpacing(8);
        m_buttons->addStretch(1);
    }
    void add(QWidget* widget) { m_column->addWidget(widget); }
    QPushButton* cancel() {
        auto* button = new TextButton(QStringLiteral("Cancel"));
        button->setObjectName(objectName() + QStringLiteral("-cancel"));
        m_buttons->addWidget(button);
        // Closing with an invalid `QVariant` is how the asking coroutines tell a cancel from an
        // answer; they test `isValid` and return none.
        QObject::connect(button, &QPushButton::clicked, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
        return button;
    }
    // Unlike `cancel`, this connects nothing: the caller decides what the button checks and which
    // value closes the dialog.
    QPushButton* ok(const QString& text) {
        auto* button = new FilledButton(text);
        button->setObjectName(objectName() + QStringLiteral("-ok"));
        m_buttons->addWidget(button);
        return button;
    }
    void finish() {
        // Call this once, after the last `add`, `cancel` and `ok`. It puts the button row at the
        // bottom, so a widget added later would land below the buttons, and without it the buttons
        // would not be laid out in the card.
        m_column->addSpacing(4);
        m_column->addLayout(m_buttons);
    }

private:
    QVBoxLayout* m_column;
    QHBoxLayout* m_buttons;
};

// The history choice: the question, three choices and the note; `mode` follows the chosen one.
QWidget* historyChoice(std::shared_ptr<QString> mode) {
    // The mode is shared rather than returned, because the chips' handlers change it long after
    // this function has ended. The caller keeps its own pointer and can read the choice even when
    // the box is gone.
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("history-choice"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(8);
    column->addWidget(new TextLabel(QStringLiteral("Share the chat history with them?"), AppFonts::fieldLabel(),
                                    &AppColors::ink));
    auto* row = new ChipRow;
    const QList<std::pair<QString, QString>> choices{{QStringLiteral("all"), QStringLiteral("All the history")},
                                                     {QStringLiteral("30"), QStringLiteral("The last 30 days")},
                                                     {QStringLiteral("none"), QStringLiteral("Nothing")}};
    QList<Chip*> chips;
    for (const auto& [value, label] : choices) {
        auto* chip = new Chip(label, true);
        chip->setObjectName(QStringLiteral("history-") + value);
        // The chip matching the starting mode is checked, so the caller should pass "all", "30" or
        // "none"; with another value no chip would look chosen.
        chip->setChecked(value == *mode);
        chips << chip;
    }
    for (int i = 0; i < chips.size(); ++i) {
        const QString value = choices[i].first;
        QObject::connect(chips[i], &QAbstractButton::clicked, row, [chips, i, value, mode] {
            *mode = value;
            // Each chip is set explicitly, the clicked one included. That keeps exactly one
            // checked, even when the user clicks the chip that was chosen already and the click
            // itself would have switched it off.
            for (int j = 0; j < chips.size(); ++j) chips[j]->setChecked(j == i);
        });
    }
    row->setChips(chips);
    column->addWidget(row);
    auto* note = new TextLabel(QStringLiteral("Sent from this device, end-to-end encrypted. Everyone in the group sees "
                                              "that you shared it. Disappearing messages never go."),
                               AppFonts::fieldNote(), &AppColors::muted);
    note->setWordWrap(true);
    column->addWidget(note);
    return box;
}

QWidget* sheetHeading(const QString& text, const QString& line = {}) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(20, 0, 20, 10);
    column->setSpacing(4);
    auto* title = new TextLabel(text, AppFonts::font(17, QFont::Bold), &AppColors::ink);
    title->setWordWrap(true);
    column->addWidget(title);
    if (!line.isEmpty()) {
        auto* under = new TextLabel(line, AppFonts::fieldNote(), &AppColors::muted);
        under->setWordWrap(true);
        column->addWidget(under);
    }
    return box;
}

QWidget* sheetText(const QString& text, const QString& name) {
    auto* label = new TextLabel(text, AppFonts::body(), &AppColors::muted);
    label->setObjectName(name);
    label->setContentsMargins(20, 8, 20, 8);
    label->setWordWrap(true);
    return label;
}

// The session's work behind the busy dialog, guarded against a session that went meanwhile.
QCoro::Task<void> removeAvatarRun(QPointer<Session> session, qint64 chatId) {
    // Throwing inside the coroutine lets a session that has gone take the same path as a failed
    // call. These helpers are free functions with parameters by value, so the arguments live in
    // the coroutine's own frame; a lambda that was a coroutine itself would read its captures from
    // the lambda object, which may not last as long.
    if (!session) throw ApiException::offline();
    co_await session->removeChatAvatar(chatId);
}
QCoro::Task<void> setAvatarRun(QPointer<Session> session, qint64 chatId, QByteArray bytes, QString name) {
    if (!session) throw ApiException::offline();
    co_await session->setChatAvatar(chatId, std::move(bytes), std::move(name));
}
QCoro::Task<void> addRun(QPointer<Session> session, qint64 chatId, QString username) {
    if (!session) throw ApiException::offline();
    // The list is a named local, so it stays alive in the frame until the add has completed.
    const QStringList names{username};
    co_await session->addMembers(chatId, names);
    // The person is already in the group here, so a session that went during the call ends the
    // work quietly. Throwing, as above, would report a successful add as failed.
    if (!session) co_return;
    // The members see who came in; the add stands even when the line cannot go.
    try {
        co_await session->sayInChat(chatId, QStringLiteral("added @") + username);
    } catch (const std::exception&) {
    }
}
QCoro::Task<Json> inviteRun(QPointer<Session> session, qint64 chatId, bool approve, std::optional<qint64> hours) {
    if (!session) throw ApiException::offline();
    co_return co_await session->createGroupInvite(chatId, approve, hours);
}
QCoro::Task<QList<Json>> requestsRun(QPointer<Session> session, qint64 chatId) {
    if (!session) throw ApiException::offline();
    co_return co_await session->joinRequests(chatId);
}
QCoro::Task<void> decideRun(QPointer<Session> session, qint64 chatId, qint64 requestId, bool approve) {
    if (!session) throw ApiException::offline();
    co_await session->decideJoin(chatId, requestId, approve);
}
QCoro::Task<QList<Json>> pastRun(QPointer<Session> session, qint64 chatId) {
    if (!session) throw ApiException::offline();
    co_return co_await session->pastMembers(chatId);
}

// The history after an add or a let-in, when one was chosen and the page is still there.
QCoro::Task<void> historyAfter(QPointer<QWidget> page, QPointer<Session> session, qint64 chatId, QString username,
                               QString mode, QString done) {
    // History goes only when a mode was chosen and the page, the session and the hook are all
    // there. `done` is handed on to the hook because the callers leave their own success text out
    // in this case.
    if (mode == QLatin1String("none") || !page || !session || !GroupFlowHooks::sendHistory) co_return;
    QCoro::Task<void> sending = GroupFlowHooks::sendHistory(page, *session, chatId, username, mode, done);
    co_await std::move(sending);
}

// The add dialog: the username and the history mode, or none when cancelled.
QCoro::Task<std::optional<std::pair<QString, QString>>> askAdd(QWidget* page, ChatInfo chat) {
    Navigator* root = Navigator::root(page);
    // Without a navigator there is nowhere to show the dialog, and the caller sees the same none
    // as for a cancel.
    if (!root) co_return std::nullopt;
    auto* card = new FlowCard(QStringLiteral("add-people"), QStringLiteral("Add by username"));
    TextFieldOptions options;
    options.hint = QStringLiteral("username");
    options.icon = Icon::AlternateEmail;
    auto* field = new TextField(options);
    field->setObjectName(QStringLiteral("add-username"));
    card->add(field);
    if (chat.family()) {
        auto* note = new TextLabel(details::familyNote(chat), AppFonts::fieldNote(), &AppColors::muted);
        note->setObjectName(QStringLiteral("add-family-note"));
        note->setWordWrap(true);
        card->add(note);
    }
    // "all" is the choice the user starts from when history is offered. When it isn't, this value
    // is not used: the answer at the end says "none" instead.
    auto mode = std::make_shared<QString>(QStringLiteral("all"));
    const bool offer = group_flows::offersHistory(chat);
    if (offer) card->add(historyChoice(mode));
    card->cancel();
    QPushButton* add = card->ok(QStringLiteral("Add"));
    card->finish();
    QObject::connect(add, &QPushButton::clicked, card, [card, field] {
        const QString name = details::typedUsername(field->text());
        // An empty name, for example when only "@" was typed, leaves the dialog open instead of
        // closing it with nothing to add.
        if (!name.isEmpty()) Navigator::closeRouteOf(card, name);
    });
    // Enter presses the button rather than closing the dialog itself, so both ways go through the
    // same check for an empty name.
    QObject::connect(field, &TextField::submitted, add, &QPushButton::click);
    // The overlay is shown and awaited in two steps so that the field can take the focus in
    // between. Waiting for the result in the same step would suspend this coroutine before the
    // focus could be set.
    Route* route = root->showOverlay(card, RouteKind::Dialog, QStringLiteral("add-people"));
    field->editor()->setFocus();
    const QVariant answer = co_await route->result();
    if (!answer.isValid()) co_return std::nullopt;
    // The mode is read from the shared pointer after the dialog has closed, so it doesn't depend
    // on the chips still existing.
    co_return std::make_pair(answer.toString(), offer ? *mode : QStringLiteral("none"));
}

// The let-in dialog: the history mode, or none when cancelled.
QCoro::Task<std::optional<QString>> askLetIn(QWidget* page, QString username) {
    Navigator* root = Navigator::root(page);
    if (!root) co_return std::nullopt;
    auto* card = new FlowCard(QStringLiteral("let-in"), QStringLiteral("Let @") + username + QStringLiteral(" in?"));
    auto mode = std::make_shared<QString>(QStringLiteral("all"));
    card->add(historyChoice(mode));
    card->cancel();
    QPushButton* yes = card->ok(QStringLiteral("Let in"));
    card->finish();
    // The mode is read at the click, not when the connection is made, so the dialog closes with
    // the last chip chosen. Cancelling closes it with no value, which the caller takes as "don't
    // let in yet".
    QObject::connect(yes, &QPushButton::clicked, card, [card, mode] { Navigator::closeRouteOf(card, *mode); });
    const QVariant answer = co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("let-in"));
    if (!answer.isValid()) co_return std::nullopt;
    co_return answer.toString();
}

// Empty `hours` is a real choice, a link without an end, and not a missing answer; a cancelled
// dialog is told by the optional around the whole struct.
struct InviteChoice {
    bool approve = false;
    std::optional<qint64> hours;
};

// The invite dialog: approval and length, or none when cancelled. Every opening starts from the defaults.
QCoro::Task<std::optional<InviteChoice>> askInvite(QWidget* page) {
    Navigator* root = Navigator::root(page);
    if (!root) co_return std::nullopt;
    auto* card = new FlowCard(QStringLiteral("invite-options"), QStringLiteral("Invite link"));
    auto* approve = new SwitchRow(QStringLiteral("I approve each person"), false);
    approve->setObjectName(QStringLiteral("invite-approve"));
    approve->layout()->setContentsMargins(0, 4, 0, 4);  // in line with the dialog's title
    card->add(approve);
    card->add(new TextLabel(QStringLiteral("Link works for"), AppFonts::fieldLabel(), &AppColors::ink));
    auto* lengths = new ChipRow;
    lengths->setObjectName(QStringLiteral("invite-length"));
    // An index into `inviteLengths()` rather than the hours themselves, since one of the lengths
    // has no hours. It starts at 1, "7 days".
    auto chosen = std::make_shared<int>(details::kDefaultInviteLength);
    QList<Chip*> chips;
    for (int i = 0; i < details::inviteLengths().size(); ++i) {
        auto* chip = new Chip(details::inviteLengths()[i].label, true);
        chip->setObjectName(QStringLiteral("invite-length-%1").arg(i));
        chip->setChecked(i == *chosen);
        chips << chip;
    }
    for (int i = 0; i < chips.size(); ++i)
        QObject::connect(chips[i], &QAbstractButton::clicked, lengths, [chips, chosen, i] {
            *chosen = i;
            // As with the history chips, setting them all keeps one length chosen whichever chip
            // is clicked.
            for (int j = 0; j < chips.size(); ++j) chips[j]->setChecked(j == i);
        });
    lengths->setChips(chips);
    card->add(lengths);
    card->cancel();
    QPushButton* create = card->ok(QStringLiteral("Create"));
    card->finish();
    QObject::connect(create, &QPushButton::clicked, card, [card] { Navigator::closeRouteOf(card, true); });
    const QVariant answer = co_await root->showForResult(card, RouteKind::Dialog, QStringLiteral("invite-options"));
    // Only "Create" closes with true. The index then gives the hours: 0 means 24, 2 means 720 and
    // 3 means no end.
    if (!answer.isValid() || !answer.toBool()) co_return std::nullopt;
    co_return InviteChoice{approve->isOn(), details::inviteLengths()[*chosen].hours};
}

// The invite's sheet: the QR code of the link, the link and the ways to pass it on.
QCoro::Task<void> showInvite(QWidget* page, Json invite) {
    // Two texts are kept apart: the QR code, the label and "Copy link" use the bare link, while
    // the two sharing rows pass on the invite's share text, which falls back to the link when
    // there is none.
    const QString url = json::string(invite, "url");
    const QString text = details::shareTextOf(invite);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("invite-sheet-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 20, 0, 16);
    column->setSpacing(10);
    auto* qr = new QrBox(url, 180, QStringLiteral("QR code"));
    qr->setObjectName(QStringLiteral("invite-qr"));
    column->addWidget(qr, 0, Qt::AlignHCenter);
    auto* link = new TextLabel(url, AppFonts::body(), &AppColors::ink);
    link->setObjectName(QStringLiteral("invite-url"));
    link->setAlignment(Qt::AlignHCenter);
    link->setContentsMargins(20, 0, 20, 0);
    // A link has no blanks to wrap at: it is cut in the middle to fit, the whole of it stays the tooltip.
    link->setText(QFontMetrics(link->font()).elidedText(url, Qt::ElideMiddle, 400));
    link->setToolTip(url);
    column->addWidget(link);
    // A row only closes the sheet with its word; the action itself runs further down, after the
    // sheet is gone. The click handler copies `value` because this helper's arguments end with
    // each call.
    const auto row = [&](Icon icon, const QString& title, const QString& name, const QString& value) {
        auto* item = new MenuRow(icon, title, QString(), false);
        item->setObjectName(name);
        QObject::connect(item, &QAbstractButton::clicked, content, [content, value] { closeSheetOf(content, value); });
        column->addWidget(item);
    };
    row(Icon::Send, QStringLiteral("Send with WhatsApp"), QStringLiteral("invite-outside"), QStringLiteral("outside"));
    row(Icon::OpenInNew, QStringLiteral("Share…"), QStringLiteral("invite-share"), QStringLiteral("share"));
    row(Icon::Copy, QStringLiteral("Copy link"), QStringLiteral("invite-copy"), QStringLiteral("copy"));
    QPointer<QWidget> guard(page);
    const QVariant chosen = co_await group_flows::showSheet(page, content, QStringLiteral("invite-sheet"));
    // Opening, sharing and the toast below may need the page, so nothing is done if it closed
    // meanwhile. A sheet dismissed without a choice gives an invalid value and ends here too.
    if (!guard || !chosen.isValid()) co_return;
    const QString what = chosen.toString();
    if (what == QLatin1String("outside")) {
        if (GroupFlowHooks::openUrl)
            GroupFlowHooks::openUrl(QUrl(details::outsideShareLink(GroupFlowHooks::outsideShareBase, text)));
    } else if (what == QLatin1String("share")) {
        if (GroupFlowHooks::share) GroupFlowHooks::share(page, text);
    } else if (what == QLatin1String("copy")) {
        // The link alone goes to the clipboard here, unlike the default `share` hook, which copies
        // the whole share text.
        QApplication::clipboard()->setText(url);
        toast(page, QStringLiteral("Copied"));
    }
}

}  // namespace

// These are defaults that can be replaced. `share` and `openUrl` are tested before use and may be
// unset, but `groupPhoto` calls `pickImage` without a test, so that one must hold a function.
std::function<QCoro::Task<std::optional<PickedFile>>(QWidget*)> GroupFlowHooks::pickImage = platformPicker;
std::function<void(QWidget*, const QString&)> GroupFlowHooks::share = copyToClipboard;
std::function<bool(const QUrl&)> GroupFlowHooks::openUrl = [](const QUrl& url) {
    return QDesktopServices::openUrl(url);
};

namespace group_flows {

QCoro::Task<QVariant> showSheet(QWidget* context, QWidget* content, QString name, double maxHeight) {
    return showContentSheet(context, content, std::move(name), 480, maxHeight);
}

bool offersHistory(const ChatInfo& chat) {
    // Both parts are needed: the chat has to allow sharing its history, and something has to be
    // there to send it. With the hook unset, the flows leave the question out altogether.
    return GroupFlowHooks::sendHistory && details::historyOpenToNewMembers(chat);
}

QCoro::Task<std::optional<QByteArray>> cleanedPhoto(QByteArray bytes) {
    QPromise<std::optional<QByteArray>> promise;
    // The future must be taken before the promise is moved into the worker below; afterwards this
    // local promise no longer owns the result.
    QFuture<std::optional<QByteArray>> result = promise.future();
    promise.start();
    // Decoding and writing a picture can take long enough to freeze the window, so it runs on its
    // own thread. The lambda is mutable because adding a result changes the promise it owns, and
    // it holds its own copy of the bytes.
    QThread* worker = QThread::create([promise = std::move(promise), bytes]() mutable {
        promise.addResult(photo_tools::cleanPhoto(bytes));
        promise.finish();
    });
    worker->setObjectName(QStringLiteral("group photo"));
    // The thread object deletes itself once it has finished, so no one has to keep or join it. The
    // connection must be made before `start`, or a quick worker could finish unheard.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    // The wait suspends only this coroutine; the event loop goes on, which is why the caller has
    // to check its page again afterwards.
    std::optional<QByteArray> out = co_await result;
    co_return out;
}

QCoro::Task<void> groupPhoto(QWidget* page, Session& session, ChatInfo chat) {
    QPointer<QWidget> guard(page);
    QPointer<Session> live(&session);
    const qint64 chatId = chat.id().value_or(0);
    // The sheet appears only when there is a photo to remove. A group without one goes straight to
    // the picker.
    if (chat.avatarVersion()) {
        auto* change = new MenuRow(Icon::PhotoCamera, QStringLiteral("Change group photo"), QString(), false);
        change->setObjectName(QStringLiteral("group-photo-change"));
        auto* remove = new MenuRow(Icon::DeleteOutline, QStringLiteral("Remove group photo"), QString(), false);
        remove->setObjectName(QStringLiteral("group-photo-remove"));
        QWidget* content = sheetColumn({change, remove});
        content->setObjectName(QStringLiteral("group-photo-sheet-content"));
        // 1 stands for change and 2 for remove. Change needs no branch of its own below: it simply
        // falls through to the picker.
        QObject::connect(change, &QAbstractButton::clicked, content, [content] { closeSheetOf(content, 1); });
        QObject::connect(remove, &QAbstractButton::clicked, content, [content] { closeSheetOf(content, 2); });
        const QVariant chosen = co_await showSheet(page, content, QStringLiteral("group-photo-sheet"));
        if (!guard || !chosen.isValid()) co_return;
        if (chosen.toInt() == 2) {
            // The action captures the guarded session and the id, not the `session` reference,
            // because it runs later and the session may be gone by then.
            std::function<QCoro::Task<void>()> action = [live, chatId] { return removeAvatarRun(live, chatId); };
            co_await busy(guard, std::move(action));
            co_return;
        }
    }
    QCoro::Task<std::optional<PickedFile>> picking = GroupFlowHooks::pickImage(guard);
    const std::optional<PickedFile> file = co_await std::move(picking);
    if (!file || !guard) co_return;
    // A first check that spares reading a file known to be too big. Exactly 2'097'152 bytes is
    // still accepted; one more is refused.
    if (file->size > details::kMaxPhotoBytes) {
        toast(guard, QStringLiteral("Pick a photo under 2 MB."));
        co_return;
    }
    QFile input(file->path);
    if (!input.open(QIODevice::ReadOnly)) {
        toast(guard, QStringLiteral("Can't read that file."));
        co_return;
    }
    // Reading one byte past the limit is enough to tell a file that is too big, without loading
    // all of it. A file that grew to 50 MB since the pick still costs only 2'097'153 bytes here.
    const QByteArray bytes = input.read(details::kMaxPhotoBytes + 1);
    input.close();
    // The picker's size may be stale: what was read counts.
    if (bytes.size() > details::kMaxPhotoBytes) {
        toast(guard, QStringLiteral("Pick a photo under 2 MB."));
        co_return;
    }
    // Written afresh so that nothing but the picture (no place, camera or time) reaches the server.
    const std::optional<QByteArray> clean = co_await cleanedPhoto(bytes);
    // The page may have closed while the worker was busy; the photo is then dropped and not
    // uploaded.
    if (!guard) co_return;
    if (!clean) {
        toast(guard, QStringLiteral("That file isn't a photo that can be used."));
        co_return;
    }
    // The picked file's last ending is replaced, whatever it was: "trip.day.png" becomes
    // "trip.day.jpg".
    const QString name = QFileInfo(file->name).completeBaseName() + QStringLiteral(".jpg");
    const QByteArray upload = *clean;
    std::function<QCoro::Task<void>()> action = [live, chatId, upload, name] {
        return setAvatarRun(live, chatId, upload, name);
    };
    co_await busy(guard, std::move(action));
}

QCoro::Task<void> addPeople(QWidget* page, Session& session, ChatInfo chat) {
    QPointer<QWidget> guard(page);
    QPointer<Session> live(&session);
    // The check uses the count in the `chat` passed in, before anything is asked, so a full family
    // group doesn't get a dialog it can't use.
    if (details::familyFull(chat)) {
        toast(page, QStringLiteral("A family group can have up to 20 people. Remove someone first."));
        co_return;
    }
    const std::optional<std::pair<QString, QString>> asked = co_await askAdd(page, chat);
    if (!asked || !guard) co_return;
    const qint64 chatId = chat.id().value_or(0);
    const QString username = asked->first;
    const QString mode = asked->second;
    BusyOptions options;
    // The success text is set only when the add is the last step. If history follows, "Added" goes
    // to `historyAfter` instead, so the user isn't told it's done before the sending starts.
    if (mode == QLatin1String("none")) options.done = QStringLiteral("Added");
    std::function<QCoro::Task<void>()> action = [live, chatId, username] { return addRun(live, chatId, username); };
    const bool ok = co_await busy(guard, std::move(action), std::move(options));
    // A failed add must stop here: otherwise the history would be sent for someone who isn't in
    // the group.
    if (!ok || !guard) co_return;
    co_await historyAfter(guard, live, chatId, username, mode, QStringLiteral("Added"));
}

QCoro::Task<void> inviteLink(QWidget* page, Session& session, ChatInfo chat) {
    QPointer<QWidget> guard(page);
    QPointer<Session> live(&session);
    const std::optional<InviteChoice> choice = co_await askInvite(page);
    // No link is created until the dialog is confirmed, so cancelling leaves the server untouched.
    if (!choice || !guard) co_return;
    const qint64 chatId = chat.id().value_or(0);
    const bool approve = choice->approve;
    const std::optional<qint64> hours = choice->hours;
    std::function<QCoro::Task<Json>()> action = [live, chatId, approve, hours] {
        return inviteRun(live, chatId, approve, hours);
    };
    const std::optional<Json> invite = co_await busy<Json>(guard, std::move(action));
    // `busy` gives no value when the call didn't succeed, so the sheet is built only from an
    // invite that exists.
    if (!invite || !guard) co_return;
    co_await showInvite(guard, *invite);
}

QCoro::Task<void> joinRequests(QWidget* page, Session& session, ChatInfo chat) {
    QPointer<QWidget> guard(page);
    QPointer<Session> live(&session);
    const qint64 chatId = chat.id().value_or(0);
    std::function<QCoro::Task<QList<Json>>()> load = [live, chatId] { return requestsRun(live, chatId); };
    // The list is fetched before the sheet is built, so the sheet shows the requests as they were
    // at that moment. It handles one decision and closes; seeing the rest means opening the flow
    // again.
    const std::optional<QList<Json>> requests = co_await busy<QList<Json>>(guard, std::move(load));
    if (!requests || !guard) co_return;

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("join-requests-sheet-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 20, 0, 16);
    column->setSpacing(0);
    column->addWidget(sheetHeading(QStringLiteral("Join requests")));
    if (requests->isEmpty()) column->addWidget(sheetText(QStringLiteral("Nobody is waiting."), QStringLiteral("join-requests-none")));
    for (int i = 0; i < requests->size(); ++i) {
        const Json& request = (*requests)[i];
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("join-request-%1").arg(i));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(20, 6, 12, 6);
        line->setSpacing(8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(new TextLabel(QStringLiteral("@") + json::string(request, "username"), AppFonts::body(), &AppColors::ink));
        if (const std::optional<QString> display = json::optString(request, "display_name"); display && !display->isEmpty())
            texts->addWidget(new TextLabel(*display, AppFonts::fieldNote(), &AppColors::muted));
        line->addLayout(texts, 1);
        auto* decline = new GlyphButton(Icon::Close, QStringLiteral("Decline"));
        decline->setObjectName(QStringLiteral("join-decline-%1").arg(i));
        auto* letIn = new GlyphButton(Icon::Check, QStringLiteral("Let in"));
        letIn->setObjectName(QStringLiteral("join-let-in-%1").arg(i));
        letIn->setColour(&AppColors::good);
        line->addWidget(decline);
        line->addWidget(letIn);
        // One number carries both the row and the decision: negative declines, positive lets in.
        // Row 0 gives -1 or 1 and row 2 gives -3 or 3. The shift by one is needed because row 0
        // would otherwise give 0 for both.
        QObject::connect(decline, &QAbstractButton::clicked, content, [content, i] { closeSheetOf(content, -1 - i); });
        QObject::connect(letIn, &QAbstractButton::clicked, content, [content, i] { closeSheetOf(content, i + 1); });
        column->addWidget(row);
    }
    const QVariant chosen = co_await showSheet(guard, content, QStringLiteral("join-requests-sheet"));
    // No button sends 0, so it is treated like a dismissed sheet.
    if (!guard || !chosen.isValid() || chosen.toInt() == 0) co_return;
    const int value = chosen.toInt();
    const bool approve = value > 0;
    // Undoes the numbering of the buttons: 3 gives row 2, and -3 gives 3 - 1, row 2 as well. The
    // index refers to the list fetched above, which must stay unchanged while the sheet is open.
    const Json request = (*requests)[approve ? value - 1 : -value - 1];
    const qint64 requestId = json::optInt(request, "id").value_or(0);
    const QString username = json::string(request, "username");
    QString mode = QStringLiteral("none");
    // The second dialog exists only to ask about history. When none can be offered, and for a
    // decline, the decision goes straight to the server.
    if (approve && offersHistory(chat)) {
        const std::optional<QString> asked = co_await askLetIn(guard, username);
        // Cancelling the history question sends no decision, so the request keeps waiting.
        if (!asked || !guard) co_return;
        mode = *asked;
    }
    // A decline reports "Declined", a let-in without history "Let in". A let-in with history sets
    // no text here, because "Let in" is passed on with the history below.
    BusyOptions options;
    if (!approve) options.done = QStringLiteral("Declined");
    else if (mode == QLatin1String("none")) options.done = QStringLiteral("Let in");
    std::function<QCoro::Task<void>()> action = [live, chatId, requestId, approve] {
        return decideRun(live, chatId, requestId, approve);
    };
    const bool ok = co_await busy(guard, std::move(action), std::move(options));
    // History follows only a let-in that succeeded; a decline is finished at this point.
    if (!ok || !guard || !approve) co_return;
    co_await historyAfter(guard, live, chatId, username, mode, QStringLiteral("Let in"));
}

QCoro::Task<void> pastMembers(QWidget* page, Session& session, ChatInfo chat) {
    QPointer<QWidget> guard(page);
    QPointer<Session> live(&session);
    const qint64 chatId = chat.id().value_or(0);
    std::function<QCoro::Task<QList<Json>>()> load = [live, chatId] { return pastRun(live, chatId); };
    const std::optional<QList<Json>> past = co_await busy<QList<Json>>(guard, std::move(load));
    // A failed load ends without a sheet, which keeps it apart from an empty list: that one does
    // open, with a line saying nobody has left.
    if (!past || !guard) co_return;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("past-members-sheet-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 20, 0, 16);
    column->setSpacing(0);
    column->addWidget(sheetHeading(QStringLiteral("Past members"),
                                   QStringLiteral("Who left or was removed in the last 60 days. Only admins see this.")));
    if (past->isEmpty())
        column->addWidget(sheetText(QStringLiteral("Nobody has left in the last 60 days."), QStringLiteral("past-members-none")));
    for (int i = 0; i < past->size(); ++i) {
        const Json& entry = (*past)[i];
        auto* row = new Tile(json::flag(entry, "removed") ? Icon::PersonOff : Icon::Logout, details::pastMemberTitle(entry),
                             details::pastMemberLine(entry));
        row->setObjectName(QStringLiteral("past-member-%1").arg(i));
        // The row is for reading only and has no click handler, so it shows the plain arrow and is
        // skipped by the Tab key.
        row->setCursor(Qt::ArrowCursor);
        row->setFocusPolicy(Qt::NoFocus);
        column->addWidget(row);
    }
    // The result is ignored because the sheet offers no choice; the wait only makes the flow last
    // until the sheet is closed.
    co_await showSheet(guard, content, QStringLiteral("past-members-sheet"), 0.7);
}

}  // namespace group_flows
