/*
 * Lets the owner of a business account edit what customers see: a settings tile leads to the
 * profile page, and that page leads to an editor for one product. The tile asks the server whether
 * the account is a business and stays hidden until the answer is yes. On the profile page the
 * hours, address and away message live in widgets and members until Save sends them together,
 * while products are stored or deleted by their own editor, which answers true so that the profile
 * page reloads only its catalogue. The two pages share one BusinessApi through a shared pointer,
 * which also keeps it alive for calls that outlast a page.
 */
#include "ui/business/business_owner.h"

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/media/photo_tools.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/business/business_views.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/failure_text.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/navigator.h"
#include "ui/kit/picker_card.h"
#include "ui/kit/spinner.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// The text of the full catalogue in rebuildItems() spells this number out, so the two have to be
// changed together.
constexpr int kMaxItems = 100;

// The last business flag the server gave each account, so the tile shows at once on later visits.
QHash<QString, bool>& known() {
    // One table for the whole process, made on first use and gone when the program ends. The
    // account id is the key, so one account's answer is not shown for another.
    static QHash<QString, bool> flags;
    return flags;
}

// Callers turn the result back into a button with static_cast, which checks nothing at run time,
// so whatever is made here has to stay a QAbstractButton.
QWidget* barAction(TopBar* bar, const QString& key) {
    auto* save = new TextButton(QStringLiteral("Save"));
    save->setObjectName(key);
    bar->addAction(save);
    return save;
}

// One weekday's row: its name, and its hours at the end in the muted colour.
class DayRow : public HoverRow {
public:
    DayRow(int day, const QString& hours) {
        setObjectName(QStringLiteral("biz-day-%1").arg(day));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 10, 20, 10);
        auto* name = new TextLabel(BusinessProfile::dayName(day), AppFonts::font(15), &AppColors::ink);
        // The labels let the mouse through, so hover and click belong to the row wherever the
        // pointer is.
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* value = new TextLabel(hours, AppFonts::font(14), &AppColors::muted);
        value->setObjectName(QStringLiteral("biz-day-hours"));
        value->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(name, 1);
        row->addWidget(value);
        // Puts the day and its hours into one name, so that a screen reader tells both when it
        // reaches the row.
        setAccessibleName(BusinessProfile::dayName(day) + QStringLiteral(": ") + hours);
    }
};

// A catalogue row of the owner: the photo, the name and price, a chevron.
class OwnItemRow : public HoverRow {
public:
    OwnItemRow(Session& session, const CatalogueItem& item) {
        setObjectName(QStringLiteral("biz-own-%1").arg(item.id));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 8, 16, 8);
        row->setSpacing(14);
        auto* photo = new CataloguePhoto(session, item, 44);
        photo->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(photo);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new ElidedLabel(item.name, AppFonts::withEmoji(AppFonts::font(15, QFont::DemiBold)), &AppColors::ink);
        texts->addWidget(name);
        // Without a price there is no second label at all, so no empty line is left under the
        // name.
        if (item.price && !item.price->isEmpty()) texts->addWidget(new ElidedLabel(*item.price, AppFonts::font(13), &AppColors::muted));
        row->addLayout(texts, 1);
        row->addWidget(new IconView(Icon::ChevronRight, 22, &AppColors::muted));
        setAccessibleName(item.name);
    }
};

TextField* field(const QString& label, const QString& hint, int lines, const QString& key) {
    TextFieldOptions options;
    options.label = label;
    options.hint = hint;
    options.lines = lines;
    auto* made = new TextField(options);
    made->setObjectName(key);
    return made;
}

// A field with its counter under it, right-aligned.
QWidget* counted(TextField* field, int max) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(field);
    auto* counter = new TextLabel(QString(), AppFonts::fieldNote(), &AppColors::muted);
    // The counter's name is built from the field's, so the field needs its object name before it
    // comes here; field() sets it.
    counter->setObjectName(field->objectName() + QStringLiteral("-count"));
    counter->setAlignment(Qt::AlignRight);
    column->addWidget(counter);
    limitLength(field, max, counter);
    return box;
}

