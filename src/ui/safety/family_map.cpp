/*
 * Draws the family strip of a chat and its places screen, and gives the map its circles. Both
 * widgets read the session afresh through free helper functions and build their contents again
 * whenever the session reports a change, so they hold no copy of the places or locations. Taps on
 * the strip push the map or the places screen on the navigator. Adding a place is a chain of
 * coroutines: a dialog, then a position from another member, the map picker or the device, then
 * the write. The screen or the session can vanish at each wait, so the adding and removing steps
 * test both before going on.
 */
#include "ui/safety/family_map.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "core/safety/location_sharer.h"
#include "core/session/session.h"
#include "platform/location_access.h"
#include "ui/kit/bits.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/safety/family.h"
#include "ui/safety/location_screen.h"
#include "ui/safety/location_sheet.h"
#include "ui/safety/place_picker.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

// ---- What the views read ----

QColor placeGreen() {
    // The value has no alpha part; fromRgb ignores alpha and gives an opaque colour.
    return QColor::fromRgb(0x2E9E5B);
}

// Turns the stored circles of the chat's places into the map's own circle type, in the order they
// come. A chat without circles gives an empty list.
QList<MapCircle> familyMapCircles(const Session& session, qint64 chatId) {
    QList<MapCircle> circles;
    for (const FamilyPlaces::PlaceCircle& place : FamilyPlaces::placeCircles(session, chatId)) {
        // The fill's alpha comes from the separate opacity, which replaces the one inside the ARGB
        // value. The outline keeps the alpha of its own ARGB value.
        QColor fill = QColor::fromRgba(place.fillArgb);
        fill.setAlphaF(float(place.fillOpacity));
        circles << MapCircle{{place.lat, place.lng}, place.radiusMetres, fill, QColor::fromRgba(place.outlineArgb),
                             place.outlineWidth};
    }
    return circles;
}

namespace {

// The chat's member with that member id.
std::optional<Member> memberWithId(const std::optional<ChatInfo>& chat, qint64 memberId) {
    // An unknown chat and a chat without that member both give nullopt, so callers need one test
    // only.
    if (!chat) return std::nullopt;
    for (const Member& member : chat->members())
        if (json::optInt(member.map(), "member_id") == memberId) return member;
    return std::nullopt;
}

// The received live locations of the chat, by member id in ascending order.
QList<std::pair<qint64, Json>> receivedInOrder(const Session& session, qint64 chatId) {
    // A QHash has no dependable order. Sorting the ids keeps chips, offers and the numbers of the
    // dialog's choices from jumping about between two calls on the same data.
    const QHash<qint64, Json> table = session.liveLocations(chatId);
    QList<qint64> ids = table.keys();
    std::sort(ids.begin(), ids.end());
    QList<std::pair<qint64, Json>> entries;
    for (const qint64 id : ids) entries.append(std::make_pair(id, table.value(id)));
    return entries;
}

// False for a missing key as well as for a value of another type, so a true result means the value
// can be read as a number.
bool isNumber(const Json& entry, const char* key) {
    const Json* value = json::find(entry, key);
    return value && value->is_number();
}

}  // namespace

// Makes one entry for each received location that has a latitude. Refresh takes an empty result as
// the sign to show the grey line instead of chips.
QList<FamilyStripEntry> familyStripEntries(const Session& session, qint64 chatId) {
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    const QList<FamilyPlace> places = FamilyPlaces::of(chat);
    QList<FamilyStripEntry> entries;
    for (const auto& [memberId, location] : receivedInOrder(session, chatId)) {
        if (!isNumber(location, "lat")) continue;
        FamilyStripEntry entry;
        const std::optional<Member> member = memberWithId(chat, memberId);
        // A location can belong to an id that the chat's member list doesn't hold; it still gets a
        // chip, under a general name.
        entry.name = member ? member->name() : QStringLiteral("Member");
        // The first status that fits wins: the place the member is at, then the age of the
        // location, then a plain word. Someone inside the circle of Home reads "at Home", however
        // old the location is.
        if (const std::optional<FamilyPlace> place = FamilyPlaces::placeAt(places, location)) {
            // The age is worked out when the entry is made, so it moves on only when the strip is
            // refreshed.
            entry.status = QStringLiteral("at ") + place->n;
        } else if (const std::optional<QDateTime> at = parseUtcTime(json::optString(location, "at").value_or(QString()))) {
            entry.status = agoLabel(at->toLocalTime());
        } else {
            // Reached when the time is missing or can't be parsed.
            entry.status = QStringLiteral("sharing");
        }
        entries << entry;
    }
    return entries;
}

