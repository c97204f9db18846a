/*
 * Builds two pages: one that edits and sends a bug report, and one that lists earlier reports. On
 * the first, the picture can come from the opening screenshot, the clipboard or a file, and these
 * paths meet in setPicture(), while refresh() brings the widgets in line with the picture and
 * sending state. send() is a coroutine that prepares the picture, sends the report, then either
 * closes the page or leaves it filled in for another try. The list page asks the server once, when
 * first shown, and replaces its spinner with rows or a single text. Both coroutines hold a
 * QPointer to their page, because it can be closed while they wait.
 */
#include "ui/shell/bug_report_screen.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/problem_texts.h"
#include "core/media/photo_tools.h"
#include "core/net/api.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/buttons.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// Plain text format matters because notes and replies from the server are shown through this too:
// markup in them appears as typed characters instead of being rendered.
TextLabel* plain(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A page with a top bar and a scrolling column at most 640 px wide; gives the column's layout.
QVBoxLayout* framePage(QWidget* page, TopBar* bar) {
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, AppColors::ground());
    page->setPalette(palette);
    // Toasts of the page show at its bottom.
    auto* inner = new QWidget;
    auto* spotLayout = new QVBoxLayout(page);
    spotLayout->setContentsMargins(0, 0, 0, 0);
    spotLayout->addWidget(new ToastSpot(inner, page));
    auto* outer = new QVBoxLayout(inner);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The callers create the bar with the page as parent; it moves into the inner widget so that
    // it sits above the scroll area in the same layout.
    bar->setParent(inner);
    outer->addWidget(bar);
    auto* scroll = new QScrollArea(inner);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(20, 20, 20, 40);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    contentLayout->addWidget(new Narrow(column, Narrow::kPage));
    // Takes up the spare height, so a short column stays at the top instead of being spread over
    // the page.
    contentLayout->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    // Callers get the column widget itself through parentWidget() of this layout and use it as the
    // parent for what they add.
    return layout;
}

}  // namespace

std::function<std::optional<QString>(QWidget*)> BugReportScreen::pickFile = [](QWidget* parent) -> std::optional<QString> {
    const QString path = pickFileToOpen(parent, {QStringLiteral("Choose image"),
                                                 QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"),
                                                 StartFolder::Pictures});
    // An empty path means nothing was chosen; pick() then leaves the present picture as it is.
    if (path.isEmpty()) return std::nullopt;
    return path;
};

