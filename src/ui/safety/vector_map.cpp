/*
 * Puts the base layer under a map and paints the credit label over it. start() joins or begins the
 * shared load of the style, whose outcome reaches each map through a waiter or, if already known,
 * directly; draw() then sets either the vector layer or the raster fallback and clears the other.
 * Loads are shared by server address and token, so a change of either begins a new one. The credit
 * label is independent of this and keeps its place by watching its parent's events.
 */
#include "ui/safety/vector_map.h"

#include <QEvent>
#include <QPainter>
#include <stdexcept>
#include <vector>

#include "core/base/abi_io.h"
#include "core/base/console.h"
#include "platform/map/map_style.h"
#include "platform/map/map_view.h"
#include "platform/map/vector_layer.h"
#include "ui/theme/app_fonts.h"

namespace {

// The outcome of one load: done without a style means it failed. The waiters are called once,
// after done turns true.
struct LoadState {
    bool done = false;
    std::optional<MapStyle> style;
    std::vector<std::function<void()>> waiters;
};

// The last load started, for the server address and token it was started for.
struct SharedLoad {
    QString key;
    std::shared_ptr<LoadState> load;
};

SharedLoad& shared() {
    static SharedLoad value;
    return value;
}

constexpr char kUserAgent[] = "app.quilvaret.desktop";

// Takes its arguments by value because it can run on after start() has returned. An error ends
// here: the waiters learn of it from the empty style.
QCoro::Task<void> runLoad(std::shared_ptr<LoadState> state, QString address, Api::Headers headers) {
    try {
        QCoro::Task<MapStyle> loading = OurMap::load()(std::move(address), std::move(headers));
        state->style = co_await loading;
    } catch (const std::exception&) {
    }
    // Set before the waiters run, so a map that joins this load from one of them finishes directly
    // instead of queueing too late. The comparison below spares a newer load begun for another
    // key.
    state->done = true;
    // A failed load is not kept: the next map to start tries again.
    if (!state->style && shared().load == state) shared().load.reset();
    // Each waiter holds the state that holds the waiter; moving the list out breaks that circle,
    // so the state can be freed.
    const std::vector<std::function<void()>> waiters = std::move(state->waiters);
    for (const auto& waiter : waiters) waiter();
}

QCoro::Task<QByteArray> signedOut() {
    throw std::runtime_error("signed out");
    // Not reached, but it makes this a coroutine: the error then surfaces when the task is
    // awaited, not at the call.
    co_return QByteArray();
}

}  // namespace

OurMap::Load& OurMap::load() {
    static Load value = &OurMap::readStyle;
    return value;
}

QCoro::Task<MapStyle> OurMap::readStyle(QString address, Api::Headers headers) {
    const QUrl url(address);
    std::optional<QString> token;
    for (const auto& [name, value] : headers)
        if (name.compare("Authorization", Qt::CaseInsensitive) == 0 && value.startsWith("Bearer "))
            token = QString::fromUtf8(value.mid(7));
    // A client of the style's own server: the token goes along to it and to nowhere else.
    Api client(url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(), token);
    const Api::Headers asked{{"Accept", "application/json"}, {"User-Agent", kUserAgent}};
    QCoro::Task<QByteArray> fetching = client.fetch(url, asked);
    const QByteArray text = co_await fetching;
    QString why;
    std::optional<VectorStyle> style = map_style::read(text, url, &why);
    if (!style) throw std::runtime_error("unreadable map style: " + why.toStdString());
    // Sources that already list tiles need no request. The rest are described one after another,
    // and a single failure fails the whole style.
    for (StyleSource& source : style->sources) {
        if (!source.tiles.isEmpty()) continue;
        QCoro::Task<QByteArray> describing = client.fetch(source.url, asked);
        const QByteArray description = co_await describing;
        if (!map_style::readTileDescription(description, source.url, source, &why))
            throw std::runtime_error("unreadable tile description: " + why.toStdString());
    }
    co_return MapStyle{std::make_shared<const VectorStyle>(std::move(*style))};
}

bool& OurMap::shown() {
    static bool value = !underTest();
    return value;
}

void OurMap::forgetShared() {
    shared() = SharedLoad{};
}