// Collects the members whose position can serve as the middle of a new place. The dialog shows
// them as "Where ... is now", and the index in this list is the value of that choice.
QList<PlaceOffer> placeOffers(const Session& session, qint64 chatId) {
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    QList<PlaceOffer> offers;
    for (const auto& [memberId, location] : receivedInOrder(session, chatId)) {
        // A location without a precision counts as exact; one with another precision is left out,
        // since a place needs a true middle point.
        if (json::optString(location, "p").value_or(QStringLiteral("exact")) != u"exact") continue;
        // Both coordinates are checked here because they are read as doubles below without another
        // test.
        if (!isNumber(location, "lat") || !isNumber(location, "lng")) continue;
        const std::optional<Member> member = memberWithId(chat, memberId);
        // My own position is left out, as the dialog has its own row for it. An id without a
        // member is dropped too, unlike in the strip, where it gets a general name.
        if (!member || member->you()) continue;
        offers << PlaceOffer{member->name(), {location["lat"].get<double>(), location["lng"].get<double>()}};
    }
    return offers;
}

// ---- The strip ----

namespace {

// Shared by the strip, the scrolling area and the chips' margins, which must add up to it.
constexpr int kStripHeight = 44;

// A member's chip: a dot in the colour of the name and "name · status".
class PersonChip : public QAbstractButton {
public:
    PersonChip(const FamilyStripEntry& entry, QWidget* parent)
        : QAbstractButton(parent), m_dot(QColor::fromRgba(colourFor(entry.name))) {
        // The text must be set before the fixed size is taken below, because the size is measured
        // from it.
        setText(entry.name + QStringLiteral(" · ") + entry.status);
        setAccessibleName(text());
        setObjectName(QStringLiteral("family-person-") + entry.name);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(sizeHint());
    }
    QSize sizeHint() const override {
        // Words 100 pixels wide give 24 + 100 + 12 + 2 = 138. From 222 pixels on the chip stays at
        // 260, and painting shortens the words to the 224 pixels left between dot and padding.
        const QFontMetrics metrics(AppFonts::font(12));
        // The dot and its space, the words and the end's padding, with a little room for rounding.
        return {std::min(260, 24 + metrics.horizontalAdvance(text()) + 12 + 2), 28};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintChipGround(painter, rect(), isDown());
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_dot);
        // The dot is 8 pixels wide from x = 10, so it ends at 18 and leaves 6 pixels before the
        // words at 24. In a chip 28 high it starts at y = 10.
        painter.drawEllipse(QRectF(10, (height() - 8) / 2.0, 8, 8));
        painter.setFont(AppFonts::font(12));
        painter.setPen(AppColors::ink());
        const QRectF words(24, 0, width() - 24 - 12, height());
        painter.drawText(words, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, int(words.width())));
    }

private:
    QColor m_dot;
};

// The grey line of a strip without entries; a tap opens the map.
class StripLine : public QAbstractButton {
public:
    StripLine(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setAccessibleName(text);
        setObjectName(QStringLiteral("family-strip-map"));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {QFontMetrics(AppFonts::small()).horizontalAdvance(text()), 28}; }
    // Lets the layout make the line narrower than its words; painting then shortens them with an
    // ellipsis.
    QSize minimumSizeHint() const override { return {40, 28}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(AppFonts::small());
        painter.setPen(AppColors::muted());
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, width()));
    }
};

// A row of chips that scrolls sideways with the wheel, without scroll bars.
class SidewaysArea : public QScrollArea {
public:
    explicit SidewaysArea(QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The chips keep their natural width. If the area resized them to its own width, there
        // would be nothing to scroll.
        setWidgetResizable(false);
        viewport()->setAutoFillBackground(false);
        setFixedHeight(kStripHeight);
    }

protected:
    void wheelEvent(QWheelEvent* event) override {
        const QPoint delta = event->angleDelta();
        // A sideways movement goes before an up and down one, so a plain wheel scrolls the row
        // too. One usual notch is 120 units and moves it 60 pixels; the scroll bar keeps the value
        // within its range, even though it isn't shown.
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - (delta.x() ? delta.x() : delta.y()) / 2);
        // Accepting the event, also at either end of the row, keeps the wheel from scrolling what
        // lies around the strip.
        event->accept();
    }
};

}  // namespace

