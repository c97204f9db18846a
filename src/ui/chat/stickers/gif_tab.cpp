/*
 * Searches KLIPY, lays the answers out as square tiles, and downloads and sends the one that is
 * clicked. GifTab moves through its steps by setStep(): start() leads to the off page, the note or
 * load(), and later the field, its clear button and the typing timer lead to load() again. A
 * finished load hands its list to showResults(), which builds tiles whose previews arrive one by
 * one. The waiting work is done in coroutines that hold QPointers, because the tab, a tile or the
 * session can go away during a co_await.
 */
#include "ui/chat/stickers/gif_tab.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QEvent>
#include <QVBoxLayout>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/media/photo_tools.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "ui/chat/stickers/sticker_pictures.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/outlined_buttons.h"
#include "ui/kit/round_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kTileRadius = 10;

QString gifText(bool stickers) {
    return stickers ? QStringLiteral("Sticker search is by KLIPY. They see what you search.")
                    : QStringLiteral("GIF search is by KLIPY. They see what you search.");
}

// A page that holds one widget in its middle; a text takes the page's width, so it wraps as it needs.
QWidget* centred(QWidget* middle) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 16, 24, 16);
    column->addStretch(1);
    if (qobject_cast<QLabel*>(middle)) column->addWidget(middle);
    else column->addWidget(middle, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

TextLabel* mutedLine(const QString& text, const QString& key) {
    auto* label = new TextLabel(text, AppFonts::body(), &AppColors::muted);
    label->setObjectName(key);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// The arguments are taken by value because the coroutine's frame must own them: the sheet and the
// lambda that made the call may be gone before the send ends.
QCoro::Task<void> sendResult(QPointer<Session> session, qint64 chatId, QByteArray bytes, QString name, QString kind) {
    if (!session) throw std::runtime_error("The session has ended.");
    co_await session->sendFile(chatId, std::move(bytes), std::move(name), std::move(kind));
}

QCoro::Task<QByteArray> download(QPointer<Session> session, KlipyGif gif) {
    // Thrown inside a coroutine, this reaches whoever awaits the task, not the line that calls
    // download().
    if (!session) throw ApiException(502, QString::fromUtf8(KlipyGifs::kFetchFailedText));
    QByteArray bytes = co_await KlipyGifs::of(*session).bytes(std::move(gif));
    co_return bytes;
}

}  // namespace

// ---- GifTile ----

GifTile::GifTile(const KlipyGif& gif, int position, bool sticker, QWidget* parent)
    : QAbstractButton(parent), m_gif(gif), m_sticker(sticker) {
    setObjectName((sticker ? QStringLiteral("klipy-sticker-") : QStringLiteral("gif-")) + gif.id);
    const QString word = sticker ? QStringLiteral("Sticker") : QStringLiteral("GIF");
    // An untitled GIF in third place is named "GIF 3"; one titled "cat" is named "GIF: cat".
    setAccessibleName(gif.title.isEmpty() ? word + u' ' + QString::number(position) : word + QStringLiteral(": ") + gif.title);
    setToolTip(gif.title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Missing bytes and bytes that do not decode both leave a null image, and so end as Look::Broken.
// The size handed to the decoder is 2 * 140 = 280 pixels.
void GifTile::setPreview(const std::optional<QByteArray>& bytes) {
    // Read at the size it is shown at (a tile on a screen of two pixels per point), whatever it claims.
    m_picture = bytes ? photo_tools::decodeCapped(*bytes, 2 * GifTab::kMaxTile, photo_tools::kOutsideBytes,
                                                  photo_tools::kSmallWholePixels)
                      : QImage();
    m_look = m_picture.isNull() ? Look::Broken : Look::Shown;
    update();
}

void GifTile::enterEvent(QEnterEvent*) {
    m_hover = true;
    update();
}

void GifTile::leaveEvent(QEvent*) {
    m_hover = false;
    update();
}

void GifTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The half-pixel inset keeps the antialiased edge inside the widget: a tile of 140 gets a box
    // of 139.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, kTileRadius, kTileRadius);
    // A sticker that is shown gets no ground, so whatever lies behind the tile is seen through its
    // transparent parts. While loading, or when broken, stickers and GIFs are filled alike.
    if (!m_sticker || m_look != Look::Shown) painter.fillPath(shape, m_look == Look::Broken ? AppColors::ground() : AppColors::line());
    if (m_look == Look::Broken) {
        painter.setFont(AppIcons::font(32));
        painter.setPen(AppColors::muted());
        painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(Icon::BrokenImage));
    } else if (m_look == Look::Shown) {
        // The clip is for the picture alone; restoring the painter drops it before the hover ring
        // is drawn.
        painter.save();
        painter.setClipPath(shape);
        if (m_sticker) {
            sticker_pictures::paintContained(painter, box.adjusted(4, 4, -4, -4), m_picture);
        } else {
            // The picture is scaled until it covers the box, and the clip cuts off what hangs
            // over. A picture of 200 by 100 in a box of 139 becomes 278 by 139, losing 69.5 at the
            // left and at the right.
            const QSizeF scaled = QSizeF(m_picture.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
            const QRectF target(box.center().x() - scaled.width() / 2, box.center().y() - scaled.height() / 2,
                                scaled.width(), scaled.height());
            painter.drawImage(target, m_picture);
        }
        painter.restore();
    }
    if (m_hover || hasFocus()) {
        painter.setPen(QPen(AppColors::primary(), 2));
        painter.setBrush(Qt::NoBrush);
        // Half of the 2-wide pen falls outside the line it follows, so an inset of 1 puts the
        // ring's outer edge right on the box.
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), kTileRadius, kTileRadius);
    }
}