// Returns the layout inside the scrolling part, to which the caller adds its rows. The top and
// bottom of the page padding are kept and only the sides are replaced: the profile page passes 0
// because its rows bring their own side margins, the product page 16.
QVBoxLayout* scrollingBody(GroundPage* page, QVBoxLayout* column, const QString& key, int sides) {
    auto* body = new QWidget;
    body->setObjectName(key);
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    QMargins padding = pagePadding(page);
    padding.setLeft(sides);
    padding.setRight(sides);
    column->addWidget(scrollingColumn(body, Narrow::kPage, padding), 1);
    return rows;
}

}  // namespace

// ---- BusinessProfileTile ----

BusinessProfileTile::BusinessProfileTile(Session& session, QWidget* parent) : QWidget(parent), m_session(&session) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_tile = new Tile(Icon::Storefront, QStringLiteral("Business profile"),
                      QStringLiteral("Opening hours, address, away message, catalogue"));
    m_tile->setObjectName(QStringLiteral("business-settings"));
    column->addWidget(m_tile);
    connect(m_tile, &QAbstractButton::clicked, this, [this] {
        Navigator* navigator = Navigator::of(this);
        if (navigator && m_session && !m_session->disposed())
            navigator->push(new BusinessProfileScreen(*m_session), QStringLiteral("BusinessProfileScreen"));
    });
    // Starts from the remembered answer, or hidden for an account not asked about yet, so the tile
    // does not flash up and vanish while the request runs.
    showFlag(known().value(session.account().id(), false));
    // A parent given to the constructor is set while the base class is being built, when the
    // event() override below is not yet in effect, so its first watch is set up by hand.
    if (parent) {
        m_watched = parent;
        parent->installEventFilter(this);
    }
    runDetached(ask(&session), "business");
}

// An account may become a business while the program runs: each time the page holding the tile shows
// again, the tile asks again, so it does not wait for the next start.
bool BusinessProfileTile::event(QEvent* event) {
    // A tile put into a page after it was made changes its parent here. The filter moves along, so
    // that it is the present parent's Show that starts a request; without a parent nothing is
    // watched.
    if (event->type() == QEvent::ParentChange) {
        if (m_watched) m_watched->removeEventFilter(this);
        m_watched = parentWidget();
        if (m_watched) m_watched->installEventFilter(this);
    }
    return QWidget::event(event);
}

// m_asking keeps pages shown in quick succession from starting a second request while one is under
// way. The event is only observed: the base class's result is returned, so the page still gets its
// Show.
bool BusinessProfileTile::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_watched && event->type() == QEvent::Show && !m_asking && m_session && !m_session->disposed())
        runDetached(ask(m_session), "business");
    return QWidget::eventFilter(watched, event);
}

void BusinessProfileTile::forgetForTests() {
    known().clear();
}

void BusinessProfileTile::showFlag(bool business) {
    // No room at all while the account is not a business.
    setVisible(business);
}

QCoro::Task<void> BusinessProfileTile::ask(QPointer<Session> session) {
    QPointer<BusinessProfileTile> self(this);
    if (!session || session->disposed()) co_return;
    // Read before the wait, so that the answer is filed under the account it was asked for.
    const QString account = session->account().id();
    // Both the answer and a failure clear this again; left set, it would stop every later Show
    // from asking.
    m_asking = true;
    try {
        BusinessApi api(session->api());
        QCoro::Task<BusinessApi::Mine> asking = api.mine();
        const BusinessApi::Mine mine = co_await std::move(asking);
        // Stored before the check on the tile, so an answer that comes after the tile was
        // destroyed still serves the next one made for this account.
        known().insert(account, mine.business);
        if (!self) co_return;
        m_asking = false;
        showFlag(mine.business);
        emit looked();
    } catch (const std::exception&) {
        // The tile keeps what it showed.
        if (self) m_asking = false;
    }
}

// ---- BusinessProfileScreen ----

