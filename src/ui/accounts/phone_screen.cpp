/*
 * Shows the page for adding, proving and removing the account's phone number. load() fetches the
 * server's options into m_options, and rebuild() draws the whole body from them and from the proof
 * state in m_reverse, m_matched and m_expired. A proof by message starts in startReverse(), is
 * watched through tick() and pollOnce(), and ends in confirmMatched() or cancelProof(); a proof by
 * texted code runs through two dialogs in byCode(). Code that changes this state must call
 * rebuild() afterwards, as the widgets do not follow the fields by themselves. Requests go through
 * send(), and the coroutines test a QPointer to the page before using it after an await.
 */
#include "ui/accounts/phone_screen.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/accounts/phone_safety.h"
#include "core/app/bug_log.h"
#include "core/app/problem_texts.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/accounts/field_dialog.h"
#include "ui/accounts/phone_alerts.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour) {
    auto* label = new TextLabel(text, font, std::move(colour));
    label->setWordWrap(true);
    // Error texts, numbers and codes from the server are shown letter by letter, even if they
    // contain markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A row that only tells: something at its start, a title and a line under it.
QWidget* infoRow(const QString& key, QWidget* lead, const QString& title, const QString& line) {
    // The key names the row and its labels: "phone-mine" gives "phone-mine-title" and
    // "phone-mine-line". An empty line makes no second label, so the title then stands alone at
    // mid-height.
    auto* row = new QWidget;
    row->setObjectName(key);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(20, 12, 20, 12);
    layout->setSpacing(20);
    layout->addWidget(lead, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = wrapped(title, AppFonts::font(15), &AppColors::ink);
    titleLabel->setObjectName(key + QStringLiteral("-title"));
    texts->addWidget(titleLabel);
    if (!line.isEmpty()) {
        auto* lineLabel = wrapped(line, AppFonts::font(13), &AppColors::muted);
        lineLabel->setObjectName(key + QStringLiteral("-line"));
        texts->addWidget(lineLabel);
    }
    layout->addLayout(texts, 1);
    row->setAccessibleName(title);
    return row;
}

// Buttons in a row that wraps onto further lines when the page is narrow.
class WrapLayout : public QLayout {
public:
    // arrange() does not look at the margins, so they are set to zero here; margins given later
    // would not move the buttons.
    explicit WrapLayout(int gap) : m_gap(gap) { setContentsMargins(0, 0, 0, 0); }
    // The layout owns its items, and takeAt() returning null ends the loop. The buttons themselves
    // belong to their parent widget and are not deleted here.
    ~WrapLayout() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }
    void addItem(QLayoutItem* item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    // value() gives null for an index out of range, which is how Qt finds the end when it walks a
    // layout's items.
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override {
        // QList::takeAt() requires a valid index, while QLayout's contract wants null for a bad
        // one.
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run: the items are measured for this width but not moved.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override {
        // The base class stores the rectangle, so geometry() reports it; the items are placed by
        // the call after it.
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    // The preferred size is one unbroken line. Items 100, 80 and 60 wide with a gap of 12 give 100
    // + 92 + 72 = 264; the first adds no gap because width is still 0.
    QSize sizeHint() const override {
        int width = 0, height = 0;
        for (QLayoutItem* item : m_items) {
            width += item->sizeHint().width() + (width ? m_gap : 0);
            height = qMax(height, item->sizeHint().height());
        }
        return {width, height};
    }
    QSize minimumSize() const override {
        // A default QSize is -1 by -1, so the first item replaces it. The result is the widest by
        // the tallest minimum, enough for a line that holds one button.
        QSize least;
        for (QLayoutItem* item : m_items) least = least.expandedTo(item->minimumSize());
        return least;
    }

private:
    // Places the items from left to right and returns the height used. For a width of 250, a gap
    // of 12 and items 40 high and 100, 80 and 60 wide, the first two start at x 0 and 112. The
    // third would run from 204 to 264, so it moves to x 0, y 52, and the height is 92.
    int arrange(const QRect& rect, bool place) const {
        int x = rect.x(), y = rect.y(), line = 0;
        for (QLayoutItem* item : m_items) {
            const QSize hint = item->sizeHint();
            // The first item of a line stays there even when it is too wide, since a further line
            // would not give it more room. QRect::right() is one less than the true edge, hence
            // the + 1: an item that ends exactly at the edge still fits.
            if (x > rect.x() && x + hint.width() > rect.right() + 1) {
                x = rect.x();
                y += line + m_gap;
                line = 0;
            }
            if (place) item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + m_gap;
            // Items of one line may differ in height; the tallest decides where the next line
            // starts.
            line = qMax(line, hint.height());
        }
        return y + line - rect.y();
    }

    QList<QLayoutItem*> m_items;
    int m_gap;
};

QWidget* icon(Icon glyph, ColorFn colour = &AppColors::muted) { return new IconView(glyph, 24, std::move(colour)); }

// The request behind an action, on the session's client while the session lives.
QCoro::Task<Json> send(QPointer<Session> session, QByteArray verb, QString path, std::optional<Json> body) {
    // A session that has gone is reported like a failed request, so callers need no separate case
    // for it.
    if (!session) throw ApiException(0, QStringLiteral("offline"));
    Api& api = session->api();
    // A missing body is sent as an empty object by POST and PATCH; DELETE and GET ignore the body.
    const Json sent = body.value_or(Json::object());
    if (verb == "POST") co_return co_await api.post(path, sent);
    if (verb == "PATCH") co_return co_await api.patch(path, sent);
    if (verb == "DELETE") co_return co_await api.del(path);
    // Any verb other than the three above ends up here as a GET.
    co_return co_await api.get(path);
}

// The request behind a dialog's answer: none when the server took it (or there was nothing to send), else
// the failure's text for the dialog's field; the bug log keeps the failure as a busy action's would.
QCoro::Task<std::optional<QString>> tryAnswer(QPointer<Session> session, QString path, Json body, QString typed) {
    // Empty input is accepted without a request. The dialog then closes as if all were well, so
    // byCode() must test for an empty answer itself.
    if (typed.isEmpty()) co_return std::nullopt;
    std::optional<QString> failure;
    try {
        co_await send(session, "POST", path, body);
    } catch (const std::exception& error) {
        failure = problems::errorText(error);
    }
    if (failure) BugLog::add(QStringLiteral("Action failed: ") + *failure);
    co_return failure;
}

}  // namespace

PhoneScreen::PhoneScreen(Session& session, QWidget* parent)
    : QWidget(parent), m_session(&session), m_timer(new ClockTimer(this)) {
    setObjectName(QStringLiteral("phone-screen"));
    setAutoFillBackground(true);
    // Opening goes through a replaceable function; openLink() does nothing when it is empty.
    openUrl = [](const QUrl& link) { return QDesktopServices::openUrl(link); };
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Phone number"), true, this);
    connect(bar, &TopBar::back, this, [this] {
        // The page looks up its own route and closes that one, and does nothing when it is not
        // inside a navigator.
        if (Navigator* navigator = Navigator::of(this))
            if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant());
    });
    outer->addWidget(bar);
    m_body = new QStackedWidget;
    outer->addWidget(m_body, 1);
    // One sign-in list serves the page for its whole life. It stays hidden until buildWithNumber()
    // puts it into a column.
    m_signins = new PhoneSigninsList(session, this);
    m_signins->hide();
    connect(m_timer, &ClockTimer::timeout, this, [this] { tick(); });
    // Every change of the phone safety (a sign-in arriving or going, the number moving) reloads.
    connect(&phoneSafetyFor(session), &PhoneSafety::changed, this, [this] { load(); });
    // With no options yet this draws the spinner, which stays until load() gets its answer or its
    // error.
    rebuild();
    load();
}

PhoneScreen::~PhoneScreen() { m_timer->stop(); }

// The scheme decides: "https:", "sms:" and "whatsapp:" links pass, while "http:", "file:" and an
// invalid URL do not.
bool PhoneScreen::linkAllowed(const QUrl& link) {
    const QString scheme = link.scheme().toLower();
    return link.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("sms") ||
                              scheme == QLatin1String("whatsapp"));
}

