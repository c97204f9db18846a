/*
 * Runs one translation as a chain of coroutines and shows each step as a phase. The start method
 * launches begin, which settles the target and source languages; go then decides whether a
 * translation is needed and possible, and translate does it. Moving to a phase stores its name and
 * replaces the body below a header that stays, so a new phase needs its own branch in rebuild. The
 * sheet can be closed while an engine call is pending, so the coroutines check a QPointer before
 * they touch members after such a wait. Bodies differ in height, so the parent is made to place
 * the sheet again after a change.
 */
#include "ui/assistant/translate_sheet.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include "core/assistant/translation.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kMaxLines = 4;
// In pixels: with language rows 40 high, seven are in view at once (7 * 40 = 280) and the others
// are reached by scrolling.
constexpr int kListHeight = 280;

// Plain text of at most four lines, the last one cut with an ellipsis when the text goes on.
class ClampedText : public TextLabel {
public:
    // The base label starts empty because it only ever holds the clamped lines; the whole text
    // stays in m_full, from which every new width is worked out afresh.
    ClampedText(const QString& text, const QFont& font, ColorFn colour, QWidget* parent)
        : TextLabel(QString(), font, std::move(colour), parent), m_full(text) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        // No layout has set a width yet, so 480 serves as a first guess until resizeEvent brings
        // the real one.
        refit(480);
    }
    bool hasHeightForWidth() const override { return true; }
    // Counts the lines after clamping: a text that would wrap to six lines is as high as one of
    // four, and an empty text has height 0.
    int heightForWidth(int width) const override { return linesFor(width).size() * QFontMetrics(font()).lineSpacing(); }
    // A width of 0 would yield no lines and so no height, hence the same fallback of 480 as in the
    // constructor.
    QSize sizeHint() const override { return {200, heightForWidth(width() > 0 ? width() : 480)}; }
    QSize minimumSizeHint() const override { return {50, heightForWidth(width() > 0 ? width() : 480)}; }
    QString full() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        TextLabel::resizeEvent(event);
        refit(event->size().width());
    }

private:
    // Breaks the full text for the given width without changing the label, so the size methods can
    // ask about widths the label doesn't have.
    QStringList linesFor(int width) const {
        QStringList lines;
        if (width <= 0 || m_full.isEmpty()) return lines;
        QString text = m_full;
        // QTextLayout lays out a single paragraph and doesn't break at a newline, but it does at a
        // line separator, so the message keeps its own line breaks.
        text.replace(u'\n', QChar::LineSeparator);
        QTextLayout layout(text, font());
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // With three lines collected, the fourth gets everything from its start onwards. If
            // that rest fits the width, elidedText returns it unchanged, so a text of exactly four
            // lines shows no ellipsis.
            if (lines.size() == kMaxLines - 1) {
                // The last line shown takes the rest, cut to the width.
                const QString rest = text.mid(line.textStart()).replace(QChar::LineSeparator, u' ');
                lines << QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width);
                break;
            }
            // The separator that ended the line is dropped because refit joins the lines with
            // newlines of its own.
            lines << text.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator);
        }
        layout.endLayout();
        return lines;
    }
    // Puts the breaks found by linesFor into the label as newlines. The height may differ from
    // before, so the surrounding layout is told to ask for it again.
    void refit(int width) {
        QStringList lines = linesFor(width);
        for (QString& line : lines) line = line.trimmed();
        setText(lines.join(u'\n'));
        setToolTip(m_full);
        updateGeometry();
    }

    QString m_full;
};