OurMap::OurMap(Api& api, MapView* map, std::shared_ptr<TileLayer> fallback)
    : QObject(map), m_api(&api), m_map(map), m_fallback(std::move(fallback)) {}

OurMap::~OurMap() = default;

OurMap::Drawing OurMap::drawing() const {
    if (m_style) return Drawing::Vector;
    return m_failed ? Drawing::Raster : Drawing::Nothing;
}

void OurMap::start() {
    if (m_started || !m_api) return;
    m_started = true;
    const QString token = m_api->token().value_or(QString());
    const QString key = m_api->base() + u'|' + token;
    SharedLoad& now = shared();
    // A matching key with no load means that the last one failed, so it is tried again.
    if (now.key != key || !now.load) {
        now.key = key;
        now.load = std::make_shared<LoadState>();
        const Api::Headers headers{{"Authorization", "Bearer " + token.toUtf8()}};
        runDetached(runLoad(now.load, m_api->base() + QStringLiteral("/api/v1/map/style"), headers), "map");
    }
    // The task starts running at the call, so a load that fails before its first suspension has
    // already reset now.load. The blank state then has no style, and finish() falls back to
    // raster.
    const std::shared_ptr<LoadState> state = now.load ? now.load : std::make_shared<LoadState>();
    const auto finish = [self = QPointer<OurMap>(this), state] {
        if (!self) return;
        if (state->style) self->m_style = state->style;
        else self->m_failed = true;
        self->draw();
    };
    if (state->done || !now.load) finish();
    else state->waiters.push_back(finish);
}

void OurMap::draw() {
    if (!m_map) return;
    switch (drawing()) {
        case Drawing::Vector: {
            // Held weakly, since the layer may still fetch after the Api is gone; such a request
            // fails as signed out.
            const QPointer<Api> client = m_api;
            VectorLayer::Fetch fetch = [client](QUrl address) -> QCoro::Task<QByteArray> {
                if (!client) return signedOut();
                // Api::fetch adds the bearer token, and only when the address is the account's own server.
                return client->fetch(address, {{"User-Agent", kUserAgent}, {"Accept", "application/x-protobuf,*/*"}});
            };
            m_map->setTileLayers({});
            m_map->setVectorLayer(m_style->style ? std::make_shared<VectorLayer>(m_style->style, std::move(fetch)) : nullptr);
            break;
        }
        case Drawing::Raster:
            m_map->setVectorLayer(nullptr);
            m_map->setTileLayers(m_fallback ? QList<std::shared_ptr<TileLayer>>{m_fallback} : QList<std::shared_ptr<TileLayer>>{});
            break;
        case Drawing::Nothing:
            m_map->setVectorLayer(nullptr);
            m_map->setTileLayers({});
            break;
    }
}

// ---- MapCredit ----

namespace {

constexpr int kAcross = 4;
constexpr int kDown = 1;

QFont creditFont() {
    return AppFonts::font(10);
}

}  // namespace

MapCredit::MapCredit(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("map-credit"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(text());
    resize(sizeHint());
    if (parent) parent->installEventFilter(this);
}

QString MapCredit::text() {
    return QStringLiteral("OpenFreeMap © OpenMapTiles Data from OpenStreetMap");
}

QSize MapCredit::sizeHint() const {
    const QFontMetrics metrics(creditFont());
    // The padding adds 4 + 4 + 1 to the text's width and 1 + 1 to its height.
    return {metrics.horizontalAdvance(text()) + 2 * kAcross + 1, metrics.height() + 2 * kDown};
}

bool MapCredit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        resize(sizeHint());
        // In a parent 400 high, a label 16 high lands at y = 400 - 16 - 6 = 378.
        move(8, parentWidget()->height() - height() - 6);
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

void MapCredit::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // An alpha of 179 out of 255 lets about 30% of the map show through.
    painter.fillRect(rect(), QColor(255, 255, 255, 179));
    painter.setFont(creditFont());
    painter.setPen(QColor(0x42, 0x42, 0x42));
    painter.drawText(rect().adjusted(kAcross, kDown, -kAcross, -kDown), Qt::AlignLeft | Qt::AlignVCenter, text());
}
