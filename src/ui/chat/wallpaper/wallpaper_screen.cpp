/*
 * Shows the wallpaper choices as groups of preview tiles, and stores the one that is picked.
 * pickWallpaper() works out the current value, pushes a WallpaperScreen and waits for its result;
 * a click on a tile closes the screen with that tile's value. The value crosses the navigator as a
 * QVariant, so resultOf() and valueOf() must stay exact opposites. The answer then goes either to
 * the value for all chats or to the one chat's local data. WallpaperAllTile is the settings row
 * that opens the screen for all chats and shows the present choice.
 */
#include "ui/chat/wallpaper/wallpaper_screen.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/console.h"
#include "core/chat/models.h"
#include "core/session/session.h"
#include "ui/chat/wallpaper/wallpaper_view.h"
#include "ui/chat/wallpaper/wallpapers.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kLabelWidth = 76;  // a tile's label may be wider than its preview
constexpr int kLabelLines = 2;
constexpr int kGap = 12;
constexpr qreal kRadius = 10;

// One choice: its live preview above its label; the chosen one is ringed in the accent colour with a tick.
class WallpaperTile : public QAbstractButton {
public:
    WallpaperTile(const WallpaperChoice& choice, const Json& previews, bool selected, QWidget* parent)
        : QAbstractButton(parent), m_previews(previews), m_selected(selected) {
        setText(choice.name);
        // The checked state set here is separate from the ring and tick, which are painted from
        // m_selected. That is fixed at construction, so a click does not change the drawing before
        // the screen closes.
        setCheckable(true);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(choice.name);
        // The size is fixed, with room for two label lines even when the name is short, so the
        // tiles in a row line up and TileWrap can rely on width() and height().
        setFixedSize(kLabelWidth, WallpaperScreen::kTileHeight + 6 + labelHeight());
        Theme::follow(this, [this] { update(); });
    }
    bool selected() const { return m_selected; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Centres the preview over the wider label area.
        const QRectF box((width() - WallpaperScreen::kTileWidth) / 2.0, 0, WallpaperScreen::kTileWidth,
                         WallpaperScreen::kTileHeight);
        QPainterPath rounded;
        rounded.addRoundedRect(box, kRadius, kRadius);
        // The clip rounds the corners of the picture. It is undone before the border is drawn, or
        // it would also cut into the border's smoothed edge.
        painter.save();
        painter.setClipPath(rounded);
        painter.drawPixmap(box.topLeft(), WallpaperView::picture(m_previews, WallpaperView::kPreviewScale,
                                                                 box.size().toSize(), devicePixelRatioF()));
        painter.restore();
        // A pen is centred on its path, so the outline is moved inwards by half its width: 1.25
        // pixels for the chosen tile and 0.5 for the others. The whole stroke then stays inside
        // the preview.
        const qreal border = m_selected ? 2.5 : 1.0;
        painter.setPen(QPen(m_selected ? AppColors::primary() : AppColors::line(), border));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(border / 2, border / 2, -border / 2, -border / 2), kRadius, kRadius);
        if (m_selected) {
            // The tick has to stand out from the wallpaper, so its colour depends on the
            // wallpaper's base colour as well as the app's ink colour.
            const bool dark = Wallpapers::isDark(Wallpapers::baseColour(m_previews));
            painter.setPen(dark ? QColor(Qt::white) : AppColors::ink());
            painter.setFont(AppIcons::font(24));
            painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(Icon::Check));
        }
        painter.setPen(AppColors::ink());
        painter.setFont(AppFonts::small());
        const QRect label(0, WallpaperScreen::kTileHeight + 6, width(), labelHeight());
        // The name is shortened as if it were one line of 2 * 76 = 152 pixels, then wrapped inside
        // the label area.
        const QFontMetrics metrics(AppFonts::small());
        painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                         metrics.elidedText(text(), Qt::ElideRight, width() * kLabelLines));
    }

private:
    // Used for both the tile's fixed height and the label's rectangle, so the two agree.
    static int labelHeight() { return QFontMetrics(AppFonts::small()).lineSpacing() * kLabelLines; }

    Json m_previews;
    bool m_selected;
};