bool PhoneScreen::polling() const { return m_timer->isActive(); }

// False also when the session or its user is missing, so the page then uses the texts for adults.
bool PhoneScreen::underEighteen() const {
    return m_session && m_session->user() && json::flag(*m_session->user(), "under_18");
}

QCoro::Task<void> PhoneScreen::load() {
    QPointer<PhoneScreen> self(this);
    Json answer;
    try {
        answer = co_await send(m_session, "GET", QStringLiteral("/me/phone/options"), std::nullopt);
    } catch (const std::exception& error) {
        if (!self) co_return;
        // The error takes the page only when there is nothing else to show. Once options are
        // there, a failed reload leaves them standing without a word.
        if (!m_options) {
            m_loadError = problems::errorText(error);
            rebuild();
        }
        co_return;
    }
    if (!self) co_return;
    m_options = answer;
    m_loadError.reset();
    rebuild();
}

// ---- Building ----

void PhoneScreen::rebuild() {
    // The sign-in list must leave the old body before that is deleted, or it would be destroyed
    // with it. It goes back to the page, hidden, and buildWithNumber() fetches it from there.
    if (m_signins) {
        m_signins->setParent(this);
        m_signins->hide();
    }
    QWidget* content = nullptr;
    if (!m_options) {
        if (m_loadError) {
            auto* text = wrapped(*m_loadError, AppFonts::body(), &AppColors::muted);
            text->setObjectName(QStringLiteral("phone-load-error"));
            text->setAlignment(Qt::AlignHCenter);
            content = centredPage({text}, {}, Narrow::kPage);
        } else {
            auto* spinner = new Spinner(32, 3, &AppColors::primary);
            spinner->setObjectName(QStringLiteral("phone-loading"));
            content = centredPage({spinner}, {}, Narrow::kPage);
        }
    } else {
        QWidget* column = nullptr;
        // A number on the account comes before the rest. Without one, a single open way is enough:
        // if only "sms_code" is true, buildWithoutNumber() runs, and with all three false,
        // buildClosed().
        if (json::flag(*m_options, "has_phone"))
            column = buildWithNumber();
        else if (json::flag(*m_options, "whatsapp") || json::flag(*m_options, "sms_in") ||
                 json::flag(*m_options, "sms_code"))
            column = buildWithoutNumber();
        else
            column = buildClosed();
        content = scrollingColumn(column, Narrow::kPage, pagePadding(this, PagePadding{40, 16, 16}));
    }
    // The new body is in place and current before the old one leaves, so the stack does not go
    // blank or jump to another page in between.
    m_body->addWidget(content);
    m_body->setCurrentWidget(content);
    if (m_content) {
        m_body->removeWidget(m_content);
        // A rebuild often starts from a button inside the old body, such as "Cancel", which is
        // still in its click handler here; deleting the body at once would destroy that button
        // under it.
        m_content->deleteLater();
    }
    m_content = content;
}

