/*
 * Shows a chat's photos, its documents with voice notes, and its links in three tabs. The screen
 * starts on a spinner while load() reads the messages; GalleryLists::of sorts them, and show()
 * stores the lists, puts the counts on the tabs and builds the pages. Photo cells fetch their
 * picture as soon as they are made and open in the photo viewer, document rows fetch only when
 * clicked and then save, and link rows copy their address. The waiting work runs in detached
 * coroutines, so it holds QPointers to objects that may be gone when it resumes.
 */
#include "ui/media/media_gallery.h"
#include "ui/media/media_hooks.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/problem_texts.h"
#include "core/base/console.h"
#include "core/base/day_labels.h"
#include "core/chat/file_drops.h"
#include "core/chat/labels.h"
#include "core/media/photo_tools.h"
#include "core/session/session.h"
#include "ui/chat/attach/chat_files.h"
#include "ui/chat/attach/photo_viewer.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/tab_strip.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

constexpr int kThumbSide = 320;
// 200 × 1024 × 1024 bytes.
constexpr qint64 kMaxPhotoBytes = 209'715'200;
constexpr int kCopyIcon = 18;

QColor placeholder() {
    return AppColors::pick(0xFFEFECE6, 0xFF2C2C37);
}

// A match runs up to whitespace, an angle bracket or a double quote. The pattern is built on the
// first call and shared by the later ones.
const QRegularExpression& linkPattern() {
    static const QRegularExpression pattern(QStringLiteral(R"(https?://[^\s<>"]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// The text in at most two lines of the width, broken anywhere, the second cut with an ellipsis.
QString twoLines(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    if (width <= 0 || metrics.horizontalAdvance(text) <= width) return text;
    // The first line takes at least one character, even where that is wider than the width, so the
    // cut always moves forward. The loop then adds characters while the next one still fits, and
    // the rest becomes the second line.
    int cut = 1;
    while (cut < text.size() && metrics.horizontalAdvance(text.left(cut + 1)) <= width) ++cut;
    return text.left(cut) + u'\n' + metrics.elidedText(text.mid(cut), Qt::ElideRight, width);
}

// A row of a list tab: an accent icon, a title, a line under it and a mark at the end.
class GalleryRow : public HoverRow {
public:
    GalleryRow(Icon icon, const QString& title, bool twoLineTitle, const QString& line, Icon trailing, int trailingSize,
               QWidget* parent)
        : HoverRow(parent), m_full(title), m_twoLines(twoLineTitle) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 10, 20, 10);
        row->setSpacing(16);
        row->addWidget(new IconView(icon, 24, &AppColors::primary, this), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        if (twoLineTitle) {
            m_title = new TextLabel(title, AppFonts::font(15), &AppColors::ink, this);
            // Without this the label could take a title that looks like markup for rich text; here
            // it is shown as written.
            m_title->setTextFormat(Qt::PlainText);
            // An unbroken address would otherwise claim its full length as the row's width. With
            // the width ignored, the layout decides, and resizeEvent() fits the text to it.
            m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        } else {
            m_title = new ElidedLabel(title, AppFonts::font(15), &AppColors::ink, this);
        }
        m_title->setObjectName(QStringLiteral("gallery-row-title"));
        auto* under = new TextLabel(line, AppFonts::font(13), &AppColors::muted, this);
        under->setObjectName(QStringLiteral("gallery-row-line"));
        for (QWidget* label : {static_cast<QWidget*>(m_title), static_cast<QWidget*>(under)}) {
            // Hovering and clicking on the text have to reach the row, which is the button.
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(label);
        }
        row->addLayout(texts, 1);
        row->addWidget(new IconView(trailing, trailingSize, &AppColors::muted, this), 0, Qt::AlignVCenter);
        // The full title is given here, as the label may show it broken or cut.
        setAccessibleName(title);
        setAccessibleDescription(line);
    }
    QString title() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        HoverRow::resizeEvent(event);
        // The lines are cut afresh from m_full each time. The label's own text may already hold a
        // line break and an ellipsis, so a wider row could not win the lost part back from it.
        if (m_twoLines) m_title->setText(twoLines(m_full, m_title->font(), m_title->width()));
    }

private:
    QString m_full;
    bool m_twoLines;
    TextLabel* m_title;
};