// Builds the fixed parts, the icon and the "Places" button, around an empty layout that refresh
// fills. The strip can be made for any chat; refresh decides whether it shows.
FamilyStrip::FamilyStrip(Session& session, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("family-strip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 6, 0);
    row->setSpacing(10);
    row->addWidget(new IconView(Icon::FamilyRestroom, 20, &familyColour, this), 0, Qt::AlignVCenter);
    m_content = new QHBoxLayout;
    m_content->setContentsMargins(0, 0, 0, 0);
    row->addLayout(m_content, 1);
    auto* places = new TextButton(QStringLiteral("Places"), this);
    places->setObjectName(QStringLiteral("family-places"));
    connect(places, &QAbstractButton::clicked, this, &FamilyStrip::openPlaces);
    row->addWidget(places, 0, Qt::AlignVCenter);
    connect(&session, &Session::changed, this, &FamilyStrip::refresh);
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    // Locations are asked for only in a family group, and only when the session holds none for the
    // chat yet, so opening the chat again doesn't load them each time.
    if (chat && chat->family() && !session.hasLiveLocations(chatId)) session.loadLocations(chatId);
    // Needed once by hand, as the signal connected above comes only with the next change.
    refresh();
}

// A strip that isn't shown asks for no room at all.
QSize FamilyStrip::sizeHint() const {
    return m_shown ? QSize(QWidget::sizeHint().width(), kStripHeight) : QSize(0, 0);
}

// Decides anew whether the chat is a family group and rebuilds the contents from nothing. It runs
// at each session change, so it must not rely on chips made earlier.
void FamilyStrip::refresh() {
    // A session that is gone or disposed is treated like an unknown chat: the strip hides.
    const std::optional<ChatInfo> chat = m_session && !m_session->disposed() ? m_session->chatById(m_chatId) : std::nullopt;
    m_shown = chat && chat->family();
    setVisible(m_shown);
    if (!m_shown) return;
    setFixedHeight(kStripHeight);
    while (QLayoutItem* item = m_content->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater waits for the event loop, so the old widget is hidden at once; otherwise
            // it could show beneath the new one. Waiting also matters when the change came from a
            // click on that very chip.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the layout item over to the caller, and deleting the item doesn't delete
        // its widget.
        delete item;
    }
    const QList<FamilyStripEntry> entries = familyStripEntries(*m_session, m_chatId);
    if (entries.isEmpty()) {
        const LocationSharer* sharer = sharerIfAny(*m_session);
        const bool mine = sharer && sharer->isSharing(m_chatId);
        auto* line = new StripLine(mine ? QStringLiteral("Only you are sharing your location")
                                        : QStringLiteral("Nobody here is sharing their location"),
                                   this);
        connect(line, &QAbstractButton::clicked, this, &FamilyStrip::openMap);
        m_content->addWidget(line, 1, Qt::AlignVCenter);
        return;
    }
    auto* area = new SidewaysArea(this);
    area->setObjectName(QStringLiteral("family-people"));
    auto* chips = new QWidget;
    chips->setAutoFillBackground(false);
    auto* line = new QHBoxLayout(chips);
    // Leaves (44 - 28) / 2 = 8 pixels above and below, so chips 28 high fill the strip's 44
    // exactly.
    line->setContentsMargins(0, (kStripHeight - 28) / 2, 0, (kStripHeight - 28) / 2);
    line->setSpacing(6);
    for (const FamilyStripEntry& entry : entries) {
        auto* chip = new PersonChip(entry, chips);
        connect(chip, &QAbstractButton::clicked, this, &FamilyStrip::openMap);
        line->addWidget(chip);
    }
    // The area doesn't resize its widget, so the row must take its full width before it is handed
    // over.
    chips->adjustSize();
    // The area takes ownership here; until then the row has no parent.
    area->setWidget(chips);
    m_content->addWidget(area, 1);
}

void FamilyStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor tint = familyColour();
    // The faint tint is blended over the surface colour first, so the strip is filled with one
    // finished colour.
    tint.setAlphaF(0.07f);
    painter.fillRect(rect(), AppColors::over(tint, AppColors::surface()));
}

void FamilyStrip::openMap() {
    // A tap can arrive after the session has ended but before the strip is gone, and the new
    // screen needs a live session.
    if (!m_session || m_session->disposed()) return;
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new LocationScreen(*m_session, m_chatId), QStringLiteral("LocationScreen"));
}

void FamilyStrip::openPlaces() {
    if (!m_session || m_session->disposed()) return;
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new FamilyPlacesScreen(*m_session, m_chatId), QStringLiteral("FamilyPlacesScreen"));
}