// Reads m_options without a test, so it may be called only once they are loaded; rebuild() sees to
// that. The same holds for buildWithoutNumber().
QWidget* PhoneScreen::buildWithNumber() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    if (m_signins) {
        layout->addWidget(m_signins);
        m_signins->show();
    }
    // The number is optional in the answer even when "has_phone" is set; the row then says "Your
    // number".
    const std::optional<QString> number = json::optString(*m_options, "phone");
    layout->addWidget(infoRow(QStringLiteral("phone-mine"), icon(Icon::Phone), number.value_or(QStringLiteral("Your number")),
                              QStringLiteral("Proved, and never shown to anyone")));
    if (underEighteen()) {
        layout->addWidget(infoRow(QStringLiteral("phone-under-18"), icon(Icon::Shield),
                                  QStringLiteral("People you don't know can't find you"),
                                  QStringLiteral("Your number is only for signing in. Share your link or QR code with "
                                                 "friends.")));
    } else {
        auto* findable = new SwitchTile(Icon::PersonSearch, QStringLiteral("People who have my number can find me"),
                                        QStringLiteral("When Quilvaret checks their contacts, they see your name and "
                                                       "@username. Nobody sees your number."),
                                        json::flag(*m_options, "discoverable_by_phone"));
        findable->setObjectName(QStringLiteral("phone-findable"));
        // The switch is turned back first, and a successful setFindable() redraws it from the
        // answer. After a failed request there is thus nothing to undo.
        connect(findable, &SwitchTile::toggledByUser, this, [this, findable](bool on) {
            findable->setOn(!on);  // the switch shows what the server answers
            setFindable(on);
        });
        layout->addWidget(findable);
    }
    auto* remove = new Tile(Icon::Delete, QStringLiteral("Remove my number"), QString());
    remove->setObjectName(QStringLiteral("phone-remove"));
    remove->set(Icon::Delete, QStringLiteral("Remove my number"), QString());
    // The title and the icon are found inside the tile as child widgets, the title by its object
    // name. If that name changes, the lookup gives null and the title keeps its usual colour.
    if (auto* title = remove->findChild<TextLabel*>(QStringLiteral("tile-title"))) title->setColour(&AppColors::danger);
    if (auto* glyph = remove->findChild<IconView*>()) glyph->setIcon(Icon::Delete, &AppColors::danger);
    connect(remove, &QAbstractButton::clicked, this, [this] { removeNumber(); });
    layout->addWidget(remove);
    return column;
}