// Plain text matters here: messages and translations may contain characters that Qt would
// otherwise take for markup.
TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Builds the header and the message once; only what sits in m_bodyColumn changes later. The
// closing rebuild gives the first body, a spinner, since the phase begins as "looking". No engine
// is asked before start is called.
TranslateSheet::TranslateSheet(Session* session, QString text, QWidget* parent)
    : QWidget(parent), m_session(session), m_text(std::move(text)) {
    setObjectName(QStringLiteral("translate-sheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(new IconView(Icon::Translate, 22, &AppColors::primary, this), 0, Qt::AlignVCenter);
    m_heading = new TextLabel(QString(), AppFonts::font(16, QFont::Bold), &AppColors::ink, this);
    m_heading->setObjectName(QStringLiteral("translate-heading"));
    m_heading->setTextFormat(Qt::PlainText);
    header->addWidget(m_heading, 1, Qt::AlignVCenter);
    column->addLayout(header);
    auto* message = new ClampedText(m_text, AppFonts::font(13), &AppColors::muted, this);
    message->setObjectName(QStringLiteral("translate-message"));
    column->addWidget(message);
    column->addWidget(new Divider(this));
    m_bodyColumn = new QVBoxLayout;
    m_bodyColumn->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_bodyColumn);
    rebuild();
}

void TranslateSheet::start() {
    if (m_started) return;
    // Set before the chain is launched and not reset, so a second call can't run another detection
    // beside the first.
    m_started = true;
    runDetached(begin(), "translation");
}

QString TranslateSheet::sameText(const QString& target) {
    return QStringLiteral("This is already in ") + Translation::nameOf(target) + u'.';
}

QString TranslateSheet::missingText(const QString& source, const QString& target) {
    return QStringLiteral("There's no translator from ") + Translation::nameOf(source) + QStringLiteral(" into ") +
           Translation::nameOf(target) + QStringLiteral(" on this computer.");
}

QString TranslateSheet::packageText(const QString& source, const QString& target, const std::optional<QString>& package) {
    if (!package)
        return QStringLiteral("No system package translates between ") + Translation::nameOf(source) +
               QStringLiteral(" and ") + Translation::nameOf(target) + QStringLiteral(" yet.");
    return QStringLiteral("The Debian package ") + *package +
           QStringLiteral(" adds it: install it with your system's software manager, then translate again. "
                          "Your messages never leave this computer.");
}

QString TranslateSheet::failedText() {
    return QStringLiteral("Couldn't translate this on this computer. Try again in a moment.");
}

// The order counts: rebuild reads m_phase, and whoever listens to phaseChanged finds the body of
// the new phase already in place.
void TranslateSheet::setPhase(const QString& phase) {
    m_phase = phase;
    rebuild();
    emit phaseChanged(phase);
}

// Settles the target first, then the source. A source that is already set is kept and detection is
// skipped.
QCoro::Task<void> TranslateSheet::begin() {
    QPointer<TranslateSheet> self(this);
    QCoro::Task<QString> targeting = Translation::targetOf(m_session);
    const QString target = co_await std::move(targeting);
    if (!self) co_return;
    m_target = target;
    // The phase is unchanged, but the heading named the default "en" until now and has to show the
    // real target.
    rebuild();
    if (!m_source) {
        std::optional<QString> found;
        try {
            QCoro::Task<std::optional<QString>> detecting = Translation::engine().detect(m_text);
            found = co_await std::move(detecting);
        } catch (const std::exception&) {
            // A failed detection is treated like an unknown language: the user is asked instead of
            // seeing an error.
            found.reset();
        }
        if (!self) co_return;
        m_source = found;
    }
    // The chain ends here with the list of languages on screen; a click on one of them takes it up
    // again through choose.
    if (!m_source) {
        setPhase(QStringLiteral("which"));
        co_return;
    }
    QCoro::Task<void> going = go();
    co_await std::move(going);
}

// Entered from begin and from choose, both of which have set m_source. With "de" and "de" it stops
// at "same"; with "de" and "en" it goes on to ask the engine whether it has that pair.
QCoro::Task<void> TranslateSheet::go() {
    if (m_source == m_target) {
        setPhase(QStringLiteral("same"));
        co_return;
    }
    // Language pairs come with the system's packages: without one that leads into the target, the sheet
    // says which package would add it.
    if (!Translation::engine().translates(m_source.value_or(QString()), m_target)) {
        setPhase(QStringLiteral("missing"));
        co_return;
    }
    QCoro::Task<void> translating = translate();
    co_await std::move(translating);
}

QCoro::Task<void> TranslateSheet::translate() {
    QPointer<TranslateSheet> self(this);
    // Brings the spinner back when the user has just picked a language from the list.
    setPhase(QStringLiteral("looking"));
    try {
        QCoro::Task<QString> asking = Translation::translate(m_text, m_source.value_or(QString()), m_target);
        const QString result = co_await std::move(asking);
        if (!self) co_return;
        // Stored before the phase changes, because the "done" body and its copy button read it.
        m_translated = result;
        setPhase(QStringLiteral("done"));
    } catch (const std::exception& error) {
        // Logged even when the sheet has gone, as this touches no member; only the phase change
        // below needs the sheet.
        consoleLine("translation", QString::fromUtf8(error.what()));
        if (self) setPhase(QStringLiteral("failed"));
    }
}

// Goes straight to go, so the user's choice isn't overwritten by another detection.
void TranslateSheet::choose(const QString& code) {
    m_source = code;
    runDetached(go(), "translation");
}

void TranslateSheet::rebuild() {
    m_heading->setText(QStringLiteral("Translate into ") + Translation::nameOf(m_target));
    if (m_body) {
        m_bodyColumn->removeWidget(m_body);
        m_body->hide();
        // Deleted later rather than at once: the language row whose click led here is a child of
        // the old body and may still be in its signal handler.
        m_body->deleteLater();
    }
    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("translate-body-") + m_phase);
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    if (m_phase == u"which") {
        column->addWidget(wrapped(QStringLiteral("Which language is it?"), AppFonts::font(14, QFont::Bold), &AppColors::ink, m_body));
        auto* scroll = clearScrollArea(m_body);
        scroll->setObjectName(QStringLiteral("translate-languages"));
        scroll->setFixedHeight(kListHeight);
        auto* list = new QWidget;
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        for (const Translation::Language& language : Translation::languages()) {
            const QString code = QString::fromLatin1(language.code);
            auto* row = new TapRow(QString::fromLatin1(language.name), list);
            row->setObjectName(QStringLiteral("translate-from-") + code);
            row->setFixedHeight(40);
            // The code is captured by value, since the loop variable is gone by the time a row is
            // clicked.
            connect(row, &QAbstractButton::clicked, this, [this, code] { choose(code); });
            rows->addWidget(row);
        }
        // The list was made without a parent; this hands it to the scroll area, after its layout
        // has been filled.
        scroll->setWidget(list);
        column->addWidget(scroll);
    } else if (m_phase == u"same") {
        TextLabel* same = wrapped(sameText(m_target), AppFonts::body(), &AppColors::ink, m_body);
        same->setObjectName(QStringLiteral("translate-same"));
        column->addWidget(same);
    } else if (m_phase == u"missing") {
        const QString source = m_source.value_or(QString());
        TextLabel* missing = wrapped(missingText(source, m_target), AppFonts::font(14, QFont::Bold), &AppColors::ink, m_body);
        missing->setObjectName(QStringLiteral("translate-missing"));
        column->addWidget(missing);
        TextLabel* package = wrapped(packageText(source, m_target, Translation::engine().packageFor(source, m_target)),
                                     AppFonts::font(13), &AppColors::muted, m_body);
        package->setObjectName(QStringLiteral("translate-package"));
        package->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(package);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* close = new TextButton(QStringLiteral("Close"), m_body);
        close->setObjectName(QStringLiteral("translate-close"));
        connect(close, &QPushButton::clicked, this, [this] { Navigator::closeRouteOf(this, QVariant()); });
        buttons->addWidget(close);
        column->addLayout(buttons);
    } else if (m_phase == u"done") {
        TextLabel* out = wrapped(m_translated.value_or(QString()), AppFonts::font(16), &AppColors::ink, m_body);
        out->setObjectName(QStringLiteral("translate-out"));
        out->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        out->setCursor(Qt::IBeamCursor);
        column->addWidget(out);
        column->addWidget(wrapped(QStringLiteral("Translated from ") + Translation::nameOf(m_source.value_or(QString())) +
                                      QStringLiteral(" on this computer."),
                                  AppFonts::font(13), &AppColors::muted, m_body));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* copy = new IconTextButton(Icon::Copy, QStringLiteral("Copy"), IconTextButton::Look::Quiet, m_body);
        copy->setObjectName(QStringLiteral("translate-copy"));
        // Reads m_translated at the moment of the click, so the clipboard gets the plain result
        // and not the label's text.
        connect(copy, &QPushButton::clicked, this,
                [this] { QGuiApplication::clipboard()->setText(m_translated.value_or(QString())); });
        buttons->addWidget(copy);
        column->addLayout(buttons);
    } else if (m_phase == u"failed") {
        TextLabel* failed = wrapped(failedText(), AppFonts::body(), &AppColors::ink, m_body);
        failed->setObjectName(QStringLiteral("translate-failed"));
        column->addWidget(failed);
    } else {
        // "looking" has no branch of its own: it, and a phase name not handled above, ends up with
        // the spinner.
        auto* spinner = new Spinner(28, 3, &AppColors::primary, m_body);
        spinner->setObjectName(QStringLiteral("translate-spinner"));
        column->addSpacing(12);
        column->addWidget(spinner, 0, Qt::AlignHCenter);
        column->addSpacing(12);
    }
    m_bodyColumn->addWidget(m_body);
    // A hidden sheet needs no placing yet; showEvent does it once the sheet appears. The rebuild
    // in the constructor leaves here.
    if (!isVisible()) return;
    refit();
    // Once the new body is shown with its own fonts, its rows know their real heights.
    QPointer<TranslateSheet> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->refit();
    });
}