BusinessProfileScreen::BusinessProfileScreen(Session& session, QWidget* parent)
    : GroundPage(parent), m_session(&session), m_api(std::make_shared<BusinessApi>(session.api())) {
    setObjectName(QStringLiteral("biz-profile"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new TopBar(QStringLiteral("Business profile"));
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    m_saveAction = barAction(bar, QStringLiteral("biz-save"));
    connect(static_cast<QAbstractButton*>(m_saveAction), &QAbstractButton::clicked, this,
            [this] { runDetached(save(), "business"); });
    column->addWidget(bar);
    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_body, 1);
    // The order matters: m_body has to be in place before rebuild() fills it, and load() comes
    // last because a coroutine starts running at once, up to its first suspension.
    rebuild();
    runDetached(load(true), "business");
}

// Keeps apart two states that look alike in m_hours. Nothing means that no opening hours are shown
// at all, while a list of seven empty entries means closed on every day. save() sends whichever of
// the two this returns.
std::optional<QList<DayHours>> BusinessProfileScreen::shownHours() const {
    if (!m_hoursSet) return std::nullopt;
    return m_hours;
}

// With first set, the server's profile fills the whole form. Without it, as after a product was
// edited, only the catalogue is replaced, so hours, address and away message that are changed but
// not saved stay as they are.
QCoro::Task<void> BusinessProfileScreen::load(bool first) {
    QPointer<BusinessProfileScreen> self(this);
    std::shared_ptr<BusinessApi> api = m_api;
    try {
        QCoro::Task<BusinessApi::Mine> asking = api->mine();
        const BusinessApi::Mine mine = co_await std::move(asking);
        if (!self) co_return;
        // Remembered before the flag is cleared, because it decides between building the form for
        // the first time and refreshing only the catalogue in a form already there.
        const bool wasLoading = m_loading;
        m_loading = false;
        m_items = mine.profile ? mine.profile->items : QList<CatalogueItem>();
        if (first && mine.profile) {
            const BusinessProfile& profile = *mine.profile;
            m_hoursSet = profile.hours.has_value();
            // Without stored hours the list still gets seven empty entries, since rebuildDays()
            // and pickDay() index it by day from 0 to 6.
            m_hours = profile.hours.value_or(QList<DayHours>(7));
            // Comes before the lines that set texts, because it creates the fields they write to,
            // and after m_loading is cleared, because otherwise it would draw the spinner again.
            rebuild();
            m_address->setText(profile.address.value_or(QString()));
            m_awaySwitch->setOn(profile.awayOn);
            // The box otherwise follows the switch through toggledByUser, so when the code sets
            // the switch it sets the box as well.
            m_awayBox->setVisible(profile.awayOn);
            m_away->setText(profile.awayMessage.value_or(QString()));
        } else if (wasLoading) {
            rebuild();
        } else {
            rebuildItems();
        }
    } catch (const std::exception& failure) {
        if (!self) co_return;
        const bool wasLoading = m_loading;
        m_loading = false;
        // A failed first load has to take the spinner away too. A failed reload leaves the form
        // untouched and only shows the toast.
        if (wasLoading) rebuild();
        toast(this, failureText(QStringLiteral("Couldn't load your business."), failure));
    }
    // Sent after a failure as well, so it tells that the attempt is over, not that it worked.
    if (self) emit loaded();
}

void BusinessProfileScreen::rebuild() {
    clearRows(m_body);
    m_saveAction->setEnabled(!m_loading);
    // The layouts they pointed to went with the cleared rows. Null tells rebuildDays() and
    // rebuildItems() that there is nothing to fill while the spinner shows.
    m_days = m_catalogue = nullptr;
    if (m_loading) {
        auto* spinner = new Spinner(28, 3, &AppColors::primary);
        spinner->setObjectName(QStringLiteral("biz-loading"));
        m_body->addStretch(1);
        m_body->addWidget(spinner, 0, Qt::AlignCenter);
        m_body->addStretch(1);
        return;
    }
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    m_body->addWidget(holder, 1);
    auto* rows = scrollingBody(this, column, QStringLiteral("biz-owner"), 0);

    auto* notice = new Notice(QStringLiteral("Customers see this in their chat with you: when you're open, where you "
                                             "are, and your products."),
                              Icon::Storefront);
    auto* noticeBox = new QWidget;
    auto* noticePad = new QVBoxLayout(noticeBox);
    noticePad->setContentsMargins(16, 16, 16, 8);
    noticePad->addWidget(notice);
    rows->addWidget(noticeBox);

    const auto section = [&](const QString& title) {
        auto* heading = new SectionTitle(title);
        heading->setContentsMargins(20, 16, 20, 4);
        rows->addWidget(heading);
    };
    section(QStringLiteral("Opening hours"));
    m_days = new QVBoxLayout;
    m_days->setSpacing(0);
    rows->addLayout(m_days);
    rebuildDays();

    section(QStringLiteral("Address"));
    m_address = field(QString(), QStringLiteral("Where customers can find you (optional)"), 3,
                      QStringLiteral("biz-address-field"));
    auto* addressBox = counted(m_address, 300);
    addressBox->setContentsMargins(20, 0, 20, 0);
    rows->addWidget(addressBox);

    m_awaySwitch = new SwitchTile(Icon::Schedule, QStringLiteral("Away message"),
                                  QStringLiteral("Shown to customers while you're closed"), false);
    m_awaySwitch->setObjectName(QStringLiteral("biz-away-switch"));
    rows->addWidget(m_awaySwitch);
    m_away = field(QString(), QStringLiteral("We're closed now. We'll reply when we open."), 4,
                   QStringLiteral("biz-away-field"));
    m_awayBox = counted(m_away, 500);
    m_awayBox->setContentsMargins(20, 0, 20, 0);
    m_awayBox->setVisible(false);
    rows->addWidget(m_awayBox);
    // Switching off only hides the box. The text stays in the field, save() sends it along with
    // the switch's state, and it is back when the switch is turned on again.
    connect(m_awaySwitch, &SwitchTile::toggledByUser, this, [this](bool on) { m_awayBox->setVisible(on); });

    section(QStringLiteral("Catalogue"));
    m_catalogue = new QVBoxLayout;
    m_catalogue->setSpacing(0);
    rows->addLayout(m_catalogue);
    rebuildItems();
    rows->addStretch(1);
}

void BusinessProfileScreen::rebuildDays() {
    if (!m_days) return;
    clearRows(m_days);
    for (int day = 0; day < 7; ++day) {
        // "Not set" stands on all seven rows as long as no hours are shown. Once they are, each
        // row shows its own entry, and an empty entry is a closed day.
        auto* row = new DayRow(day, m_hoursSet ? BusinessProfile::dayLabel(m_hours[day]) : QStringLiteral("Not set"));
        connect(row, &QAbstractButton::clicked, this, [this, day] { runDetached(pickDay(day), "business"); });
        m_days->addWidget(row);
    }
    if (m_hoursSet) {
        auto* clear = new TextButton(QStringLiteral("Don't show opening hours"));
        clear->setObjectName(QStringLiteral("biz-hours-clear"));
        connect(clear, &QAbstractButton::clicked, this, [this] {
            // The flag is what save() goes by, through shownHours(). The list is emptied as well,
            // so that old times do not come back when a single day is set later. The server learns
            // of it only at Save.
            m_hoursSet = false;
            m_hours = QList<DayHours>(7);
            rebuildDays();
        });
        auto* box = new QWidget;
        auto* line = new QHBoxLayout(box);
        line->setContentsMargins(8, 0, 0, 0);
        line->addWidget(clear);
        line->addStretch(1);
        m_days->addWidget(box);
    }
}

void BusinessProfileScreen::rebuildItems() {
    // The rows need a live session for their photos, and there is no layout to fill while the page
    // is loading.
    if (!m_catalogue || !m_session || m_session->disposed()) return;
    clearRows(m_catalogue);
    if (m_items.isEmpty()) {
        auto* none = new TextLabel(QStringLiteral("No products yet. Add them with a photo and a price, and customers can "
                                                  "ask you about each one. No payments: a price is just words."),
                                   AppFonts::body(), &AppColors::muted);
        none->setObjectName(QStringLiteral("biz-no-items"));
        none->setWordWrap(true);
        none->setContentsMargins(20, 4, 20, 8);
        m_catalogue->addWidget(none);
    }
    for (const CatalogueItem& item : m_items) {
        auto* row = new OwnItemRow(*m_session, item);
        // The lambda holds its own copy of the item, because load() replaces m_items and a
        // reference into the old list would dangle.
        connect(row, &QAbstractButton::clicked, this, [this, item] { runDetached(editItem(item), "business"); });
        m_catalogue->addWidget(row);
    }
    // At 99 products the row can still be used; from 100 on it is disabled and its second line
    // says why.
    const bool full = m_items.size() >= kMaxItems;
    auto* add = new Tile(Icon::Add, QStringLiteral("Add a product"),
                         full ? QStringLiteral("Your catalogue is full (100). Delete one first.") : QString());
    add->setObjectName(QStringLiteral("biz-add"));
    add->setEnabled(!full);
    connect(add, &QAbstractButton::clicked, this, [this] { runDetached(editItem(std::nullopt), "business"); });
    m_catalogue->addWidget(add);
}

// Shows the choices for one day, asks for two times if needed, and changes only the page's own
// copy of the hours. Every way of cancelling returns before the assignments at the end, so a
// choice broken off halfway changes nothing.
QCoro::Task<void> BusinessProfileScreen::pickDay(int day) {
    QPointer<BusinessProfileScreen> self(this);
    // The tests run from left to right, so day 0 never reads entry -1. The day before must have
    // hours of its own; copying a closed day is not offered, as "Closed" does the same.
    const bool offerSame = day > 0 && m_hoursSet && m_hours[day - 1].has_value();
    const QString name = BusinessProfile::dayName(day);
    RowBuilder rows = [name, offerSame, day](std::function<void(QVariant)> close) {
        auto* title = new TextLabel(name, AppFonts::font(16, QFont::Bold), &AppColors::ink);
        title->setObjectName(QStringLiteral("biz-day-title"));
        title->setContentsMargins(20, 0, 20, 8);
        QList<QWidget*> out{title};
        const auto add = [&](Icon icon, const QString& label, const QString& key) {
            auto* row = new Tile(icon, label, QString());
            row->setObjectName(key);
            // The key serves as the row's object name and as the sheet's answer, so the
            // comparisons below must use the very same strings.
            QObject::connect(row, &QAbstractButton::clicked, row, [close, key] { close(key); });
            out << row;
        };
        add(Icon::Schedule, QStringLiteral("Set the times"), QStringLiteral("biz-day-times"));
        add(Icon::WbSunny, QStringLiteral("Open all day"), QStringLiteral("biz-day-all"));
        add(Icon::Block, QStringLiteral("Closed"), QStringLiteral("biz-day-closed"));
        if (offerSame)
            add(Icon::Copy, QStringLiteral("Same as ") + BusinessProfile::dayName(day - 1), QStringLiteral("biz-day-same"));
        return out;
    };
    QCoro::Task<QVariant> showing = showRowSheet(this, std::move(rows));
    const QVariant chosen = co_await std::move(showing);
    if (!chosen.isValid() || !self) co_return;
    const QString choice = chosen.toString();
    // Starts empty, which means closed; the "Closed" choice therefore needs no branch that fills
    // it.
    DayHours entry;
    if (choice == u"biz-day-all") {
        // Hours are a pair of minutes since midnight, opening first, so 0 to 1440 is the whole
        // day.
        entry = std::make_pair(0, 1440);
    } else if (choice == u"biz-day-same") {
        entry = m_hours[day - 1];
    } else if (choice == u"biz-day-times") {
        const DayHours current = m_hours[day];
        // Proposes the present times, or 9:00 to 17:00 for a closed day. An entry of 570 becomes
        // 9:30. A closing time of 1440 would be hour 24, which QTime does not accept; the
        // remainder by 24 turns it into 0:00.
        const QTime opens = current ? QTime(current->first / 60, current->first % 60) : QTime(9, 0);
        const QTime closes = current ? QTime((current->second / 60) % 24, current->second % 60) : QTime(17, 0);
        QCoro::Task<std::optional<QTime>> first = pickTime(this, QStringLiteral("Opens at"), opens, QStringLiteral("biz-opens"));
        const std::optional<QTime> open = co_await std::move(first);
        if (!open || !self) co_return;
        QCoro::Task<std::optional<QTime>> second =
            pickTime(this, QStringLiteral("Closes at"), closes, QStringLiteral("biz-closes"));
        const std::optional<QTime> close = co_await std::move(second);
        if (!close || !self) co_return;
        const int from = open->hour() * 60 + open->minute();
        // Midnight as a closing time means the end of the day, so 0:00 becomes 1440. Taken as 0 it
        // could never come after an opening time. 17:30 becomes 1050.
        const int to = close->hour() == 0 && close->minute() == 0 ? 1440 : close->hour() * 60 + close->minute();
        // Hours cannot run past midnight: 22:00 to 2:00 gives 1320 and 120 and is refused, as are
        // two equal times. The day keeps the entry it had.
        if (from >= to) {
            toast(this, QStringLiteral("The closing time needs to be after the opening time."));
            co_return;
        }
        entry = std::make_pair(from, to);
    } else if (choice != u"biz-day-closed") {
        co_return;
    }
    // The flag holds for the whole week. Setting a single day therefore turns the other six from
    // "Not set" to whatever their entries say, which is closed where they are empty.
    m_hoursSet = true;
    m_hours[day] = entry;
    rebuildDays();
}

QCoro::Task<void> BusinessProfileScreen::save() {
    if (m_loading || !m_address) co_return;
    QPointer<BusinessProfileScreen> self(this);
    const QString away = m_away->text().trimmed();
    const bool awayOn = m_awaySwitch->isOn();
    // Tested before anything is sent. An empty message is fine while the switch is off.
    if (awayOn && away.isEmpty()) {
        toast(this, QStringLiteral("Type the away message first."));
        co_return;
    }
    std::shared_ptr<BusinessApi> api = m_api;
    // The values are copied out of the widgets before the request starts, so typing on, or closing
    // the page, does not change what is being sent.
    const QString address = m_address->text().trimmed();
    const std::optional<QList<DayHours>> hours = shownHours();
    BusinessApi* calls = api.get();
    // This lambda is itself a coroutine, and its captures live in the function object, not in the
    // coroutine's frame. The object must therefore last until the task has finished, which is why
    // it is moved into busy(). Capturing the shared pointer beside the raw one keeps the api alive
    // without the page.
    std::function<QCoro::Task<void>()> saving = [api, calls, address, away, awayOn, hours]() -> QCoro::Task<void> {
        QCoro::Task<BusinessProfile> putting = calls->save(address, away, awayOn, hours);
        co_await std::move(putting);
    };
    BusyOptions options;
    options.done = QStringLiteral("Saved");
    QCoro::Task<bool> running = busy(this, std::move(saving), options);
    const bool ok = co_await std::move(running);
    if (ok && self) emit saved();
}

// Opens the editor for the given product, or for a new one when there is none, and waits until it
// closes.
QCoro::Task<void> BusinessProfileScreen::editItem(std::optional<CatalogueItem> item) {
    QPointer<BusinessProfileScreen> self(this);
    Navigator* navigator = Navigator::of(this);
    if (!navigator || !m_session || m_session->disposed()) co_return;
    QCoro::Task<QVariant> shown = navigator->pushForResult(new ProductEditScreen(*m_session, m_api, std::move(item)),
                                                           QStringLiteral("ProductEditScreen"));
    const QVariant changed = co_await std::move(shown);
    // The editor answers true only after a product was saved or deleted. Leaving it with the back
    // arrow gives no such answer and costs no request.
    if (!changed.toBool() || !self) co_return;
    QCoro::Task<void> reloading = load(false);
    co_await std::move(reloading);
}

// ---- ProductEditScreen ----

ProductEditScreen::ProductEditScreen(Session& session, std::shared_ptr<BusinessApi> api, std::optional<CatalogueItem> item,
                                     QWidget* parent)
    : GroundPage(parent), m_session(&session), m_api(std::move(api)), m_item(std::move(item)) {
    setObjectName(QStringLiteral("biz-product"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new TopBar(m_item ? QStringLiteral("Product") : QStringLiteral("New product"));
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    QWidget* saveAction = barAction(bar, QStringLiteral("biz-item-save"));
    connect(static_cast<QAbstractButton*>(saveAction), &QAbstractButton::clicked, this,
            [this] { runDetached(save(), "business"); });
    column->addWidget(bar);
    QVBoxLayout* rows = scrollingBody(this, column, QStringLiteral("biz-product-body"), 16);
    rows->setSpacing(14);
    rows->addSpacing(16);
    // A slot of its own for the photo lets showPhoto() swap that one widget without rebuilding the
    // form, so text already typed stays.
    m_photoSlot = new QVBoxLayout;
    rows->addLayout(m_photoSlot);
    m_name = field(QStringLiteral("Name"), QString(), 1, QStringLiteral("biz-item-name"));
    limitLength(m_name, 80);
    m_price = field(QStringLiteral("Price (optional)"), QStringLiteral("£8.00"), 1, QStringLiteral("biz-item-price"));
    limitLength(m_price, 30);
    m_description = field(QStringLiteral("Description (optional)"), QString(), 3, QStringLiteral("biz-item-desc"));
    rows->addWidget(m_name);
    rows->addWidget(m_price);
    rows->addWidget(counted(m_description, 500));
    // Only a product that is already stored has values to fill in and can be deleted; for a new
    // one the fields stay empty and the button is left out.
    if (m_item) {
        m_name->setText(m_item->name);
        m_price->setText(m_item->price.value_or(QString()));
        m_description->setText(m_item->description.value_or(QString()));
        auto* remove = new IconTextButton(Icon::DeleteOutline, QStringLiteral("Delete this product"));
        remove->setObjectName(QStringLiteral("biz-item-delete"));
        remove->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(AppColors::danger().name()));
        // The local variable remove hides the method of the same name, so the call has to go
        // through this->.
        connect(remove, &QAbstractButton::clicked, this, [this] { runDetached(this->remove(), "business"); });
        rows->addWidget(remove, 0, Qt::AlignLeft);
    }
    rows->addStretch(1);
    showPhoto();
}

namespace {

// The picked photo at 160 × 160, cropped to fill, with rounded corners.
class PickedPhoto : public QAbstractButton {
public:
    explicit PickedPhoto(QByteArray bytes)
        : m_image(photo_tools::decodeCapped(bytes, 640, photo_tools::kOutsideBytes, photo_tools::kSmallWholePixels)) {
        setFixedSize(160, 160);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(rect()), 12, 12);
        painter.setClipPath(rounded);
        // Bytes that could not be decoded leave a null image. Stopping here shows an empty rounded
        // box and avoids dividing by a width of 0 below.
        if (m_image.isNull()) {
            painter.fillPath(rounded, AppColors::surface());
            return;
        }
        const QSizeF size = m_image.size();
        // The larger of the two scales makes the picture cover the square, and what sticks out is
        // cut off evenly on both sides. For 640 × 320 the scales are 0.25 and 0.5; 0.5 wins, so
        // the part shown is 320 × 320 and begins at x 160, y 0.
        const qreal scale = std::max(160 / size.width(), 160 / size.height());
        const QSizeF shown(160 / scale, 160 / scale);
        painter.drawImage(QRectF(rect()), m_image,
                          QRectF((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2, shown.width(),
                                 shown.height()));
    }

private:
    QImage m_image;
};

// "Add a photo" on the surface colour, for a product without one.
class AddPhotoBox : public QAbstractButton {
public:
    AddPhotoBox() {
        setFixedSize(160, 160);
        auto* column = new QVBoxLayout(this);
        column->addStretch(1);
        auto* icon = new IconView(Icon::AddPhotoAlternate, 36, &AppColors::muted);
        column->addWidget(icon, 0, Qt::AlignHCenter);
        auto* text = new TextLabel(QStringLiteral("Add a photo"), AppFonts::font(13), &AppColors::muted);
        column->addWidget(text, 0, Qt::AlignHCenter);
        column->addStretch(1);
        // The icon and the text let the mouse through, so the whole square works as one button.
        for (QWidget* part : {static_cast<QWidget*>(icon), static_cast<QWidget*>(text)})
            part->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppColors::line(), 1));
        painter.setBrush(AppColors::surface());
        // The half-pixel inset puts the one-pixel outline on whole pixels inside the widget; drawn
        // on the edge itself, half of it would be cut off.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

// The product's stored photo as a button.
class StoredPhoto : public QAbstractButton {
public:
    StoredPhoto(Session& session, const CatalogueItem& item) {
        setFixedSize(160, 160);
        auto* photo = new CataloguePhoto(session, item, 160, this);
        // The photo covers the whole button and would otherwise stand between it and the clicks.
        photo->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    // QAbstractButton leaves this method pure virtual, so it has to be defined, but the photo on
    // top does all the drawing.
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace

// A photo just picked comes before the stored one, so the owner sees what Save will send. The
// stored one needs a live session; without either, the box asking for a photo is shown. All three
// get the same name and the same click, so the rest of the page need not know which it is.
void ProductEditScreen::showPhoto() {
    clearRows(m_photoSlot);
    QAbstractButton* area = nullptr;
    if (!m_photo.isEmpty())
        area = new PickedPhoto(m_photo);
    else if (m_item && m_item->hasPhoto && m_session && !m_session->disposed())
        area = new StoredPhoto(*m_session, *m_item);
    else
        area = new AddPhotoBox;
    area->setObjectName(QStringLiteral("biz-item-photo"));
    area->setCursor(Qt::PointingHandCursor);
    area->setAccessibleName(QStringLiteral("Product photo"));
    connect(area, &QAbstractButton::clicked, this, [this] { runDetached(pickPhoto(), "business"); });
    m_photoSlot->addWidget(area, 0, Qt::AlignHCenter);
}

QCoro::Task<void> ProductEditScreen::pickPhoto() {
    FileAsk ask;
    ask.title = QStringLiteral("Pick a photo");
    ask.filter = QStringLiteral("Pictures (*.jpg *.jpeg *.png *.webp *.gif)");
    ask.folder = StartFolder::Pictures;
    const QString path = pickFileToOpen(this, ask);
    // An empty path means that the dialog was cancelled, and the photo chosen before stays.
    if (!path.isEmpty()) takePhoto(path);
    co_return;
}

void ProductEditScreen::takePhoto(const QString& path) {
    const QFileInfo info(path);
    // The size is looked at before reading, so a huge file is not pulled into memory just to be
    // refused. A file that does not exist has size 0, passes here and is caught when it is opened.
    if (info.size() > kMaxPhoto) {
        toast(this, QStringLiteral("Pick a photo under 2 MB."));
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        toast(this, QStringLiteral("That photo can't be read."));
        return;
    }
    // Reached only after both checks, so a refused file leaves an earlier choice in place. The
    // bytes stay in memory until save() sends them.
    m_photo = file.readAll();
    m_photoName = info.fileName();
    showPhoto();
}

QCoro::Task<void> ProductEditScreen::save() {
    QPointer<ProductEditScreen> self(this);
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        toast(this, QStringLiteral("Give the product a name."));
        co_return;
    }
    std::shared_ptr<BusinessApi> api = m_api;
    // An id means changing that product, no id means adding a new one; the lambda below chooses
    // the call by it.
    const std::optional<qint64> id = m_item ? std::optional<qint64>(m_item->id) : std::nullopt;
    const QString description = m_description->text().trimmed();
    const QString price = m_price->text().trimmed();
    const QByteArray photo = m_photo;
    const QString photoName = m_photoName;
    std::function<QCoro::Task<void>()> saving = [api, id, name, description, price, photo, photoName]() -> QCoro::Task<void> {
        QCoro::Task<CatalogueItem> storing =
            id ? api->changeItem(*id, name, description, price) : api->addItem(name, description, price);
        const CatalogueItem stored = co_await std::move(storing);
        // The photo goes second because it is sent for a product id, and a new product has one
        // only after the first call has answered. No picked photo means no upload, so changing
        // just a name or price sends nothing about the photo.
        if (!photo.isEmpty()) {
            QCoro::Task<CatalogueItem> uploading = api->setPhoto(stored.id, photo, photoName);
            co_await std::move(uploading);
        }
    };
    QCoro::Task<bool> running = busy(this, std::move(saving));
    const bool ok = co_await std::move(running);
    // The true answer is what makes the profile page reload its catalogue. After a failure the
    // page stays open with everything typed still in it.
    if (ok && self) Navigator::closeRouteOf(self, true);
}

QCoro::Task<void> ProductEditScreen::remove() {
    if (!m_item) co_return;
    QPointer<ProductEditScreen> self(this);
    ConfirmOptions options;
    options.yes = QStringLiteral("Delete");
    options.no = QStringLiteral("Cancel");
    options.danger = true;
    // The question uses the stored name, not the name field, so it names the product as the
    // catalogue knows it even after unsaved typing.
    QCoro::Task<bool> asking = confirm(this, QStringLiteral("Delete ") + m_item->name + u'?',
                                       QStringLiteral("Customers won't see it any more."), options);
    const bool yes = co_await std::move(asking);
    if (!yes || !self) co_return;
    std::shared_ptr<BusinessApi> api = m_api;
    // The id is copied out here, so the deletion no longer needs the page or its item.
    const qint64 id = m_item->id;
    std::function<QCoro::Task<void>()> deleting = [api, id]() -> QCoro::Task<void> {
        QCoro::Task<void> call = api->deleteItem(id);
        co_await std::move(call);
    };
    QCoro::Task<bool> running = busy(this, std::move(deleting));
    const bool ok = co_await std::move(running);
    // Answers true like save(), so that the deleted product leaves the list on the profile page;
    // after a failure the editor stays open.
    if (ok && self) Navigator::closeRouteOf(self, true);
}