QWidget* PhoneScreen::buildWithoutNumber() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    auto* intro = wrapped(underEighteen()
                              ? QStringLiteral("Optional, for signing in. People you don't know can't find you. Share "
                                               "your link or QR code with friends.")
                              : QStringLiteral("Optional. With a number, people who already have it in their contacts "
                                               "can find you, if you let them. It's never shown to anyone, and you can "
                                               "remove it at any time."),
                          AppFonts::body(), &AppColors::muted);
    intro->setObjectName(QStringLiteral("phone-intro"));
    layout->addWidget(intro);

    // The match is tested first because m_reverse is still set at this point: confirmMatched()
    // needs its id. The order gives the three steps of a proof, the question, the choice of a way
    // and the wait.
    if (m_matched) {
        layout->addWidget(infoRow(QStringLiteral("phone-matched"), icon(Icon::MarkChatRead, &AppColors::primary),
                                  QStringLiteral("Is this your number? ") + *m_matched,
                                  QStringLiteral("Your code arrived from it.")));
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* yes = new FilledButton(QStringLiteral("Yes, that's me"));
        yes->setObjectName(QStringLiteral("phone-confirm"));
        connect(yes, &QPushButton::clicked, this, [this] { confirmMatched(); });
        auto* no = new TextButton(QStringLiteral("No"));
        no->setObjectName(QStringLiteral("phone-not-mine"));
        connect(no, &QPushButton::clicked, this, [this] { cancelProof(); });
        row->addWidget(yes);
        row->addWidget(no);
        row->addStretch(1);
        layout->addLayout(row);
    } else if (!m_reverse) {
        // The flags are independent, so one to three buttons appear; rebuild() calls this method
        // only when at least one of them is set.
        auto* ways = new QWidget;
        auto* row = new WrapLayout(12);
        ways->setLayout(row);
        if (json::flag(*m_options, "whatsapp")) {
            auto* whatsapp = new FilledButton(QStringLiteral("Add with WhatsApp"));
            // This takes the colour as it is now, not a function that can be asked again, so the
            // glyph keeps it until the next rebuild.
            whatsapp->setIcon(glyphIcon(Icon::Chat, 18, AppColors::onPrimary()));
            whatsapp->setObjectName(QStringLiteral("phone-whatsapp"));
            connect(whatsapp, &QPushButton::clicked, this, [this] { startReverse(QStringLiteral("whatsapp")); });
            row->addWidget(whatsapp);
        }
        if (json::flag(*m_options, "sms_in")) {
            auto* smsIn = new IconTextButton(Icon::Sms, QStringLiteral("Add by sending a text"));
            smsIn->setObjectName(QStringLiteral("phone-sms-in"));
            connect(smsIn, &QPushButton::clicked, this, [this] { startReverse(QStringLiteral("sms")); });
            row->addWidget(smsIn);
        }
        if (json::flag(*m_options, "sms_code")) {
            auto* smsCode = new IconTextButton(Icon::Pin, QStringLiteral("Text me a code"));
            smsCode->setObjectName(QStringLiteral("phone-sms-code"));
            connect(smsCode, &QPushButton::clicked, this, [this] { byCode(); });
            row->addWidget(smsCode);
        }
        layout->addWidget(ways);
    } else {
        QWidget* waiting = nullptr;
        // Expiry keeps m_reverse set, so this branch still runs and shows the notice with
        // "Cancel", which leads back to the choice of ways.
        if (m_expired) {
            waiting = infoRow(QStringLiteral("phone-waiting"), icon(Icon::TimerOff),
                              QStringLiteral("The code has expired."), QStringLiteral("Start again when you're ready."));
        } else {
            waiting = infoRow(QStringLiteral("phone-waiting"), new Spinner(22, 2.5, &AppColors::primary),
                              QStringLiteral("Send \"") + json::string(*m_reverse, "text") +
                                  QStringLiteral("\" from your phone, then come back."),
                              QStringLiteral("It's filled in already: just press Send. We'll notice here."));
        }
        layout->addWidget(waiting);
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        const std::optional<Json> links = json::optObject(*m_reverse, "links");
        const std::optional<QString> whatsapp = links ? json::optString(*links, "whatsapp") : std::nullopt;
        // The button depends on the links the server sent, not on the way first chosen, and it
        // goes away once the code has expired.
        if (!m_expired && whatsapp) {
            auto* again = new IconTextButton(Icon::OpenInNew, QStringLiteral("Open WhatsApp again"));
            again->setObjectName(QStringLiteral("phone-whatsapp-again"));
            // The handler keeps its own copy, as m_reverse may be replaced and the local value is
            // gone when the click comes.
            const QString link = *whatsapp;
            connect(again, &QPushButton::clicked, this, [this, link] { openLink(link); });
            row->addWidget(again);
        }
        auto* cancel = new TextButton(QStringLiteral("Cancel"));
        cancel->setObjectName(QStringLiteral("phone-reverse-cancel"));
        connect(cancel, &QPushButton::clicked, this, [this] { cancelProof(); });
        row->addWidget(cancel);
        row->addStretch(1);
        layout->addLayout(row);
    }
    return column;
}