// A scrolling column of rows for a list tab, keyed `key`.
struct ListPage {
    QScrollArea* scroll;
    QWidget* column;
    QVBoxLayout* rows;
};
ListPage listPage(const QString& key) {
    QScrollArea* scroll = clearScrollArea();
    scroll->setObjectName(key);
    auto* column = new QWidget(scroll);
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(0);
    // The column already has its layout here, as QScrollArea needs; a layout set after setWidget()
    // would leave the column invisible. Rows can still be added to it later.
    scroll->setWidget(column);
    return {scroll, column, rows};
}

// The photo grid: square cells at most 140 wide, as many columns as fit, 4 px apart and around.
class ThumbGrid : public QWidget {
public:
    explicit ThumbGrid(QWidget* parent) : QWidget(parent) {}
    void add(GalleryThumb* thumb) {
        thumb->setParent(this);
        m_cells.append(thumb);
    }
    const QList<GalleryThumb*>& cells() const { return m_cells; }
    bool hasHeightForWidth() const override { return true; }
    // The height comes from the same measure() that resizeEvent() places cells by, so the two must
    // stay together. With cells up to 140 and gaps of 4, a width of 400 gives 3 columns of 128;
    // ten photos then need 4 rows, and 8 + 512 + 12 makes 532.
    int heightForWidth(int width) const override {
        const auto [columns, side] = measure(width);
        const int rows = (int(m_cells.size()) + columns - 1) / columns;
        return rows == 0 ? 0 : 2 * MediaGalleryScreen::kGap + rows * side + (rows - 1) * MediaGalleryScreen::kGap;
    }
    QSize sizeHint() const override { return {400, heightForWidth(400)}; }

protected:
    void resizeEvent(QResizeEvent*) override {
        const auto [columns, side] = measure(width());
        for (int i = 0; i < m_cells.size(); ++i) {
            const int x = MediaGalleryScreen::kGap + (i % columns) * (side + MediaGalleryScreen::kGap);
            const int y = MediaGalleryScreen::kGap + (i / columns) * (side + MediaGalleryScreen::kGap);
            m_cells[i]->setGeometry(x, y, side, side);
        }
    }

private:
    static std::pair<int, int> measure(int width) {
        const int inner = std::max(1, width - 2 * MediaGalleryScreen::kGap);
        const int gap = MediaGalleryScreen::kGap;
        // Rounds up, to the fewest columns whose cells don't exceed kCell. With a cell of 140 and
        // a gap of 4, a width of 400 leaves 392 inside, and (392 + 4 + 143) / 144 gives 3 columns.
        const int columns = std::max(1, (inner + gap + MediaGalleryScreen::kCell + gap - 1) /
                                            (MediaGalleryScreen::kCell + gap));
        // The division drops the remainder, so a few pixels may stay free at the right. The lower
        // bounds of 1 keep a very narrow grid from a zero or negative side.
        const int side = std::max(1, (inner - (columns - 1) * gap) / columns);
        return {columns, side};
    }

    QList<GalleryThumb*> m_cells;
};

}  // namespace

// ---- the lists ----

QStringList GalleryLists::linksIn(const QString& text) {
    QStringList found;
    auto matches = linkPattern().globalMatch(text);
    while (matches.hasNext()) found << matches.next().captured(0);
    return found;
}

GalleryLists GalleryLists::of(const QList<Msg>& oldestFirst) {
    GalleryLists lists;
    // Walks backwards, so each list starts with the newest message.
    for (auto it = oldestFirst.crbegin(); it != oldestFirst.crend(); ++it) {
        const Msg& message = *it;
        if (message.deleted()) continue;
        const QString kind = message.kind();
        const std::optional<Json> media = message.media();
        // Pictures flagged "once" are kept out of the gallery.
        if (kind == QLatin1String("image") && media && !json::flag(*media, "once")) lists.media.append(message);
        if ((kind == QLatin1String("file") || kind == QLatin1String("voice")) && media) lists.docs.append(message);
        // Links are looked for in the body whatever the kind is, so a photo with a link in its
        // text stands in two tabs. A link written twice is listed twice.
        for (const QString& url : linksIn(json::string(message.row(), "body"))) lists.links.append({url, message});
    }
    return lists;
}

