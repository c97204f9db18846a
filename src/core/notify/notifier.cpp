/*
 * Builds the program's notifications, shows them through a replaceable backend and turns clicks
 * back into calls to the program. The posting methods fill in a Notification and pass it to
 * show(), which drops it silently until init() has succeeded. Payloads and button arguments are
 * plain text written by payloadFor() and detailsFor() and taken apart by respond(), so both sides
 * must change together. Replies, read marks and request actions that arrive before their handler
 * is set wait in lists. All of this state is shared by the whole process.
 */
#include "core/notify/notifier.h"

#include <QCoreApplication>
#include <QDir>
#include <exception>

#include "core/base/console.h"
#include "core/calls/call_toast.h"
#include "core/calls/tones.h"
#include "core/notify/notify_port_io.h"

namespace {

constexpr int kLinesKept = 6;

// Missing text, text that is not a number and numbers beyond 64 bits all give nothing, so callers
// can tell these from a real 0.
std::optional<qint64> readInt(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

using Importance = NotificationDetails::Category::Importance;

// The category and sound of a message notification by the chat's tone. The desktop's sound theme has no
// tones of ours, so each tone takes the theme sound nearest in kind.
void toneInto(NotificationDetails& details, const QString& tone) {
    if (tone == u"none") {
        details.category = {QStringLiteral("messages_quiet"), QStringLiteral("Messages from quiet chats"),
                            QStringLiteral("New messages in chats you set to make no sound"), Importance::Default};
        details.silent = true;
        return;
    }
    // Each known tone has a category of its own, such as "messages_tone_chime". A tone without an
    // asset falls through to the common "messages" category and names no sound.
    if (Tones::asset(tone)) {
        const QString label = Tones::label(tone);
        details.category = {QStringLiteral("messages_tone_") + tone,
                            QStringLiteral("Messages with the ") + label + QStringLiteral(" sound"),
                            QStringLiteral("New messages in chats you gave the ") + label + QStringLiteral(" sound"),
                            Importance::High};
        if (tone == u"chime") details.soundName = QStringLiteral("message-new-instant");
        if (tone == u"pop") details.soundName = QStringLiteral("message");
        if (tone == u"bell") details.soundName = QStringLiteral("bell");
        if (tone == u"soft") details.soundName = QStringLiteral("message-new-email");
        return;
    }
    details.category = {QStringLiteral("messages"), QStringLiteral("Messages"),
                        QStringLiteral("New messages in your chats"), Importance::High};
}

NotificationDetails plainDetails(NotificationDetails::Category category) {
    NotificationDetails details;
    details.category = std::move(category);
    return details;
}

}  // namespace

void Notifier::setBackend(std::shared_ptr<NotificationBackend> backend) {
    backend_ = std::move(backend);
}

void Notifier::resetForTests(std::shared_ptr<NotificationBackend> backend) {
    backend_ = std::move(backend);
    initialised_ = false;
    initialising_ = false;
    unavailableSaid_ = false;
    preview_ = true;
    inFront_ = true;
    lines_.clear();
    counts_.clear();
    actionHandler_ = nullptr;
    requestHandler_ = nullptr;
    waitingActions_.clear();
    waitingRequests_.clear();
    onOpenChat = nullptr;
    onOpenAccountChat = nullptr;
    onAlert = nullptr;
    onCallAction = nullptr;
}

QCoro::Task<void> Notifier::init(bool askPermission) {
    ++initCount_;
    // A call made while another start is still waiting returns at once, so its return does not
    // mean the service is ready.
    if (initialised_ || initialising_) co_return;
    initialising_ = true;
    // Kept in the frame: a later setBackend must not pull the service from under this start.
    const std::shared_ptr<NotificationBackend> backend = backend_;
    try {
        // Thrown so that a missing backend takes the same way as a failed start: one console line,
        // and initialised_ stays false.
        if (!backend) throw std::runtime_error("no notification service on this desktop");
        // Set before start() so that a click arriving during the start already has a receiver. The
        // argument is passed as both action and payload: "read|42" is no bare action name, so
        // respond() goes on to split it as a payload.
        backend->setClickHandler([](QString argument, std::optional<QString> input) {
            respond(argument, argument, std::move(input));
        });
        co_await backend->start();
        initialised_ = true;
        unavailableSaid_ = false;
        // The program starts with none of its notifications showing; the desktop cannot tell whether one of
        // them started it, so there is no launching click to take.
        if (askPermission) {
            // Caught separately, since a failure to clear old notifications must neither skip
            // listen() nor be reported as a missing service.
            try {
                co_await backend->removeAll();
            } catch (const std::exception&) {
            }
            // Clicks on notifications of other processes of the program (the push-sync run) come here.
            notify_port::listen();
        }
    } catch (const std::exception& error) {
        // Said once for a row of failed starts; a successful start clears the flag, so a later
        // failure would be reported again.
        if (!unavailableSaid_) consoleLine("notifications unavailable", errorText(error));
        unavailableSaid_ = true;
    }
    // Reached after success and failure alike, which lets a later init() try again after a
    // failure.
    initialising_ = false;
}

// Failures end here as a console line under failureArea, so the posting methods do not throw when
// the backend does. The local copy keeps the backend alive while it is waited for, even if
// setBackend() swaps it.
QCoro::Task<void> Notifier::show(Notification notification, const char* failureArea) {
    const std::shared_ptr<NotificationBackend> backend = backend_;
    if (!initialised_ || !backend) co_return;
    try {
        co_await backend->show(std::move(notification));
    } catch (const std::exception& error) {
        consoleLine(failureArea, errorText(error));
    }
}

// Chat 42 gives "42", and for account "ab" it gives "a:ab:42". Without a chat the results are
// "alert" and "a:ab:alert".
QString Notifier::payloadFor(std::optional<qint64> chatId, const std::optional<QString>& account) {
    if (account)
        return QStringLiteral("a:") + *account + u':' +
               (chatId ? QString::number(*chatId) : QStringLiteral("alert"));
    return chatId ? QString::number(*chatId) : QStringLiteral("alert");
}

// With keep, an eighth line leaves the six newest in the list and returns the count 8. Without it
// the stack starts over and the count is 1.
std::pair<QStringList, int> Notifier::stackLines(qint64 id, const QString& line, bool keep) {
    if (!keep) {
        lines_.remove(id);
        counts_.remove(id);
    }
    QStringList& lines = lines_[id];
    const int count = counts_.value(id, 0);
    // An empty line, which message() passes when the text is hidden, is counted but not stored.
    if (!line.isEmpty()) lines.append(line);
    while (lines.size() > kLinesKept) lines.removeFirst();
    counts_.insert(id, count + 1);
    return {lines, count + 1};
}

NotificationDetails Notifier::detailsFor(const QString& payload, const DetailsOptions& options) {
    NotificationDetails details;
    toneInto(details, options.tone);
    details.count = options.count;
    if (options.lines) details.lines = *options.lines;
    if (!options.actions) return details;
    // The payload follows the first bar, so a button for chat 42 carries "mute|42", and respond()
    // splits it there.
    const QString tail = u'|' + payload;
    // These two replace the ordinary buttons, so a message request offers no reply, read mark or
    // mute.
    if (options.request) {
        details.buttons = {{QStringLiteral("Block"), QStringLiteral("block") + tail},
                           {QStringLiteral("Report"), QStringLiteral("report") + tail}};
        return details;
    }
    if (options.reply) {
        // The typed text comes back as the input of respond(), which drops a "reply" whose text is
        // missing or blank.
        details.replyPlaceholder = QStringLiteral("Reply");
        details.buttons.append({QStringLiteral("Send"), QStringLiteral("reply") + tail});
    }
    details.buttons.append({QStringLiteral("Mark as read"), QStringLiteral("read") + tail});
    details.buttons.append({QStringLiteral("Mute"), QStringLiteral("mute") + tail});
    return details;
}

QCoro::Task<void> Notifier::message(qint64 chatId, QString title, QString line, MessageOptions options) {
    if (!initialised_) co_return;
    const QString payload = payloadFor(chatId, options.account);
    // clearChat() works with the chat's own id, so a caller that gives another id here has to
    // withdraw the notification through cancel().
    const qint64 id = options.id.value_or(chatId);
    // There are two degrees of hiding: with the preview off only the text goes, while isPrivate
    // also replaces the title and takes away the reply field.
    const bool hidden = options.isPrivate || !preview_;
    const auto [lines, count] = stackLines(id, hidden ? QString() : line, false);
    Notification notification;
    notification.id = id;
    notification.title = options.isPrivate ? QStringLiteral("Quilvaret") : title;
    notification.body = !hidden ? line
                        : count > 1 ? QString::number(count) + QStringLiteral(" new messages")
                                    : QStringLiteral("New message");
    DetailsOptions details;
    // A message with an account gets no buttons, because their target would read "a:ab:42" and
    // respond() takes only a plain chat number there. A private one keeps read and mute if just
    // the app lock hides it, unless it is a request, whose buttons would give that away.
    details.actions = options.actions && !options.account &&
                      (!options.isPrivate || (options.appLocked && !options.request));
    details.reply = !options.isPrivate;
    details.request = options.request && !options.isPrivate;
    details.tone = options.tone;
    if (!hidden) details.lines = lines;
    details.count = count;
    notification.details = detailsFor(payload, details);
    notification.payload = payload;
    co_await show(std::move(notification), "notification failed");
}

QCoro::Task<void> Notifier::call(qint64 chatId, QString title, bool video) {
    Notification notification;
    // One fixed id serves every call, so cancelCallToast() needs no chat id.
    notification.id = kCallId;
    notification.title = title;
    notification.body = video ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming voice call");
    notification.payload = QString::number(chatId);
    // The payload is dereferenced here and must therefore be set first.
    notification.details = call_toast::callToastDetails(*notification.payload, video);
    co_await show(std::move(notification), "call notification failed");
}

QCoro::Task<void> Notifier::cancelCallToast() {
    // Only the call's notification: the unread chats' notifications stay when the ringing stops.
    co_await cancel(kCallId);
}

QCoro::Task<void> Notifier::alert(QString title, QString body, std::optional<QString> account, qint64 id) {
    Notification notification;
    notification.id = id;
    notification.title = title;
    notification.body = body;
    // A click on this leads to onAlert, or with an account to onOpenAccountChat without a chat id.
    notification.payload = payloadFor(std::nullopt, account);
    notification.details = plainDetails(
        {QStringLiteral("alerts"), QStringLiteral("Safety alerts"),
         QStringLiteral("Someone who trusts you started a panic recording or missed a check-in"), Importance::Highest});
    co_await show(std::move(notification), "alert notification failed");
}

QCoro::Task<void> Notifier::event(qint64 id, QString title, QString body, std::optional<QString> account,
                                  std::optional<qint64> chatId) {
    Notification notification;
    notification.id = id;
    notification.title = title;
    notification.body = body;
    // Without a chat this is the same payload as an alert's, so the click takes the same way.
    notification.payload = payloadFor(chatId, account);
    notification.details =
        plainDetails({QStringLiteral("notices"), QStringLiteral("Sign-ins and other notices"),
                      QStringLiteral("New sign-ins, requests and other news about your account"), Importance::High});
    co_await show(std::move(notification), "notification failed");
}

QCoro::Task<void> Notifier::note(qint64 chatId, QString title) {
    Notification notification;
    // Under the chat's own id, clearChat() withdraws this note together with the chat's messages.
    notification.id = chatId;
    notification.title = title;
    notification.body = QStringLiteral(
        "They can't message you or find you. Unblock them in Settings > Privacy > Who can reach you.");
    DetailsOptions details;
    details.tone = QStringLiteral("none");
    notification.details = detailsFor(QString(), details);
    co_await show(std::move(notification), "notification failed");
}

QCoro::Task<void> Notifier::clearChat(qint64 chatId) {
    // The stack is forgotten even when no service is running, so the chat's next message starts a
    // new count.
    lines_.remove(chatId);
    counts_.remove(chatId);
    co_await cancel(chatId);
}

// A backend failure is swallowed without a console line, so the caller cannot tell whether
// anything was removed.
QCoro::Task<void> Notifier::cancel(qint64 id) {
    const std::shared_ptr<NotificationBackend> backend = backend_;
    if (!initialised_ || !backend) co_return;
    try {
        co_await backend->remove(id);
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> Notifier::cancelAll() {
    ++cancelAllCount_;
    const std::shared_ptr<NotificationBackend> backend = backend_;
    if (!initialised_ || !backend) co_return;
    try {
        co_await backend->removeAll();
    } catch (const std::exception&) {
    }
}

QCoro::Task<bool> Notifier::scheduleAt(qint64, QDateTime, QString, QString, QString) {
    // The desktop keeps no notifications for later.
    co_return false;
}

QString Notifier::toastIconPath() {
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("data/assets/tray/quilvaret.png"));
}

void Notifier::setActionHandler(ActionHandler handler) {
    actionHandler_ = std::move(handler);
    if (!actionHandler_) return;
    // The list is emptied before the handler runs, so a handler that leads back into respond()
    // cannot change the list being walked, and no action is delivered twice.
    const auto waiting = std::exchange(waitingActions_, {});
    for (const auto& [chatId, text] : waiting) actionHandler_(chatId, text);
}

void Notifier::setRequestHandler(RequestHandler handler) {
    requestHandler_ = std::move(handler);
    // Clearing the handler keeps the waiting requests, and new ones are added to them until
    // another handler is set.
    if (!requestHandler_) return;
    const auto waiting = std::exchange(waitingRequests_, {});
    for (const auto& [action, chatId] : waiting) requestHandler_(action, chatId);
}

// Three forms are tried in order: a bare action name with its target in the payload, a payload of
// the form "name|target", and last a click on the notification itself. Anything that fits none of
// them is dropped without a message.
void Notifier::respond(std::optional<QString> action, std::optional<QString> payload,
                       std::optional<QString> input) {
    auto act = [&input](const QString& name, const std::optional<QString>& target) {
        const auto chatId = readInt(target);
        if (!chatId) return;
        // Stays empty for "read", which is how the handler tells a read mark from a reply.
        std::optional<QString> text;
        if (name == u"reply") {
            if (!input) return;
            text = input->trimmed();
            if (text->isEmpty()) return;
        } else if (name != u"read") {
            return;
        }
        if (actionHandler_)
            actionHandler_(*chatId, text);
        else
            waitingActions_.append({*chatId, text});
    };
    auto request = [](const QString& name, const std::optional<QString>& target) {
        const auto chatId = readInt(target);
        if (!chatId) return;
        if (requestHandler_)
            requestHandler_(name, *chatId);
        else
            waitingRequests_.append({name, *chatId});
    };
    static const QStringList acts{"reply", "read"};
    // Mute stands beside the read button but goes to the request handler, like block and report.
    static const QStringList requests{"block", "report", "mute"};
    if (action && acts.contains(*action)) return act(*action, payload);
    if (action && requests.contains(*action)) return request(*action, payload);

    const QString text = payload.value_or(QString());
    // "reply|42" gives the name "reply" and the target "42". A bar in first place leaves no name,
    // so such text is not split.
    if (const qsizetype bar = text.indexOf(u'|'); bar > 0) {
        const QString name = text.left(bar);
        const QString rest = text.mid(bar + 1);
        if (acts.contains(name)) return act(name, rest);
        if (requests.contains(name)) return request(name, rest);
        if (name == u"answer" || name == u"decline") {
            // Unlike the other actions, a call answer is not kept: without onCallAction it is
            // dropped.
            if (const auto chatId = readInt(rest); chatId && onCallAction) onCallAction(name, *chatId);
            return;
        }
    }
    // A click on the notification itself.
    if (text.isEmpty()) return;
    if (text == u"alert") {
        if (onAlert) onAlert();
        return;
    }
    if (!text.startsWith(QLatin1String("a:"))) {
        if (const auto chatId = readInt(text); chatId && onOpenChat) onOpenChat(*chatId);
        return;
    }
    const QString rest = text.mid(2);
    // The last colon is taken so that an account id may itself contain colons: "a:x:y:42" gives
    // the account "x:y" and the chat 42.
    const qsizetype colon = rest.lastIndexOf(u':');
    // Also drops an empty account id, where the colon stands at 0.
    if (colon <= 0) return;
    const QString accountId = rest.left(colon);
    const QString tail = rest.mid(colon + 1);
    if (onOpenAccountChat)
        onOpenAccountChat(accountId, tail == u"alert" ? std::nullopt : readInt(tail));
}