QWidget* PhoneScreen::buildClosed() {
    auto* notice = new Notice(QStringLiteral("Adding a phone number isn't open yet. It's coming soon. You don't need "
                                             "one: people find you by your username."),
                              Icon::InfoOutline);
    notice->setObjectName(QStringLiteral("phone-closed"));
    return notice;
}

// ---- Links ----

void PhoneScreen::openLink(const QString& link) {
    // In strict mode a malformed link becomes an invalid URL, which linkAllowed() refuses, where
    // the tolerant mode would try to repair it.
    const QUrl url(link, QUrl::StrictMode);
    // Links come from the server: only the kinds that open a message app or a web page are followed.
    if (!linkAllowed(url)) {
        // Only the scheme is logged, so the rest of the link stays out of the console.
        consoleLine("phone", QStringLiteral("link refused: ") + url.scheme());
        return;
    }
    if (openUrl) openUrl(url);
}

// ---- The reverse proof ----

QCoro::Task<void> PhoneScreen::startReverse(QString way) {
    QPointer<PhoneScreen> self(this);
    QPointer<Session> session = m_session;
    std::function<QCoro::Task<Json>()> action = [session] {
        return send(session, "POST", QStringLiteral("/me/phone/reverse"), Json::object());
    };
    const std::optional<Json> answer = co_await busy<Json>(this, action);
    // Without an answer nothing has been changed yet, so the page stays as it was and the same
    // button can be pressed again.
    if (!answer || !self) co_return;
    // The new id takes the place of the old one here, and from then on pollOnce() ignores late
    // answers about the earlier proof.
    m_reverse = *answer;
    m_matched.reset();
    m_expired = false;
    const std::optional<Json> links = json::optObject(*answer, "links");
    // The way, "whatsapp" or "sms", is also the key of its link. If that link is missing nothing
    // opens, but the polling below starts all the same.
    if (const std::optional<QString> link = links ? json::optString(*links, way.toStdString()) : std::nullopt)
        openLink(*link);
    stopPoll();
    // The deadline counts from the server's answer and is set once per proof; the ticks do not
    // extend it.
    m_deadline = Clock::now().addSecs(kPollSeconds);
    m_timer->start(pollEvery);
    rebuild();
}