// Tiles of one group, wrapping onto as many rows as the width needs.
class TileWrap : public QWidget {
public:
    explicit TileWrap(QWidget* parent = nullptr) : QWidget(parent) {
        // Marks the height as depending on the width, so the surrounding layout asks
        // heightForWidth() and leaves room for the wrapped rows.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // Only records the tile. Its position is set by the next resizeEvent(), so tiles are to be
    // added before the widget is first laid out.
    void add(WallpaperTile* tile) {
        tile->setParent(this);
        m_tiles.append(tile);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(width, false); }
    // Prefers four tiles to a row: 4 * (76 + 12) = 352 pixels, where a fifth tile would start at
    // 352 and wrap.
    QSize sizeHint() const override { return {4 * (kLabelWidth + kGap), heightForWidth(4 * (kLabelWidth + kGap))}; }
    QSize minimumSizeHint() const override { return {kLabelWidth, heightForWidth(kLabelWidth)}; }

protected:
    void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

private:
    // Walks the tiles from left to right and returns the total height; the tiles are moved only
    // when `place` is true, so the size queries have no side effects. At width 340 the fourth tile
    // starts at 264 and ends at exactly 340, so it fits, while the fifth would start at 352 and
    // goes to the next row.
    int arrange(int width, bool place) const {
        int x = 0, y = 0, rowHeight = 0;
        for (WallpaperTile* tile : m_tiles) {
            // The test for x > 0 keeps a tile that is wider than the space in its row, instead of
            // leaving an empty row above it.
            if (x > 0 && x + tile->width() > width) {
                x = 0;
                y += rowHeight + kGap;
            }
            if (place) tile->move(x, y);
            x += tile->width() + kGap;
            rowHeight = std::max(rowHeight, tile->height());
        }
        // No gap is added after the last row, and an empty group takes no height.
        return m_tiles.isEmpty() ? 0 : y + rowHeight;
    }
    QList<WallpaperTile*> m_tiles;
};

}  // namespace

WallpaperScreen::WallpaperScreen(Json current, Json all, bool forChat, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wallpaper-screen"));
    BarredPage page = barredPage(this, forChat ? QStringLiteral("Wallpaper") : QStringLiteral("Wallpaper for all chats"));
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    // Adds one heading and its wrapped tiles to the column. The helper captures by reference,
    // which works because it is used only inside this constructor.
    const auto group = [&](const QString& heading, const QList<WallpaperChoice>& choices, const QString& key) {
        auto* title = new TextLabel(heading, AppFonts::strong(), &AppColors::ink);
        layout->addWidget(title);
        auto* wrap = new TileWrap;
        wrap->setObjectName(key);
        for (const WallpaperChoice& choice : choices) {
            // "Same as all chats" previews the all-chats value
            const Json previews = choice.value == Json("") ? all : choice.value;
            // The chosen tile is found by comparing JSON values, so if `current` equals none of
            // the choices, no tile is ringed.
            auto* tile = new WallpaperTile(choice, previews, choice.value == current, wrap);
            // The quotes that the dump puts round a string are dropped: the string "abc" gives
            // wallpaper-abc and the number 5 gives wallpaper-5.
            tile->setObjectName(QStringLiteral("wallpaper-") + QString::fromUtf8(json::dump(choice.value)).remove(u'"'));
            const QVariant result = resultOf(choice.value);
            // The result is captured by value because the click comes long after the loop has
            // ended.
            connect(tile, &QAbstractButton::clicked, this, [this, result] { Navigator::closeRouteOf(this, result); });
            wrap->add(tile);
        }
        layout->addWidget(wrap);
        layout->addSpacing(8);
    };
    // This choice is offered only for a single chat, as the value for all chats has nothing to
    // fall back on.
    if (forChat) group(QStringLiteral("This chat"), {{Json(""), QStringLiteral("Same as all chats")}}, QStringLiteral("wallpaper-group-chat"));
    group(QStringLiteral("Zuli doodles"), Wallpapers::doodles(), QStringLiteral("wallpaper-group-doodles"));
    group(QStringLiteral("Gradients"), Wallpapers::gradients(), QStringLiteral("wallpaper-group-gradients"));
    group(QStringLiteral("Plain colours"), Wallpapers::plains(), QStringLiteral("wallpaper-group-plains"));
    auto* note = new TextLabel(QStringLiteral("Kept on this device only. Nobody else sees your wallpaper."),
                               AppFonts::small(), &AppColors::muted);
    note->setWordWrap(true);
    layout->addWidget(note);
    page.column->addWidget(scrollingColumn(column, Narrow::kPage, QMargins(20, 16, 20, 32)), 1);
}