// ---- The places screen ----

namespace {

const QString kTooMany = QStringLiteral("A family group can keep up to 10 places. Remove one first.");
const QString kCantFind = QStringLiteral("Can't find where you are. Is location on and allowed for Quilvaret?");
constexpr int kLongestName = 40;

QString quoted(const QString& text) {
    return QStringLiteral("\"") + text + QStringLiteral("\"");
}

// A state error shows its own words; anything else the common text.
QString failureText(const std::exception& error) {
    // The cast also matches classes derived from logic_error, such as std::invalid_argument.
    if (dynamic_cast<const std::logic_error*>(&error)) return QString::fromUtf8(error.what());
    return problems::errorText(error);
}

bool allowed(LocationPermission permission) {
    return permission == LocationPermission::WhileInUse || permission == LocationPermission::Always;
}

// The last position my own sharing has used, or nullopt without a sharer or before its first
// position. It needs no permission question and no wait, so the searches below try it first.
std::optional<GeoPoint> sharedLast(const Session& session) {
    const LocationSharer* sharer = sharerIfAny(session);
    if (!sharer || !sharer->last()) return std::nullopt;
    return GeoPoint{sharer->last()->latitude, sharer->last()->longitude};
}

TextLabel* bold(const QString& text, QWidget* parent) {
    return new TextLabel(text, AppFonts::strong(), &AppColors::ink, parent);
}

// One place of the list: its icon, name and size, and the remove button.
class PlaceRow : public QWidget {
public:
    PlaceRow(const FamilyPlace& place, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("place-") + place.n);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 8, 8, 8);
        row->setSpacing(14);
        row->addWidget(new IconView(Icon::Place, 24, &familyColour, this), 0, Qt::AlignVCenter);
        auto* words = new QVBoxLayout;
        words->setSpacing(2);
        auto* name = new TextLabel(place.n, AppFonts::font(15, QFont::Medium), &AppColors::ink, this);
        name->setObjectName(QStringLiteral("place-name-label"));
        // The radius is rounded to whole metres for show only: 149.6 reads "within 150 m".
        QString line = QStringLiteral("within ") + QString::number(qRound64(place.r)) + QStringLiteral(" m");
        if (!place.by.isEmpty()) line += QStringLiteral(" · ") + QStringLiteral("added by ") + place.by;
        auto* under = new TextLabel(line, AppFonts::small(), &AppColors::muted, this);
        under->setObjectName(QStringLiteral("place-line"));
        words->addWidget(name);
        words->addWidget(under);
        row->addLayout(words, 1);
        m_remove = new GlyphButton(Icon::DeleteOutline, QStringLiteral("Remove"), 40, this);
        m_remove->setObjectName(QStringLiteral("place-remove-") + place.n);
        m_remove->setToolTip(QStringLiteral("Remove"));
        row->addWidget(m_remove, 0, Qt::AlignVCenter);
    }
    GlyphButton* removeButton() const { return m_remove; }

private:
    GlyphButton* m_remove;
};

}  // namespace

// The list scrolls, while the "Add a place" button is a direct child of the screen and floats over
// it. That is why it is placed by hand and not by a layout.
FamilyPlacesScreen::FamilyPlacesScreen(Session& session, qint64 chatId, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("FamilyPlacesScreen"));
    const BarredPage page = barredPage(this, QStringLiteral("Family places"));
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("family-places-list"));
    m_rows = new QVBoxLayout(body);
    m_rows->setContentsMargins(0, 8, 0, 0);
    m_rows->setSpacing(0);
    QMargins padding = pagePadding(this);
    // 72 is the button's least height of 48 and its distance of 24 from the bottom edge, so the
    // last row can be scrolled clear of it.
    padding.setBottom(padding.bottom() + 72);  // room for the button over the list's end
    page.column->addWidget(scrollingColumn(body, Narrow::kPage, padding), 1);

    auto* add = new FilledButton(QStringLiteral("Add a place"), false, this);
    add->setObjectName(QStringLiteral("place-add"));
    add->setMinimumHeight(48);
    Theme::follow(add, [add] { add->setIcon(glyphIcon(Icon::AddLocation, 20, AppColors::onPrimary())); });
    // Inside the lambda the bare name would mean the local button, so the method has to be called
    // through this.
    connect(add, &QPushButton::clicked, this, [this] { runDetached(this->add(), "family places"); });
    m_add = add;
    connect(&session, &Session::changed, this, &FamilyPlacesScreen::rebuild);
    rebuild();
}

void FamilyPlacesScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeAdd();
}

// Keeps the button 24 pixels from the right and bottom edges, above the safe inset. In a window of
// 400 by 800 without an inset, a button of 140 by 48 lands at 236, 728. It must run after each
// change of size.
void FamilyPlacesScreen::placeAdd() {
    const QSize size = m_add->sizeHint().expandedTo(QSize(140, 48));
    m_add->setGeometry(width() - size.width() - 24, height() - size.height() - 24 - bottomSafeInset(this),
                       size.width(), size.height());
    m_add->raise();
}

// The flag stops a second add at its start, and the disabled button shows that one is running.
void FamilyPlacesScreen::setBusy(bool busy) {
    m_busy = busy;
    m_add->setEnabled(!busy);
}

// Throws the rows away and makes them again from the session. Nothing typed or chosen is lost,
// because the add dialog lives in its own route. With the session gone, the old rows stay as they
// are.
void FamilyPlacesScreen::rebuild() {
    if (!m_session || m_session->disposed()) return;
    clearRows(m_rows);
    const std::optional<ChatInfo> chat = m_session->chatById(m_chatId);
    auto* notice = new Notice(QStringLiteral("When someone who shares their live location here arrives at or leaves one "
                                             "of these places, the whole family group gets a line, like ") +
                                  quoted(QStringLiteral("Ruvi arrived at Home")) + QStringLiteral("."),
                              Icon::InfoOutline);
    notice->setObjectName(QStringLiteral("places-notice"));
    auto* noticeBox = new QWidget;
    auto* noticeRow = new QVBoxLayout(noticeBox);
    noticeRow->setContentsMargins(16, 8, 16, 12);
    noticeRow->addWidget(notice);
    m_rows->addWidget(noticeBox);

    const QList<FamilyPlace> places = FamilyPlaces::of(chat);
    if (places.isEmpty()) {
        auto* none = new TextLabel(QStringLiteral("No places yet. Add Home, School or Work."), AppFonts::body(),
                                   &AppColors::muted);
        none->setObjectName(QStringLiteral("places-none"));
        none->setContentsMargins(16, 8, 16, 12);
        m_rows->addWidget(none);
    }
    for (const FamilyPlace& place : places) {
        auto* row = new PlaceRow(place, nullptr);
        // The lambda keeps its own copy of the place, since the list it came from ends with this
        // method.
        connect(row->removeButton(), &QAbstractButton::clicked, this,
                [this, place] { runDetached(removePlace(place), "family places"); });
        m_rows->addWidget(row);
    }
    m_rows->addSpacing(8);
    m_rows->addWidget(new Divider);

    // The precision changes only the explanation below the switch. The switch keeps its stored
    // value and can still be flipped while sharing is rough. Without a chat, the settings are read
    // from an empty object.
    const bool exact = LocationSettings2::fromLocal(chat ? chat->local() : Json::object()).precision == u"exact";
    auto* alerts = new SwitchTile(Icon::NotificationsActive, QStringLiteral("Tell the family when I arrive or leave"),
                                  exact ? QStringLiteral("Only while you share your live location here. Your choice, on "
                                                         "this device.")
                                        : QStringLiteral("Only works when you share your exact location here (you share a "
                                                         "rough one now)."),
                                  FamilyPlaces::alertsOn(chat));
    alerts->setObjectName(QStringLiteral("place-alerts-mine"));
    // The lambda takes a guarded session and the chat id, so the write uses nothing of the screen.
    const QPointer<Session> session = m_session;
    const qint64 chatId = m_chatId;
    connect(alerts, &SwitchTile::toggledByUser, this, [session, chatId](bool on) {
        if (session) runDetached(FamilyPlaces::setAlerts(*session, chatId, on), "family places");
    });
    m_rows->addWidget(alerts);
    m_rows->addStretch(1);
    placeAdd();
}