QString GalleryLists::timeOf(const Msg& message) {
    const QDateTime at = message.at();
    const QString list = timeLabel(at);
    const QString clock = clockLabel(at);
    // Avoids saying the clock twice: when both labels are "14:05" the result is "14:05", while
    // "Mon" and "14:05" give "Mon 14:05".
    return list == clock ? clock : list + u' ' + clock;
}

// ---- a photo cell ----

GalleryThumb::GalleryThumb(Session* session, qint64 chatId, const Msg& message, int index, int count, QWidget* parent)
    : QAbstractButton(parent), m_message(message) {
    setObjectName(QStringLiteral("gallery-thumb"));
    setCursor(Qt::PointingHandCursor);
    // The index counts from 0 and the label from 1, so the first of 12 photos reads "Photo 1 of
    // 12" and then its day. m_label stays the same afterwards; spokenLabel() adds the state to it.
    m_label = QStringLiteral("Photo ") + QString::number(index + 1) + QStringLiteral(" of ") + QString::number(count) +
              QStringLiteral(", ") + dayWords(message.at());
    if (message.mine()) m_label += QStringLiteral(", sent by you");
    m_spinner = new Spinner(18, 2, &AppColors::muted, this);
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(spokenLabel());
    Theme::follow(this, [this] { update(); });
    runDetached(fetch(QPointer<GalleryThumb>(this), QPointer<Session>(session), chatId,
                      message.media().value_or(Json::object())),
                "gallery");
}

QCoro::Task<void> GalleryThumb::fetch(QPointer<GalleryThumb> self, QPointer<Session> session, qint64 chatId, Json media) {
    // Stays empty when the session is gone or the fetch throws, and take() turns that into the
    // failed state. So each way through ends the spinner, provided the cell still exists.
    std::optional<QByteArray> bytes;
    try {
        if (session) {
            QCoro::Task<QByteArray> fetching = session->fetchFile(chatId, std::move(media));
            bytes = co_await fetching;
        }
    } catch (const std::exception& error) {
        consoleLine("gallery", problems::errorText(error));
    }
    // The cell may have been deleted during the fetch, for instance with a closed page.
    if (self) self->take(std::move(bytes));
}

void GalleryThumb::take(std::optional<QByteArray> bytes) {
    if (bytes && !bytes->isEmpty()) {
        m_picture = photo_tools::decodeCapped(*bytes, kThumbSide, kMaxPhotoBytes);
        // The file's bytes are kept only if they could be decoded, so Ready means both a picture
        // to paint and bytes to open or save. The picture is decoded for the cell; the viewer gets
        // the bytes as they were fetched.
        if (!m_picture.isNull()) m_bytes = *bytes;
    }
    // Missing, empty and undecodable bytes all leave m_picture null, so this one test covers them.
    m_state = m_picture.isNull() ? State::Failed : State::Ready;
    m_spinner->hide();
    setAccessibleName(spokenLabel());
    setAccessibleDescription(m_state == State::Ready ? QStringLiteral("open") : QString());
    update();
}

void GalleryThumb::setBytesForTest(const QByteArray& bytes) {
    take(bytes.isEmpty() ? std::nullopt : std::optional<QByteArray>(bytes));
}

std::optional<QByteArray> GalleryThumb::bytes() const {
    if (m_state != State::Ready) return std::nullopt;
    return m_bytes;
}

QString GalleryThumb::spokenLabel() const {
    if (m_state == State::Loading) return m_label + QStringLiteral(", loading");
    if (m_state == State::Failed) return m_label + QStringLiteral(", can't be shown");
    return m_label;
}

void GalleryThumb::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_state != State::Ready) {
        p.fillRect(rect(), placeholder());
        // The cell has no layout, so the spinner is centred at painting, which also follows a
        // change of the cell's size.
        m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
        if (m_state == State::Failed) {
            p.setFont(AppIcons::font(28));
            p.setPen(AppColors::muted());
            p.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::BrokenImage));
        }
        return;
    }
    // Filling the square, cut to it.
    const QSizeF size = QSizeF(m_picture.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    p.setClipRect(rect());
    p.drawImage(target, m_picture);
}