void PhoneScreen::tick() {
    // The timer must be started before the poll: past the deadline pollOnce() stops it without
    // suspending first, and a start after that would set it going again.
    m_timer->start(pollEvery);  // ticks do not wait for each other's requests
    pollOnce();
}

QCoro::Task<void> PhoneScreen::pollOnce() {
    if (!m_reverse || !json::optString(*m_reverse, "id")) co_return;
    // The limit is checked on this side before a request is sent, so waiting ends even if the
    // server never reports "expired".
    if (Clock::now() > m_deadline) {
        stopPoll();
        m_expired = true;
        rebuild();
        co_return;
    }
    QPointer<PhoneScreen> self(this);
    // A copy, because m_reverse can be reset or replaced while the request is out; it serves for
    // the comparison afterwards.
    const QString id = *json::optString(*m_reverse, "id");
    Json answer;
    try {
        answer = co_await send(m_session, "GET", QStringLiteral("/me/phone/reverse/") + Api::segment(id), std::nullopt);
    } catch (const std::exception&) {
        co_return;  // the next tick asks again
    }
    if (!self) co_return;
    // An answer about a proof that was cancelled or replaced meanwhile changes nothing.
    if (!m_reverse || json::optString(*m_reverse, "id") != id) co_return;
    // Any status other than the two below leaves the timer running and the page as it is.
    const QString status = json::string(answer, "status");
    if (status == QLatin1String("received")) {
        stopPoll();
        // From here buildWithoutNumber() shows the question about this number; m_reverse stays for
        // the confirmation.
        m_matched = json::string(answer, "phone");
        rebuild();
    } else if (status == QLatin1String("expired")) {
        stopPoll();
        m_expired = true;
        rebuild();
    }
}

void PhoneScreen::stopPoll() { m_timer->stop(); }

// Drops the proof on this side only; no request is sent. All three fields must go, since a
// leftover m_matched would still bring up the question. An answer that is still on its way finds
// m_reverse empty in pollOnce() and is ignored.
void PhoneScreen::cancelProof() {
    stopPoll();
    m_reverse.reset();
    m_matched.reset();
    m_expired = false;
    rebuild();
}

QCoro::Task<void> PhoneScreen::confirmMatched() {
    if (!m_reverse || !json::optString(*m_reverse, "id")) co_return;
    QPointer<PhoneScreen> self(this);
    QPointer<Session> session = m_session;
    // The path is built before the first await, while m_reverse is known to hold the id.
    const QString path =
        QStringLiteral("/me/phone/reverse/") + Api::segment(*json::optString(*m_reverse, "id")) + QStringLiteral("/confirm");
    std::function<QCoro::Task<Json>()> action = [session, path] { return send(session, "POST", path, Json::object()); };
    const std::optional<Json> done = co_await busy<Json>(this, action);
    // If the confirmation fails, the proof is kept and the question stays on the page for another
    // try.
    if (!done || !self) co_return;
    // The proof is cleared before load(), whose rebuild would otherwise draw the question again if
    // the options still showed no number.
    m_reverse.reset();
    m_matched.reset();
    co_await load();
    // People under 18 are not asked, in line with buildWithNumber(), which gives them no switch
    // for it. A page hidden meanwhile does not ask either.
    if (!self || !isVisible() || underEighteen()) co_return;
    ConfirmOptions options;
    options.yes = QStringLiteral("Yes, let them");
    const bool yes = co_await confirm(this, QStringLiteral("Let people who have your number find you?"),
                                      QStringLiteral("They'll see your name and @username when Quilvaret checks their "
                                                     "contacts. Your number is never shown. You can change this at any "
                                                     "time."),
                                      options);
    // A "no" sends nothing, so the setting stays as the server has it.
    if (yes && self) co_await setFindable(true);
}

// ---- By a texted code ----