int TranslateSheet::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

QSize TranslateSheet::sizeHint() const {
    // The same 560 that showTranslation sets as the sheet's maximum width.
    return {560, heightForWidth(560)};
}

void TranslateSheet::refit() {
    // The overlay holding the sheet places it again at the height of what it now holds.
    layout()->invalidate();
    // Works the layout out now, so the holder reads the new heights and not the cached ones.
    layout()->activate();
    if (QWidget* holder = parentWidget()) {
        // Old and new size are equal: the event only makes the holder run its resize handling. It
        // is delivered before sendEvent returns, so it may live on the stack.
        QResizeEvent again(holder->size(), holder->size());
        QCoreApplication::sendEvent(holder, &again);
    }
}

// Catches up on the refit that rebuild skipped while the sheet was hidden, one turn of the event
// loop later, when showing is complete.
void TranslateSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QPointer<TranslateSheet> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->refit();
    });
}

// Without a navigator it returns before a sheet is made, so none is left without an owner. The
// value the sheet closes with is ignored.
QCoro::Task<void> showTranslation(QWidget* context, Session* session, QString text) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return;
    auto* sheet = new TranslateSheet(session, std::move(text));
    sheet->setProperty("sheetMaxWidth", 560);
    sheet->setProperty("sheetMaxHeight", 0.9);
    // Started before it is shown: phases reached until then still build their bodies but skip the
    // placing.
    sheet->start();
    QCoro::Task<QVariant> closed = root->showForResult(sheet, RouteKind::Sheet, QStringLiteral("translateSheet"));
    co_await std::move(closed);
}