// ---- the screen ----

MediaGalleryScreen::MediaGalleryScreen(Session& session, qint64 chatId, const QString& title, QWidget* parent)
    : QWidget(parent), m_session(&session), m_chatId(chatId) {
    setObjectName(QStringLiteral("media-gallery"));
    const BarredPage page = barredPage(this, title);
    m_tabs = new TabStrip({QStringLiteral("Media (0)"), QStringLiteral("Docs (0)"), QStringLiteral("Links (0)")},
                          {QStringLiteral("media"), QStringLiteral("docs"), QStringLiteral("links")}, page.ground);
    page.column->addWidget(m_tabs);
    auto* body = new QWidget(page.ground);
    m_body = new QStackedLayout(body);
    m_spinnerPage = new QWidget(body);
    auto* spinColumn = new QVBoxLayout(m_spinnerPage);
    auto* spinner = new Spinner(32, 3, &AppColors::primary, m_spinnerPage);
    spinner->setObjectName(QStringLiteral("gallery-loading"));
    spinColumn->addWidget(spinner, 0, Qt::AlignCenter);
    m_body->addWidget(m_spinnerPage);
    page.column->addWidget(body, 1);
    connect(m_tabs, &TabStrip::currentChanged, this, &MediaGalleryScreen::showTab);
    // Shared by the gallery pages and set only while empty, so a function put there earlier stays
    // in use.
    if (!savePath)
        savePath = [](QWidget* context, const QString& proposed) {
            return pickFileToSave(context, {QStringLiteral("Save"), QString(), folderForName(proposed)}, proposed);
        };
    runDetached(load(QPointer<MediaGalleryScreen>(this), m_session, chatId), "gallery");
}

QCoro::Task<void> MediaGalleryScreen::load(QPointer<MediaGalleryScreen> self, QPointer<Session> session,
                                           qint64 chatId) {
    if (!session) co_return;
    QCoro::Task<QList<Msg>> reading = session->messages(chatId);
    const QList<Msg> messages = co_await reading;
    // The page may have been closed while the messages were read; the lists are then dropped.
    if (self) self->show(GalleryLists::of(messages));
}

void MediaGalleryScreen::show(GalleryLists lists) {
    // Must come before the pages are built, since mediaPage(), docsPage() and linksPage() read
    // m_lists.
    m_lists = std::move(lists);
    m_tabs->tab(0)->setText(QStringLiteral("Media (%1)").arg(m_lists->media.size()));
    m_tabs->tab(1)->setText(QStringLiteral("Docs (%1)").arg(m_lists->docs.size()));
    m_tabs->tab(2)->setText(QStringLiteral("Links (%1)").arg(m_lists->links.size()));
    for (int i = 0; i < 3; ++i) {
        m_tabs->tab(i)->setAccessibleName(m_tabs->tab(i)->text());
        // The counts change the width of the labels, so the layout has to be told to measure them
        // again.
        m_tabs->tab(i)->updateGeometry();
    }
    m_tabs->update();
    QWidget* host = m_spinnerPage->parentWidget();
    // The order has to match the tabs, because showTab() uses the tab's index for this list.
    m_pages = {mediaPage(), docsPage(), linksPage()};
    for (QWidget* tabPage : std::as_const(m_pages)) {
        tabPage->setParent(host);
        m_body->addWidget(tabPage);
    }
    // The user may have switched tabs during loading; this shows the page of the tab chosen by
    // then in place of the spinner.
    showTab(m_tabs->current());
}

void MediaGalleryScreen::showTab(int index) {
    if (index != m_tabs->current()) m_tabs->setCurrent(index);
    // Until show() has built the pages only the strip changes and the spinner stays. The page is
    // chosen by widget because the spinner page holds the first place in the stack, which puts the
    // stack's indexes one off the tabs'.
    if (m_pages.size() == 3 && index >= 0 && index < 3) m_body->setCurrentWidget(m_pages[index]);
}