// ---- GifTab ----

GifTab::GifTab(Session* session, qint64 chatId, std::function<void()> done, bool stickers, QWidget* parent)
    : QWidget(parent), m_session(session), m_chatId(chatId), m_done(std::move(done)), m_stickers(stickers) {
    setObjectName(stickers ? QStringLiteral("klipy-stickers") : QStringLiteral("gif-tab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    outer->addWidget(m_pages);

    auto* spinner = new Spinner(32, 3, &AppColors::primary);
    spinner->setObjectName(QStringLiteral("gifs-starting"));
    m_starting = centred(spinner);
    m_off = centred(mutedLine(QString::fromUtf8(GifsProblem::kOffText), QStringLiteral("gifs-off")));

    // The note about KLIPY: its text takes the page's width, so it wraps to as many lines as it needs.
    auto* note = new QWidget;
    note->setObjectName(QStringLiteral("klipy-note"));
    auto* noteColumn = new QVBoxLayout(note);
    noteColumn->setContentsMargins(32, 12, 32, 12);
    noteColumn->setSpacing(12);
    noteColumn->addStretch(1);
    auto* icon = new IconView(Icon::GifBox, 48, &AppColors::primary, note);
    noteColumn->addWidget(icon, 0, Qt::AlignHCenter);
    auto* noteText = new TextLabel(gifText(stickers), AppFonts::lead(), &AppColors::ink, note);
    noteText->setAlignment(Qt::AlignCenter);
    noteText->setWordWrap(true);
    noteColumn->addWidget(noteText);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* later = new OutlinedButton(QStringLiteral("Not now"), note);
    later->setObjectName(QStringLiteral("klipy-note-later"));
    auto* ok = new FilledButton(QStringLiteral("OK"), false, note);
    ok->setObjectName(QStringLiteral("klipy-note-ok"));
    buttons->addStretch(1);
    buttons->addWidget(later);
    buttons->addWidget(ok);
    buttons->addStretch(1);
    noteColumn->addLayout(buttons);
    noteColumn->addStretch(1);
    connect(later, &QPushButton::clicked, this, [this] {
        if (onNotNow) onNotNow();
    });
    connect(ok, &QPushButton::clicked, this, [this] { runDetached(acceptNote(), "gifs"); });
    m_note = note;

    // The picker: the search field, the results and the attribution.
    m_picker = new QWidget;
    auto* column = new QVBoxLayout(m_picker);
    column->setContentsMargins(12, 10, 12, 6);
    column->setSpacing(8);
    auto* searchRow = new QHBoxLayout;
    searchRow->setSpacing(6);
    TextFieldOptions options;
    options.hint = QStringLiteral("Search KLIPY");
    options.icon = Icon::Search;
    options.inputHints = Qt::ImhNoPredictiveText;
    m_field = new TextField(options, m_picker);
    m_field->setObjectName(QStringLiteral("gif-search"));
    searchRow->addWidget(m_field, 1);
    m_clear = new RoundIconButton(Icon::Close, 36, 20, RoundIconButton::Look::Flat, m_picker);
    m_clear->setObjectName(QStringLiteral("gif-search-clear"));
    m_clear->setToolTip(QStringLiteral("Clear"));
    m_clear->setAccessibleName(QStringLiteral("Clear"));
    m_clear->hide();
    searchRow->addWidget(m_clear, 0, Qt::AlignVCenter);
    column->addLayout(searchRow);

    m_area = new QStackedWidget(m_picker);
    auto* loadingSpinner = new Spinner(28, 3, &AppColors::primary);
    loadingSpinner->setObjectName(QStringLiteral("gifs-loading"));
    m_loading = centred(loadingSpinner);
    m_problemText = mutedLine(QString(), QStringLiteral("gifs-problem"));
    m_nothing = mutedLine(QStringLiteral("Nothing for that. Try another word."), QStringLiteral("gifs-nothing"));
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("gifs-grid"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_grid = new QWidget;
    m_grid->setAutoFillBackground(false);
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setSpacing(kGap);
    m_gridLayout->setAlignment(Qt::AlignTop);
    m_scroll->setWidget(m_grid);
    m_grid->setAutoFillBackground(false);  // setWidget turned it on
    m_scroll->installEventFilter(this);
    // The order matters: setStep() picks the problem page as index 1 and the "nothing" page as
    // index 2, because the pages that centred() wraps around those two labels are not kept in
    // members.
    m_area->addWidget(m_loading);
    m_area->addWidget(centred(m_problemText));
    m_area->addWidget(centred(m_nothing));
    m_area->addWidget(m_scroll);
    column->addWidget(m_area, 1);
    auto* attribution = new TextLabel(QStringLiteral("Powered by KLIPY"), AppFonts::font(10.5), &AppColors::muted, m_picker);
    attribution->setObjectName(QStringLiteral("klipy-attribution"));
    attribution->setAlignment(Qt::AlignCenter);
    column->addWidget(attribution);

    // The pages were made without a parent; addWidget() hands them to m_pages, which deletes them
    // with itself.
    for (QWidget* page : {m_starting, m_off, m_note, m_picker}) m_pages->addWidget(page);
    m_pages->setCurrentWidget(m_starting);

    // The timer has to exist before the field's signals are connected, since typed(), submitted()
    // and clear() all stop it first.
    m_wait = new ClockTimer(this);
    connect(m_wait, &ClockTimer::timeout, this, [this] { runDetached(load(), "gifs"); });
    connect(m_field, &TextField::textChanged, this, &GifTab::typed);
    connect(m_field, &TextField::submitted, this, &GifTab::submitted);
    connect(m_clear, &QAbstractButton::clicked, this, &GifTab::clear);

    // This comes last because a QCoro task runs at once up to its first real wait: start() may
    // already switch pages or read the field before the constructor returns.
    runDetached(start(), "gifs");
}

GifTab::~GifTab() {
    m_wait->stop();
}

// Null once the session has ended; the coroutines that call this then return without changing the
// step.
KlipyGifs* GifTab::gifs() const {
    return m_session ? &KlipyGifs::of(*m_session) : nullptr;
}

// No configuration, or an exception from either question, ends on the off page; a note not yet
// seen ends on the note; otherwise the first list is loaded. Two guards are needed: `guard` for
// the service, which is used again after the first wait, and `self` for the tab.
QCoro::Task<void> GifTab::start() {
    QPointer<GifTab> self(this);
    KlipyGifs* service = gifs();
    if (!service) co_return;
    QPointer<KlipyGifs> guard(service);
    Step next = Step::Off;
    bool loadNow = false;
    try {
        const std::optional<GifConfig> config = co_await service->config();
        if (config && guard) {
            const bool seen = co_await guard->noteSeen();
            if (seen) loadNow = true;
            else next = Step::Note;
        }
    } catch (const std::exception& error) {
        consoleLine("gifs", errorText(error));
        next = Step::Off;
    }
    if (!self) co_return;
    // Awaited outside the try block, so that a fault in load() is not taken for a failed start and
    // answered with the off page.
    if (loadNow) co_await load();
    else setStep(next);
}

QCoro::Task<void> GifTab::acceptNote() {
    QPointer<GifTab> self(this);
    KlipyGifs* service = gifs();
    if (!service) co_return;
    // The note is stored as seen before anything is searched. If storing throws, the tab stays on
    // the note and OK can be pressed again.
    co_await service->setNoteSeen();
    if (!self) co_return;
    co_await load();
}

QCoro::Task<void> GifTab::load() {
    QPointer<GifTab> self(this);
    KlipyGifs* service = gifs();
    if (!service) co_return;
    // Each load takes a new number and compares it after the wait. If "cat" is load 4 and "cats"
    // load 5, a late answer to load 4 finds m_loads at 5 and is dropped, be it a list or a
    // failure.
    const int mine = ++m_loads;
    setStep(Step::Loading);
    QList<KlipyGif> found;
    std::optional<GifsProblem> failed;
    const QString text = m_field->text();
    try {
        found = co_await service->search(text, m_stickers);
    } catch (const GifsProblem& problem) {
        failed = problem;
    } catch (const std::exception&) {
        failed = GifsProblem(QString::fromUtf8(GifsProblem::kBrokenText));
    }
    // Only the latest load's answer counts, and only while the tab is shown.
    if (!self || mine != m_loads) co_return;
    if (failed) {
        // The message has to be in m_problem before setStep(), which copies it into the label.
        m_problem = failed->message();
        setStep(failed->off() ? Step::Off : Step::Problem);
        co_return;
    }
    // m_results is filled first because both calls below read it: showResults() for the tiles,
    // setStep() to choose between the grid and the "nothing" page.
    m_results = found;
    showResults();
    setStep(Step::Shown);
}

// Loading, Problem and Shown share the picker page and change only the area below the field, so
// the user can go on typing while a search runs or after it failed.
void GifTab::setStep(Step step) {
    m_step = step;
    switch (step) {
        case Step::Starting: m_pages->setCurrentWidget(m_starting); break;
        case Step::Off: m_pages->setCurrentWidget(m_off); break;
        case Step::Note: m_pages->setCurrentWidget(m_note); break;
        case Step::Loading:
            m_pages->setCurrentWidget(m_picker);
            m_area->setCurrentWidget(m_loading);
            break;
        case Step::Problem:
            m_pages->setCurrentWidget(m_picker);
            m_problemText->setText(m_problem);
            m_area->setCurrentIndex(1);
            break;
        case Step::Shown:
            m_pages->setCurrentWidget(m_picker);
            if (m_results.isEmpty()) m_area->setCurrentIndex(2);
            else m_area->setCurrentWidget(m_scroll);
            break;
    }
}

// Each change stops the timer, so only a pause starts a search: "ca" at 0 ms and "cat" at 200 ms
// give one search, at 700 ms. An empty or blank field loads at once, and a single character starts
// nothing.
void GifTab::typed(const QString& text) {
    m_wait->stop();
    m_clear->setVisible(!text.isEmpty());
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) runDetached(load(), "gifs");
    else if (trimmed.size() >= 2) m_wait->start(kTypingWait);
}

// Enter skips the pause. Stopping the timer first keeps the same text from being searched a second
// time when it would have fired.
void GifTab::submitted() {
    m_wait->stop();
    const int length = int(m_field->text().trimmed().size());
    if (length != 1) runDetached(load(), "gifs");
}

void GifTab::clear() {
    m_wait->stop();
    // Emptying the field loads the trending list at once (through typed).
    if (m_field->text().isEmpty()) runDetached(load(), "gifs");
    else m_field->setText(QString());
}

void GifTab::showResults() {
    // Old tiles live on until the event loop deletes them. A preview still on its way holds a
    // QPointer, so it finds either the old tile, no longer in m_tiles, or null.
    for (GifTile* tile : m_tiles) tile->deleteLater();
    m_tiles.clear();
    for (int i = 0; i < m_results.size(); ++i) {
        auto* tile = new GifTile(m_results[i], i + 1, m_stickers, m_grid);
        // The lambda keeps its own copy, because the next load replaces m_results while this tile
        // may still be there to be clicked.
        const KlipyGif gif = m_results[i];
        connect(tile, &QAbstractButton::clicked, this, [this, gif] { runDetached(pick(gif), "gifs"); });
        m_tiles.append(tile);
        runDetached(loadPreview(tile, gif.preview), nullptr);
    }
    // columnsFor() gives at least 1, so 0 matches no count and makes layTiles() place the new
    // tiles even when the width has not changed.
    m_columns = 0;
    layTiles();
}

QCoro::Task<void> GifTab::loadPreview(QPointer<GifTile> tile, QString address) {
    KlipyGifs* service = gifs();
    if (!service) co_return;
    const std::optional<QByteArray> bytes = co_await service->picture(std::move(address));
    // After the wait only the tile is touched, not the tab, so a guard on the tile is enough.
    if (tile) tile->setPreview(bytes);
}

// This is (width + gap) / (tile + gap) rounded up, the fewest columns that keep tiles within
// kMaxTile. A width of 432 gives 583 / 146 = 3 columns of exactly 140; at 433 it is 584 / 146 = 4,
// and layTiles() makes them 103 wide.
int GifTab::columnsFor(int width) {
    if (width <= 0) return 1;
    return std::max(1, (width + kGap + kMaxTile + kGap - 1) / (kMaxTile + kGap));
}

void GifTab::layTiles() {
    // Room is kept for the scroll bar, so tiles never go under it when the list grows long.
    const int width = m_scroll->width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 2;
    const int columns = columnsFor(width);
    // The least side of 24 covers the time before the first layout, when the width left over can
    // be tiny or negative.
    const int side = std::max(24, (width - (columns - 1) * kGap) / columns);
    // The sizes are set before the early return below, because the side changes with the width
    // even when the number of columns does not.
    for (GifTile* tile : m_tiles) tile->setFixedSize(side, side);
    if (columns == m_columns) return;
    m_columns = columns;
    for (GifTile* tile : m_tiles) m_gridLayout->removeWidget(tile);
    // Tiles fill row by row: with 3 columns, tile 4 (counted from 0) goes to row 1, column 1.
    for (int i = 0; i < m_tiles.size(); ++i) m_gridLayout->addWidget(m_tiles[i], i / columns, i % columns);
}

void GifTab::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layTiles();
}

// layTiles() measures the scroll area, which may get its new width only after the tab's own
// resizeEvent(), so its resize is watched too. The event is passed on, not swallowed.
bool GifTab::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_scroll && event->type() == QEvent::Resize) layTiles();
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<void> GifTab::pick(KlipyGif gif) {
    QPointer<GifTab> self(this);
    QPointer<Session> session = m_session;
    if (!session) co_return;
    // A plain lambda, not a coroutine: it passes copies into download(), whose frame then owns
    // them, so the captures need not outlive the call.
    std::function<QCoro::Task<QByteArray>()> fetch = [session, gif] { return download(session, gif); };
    const std::optional<QByteArray> bytes = co_await busy<QByteArray>(this, std::move(fetch));
    // Without bytes the pick ends here and m_done does not run, so the sheet is left open for
    // another choice.
    if (!self || !bytes || !session) co_return;
    const QString name = m_stickers ? stickerFileName(gif) : QStringLiteral("gif-") + gif.id + QStringLiteral(".gif");
    const QString kind = m_stickers ? QStringLiteral("sticker") : QStringLiteral("image");
    // The send goes on after the sheet has closed; a failure shows over the window.
    QWidget* context = Navigator::root(this);
    const qint64 chat = m_chatId;
    const QByteArray data = *bytes;
    // The lambda captures values only, nothing of the tab, since the tab may be deleted while the
    // send is under way.
    quick(context ? context : this, [session, chat, data, name, kind] { return sendResult(session, chat, data, name, kind); });
    // Last on purpose: this may close the sheet that holds the tab, so no member is used after it.
    if (m_done) m_done();
}

// With id "42", an address ending in "cat.gif?w=200" gives "klipy-42.gif". The match is
// case-sensitive, so "cat.GIF" falls back to "klipy-42.webp".
QString GifTab::stickerFileName(const KlipyGif& gif) {
    static const QRegularExpression extension(QStringLiteral("\\.(webp|gif|png)(\\?|$)"));
    const QRegularExpressionMatch match = extension.match(gif.full);
    const QString ext = match.hasMatch() ? match.captured(1) : QStringLiteral("webp");
    return QStringLiteral("klipy-") + gif.id + u'.' + ext;
}