// Takes the place by value: a session change while the question is open deletes the row that
// started this, and the place must outlive it.
QCoro::Task<void> FamilyPlacesScreen::removePlace(FamilyPlace place) {
    // The screen can be closed during each wait. The guard turns null then, and members may be
    // touched only after testing it.
    QPointer<FamilyPlacesScreen> self(this);
    ConfirmOptions options;
    options.yes = QStringLiteral("Remove");
    options.yesKey = QStringLiteral("place-remove-yes");
    QCoro::Task<bool> asking =
        confirm(this, QStringLiteral("Remove ") + quoted(place.n) + QStringLiteral("?"),
                QStringLiteral("Nobody in the family will be told about arriving or leaving it any more."), options);
    const bool yes = co_await std::move(asking);
    // The order counts: m_session is a member, so it may be read only once self is known to be
    // alive.
    if (!yes || !self || !m_session) co_return;
    try {
        QCoro::Task<void> removing = FamilyPlaces::remove(*m_session, m_chatId, place.id);
        co_await std::move(removing);
    } catch (const std::exception& error) {
        if (self) toast(this, problems::errorText(error));
    }
}

// Runs the whole adding: limit, dialog, name, position, write. Where the user backs out, it ends
// without a message; a missing name, a missing position or a failed write gives a toast.
QCoro::Task<void> FamilyPlacesScreen::add() {
    QPointer<FamilyPlacesScreen> self(this);
    if (m_busy || !m_session) co_return;
    // Checked before the dialog opens, so nobody fills it in for nothing.
    if (FamilyPlaces::of(m_session->chatById(m_chatId)).size() >= FamilyPlaces::kMostPlaces) {
        toast(this, kTooMany);
        co_return;
    }
    // Taken once and used to the end. The answer holds an index into this very list, so fetching
    // it again after a session change could point at another member.
    const QList<PlaceOffer> offers = placeOffers(*m_session, m_chatId);
    QCoro::Task<std::optional<Answer>> asking = ask(offers, mineKnown());
    const std::optional<Answer> answer = co_await std::move(asking);
    if (!self || !answer || !m_session) co_return;
    // A name of spaces only counts as empty.
    const QString name = answer->name.trimmed();
    if (name.isEmpty()) {
        toast(this, QStringLiteral("Give the place a name, like Home or School."));
        co_return;
    }
    std::optional<GeoPoint> point;
    // The choice is coded as a number: -2 picks on the map, -1 is my own position, and 0 or more
    // is an index into offers.
    if (answer->where == -2) {
        QCoro::Task<std::optional<GeoPoint>> starting = pickerStart(offers);
        const std::optional<GeoPoint> start = co_await std::move(starting);
        if (!self || !m_session) co_return;
        QCoro::Task<std::optional<GeoPoint>> picking =
            PlacePickerScreen::pick(this, *m_session, m_chatId, name, answer->radius, start);
        point = co_await std::move(picking);
        // Leaving the picker without a point ends the adding quietly, before the button has been
        // disabled.
        if (!self || !point || !m_session) co_return;
    }
    // No dialog covers the screen from here on, and finding the position can take seconds, so the
    // button is blocked. The ways out below must pass the release at the end, unless the screen is
    // gone.
    setBusy(true);
    if (!point) {
        // Skipped when the map has already given a point. With two offers, 1 takes the second
        // member's position, while -1 falls through to finding my own.
        if (answer->where >= 0 && answer->where < offers.size()) {
            point = offers[answer->where].point;
        } else {
            QCoro::Task<std::optional<GeoPoint>> finding = findMe();
            point = co_await std::move(finding);
            if (!self) co_return;
        }
    }
    // Only finding my own position can leave the point empty here.
    if (!point) {
        toast(this, kCantFind);
    } else if (m_session) {
        try {
            QCoro::Task<FamilyPlace> adding =
                FamilyPlaces::add(*m_session, m_chatId, point->latitude, point->longitude, name, answer->radius);
            co_await std::move(adding);
            if (self)
                toast(this, QStringLiteral("Added ") + quoted(name) +
                                QStringLiteral(". The family is told when someone sharing here arrives or leaves."));
        } catch (const std::exception& error) {
            // Uses failureText, so a state error raised while adding is shown in its own words.
            if (self) toast(this, failureText(error));
        }
    }
    // Reached after success, after a caught error and after a missing position alike.
    if (self) setBusy(false);
}