// m_picture is copied from m_screenshot, which works because m_screenshot is declared first in the
// class and so is already filled. The screenshot itself is not changed afterwards, so it can be
// brought back after a removal or replacement. The client id is made once per page, so a second
// try after a failure carries the same id as the first.
BugReportScreen::BugReportScreen(AppState& state, std::optional<QByteArray> screenshot, Json context, QWidget* parent)
    : QWidget(parent),
      m_state(state),
      m_screenshot(std::move(screenshot)),
      m_context(std::move(context)),
      m_picture(m_screenshot),
      m_clientId(bug_button::newBugReportId()) {
    setObjectName(QStringLiteral("bug-report"));
    auto* bar = new TopBar(QStringLiteral("Report a bug"), true, this);
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    // The link to earlier reports is offered only when there is a session.
    if (state.session()) {
        auto* mine = new TextButton(QStringLiteral("My reports"), bar);
        mine->setObjectName(QStringLiteral("bug-my-reports"));
        if (auto* row = qobject_cast<QHBoxLayout*>(bar->layout())) row->addWidget(mine);
        connect(mine, &QPushButton::clicked, this, [this] {
            if (Navigator* navigator = Navigator::of(this))
                navigator->push(new MyBugReportsScreen(m_state), QStringLiteral("MyBugReportsScreen"));
        });
    }
    QVBoxLayout* layout = framePage(this, bar);
    QWidget* column = layout->parentWidget();

    TextFieldOptions options;
    options.label = QStringLiteral("What happened? What did you expect?");
    options.hint = QStringLiteral("e.g. I pressed Send and the message stayed grey");
    options.lines = 4;
    m_note = new TextField(options, column);
    m_note->setObjectName(QStringLiteral("bug-note"));
    if (QPlainTextEdit* area = m_note->area()) {
        // The field can grow to about ten lines; the cap keeps a long note from pushing the
        // picture and send button far down the page.
        area->setMaximumHeight(area->fontMetrics().lineSpacing() * 10 + 16);
        connect(area, &QPlainTextEdit::textChanged, area, [area] {
            const QString text = area->toPlainText();
            // Setting the shortened text emits textChanged again, but by then the length equals
            // the limit, so the nested call does nothing and the recursion ends.
            if (text.size() > bug_button::kNoteLimit) area->setPlainText(text.left(bug_button::kNoteLimit));
        });
    }
    layout->addWidget(m_note);

    // This card and the picture row below are alternatives: refresh() shows one or the other,
    // depending on whether m_picture holds a value.
    m_noPicture = new SurfaceCard(12, column);
    m_noPicture->setObjectName(QStringLiteral("bug-no-picture"));
    auto* noRow = new QHBoxLayout(m_noPicture);
    noRow->setContentsMargins(16, 14, 16, 14);
    noRow->addWidget(plain(QStringLiteral("No picture attached."), AppFonts::body(), &AppColors::muted, m_noPicture));
    layout->addWidget(m_noPicture);

    m_withPicture = new QWidget(column);
    auto* pictureRow = new QHBoxLayout(m_withPicture);
    pictureRow->setContentsMargins(0, 0, 0, 0);
    pictureRow->setSpacing(14);
    m_thumb = new QLabel(m_withPicture);
    m_thumb->setObjectName(QStringLiteral("bug-thumb"));
    m_thumb->setAlignment(Qt::AlignCenter);
    // The remove button is a child of the thumbnail and lies in no layout, so refresh() has to
    // place it again whenever the thumbnail's size changes.
    auto* remove = new QToolButton(m_thumb);
    remove->setObjectName(QStringLiteral("bug-remove-picture"));
    remove->setAccessibleName(QStringLiteral("Remove picture"));
    remove->setToolTip(QStringLiteral("Remove picture"));
    remove->setIcon(glyphIcon(Icon::Close, 14, Qt::white));
    remove->setFixedSize(24, 24);
    remove->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0,0,0,150); border: none; border-radius: 12px; }"));
    // Only m_picture is cleared here. With m_screenshot still present, refresh() then offers the
    // button that puts it back.
    connect(remove, &QToolButton::clicked, this, [this] { setPicture(std::nullopt, QStringLiteral("screenshot.png")); });
    pictureRow->addWidget(m_thumb, 0, Qt::AlignTop);
    m_pictureText = plain({}, AppFonts::body(), &AppColors::muted, m_withPicture);
    pictureRow->addWidget(m_pictureText, 1, Qt::AlignVCenter);
    layout->addWidget(m_withPicture);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* pasteButton = new IconTextButton(Icon::Copy, QStringLiteral("Paste"), IconTextButton::Look::Outlined, column);
    pasteButton->setObjectName(QStringLiteral("bug-paste"));
    connect(pasteButton, &QPushButton::clicked, this, &BugReportScreen::paste);
    auto* pickButton = new IconTextButton(Icon::Image, QStringLiteral("Choose image"), IconTextButton::Look::Outlined, column);
    pickButton->setObjectName(QStringLiteral("bug-pick"));
    connect(pickButton, &QPushButton::clicked, this, &BugReportScreen::pick);
    m_useScreenshot = new IconTextButton(Icon::Undo, QStringLiteral("Use the screenshot"),
                                         IconTextButton::Look::Outlined, column);
    m_useScreenshot->setObjectName(QStringLiteral("bug-use-screenshot"));
    connect(m_useScreenshot, &QPushButton::clicked, this, [this] { setPicture(m_screenshot, QStringLiteral("screenshot.png")); });
    buttons->addWidget(pasteButton);
    buttons->addWidget(pickButton);
    buttons->addWidget(m_useScreenshot);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    layout->addWidget(plain(QStringLiteral("Sent to the developers with: which screen you were on, the app build, device type "
                                           "and screen size, your username, and recent error messages. The picture may show "
                                           "private messages - remove it if it does."),
                            AppFonts::footer(), &AppColors::muted, column));

    m_send = new FilledButton(QStringLiteral("Send report"), false, column);
    m_send->setObjectName(QStringLiteral("bug-send"));
    m_send->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_send, &QPushButton::clicked, this, [this] { BugLog::runUncaught(send()); });
    layout->addWidget(m_send);
    m_slowText = plain(QStringLiteral("The connection is slow, so this takes a while. It keeps going for up to 3 minutes - "
                                      "leave this open."),
                       AppFonts::footer(), &AppColors::muted, column);
    m_slowText->setObjectName(QStringLiteral("bug-slow"));
    layout->addWidget(m_slowText);

    m_slowTimer = new QTimer(this);
    // Fires once per send, after 8 seconds, and only changes what is shown; the sending goes on.
    // send() stops it when the attempt ends, so a quick answer never shows the slow text.
    m_slowTimer->setSingleShot(true);
    m_slowTimer->setInterval(kSlowMs);
    connect(m_slowTimer, &QTimer::timeout, this, [this] {
        m_slow = true;
        refresh();
    });
    // The send icon and the thumbnail's frame take the colours of the theme in use.
    Theme::follow(this, [this] {
        m_send->setIcon(glyphIcon(Icon::Send, 18, AppColors::onPrimary()));
        refresh();
    });
    // The page is not yet in a shown window during construction, so taking focus waits for the
    // next turn of the event loop.
    QTimer::singleShot(0, this, [this] {
        if (QWidget* editor = m_note->editor()) editor->setFocus(Qt::OtherFocusReason);
    });
}

