#include "ui/safety/vector_map.h"

#include <QEvent>
#include <QPainter>
#include <stdexcept>
#include <vector>

#include "core/base/abi_io.h"
#include "core/base/console.h"
#include "platform/map/map_view.h"
#include "ui/theme/app_fonts.h"

namespace {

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

QCoro::Task<MapStyle> noStyleReader(QString, Api::Headers) {
    throw std::runtime_error("no vector style reader in this build");
    co_return MapStyle{};
}

QCoro::Task<void> runLoad(std::shared_ptr<LoadState> state, QString address, Api::Headers headers) {
    try {
        QCoro::Task<MapStyle> loading = OurMap::load()(std::move(address), std::move(headers));
        state->style = co_await loading;
    } catch (const std::exception&) {
    }
    state->done = true;
    // A failed load is not kept: the next map to start tries again.
    if (!state->style && shared().load == state) shared().load.reset();
    const std::vector<std::function<void()>> waiters = std::move(state->waiters);
    for (const auto& waiter : waiters) waiter();
}

}  // namespace

OurMap::Load& OurMap::load() {
    static Load value = noStyleReader;
    return value;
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
    if (now.key != key || !now.load) {
        now.key = key;
        now.load = std::make_shared<LoadState>();
        const Api::Headers headers{{"Authorization", "Bearer " + token.toUtf8()}};
        runDetached(runLoad(now.load, m_api->base() + QStringLiteral("/api/v1/map/style"), headers), "map");
    }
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
    // Without a vector tile renderer a loaded style adds no layer of its own.
    if (drawing() == Drawing::Raster && m_fallback) m_map->setTileLayers({m_fallback});
    else m_map->setTileLayers({});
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
    return {metrics.horizontalAdvance(text()) + 2 * kAcross + 1, metrics.height() + 2 * kDown};
}

bool MapCredit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        resize(sizeHint());
        move(8, parentWidget()->height() - height() - 6);
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

void MapCredit::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(255, 255, 255, 179));
    painter.setFont(creditFont());
    painter.setPen(QColor(0x42, 0x42, 0x42));
    painter.drawText(rect().adjusted(kAcross, kDown, -kAcross, -kDown), Qt::AlignLeft | Qt::AlignVCenter, text());
}