std::optional<Json> WallpaperScreen::valueOf(const QVariant& result) {
    // Nothing was picked. This differs from an empty string, which is a real answer and means
    // "Same as all chats".
    if (!result.isValid() || result.isNull()) return std::nullopt;
    if (result.typeId() == QMetaType::LongLong) return Json(result.toLongLong());
    return Json(result.toString().toStdString());
}

QVariant WallpaperScreen::resultOf(const Json& value) {
    // The integer is stored as qlonglong because valueOf() recognises only that type as a number;
    // a plain int holding 5 would come back as the string "5". Values that are neither integers
    // nor strings become an empty string.
    if (value.is_number_integer()) return QVariant::fromValue<qlonglong>(value.get<qint64>());
    return QVariant(QString::fromStdString(value.is_string() ? value.get<std::string>() : std::string()));
}

QCoro::Task<void> pickWallpaper(QWidget* context, Session& session, std::optional<qint64> chatId) {
    Navigator* navigator = Navigator::root(context);
    if (!navigator) co_return;
    // The session may end while the screen is open, so after the wait it is reached through this
    // pointer and not through the reference.
    QPointer<Session> alive(&session);
    const Json all = Wallpapers::allOf(session).value();
    Json current = all;
    if (chatId) {
        // A chat starts from "Same as all chats" and takes its own value only if the chat is found
        // and has one set. The screen therefore marks the fallback tile, not the wallpaper it
        // stands for.
        current = Json("");
        if (const std::optional<ChatInfo> chat = session.chatById(*chatId))
            if (const Json* own = json::find(chat->local(), Wallpapers::kChatKey); own && Wallpapers::isSet(*own))
                current = *own;
    }
    auto* screen = new WallpaperScreen(current, all, chatId.has_value());
    QCoro::Task<QVariant> asking = navigator->pushForResult(screen, QStringLiteral("WallpaperScreen"));
    const QVariant answer = co_await asking;
    const std::optional<Json> chosen = WallpaperScreen::valueOf(answer);
    // Leaving the screen without a choice changes nothing.
    if (!chosen || !alive) co_return;
    if (!chatId) {
        Wallpapers::setAll(*alive, *chosen);
        co_return;
    }
    // "Same as all chats" removes the chat's own value
    const Json stored = *chosen == Json("") ? Json(nullptr) : *chosen;
    // Only the wallpaper's key is passed, with null as the value when the chat goes back to the
    // common one.
    QCoro::Task<void> storing = alive->setChatLocal(*chatId, Json{{Wallpapers::kChatKey, stored}});
    co_await storing;
}

// The line of text is set once from the current value and then again whenever the holder reports a
// change, so the row does not need to wait for the picker's answer.
WallpaperAllTile::WallpaperAllTile(Session& session, QWidget* parent)
    : Tile(Icon::Image, QStringLiteral("Wallpaper"), lineFor(Wallpapers::allOf(session).value()), parent),
      m_session(&session) {
    setObjectName(QStringLiteral("wallpaper-all"));
    WallpaperHolder& holder = Wallpapers::allOf(session);
    connect(&holder, &WallpaperHolder::changed, this, [this, holder = QPointer<WallpaperHolder>(&holder)] {
        if (holder) set(Icon::Image, QStringLiteral("Wallpaper"), lineFor(holder->value()));
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        // No chat id is passed, so the choice applies to all chats.
        if (m_session) runDetached(pickWallpaper(this, *m_session), "wallpaper");
    });
}

// The constructor calls this while the base class is still being set up, so it must work from its
// argument alone and not from members.
QString WallpaperAllTile::lineFor(const Json& value) {
    return Wallpapers::nameOf(value) + QStringLiteral(". A chat can have its own.");
}