QString BugReportScreen::note() const { return m_note->text(); }

void BugReportScreen::setNote(const QString& text) { m_note->setText(text); }

void BugReportScreen::setPicture(std::optional<QByteArray> bytes, const QString& name) {
    // Empty bytes become no value, so after this call a picture that is present has content. An
    // empty file from pick() therefore ends up as no picture.
    if (bytes && bytes->isEmpty()) bytes.reset();
    m_picture = std::move(bytes);
    m_pictureName = name;
    refresh();
}

void BugReportScreen::refresh() {
    m_noPicture->setVisible(!m_picture);
    m_withPicture->setVisible(bool(m_picture));
    // Offered only when there is a screenshot to return to and no picture at present; with a
    // pasted or chosen picture, that one has to be removed first.
    m_useScreenshot->setVisible(!m_picture && m_screenshot);
    if (m_picture) {
        // Decoding here is for the thumbnail alone; m_picture keeps the bytes it was given. It
        // happens on each refresh while a picture is set, including those caused by sending or a
        // theme change.
        QImage image = photo_tools::decodeCapped(*m_picture, 880, photo_tools::kOutsideBytes);
        QPixmap thumb;
        if (!image.isNull())
            thumb = QPixmap::fromImage(image.scaled(220, 140, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        m_thumb->setPixmap(thumb);
        // An undecodable picture still gets a 96 x 96 box, so there is something to hold the
        // remove button.
        const QSize shown = thumb.isNull() ? QSize(96, 96) : thumb.size();
        // The lower limit leaves room for the remove button on narrow pictures. A 600 x 1200
        // screenshot scales to 70 x 140, its frame becomes 96 x 140, and the button goes to x 68,
        // ending 4 px before the right edge.
        m_thumb->setFixedSize(std::clamp(shown.width(), 96, 220), std::clamp(shown.height(), 96, 140));
        m_thumb->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 6px; }")
                                   .arg(AppColors::surface().name(), AppColors::line().name()));
        if (auto* remove = m_thumb->findChild<QToolButton*>()) remove->move(m_thumb->width() - 28, 4);
        m_pictureText->setText(m_pictureName == QLatin1String("screenshot.png")
                                   ? QStringLiteral("A picture of the screen goes with it. Click X to leave it out.")
                                   : QStringLiteral("Your picture goes with it. Click X to leave it out."));
    }
    m_send->setBusy(m_sending);
    // m_slow is tested first because m_sending is true as well while a slow send runs.
    m_send->setText(m_slow ? QStringLiteral("Still sending…")
                    : m_sending ? QStringLiteral("Sending…")
                                : QStringLiteral("Send report"));
    m_slowText->setVisible(m_slow);
}