QWidget* MediaGalleryScreen::emptyText(const QString& text) {
    auto* label = new TextLabel(text, AppFonts::body(), &AppColors::muted);
    label->setObjectName(QStringLiteral("gallery-empty"));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QWidget* MediaGalleryScreen::mediaPage() {
    const QList<Msg>& media = m_lists->media;
    if (media.isEmpty()) return emptyText(QStringLiteral("No photos yet"));
    QScrollArea* scroll = clearScrollArea();
    scroll->setObjectName(QStringLiteral("gallery-media"));
    auto* grid = new ThumbGrid(scroll);
    for (int i = 0; i < media.size(); ++i) {
        // The cell begins its fetch in its constructor, so building this page requests all the
        // photos, also those scrolled out of sight or behind another tab.
        auto* thumb = new GalleryThumb(m_session, m_chatId, media[i], i, int(media.size()));
        grid->add(thumb);
        connect(thumb, &QAbstractButton::clicked, this, [this, thumb] { runDetached(openPhoto(thumb), "gallery"); });
    }
    scroll->setWidget(grid);
    return scroll;
}

QWidget* MediaGalleryScreen::docsPage() {
    const QList<Msg>& docs = m_lists->docs;
    if (docs.isEmpty()) return emptyText(QStringLiteral("No documents or voice notes yet"));
    auto [scroll, column, rows] = listPage(QStringLiteral("gallery-docs"));
    for (const Msg& message : docs) {
        const bool voice = message.kind() == QLatin1String("voice");
        const Json media = message.media().value_or(Json::object());
        const QString name = json::string(media, "name");
        const QString title = voice ? QStringLiteral("Voice note") : name.isEmpty() ? QStringLiteral("File") : name;
        // A voice note is told by its length; its size only when the length is not known.
        const qint64 length = voice ? json::optInt(media, "ms").value_or(0) : 0;
        const QString line = (length > 0 ? file_drops::clockText(length) : sizeLabel(json::optInt(media, "size").value_or(0))) +
                             QStringLiteral(" · ") + GalleryLists::timeOf(message);
        auto* row = new GalleryRow(voice ? Icon::Mic : Icon::Description, file_drops::shownName(title), false, line,
                                   Icon::FileDownload, 22, column);
        row->setObjectName(QStringLiteral("gallery-doc"));
        // The message is captured by value, so a click doesn't depend on the list this loop runs
        // over.
        connect(row, &QAbstractButton::clicked, this, [this, message] { runDetached(saveDoc(message), "gallery"); });
        rows->addWidget(row);
    }
    // Takes up the spare height, so a few rows stay at the top and don't spread over the page.
    rows->addStretch(1);
    return scroll;
}

QWidget* MediaGalleryScreen::linksPage() {
    const QList<GalleryLists::Link>& links = m_lists->links;
    if (links.isEmpty()) return emptyText(QStringLiteral("No links yet"));
    auto [scroll, column, rows] = listPage(QStringLiteral("gallery-links"));
    for (const GalleryLists::Link& link : links) {
        auto* row = new GalleryRow(Icon::Link, link.url, true, GalleryLists::timeOf(link.message), Icon::Copy,
                                   kCopyIcon, column);
        row->setObjectName(QStringLiteral("gallery-link"));
        // A click copies this address and not the row's text, which may hold a line break and an
        // ellipsis.
        const QString url = link.url;
        connect(row, &QAbstractButton::clicked, this, [this, url] { copyLink(url); });
        rows->addWidget(row);
    }
    rows->addStretch(1);
    return scroll;
}

QList<GalleryThumb*> MediaGalleryScreen::thumbs() const {
    if (m_pages.isEmpty()) return {};
    return m_pages[0]->findChildren<GalleryThumb*>();
}

QList<QAbstractButton*> MediaGalleryScreen::rows(int tab) const {
    // Tab 0 holds photo cells and no rows; thumbs() serves it.
    if (m_pages.size() != 3 || tab < 1 || tab > 2) return {};
    QList<QAbstractButton*> found;
    for (QAbstractButton* button : m_pages[tab]->findChildren<QAbstractButton*>())
        if (dynamic_cast<GalleryRow*>(button)) found.append(button);
    return found;
}

bool MediaGalleryScreen::saveBlocked() const {
    // A session that has ended counts as blocked, and the test also guards the dereference after
    // it.
    return !m_session || ChatFiles::saveBlocked(*m_session, m_chatId);
}

QCoro::Task<void> MediaGalleryScreen::openPhoto(GalleryThumb* thumb) {
    QPointer<MediaGalleryScreen> self(this);
    if (!thumb || !m_session) co_return;
    // Empty unless the cell is ready, so a click on a loading or failed photo does nothing.
    const std::optional<QByteArray> bytes = thumb->bytes();
    if (!bytes) co_return;
    // The one photo viewer of the program, as a chat's photo opens in it.
    std::function<void()> save;
    if (!saveBlocked()) {
        const Json media = thumb->message().media().value_or(Json::object());
        const QString proposed = file_drops::safeSaveName(json::string(media, "name"), QStringLiteral("photo.jpg"));
        // Runs later, when the user saves from the viewer, so it has its own copy of the bytes and
        // checks that the gallery still exists. An empty path means there is nowhere to write, and
        // it ends without a message.
        save = [self, proposed, data = *bytes] {
            if (!self) return;
            const QString path = savePath ? savePath(self, proposed) : QString();
            if (path.isEmpty()) return;
            if (!writeTo(path, data)) toast(self, QStringLiteral("Couldn't save the file."));
        };
    }
    const Msg message = thumb->message();
    QCoro::Task<void> showing = showPhotoScreen(this, *bytes, ChatFiles::whoOf(message, m_session->chatById(m_chatId)),
                                                ChatFiles::whenOf(message.at()), std::move(save));
    co_await std::move(showing);
}

QCoro::Task<void> MediaGalleryScreen::saveDoc(Msg message) {
    QPointer<MediaGalleryScreen> self(this);
    if (!m_session) co_return;
    // Tested before the fetch, so a blocked chat downloads nothing and the user is told why.
    if (saveBlocked()) {
        toast(this, QStringLiteral("Saving photos and files is off in this chat (the owner's setting)."));
        co_return;
    }
    const Json media = message.media().value_or(Json::object());
    QPointer<Session> session = m_session;
    const qint64 chat = m_chatId;
    // The session, chat and media are captured by value, so the fetch doesn't reach into the page.
    // In a coroutine lambda the captures live in the function object, which therefore has to
    // outlast the task it returns.
    std::function<QCoro::Task<QByteArray>()> fetch = [session, chat, media]() -> QCoro::Task<QByteArray> {
        if (!session) throw std::runtime_error("The session has ended.");
        QByteArray bytes = co_await session->fetchFile(chat, media);
        co_return bytes;
    };
    const std::optional<QByteArray> bytes = co_await busy<QByteArray>(this, std::move(fetch));
    // Ends quietly when the page was closed during the fetch or no bytes came back.
    if (!self || !bytes) co_return;
    const bool voice = message.kind() == QLatin1String("voice");
    const QString fallback = voice ? QStringLiteral("voice-note.m4a") : QStringLiteral("file");
    // A voice note always gets the fixed name. A file's own name goes through safeSaveName(), with
    // "file" as the fallback.
    const QString proposed = voice ? fallback : file_drops::safeSaveName(json::string(media, "name"), fallback);
    const QString path = savePath ? savePath(this, proposed) : QString();
    // Choosing a path can run a dialog with its own event loop, in which the page may be deleted,
    // so self is tested again before the toast below uses this.
    if (path.isEmpty() || !self) co_return;
    if (!writeTo(path, *bytes)) toast(this, QStringLiteral("Couldn't save the file."));
}

void MediaGalleryScreen::copyLink(const QString& url) {
    QApplication::clipboard()->setText(url);
    toast(this, QStringLiteral("Link copied"));
}

void installMediaGallery() {
    // The chat info page reaches the gallery through this hook, so it has to be installed before a
    // user opens the media from there. Without a root navigator the call does nothing, and no
    // screen is made.
    ChatInfoHooks::openMedia = [](QWidget* page, Session& session, qint64 chatId, QString name) {
        Navigator* root = Navigator::root(page);
        if (!root) return;
        root->push(new MediaGalleryScreen(session, chatId, name), QStringLiteral("media-gallery"));
    };
}