// A quick look without waiting or asking for permission; it only decides how the dialog starts.
// False doesn't rule out that findMe gets a position later.
bool FamilyPlacesScreen::mineKnown() const {
    if (!m_session) return false;
    if (sharedLast(*m_session)) return true;
    try {
        return LocationAccess::instance().lastKnown().has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// Shows the dialog and waits for its route to close. Gives the filled answer after "Add", and
// nullopt after "Cancel", another way of closing or when there is no root navigator.
QCoro::Task<std::optional<FamilyPlacesScreen::Answer>> FamilyPlacesScreen::ask(QList<PlaceOffer> offers,
                                                                               bool mineKnown) {
    Navigator* root = Navigator::root(this);
    if (!root) co_return std::nullopt;
    // Shared between this coroutine and the click handlers, which write into it while the
    // coroutine waits.
    auto answer = std::make_shared<Answer>();
    // Starts on the map choice, so that just pressing "Add" doesn't lead to a search for a
    // position that isn't known yet.
    if (!mineKnown) answer->where = -2;
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(10);
    auto* heading = new TextLabel(QStringLiteral("Add a place"), AppFonts::font(19, QFont::DemiBold), &AppColors::ink, card);
    heading->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(heading);

    TextFieldOptions nameOptions;
    nameOptions.label = QStringLiteral("Name");
    nameOptions.hint = QStringLiteral("Home, School, Work...");
    nameOptions.inputHints = Qt::ImhPreferUppercase;
    auto* name = new TextField(nameOptions, card);
    name->setObjectName(QStringLiteral("place-name"));
    column->addWidget(name);
    auto* counter = new TextLabel(QString(), AppFonts::fieldNote(), &AppColors::muted, card);
    counter->setObjectName(QStringLiteral("place-name-count"));
    counter->setAlignment(Qt::AlignRight);
    limitLength(name, kLongestName, counter);
    column->addWidget(counter);

    auto* quick = new ChipRow(card);
    QList<Chip*> quickChips;
    for (const QString& word : {QStringLiteral("Home"), QStringLiteral("School"), QStringLiteral("Work")}) {
        auto* chip = new Chip(word);
        chip->setObjectName(QStringLiteral("place-quick-") + word);
        // Replaces what was typed; the cursor goes to the end so that the user can type on, as in
        // "Home 2".
        QObject::connect(chip, &QAbstractButton::clicked, name, [name, word] {
            name->setText(word);
            name->moveCursorToEnd();
        });
        quickChips << chip;
    }
    quick->setChips(quickChips);
    column->addWidget(quick);

    column->addSpacing(4);
    column->addWidget(bold(QStringLiteral("Where"), card));
    QList<RadioTile*> wheres;
    QList<int> values;
    // Adds the tile and its value together, so both lists keep the same index. It captures by
    // reference, which works because it is called only before this coroutine first waits.
    const auto addWhere = [&](const QString& label, int value, const QString& key, const QString& line = {}) {
        auto* tile = new RadioTile(label, line, value == answer->where, card);
        tile->setObjectName(key);
        wheres << tile;
        values << value;
        column->addWidget(tile);
    };
    addWhere(QStringLiteral("Where I am now"), -1, QStringLiteral("place-where-me"),
             mineKnown ? QString() : QStringLiteral("Your position isn't known yet"));
    for (int i = 0; i < offers.size(); ++i)
        addWhere(QStringLiteral("Where ") + offers[i].name + QStringLiteral(" is now"), i,
                 QStringLiteral("place-where-") + QString::number(i));
    addWhere(QStringLiteral("Pick on the map"), -2, QStringLiteral("place-where-map"));
    // Connected after all tiles exist, because each handler copies the lists as they are now. With
    // two offers the values are -1, 0, 1, -2, so a tap on the third tile stores 1 and clears the
    // others.
    for (int i = 0; i < wheres.size(); ++i)
        QObject::connect(wheres[i], &QAbstractButton::clicked, card, [wheres, values, i, answer] {
            answer->where = values[i];
            for (int k = 0; k < wheres.size(); ++k) wheres[k]->setChosen(k == i);
        });

    column->addSpacing(4);
    column->addWidget(bold(QStringLiteral("Size"), card));
    auto* sizes = new ChipRow(card);
    QList<Chip*> sizeChips;
    const QList<std::pair<QString, int>> sizeChoices{
        {QStringLiteral("Small (100 m)"), 100}, {QStringLiteral("Medium (200 m)"), 200}, {QStringLiteral("Large (500 m)"), 500}};
    for (const auto& [label, metres] : sizeChoices) {
        auto* chip = new Chip(label, true);
        chip->setObjectName(QStringLiteral("place-size-") + QString::number(metres));
        chip->setChecked(metres == answer->radius);
        sizeChips << chip;
    }
    // A second loop for the same reason: the handlers need the complete list of chips. Position i
    // means the same size in both lists.
    for (int i = 0; i < sizeChips.size(); ++i) {
        const int metres = sizeChoices[i].second;
        QObject::connect(sizeChips[i], &QAbstractButton::clicked, card, [sizeChips, i, metres, answer] {
            answer->radius = metres;
            // Sets each chip by hand, so exactly one stays checked, also when the checked one is
            // tapped again.
            for (int k = 0; k < sizeChips.size(); ++k) sizeChips[k]->setChecked(k == i);
        });
    }
    sizes->setChips(sizeChips);
    column->addWidget(sizes);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new TextButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("place-cancel"));
    auto* save = new FilledButton(QStringLiteral("Add"));
    save->setObjectName(QStringLiteral("place-save"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addSpacing(4);
    column->addLayout(buttons);

    QScrollArea* scroll = scrollingDialog(card, QStringLiteral("place-add-dialog"), 460);
    // As high as its content, up to the window's height, where it scrolls.
    scroll->setMinimumHeight(std::min(card->sizeHint().height(), root->height() - 64));
    QObject::connect(cancel, &QPushButton::clicked, scroll, [scroll] { Navigator::closeRouteOf(scroll, false); });
    QObject::connect(save, &QPushButton::clicked, scroll, [scroll, name, answer] {
        // The name is read before the route closes, while the field surely still exists. Place and
        // size are already in the answer from their own handlers.
        answer->name = name->text();
        Navigator::closeRouteOf(scroll, true);
    });
    Route* route = root->showOverlay(scroll, RouteKind::Dialog, QStringLiteral("place-add"));
    name->editor()->setFocus();
    QCoro::Task<QVariant> waiting = route->result();
    const QVariant yes = co_await std::move(waiting);
    // A route closed in another way may carry no value; that counts as cancelling.
    if (!yes.isValid() || !yes.toBool()) co_return std::nullopt;
    co_return *answer;
}

// Finds my position, from the cheapest source to the slowest: the sharer's last one, then a fresh
// one from the device. After its first wait it touches no member, so the screen may close
// meanwhile.
QCoro::Task<std::optional<GeoPoint>> FamilyPlacesScreen::findMe() {
    if (!m_session) co_return std::nullopt;
    if (const std::optional<GeoPoint> shared = sharedLast(*m_session)) co_return shared;
    try {
        QCoro::Task<std::optional<QString>> blocking = LocationSharer::blocker();
        // The reason itself is dropped; the caller shows one common text for each failure.
        if (const std::optional<QString> reason = co_await std::move(blocking)) co_return std::nullopt;
        LocationAccess& access = LocationAccess::instance();
        QCoro::Task<LocationPermission> checking = access.check();
        LocationPermission permission = co_await std::move(checking);
        // The system question is put only for a plain denial. The other values that don't allow
        // access end at the next test.
        if (permission == LocationPermission::Denied) {
            QCoro::Task<LocationPermission> asking = access.ask();
            permission = co_await std::move(asking);
        }
        if (!allowed(permission)) co_return std::nullopt;
        // Waits at most 15 seconds for a fresh position; errors on the way end in the handler
        // below as nullopt.
        QCoro::Task<Position> fresh = access.current(std::chrono::milliseconds(15'000));
        const Position fix = co_await std::move(fresh);
        co_return GeoPoint{fix.latitude, fix.longitude};
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Finds only where the map opens, so a rough guess will do. It tries the sharer's last position,
// the device's last known one, the first offer and the first stored place. Unlike findMe, it
// doesn't ask for permission or wait for a fresh position.
QCoro::Task<std::optional<GeoPoint>> FamilyPlacesScreen::pickerStart(QList<PlaceOffer> offers) {
    if (!m_session) co_return std::nullopt;
    if (const std::optional<GeoPoint> shared = sharedLast(*m_session)) co_return shared;
    try {
        LocationAccess& access = LocationAccess::instance();
        QCoro::Task<LocationPermission> checking = access.check();
        const LocationPermission permission = co_await std::move(checking);
        if (allowed(permission))
            if (const std::optional<Position> known = access.lastKnown())
                co_return GeoPoint{known->latitude, known->longitude};
    } catch (const std::exception&) {
        // falls back on the family's own points
    }
    // Offers are in ascending order of member id, so the first is the one with the lowest id, not
    // the nearest or newest.
    if (!offers.isEmpty()) co_return offers.first().point;
    if (!m_session) co_return std::nullopt;
    const QList<FamilyPlace> places = FamilyPlaces::of(m_session->chatById(m_chatId));
    if (!places.isEmpty()) co_return GeoPoint{places.first().lat, places.first().lng};
    // Without a start the picker is still opened, as the caller passes the empty value on.
    co_return std::nullopt;
}