QCoro::Task<void> BugReportScreen::send() {
    // A second click during a send ends here, so one page has at most one send under way.
    if (m_sending) co_return;
    const QString note = m_note->text().trimmed();
    // Either part is enough: a note of only spaces counts as empty, but a picture may go without a
    // note.
    if (note.isEmpty() && !m_picture) {
        toast(this, QStringLiteral("Write what went wrong, or add a picture."));
        co_return;
    }
    QPointer<BugReportScreen> self(this);
    m_sending = true;
    m_slow = false;
    m_slowTimer->start();
    refresh();
    std::optional<bug_button::Picture> picture;
    QString id;
    std::optional<QString> failed;
    try {
        if (m_picture) {
            // Copies held by the coroutine, not references to members: the user can change the
            // picture or close the page while this waits.
            QByteArray bytes = *m_picture;
            QString name = m_pictureName;
            picture = co_await bug_button::reportPicture(bytes, name);
        }
        // Preparing the picture may have outlasted the page. Without this check, m_state and the
        // other members would be read from a destroyed object.
        if (!self) co_return;
        Api& api = m_state.reportApi();
        Json context = m_context;
        QString clientId = m_clientId;
        id = co_await bug_button::sendReport(api, note, context, clientId, picture);
    } catch (const std::exception& failure) {
        const QString reason = bug_button::bugSendError(failure);
        QString line = QStringLiteral("bug report failed: ") + reason;
        // For an error answered by the server, the log line also gets status and message; the
        // toast shows just the reason.
        if (const auto* api = dynamic_cast<const ApiException*>(&failure))
            line += QStringLiteral(" (%1 %2)").arg(api->status()).arg(api->message());
        BugLog::add(line);
        failed = reason;
    }
    // Both success and failure arrive here, and the page may be gone in either case. The catch
    // block above uses only locals and the log, so it can run without the page.
    if (!self) co_return;
    m_slowTimer->stop();
    m_sending = false;
    m_slow = false;
    refresh();
    // The page stays open with note, picture and client id unchanged, and the send button works
    // again because m_sending was reset.
    if (failed) {
        toast(this, QStringLiteral("Couldn't send it: ") + *failed + QStringLiteral(". Your notes are still here - try again."));
        co_return;
    }
    // Looked up before closing, because the page may no longer belong to a navigator afterwards.
    // From here on only locals are used, and the thanks appear on whichever page is now on top, as
    // a toast on this one would vanish with it.
    Navigator* navigator = Navigator::of(this);
    Navigator::closeRouteOf(this);
    if (navigator && navigator->top() && navigator->top()->widget())
        toast(navigator->top()->widget(), QStringLiteral("Thanks - bug report #") + id + QStringLiteral(" sent"));
}

void BugReportScreen::paste() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard->mimeData();
    // A picture takes precedence over text. If it cannot be read or encoded, the failure is logged
    // and the code goes on to try the clipboard's text.
    if (data && data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (image.isNull() || !image.save(&buffer, "PNG")) {
            BugLog::add(QStringLiteral("paste image failed: the copied picture could not be read"));
        } else if (!bytes.isEmpty()) {
            setPicture(bytes, QStringLiteral("pasted.png"));
            return;
        }
    }
    const QString text = clipboard->text();
    // Checked before the text reaches the note, so a phrase recognised here is not put into
    // something that gets sent.
    if (bug_button::looksLikeRecoveryPhrase(text)) {
        toast(this, QStringLiteral("That looks like a recovery phrase, so it wasn't pasted."));
        return;
    }
    const QString trimmed = text.trimmed();
    if (!trimmed.isEmpty()) {
        const QString current = m_note->text();
        // Added on a new line after what is already written: "a" with "b" copied gives "a", a line
        // break, then "b".
        m_note->setText(current.isEmpty() ? trimmed : current + QLatin1Char('\n') + trimmed);
        toast(this, QStringLiteral("Pasted the copied text into the notes"));
        return;
    }
    toast(this, QStringLiteral("Nothing to paste. Copy a picture first, or use Choose image."));
}

void BugReportScreen::pick() {
    const std::optional<QString> path = pickFile(this);
    if (!path) return;
    QFile file(*path);
    // The size is checked before opening, so a huge file is not read into memory just to be
    // refused. A file of exactly the limit is accepted.
    if (file.size() > bug_button::kPickLimit) {
        toast(this, QStringLiteral("Pick a picture under 8 MB."));
        return;
    }
    // On failure the picture chosen earlier stays in place.
    if (!file.open(QIODevice::ReadOnly)) {
        BugLog::add(QStringLiteral("pick image failed: ") + file.errorString());
        return;
    }
    setPicture(file.readAll(), QFileInfo(*path).fileName());
}

MyBugReportsScreen::MyBugReportsScreen(AppState& state, QWidget* parent) : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("my-bug-reports"));
    auto* bar = new TopBar(QStringLiteral("My bug reports"), true, this);
    connect(bar, &TopBar::back, this, [this] { Navigator::closeRouteOf(this); });
    m_column = framePage(this, bar);
    // Stands in until load() finishes; showText() and showAnswer() both empty the column first,
    // which removes it.
    auto* spinner = new Spinner(28, 3, &AppColors::primary, m_column->parentWidget());
    spinner->setObjectName(QStringLiteral("bug-reports-spinner"));
    m_column->addWidget(spinner, 0, Qt::AlignHCenter);
}

void MyBugReportsScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A page can get several show events, for example when it is uncovered again; the flag keeps
    // the request to the first one.
    if (m_asked) return;
    m_asked = true;
    BugLog::runUncaught(load());
}

QCoro::Task<void> MyBugReportsScreen::load() {
    QPointer<MyBugReportsScreen> self(this);
    Json answer;
    std::optional<QString> failed;
    try {
        Api& api = m_state.reportApi();
        answer = co_await api.get(QStringLiteral("/bug-reports"));
    } catch (const std::exception& failure) {
        // The failure is kept as text and shown after the try block, once it is known that the
        // page still exists.
        failed = problems::errorText(failure);
    }
    if (!self) co_return;
    if (failed) {
        showText(*failed);
        co_return;
    }
    showAnswer(answer);
}

void MyBugReportsScreen::showText(const QString& text) {
    // takeAt() only detaches an item, so the widget and the layout item each have to be deleted
    // here.
    while (QLayoutItem* item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* label = plain(text, AppFonts::body(), &AppColors::muted, m_column->parentWidget());
    label->setObjectName(QStringLiteral("bug-reports-text"));
    label->setAlignment(Qt::AlignHCenter);
    m_column->addWidget(label);
    m_body = label;
}

void MyBugReportsScreen::showAnswer(const Json& answer) {
    const auto reports = answer.find("reports");
    // A missing, non-array or empty list gives the same text, so an unexpected answer does not
    // break the page.
    if (reports == answer.end() || !reports->is_array() || reports->empty()) {
        showText(QStringLiteral("No reports yet."));
        return;
    }
    while (QLayoutItem* item = m_column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Gives strings as they are and whole numbers as digits, so an id of 12 or "12" reads the
    // same. Null, missing and other kinds become an empty string, which the code below uses to
    // leave out note and reply.
    auto text = [](const Json& value) {
        if (value.is_string()) return QString::fromStdString(value.get<std::string>());
        if (value.is_number_integer()) return QString::number(value.get<qint64>());
        return QString();
    };
    auto* list = new QWidget(m_column->parentWidget());
    list->setObjectName(QStringLiteral("bug-reports-list"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    bool first = true;
    for (const Json& report : *reports) {
        // Entries that are not objects are skipped, since value() throws on them. This comes
        // before the separator, so a skipped entry leaves no stray line.
        if (!report.is_object()) continue;
        if (!first) {
            auto* line = new QFrame(list);
            line->setFixedHeight(1);
            line->setStyleSheet(QStringLiteral("background: %1;").arg(AppColors::line().name()));
            rows->addWidget(line);
        }
        first = false;
        const QString status = text(report.value("status", Json()));
        auto* row = new QWidget(list);
        row->setObjectName(QStringLiteral("bug-report-row"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(4, 12, 4, 12);
        rowLayout->setSpacing(14);
        const bool fixed = status == QLatin1String("fixed");
        auto* icon = new IconView(fixed ? Icon::Check : Icon::BugReport, 24,
                                  fixed ? ColorFn(&AppColors::good) : ColorFn(&AppColors::muted),
                                  row);
        rowLayout->addWidget(icon, 0, Qt::AlignTop);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(3);
        lines->addWidget(plain(QStringLiteral("#") + text(report.value("id", Json())) + QStringLiteral(" · ") +
                                   bug_button::statusLabel(status),
                               AppFonts::font(15, QFont::Bold), &AppColors::ink, row));
        const QString noteText = text(report.value("note", Json()));
        if (!noteText.isEmpty()) lines->addWidget(plain(noteText, AppFonts::body(), &AppColors::ink, row));
        // Only a real true counts; a missing field, a 1 or the string "true" shows no picture
        // line.
        if (report.value("has_screenshot", Json(false)) == Json(true))
            lines->addWidget(plain(QStringLiteral("(with a picture)"), AppFonts::body(), &AppColors::muted, row));
        const QString reply = text(report.value("reply", Json()));
        if (!reply.isEmpty())
            lines->addWidget(plain(QStringLiteral("Reply: ") + reply, AppFonts::body(), &AppColors::ink, row));
        rowLayout->addLayout(lines, 1);
        rows->addWidget(row);
    }
    m_column->addWidget(list);
    m_body = list;
}