QCoro::Task<void> PhoneScreen::byCode() {
    QPointer<PhoneScreen> self(this);
    QPointer<Session> session = m_session;
    CheckedAsk numberAsk;
    numberAsk.title = QStringLiteral("Your number");
    numberAsk.field.hint = QStringLiteral("+44 7700 900123");
    numberAsk.field.icon = Icon::Phone;
    numberAsk.field.inputHints = Qt::ImhDialableCharactersOnly;
    numberAsk.note = QStringLiteral("With the country code");
    numberAsk.ok = QStringLiteral("Text me a code");
    numberAsk.route = numberAsk.fieldName = QStringLiteral("phone-number");
    numberAsk.cancelName = QStringLiteral("phone-number-cancel");
    numberAsk.okName = QStringLiteral("phone-number-ok");
    // A number the server refuses keeps the dialog open with it.
    FieldCheck sendNumber = [session](QString typed) {
        return tryAnswer(session, QStringLiteral("/me/phone"), Json{{"phone", typed.toStdString()}}, typed);
    };
    QCoro::Task<std::optional<QString>> askingNumber = askChecked(this, numberAsk, sendNumber);
    const std::optional<QString> number = co_await std::move(askingNumber);
    // No value and empty text both end here. Empty text gets past tryAnswer() without a request,
    // so no code would have been sent for it.
    if (!number || number->isEmpty() || !self) co_return;
    CheckedAsk codeAsk;
    codeAsk.title = QStringLiteral("The code we texted");
    codeAsk.field.icon = Icon::Pin;
    codeAsk.field.inputHints = Qt::ImhDigitsOnly;
    codeAsk.ok = QStringLiteral("Check");
    codeAsk.route = codeAsk.fieldName = QStringLiteral("phone-code");
    codeAsk.cancelName = QStringLiteral("phone-code-cancel");
    codeAsk.okName = QStringLiteral("phone-code-ok");
    // A wrong code keeps the dialog open for another try; the right one closes it.
    const QString phone = *number;
    // The server is given the number again with the code, exactly as it was typed in the first
    // dialog.
    FieldCheck sendCode = [session, phone](QString typed) {
        return tryAnswer(session, QStringLiteral("/me/phone/verify"),
                         Json{{"phone", phone.toStdString()}, {"code", typed.toStdString()}}, typed);
    };
    QCoro::Task<std::optional<QString>> askingCode = askChecked(this, codeAsk, sendCode);
    const std::optional<QString> code = co_await std::move(askingCode);
    // Nothing is set by hand after the right code; load() fetches the options, and "has_phone" in
    // them changes the page.
    if (code && !code->isEmpty() && self && isVisible()) co_await load();
}

// ---- Being found and removing ----

QCoro::Task<void> PhoneScreen::setFindable(bool on) {
    // Reached from the switch and from the question after a confirmed proof.
    QPointer<PhoneScreen> self(this);
    QPointer<Session> session = m_session;
    const Json body{{"discoverable_by_phone", on}};
    std::function<QCoro::Task<Json>()> action = [session, body] {
        return send(session, "PATCH", QStringLiteral("/me/privacy"), body);
    };
    const std::optional<Json> answer = co_await busy<Json>(this, action);
    if (!answer || !self || !m_options) co_return;
    Json options = *m_options;
    // The server's answer is stored, not the value asked for: if true was requested and the answer
    // says false, the switch is drawn off. The other options keep their values, so no reload is
    // needed.
    options["discoverable_by_phone"] = json::flag(*answer, "discoverable_by_phone");
    m_options = options;
    rebuild();
}

QCoro::Task<void> PhoneScreen::removeNumber() {
    QPointer<PhoneScreen> self(this);
    ConfirmOptions options;
    options.yes = QStringLiteral("Remove");
    options.danger = true;
    const bool yes = co_await confirm(this, QStringLiteral("Remove your number?"),
                                      QStringLiteral("People can't find you by it any more, and you can't sign in with "
                                                     "it."),
                                      options);
    // The page may have been closed or covered while the question was open; nothing is removed
    // then.
    if (!yes || !self || !isVisible()) co_return;
    QPointer<Session> session = m_session;
    std::function<QCoro::Task<Json>()> action = [session] {
        return send(session, "DELETE", QStringLiteral("/me/phone"), std::nullopt);
    };
    const std::optional<Json> done = co_await busy<Json>(this, action);
    // The number is not cleared here. It leaves the page when load() brings options without
    // "has_phone", and if that reload fails, the old view stays.
    if (done && self && isVisible()) co_await load();
}
