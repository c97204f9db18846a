/*
 * Shows a recovery phrase as numbered boxes and holds the user there until a box is ticked. The
 * tick enables Continue and is also what goBack() checks, so the button and the keys follow one
 * rule. Continue runs the callback given at construction or, without one, leave(), which closes
 * the route and emits closed(). Copying goes through copySecretText(), whose delayed wipe belongs
 * to the application and so outlasts the screen. The capture holds are taken in the constructor
 * and given back in the destructor, whichever way the screen ends.
 */
#include "ui/accounts/recovery_phrase_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/app/bug_report.h"
#include "core/app/screen_guard.h"
#include "core/base/clock_timer.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kWordWidth = 150;
constexpr int kWordHeight = 44;
constexpr int kGap = 10;

// The numbered words in bordered boxes of a fixed width, wrapping into as many rows as the width needs.
class WordGrid : public QWidget {
public:
    WordGrid(const QStringList& words, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("recovery-words"));
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        for (int i = 0; i < words.size(); ++i) {
            auto* label = new TextLabel(QString::number(i + 1) + QStringLiteral(". ") + words[i],
                                        AppFonts::recoveryWord(), &AppColors::ink, this);
            label->setObjectName(QStringLiteral("recovery-word-%1").arg(i + 1));
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
            label->setContentsMargins(12, 0, 8, 0);
            m_boxes.append(label);
        }
    }
    bool hasHeightForWidth() const override { return true; }
    // Rounds the number of rows up. For 12 words at width 470, perRow is (470 + 10) / 160 = 3,
    // rows are (12 + 3 - 1) / 3 = 4, and the height is 4 * 44 + 3 * 10 = 206.
    int heightForWidth(int width) const override {
        const int rows = (int(m_boxes.size()) + perRow(width) - 1) / perRow(width);
        return rows * kWordHeight + std::max(0, rows - 1) * kGap;
    }
    // Asks for three columns, 470 wide, with the height that this width needs.
    QSize sizeHint() const override { return {3 * kWordWidth + 2 * kGap, heightForWidth(3 * kWordWidth + 2 * kGap)}; }
    QSize minimumSizeHint() const override { return {kWordWidth, kWordHeight}; }

protected:
    // Fills row by row from the left. With three columns, index 4 goes to column 1 of row 1, at x
    // 160 and y 54.
    void resizeEvent(QResizeEvent*) override {
        const int columns = perRow(width());
        for (int i = 0; i < m_boxes.size(); ++i)
            m_boxes[i]->setGeometry((i % columns) * (kWordWidth + kGap), (i / columns) * (kWordHeight + kGap),
                                    kWordWidth, kWordHeight);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppColors::line(), 1));
        painter.setBrush(AppColors::surface());
        // The half pixel inset puts the middle of the 1 px pen on pixel centres, so the border is
        // sharp and stays inside the box.
        for (const TextLabel* box : m_boxes)
            painter.drawRoundedRect(QRectF(box->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }

private:
    // The last box in a row needs no gap after it, so one gap is added to the width before
    // dividing: 470 fits three boxes, 469 only two. At least 1 is returned, which keeps the
    // callers from dividing by zero in a very narrow widget.
    static int perRow(int width) { return std::max(1, (width + kGap) / (kWordWidth + kGap)); }
    QList<TextLabel*> m_boxes;
};

TextLabel* wrapped(const QString& text, const QFont& font, ColorFn colour, QWidget* parent) {
    auto* label = new TextLabel(text, font, std::move(colour), parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Empties the clipboard once, after the delay, when it still holds the copied text; lives on its own.
class ClipboardWipe : public QObject {
public:
    // The application is the parent, so the wipe still happens after the screen is gone, and the
    // object is freed at exit if the delay has not run out.
    ClipboardWipe(QString text, std::chrono::milliseconds after) : QObject(qApp), m_text(std::move(text)) {
        auto* timer = new ClockTimer(this);
        connect(timer, &ClockTimer::timeout, this, [this] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            // Anything copied since then differs from the kept text and is left alone.
            if (clipboard->text() == m_text) clipboard->setText(QString());
            deleteLater();
        });
        timer->start(after);
    }

private:
    QString m_text;
};

}  // namespace

// Each call starts its own wipe with its own delay. Copying the same phrase again does not put off
// the first one, which still finds matching text when it fires.
void copySecretText(const QString& text, std::chrono::milliseconds clearAfter) {
    auto* data = new QMimeData;
    data->setText(text);
    // KDE's Klipper and other clipboard managers leave data marked this way out of their history.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data);
    new ClipboardWipe(text, clearAfter);
}

RecoveryPhraseScreen::RecoveryPhraseScreen(QString phrase, bool isNew, std::function<void()> done,
                                           std::optional<QString> username, QWidget* parent)
    : QWidget(parent), m_phrase(std::move(phrase)), m_done(std::move(done)) {
    // Both holds are taken before any label with the words exists; the destructor releases each
    // once, in reverse order.
    ScreenGuard::hold();
    NoCapture::hold(NoCapture::Kind::RecoveryPhrase);
    setObjectName(QStringLiteral("recovery-phrase"));
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(isNew ? QStringLiteral("Your NEW recovery phrase") : QStringLiteral("Your recovery phrase"),
                           false, this);
    outer->addWidget(bar);

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    if (username) {
        auto* owner = wrapped(QStringLiteral("For @") + *username, AppFonts::recoveryOwner(), &AppColors::ink, column);
        owner->setObjectName(QStringLiteral("recovery-owner"));
        layout->addWidget(owner);
    }
    layout->addWidget(wrapped(QStringLiteral("Write these 12 words down, in order, and keep them somewhere safe. They are "
                                             "the only way back into your account if you forget your password. We "
                                             "can't show them again."),
                              AppFonts::body(), &AppColors::ink, column));
    // The phrase must have single spaces between its words: two in a row would give an empty box
    // that takes up a number.
    layout->addWidget(new WordGrid(m_phrase.split(QLatin1Char(' ')), column));

    auto* copy = new IconTextButton(Icon::Copy, QStringLiteral("Copy"), IconTextButton::Look::Outlined, column);
    copy->setObjectName(QStringLiteral("recovery-copy"));
    connect(copy, &QPushButton::clicked, this, [this] {
        copySecretText(m_phrase);
        toast(this, QStringLiteral("Copied. Paste it somewhere safe - the clipboard is cleared in a minute."));
    });
    layout->addWidget(copy, 0, Qt::AlignLeft);

    m_check = new CheckRow(QStringLiteral("I have written my recovery phrase down"), {}, column);
    m_check->setObjectName(QStringLiteral("recovery-written"));
    layout->addWidget(m_check);

    m_continue = new FilledButton(QStringLiteral("Continue"), false, column);
    m_continue->setObjectName(QStringLiteral("recovery-continue"));
    m_continue->setEnabled(false);
    m_continue->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_check, &QAbstractButton::toggled, m_continue, &QWidget::setEnabled);
    connect(m_continue, &QPushButton::clicked, this, [this] {
        if (!ticked()) return;
        if (m_done) {
            // The callback may destroy this screen and m_done with it, so a local copy is the one
            // that runs.
            const std::function<void()> done = m_done;
            done();
        } else {
            leave();
        }
    });
    layout->addWidget(m_continue);

    outer->addWidget(scrollingColumn(column, Narrow::kForm, QMargins(24, 32, 24, 40)), 1);
}

RecoveryPhraseScreen::~RecoveryPhraseScreen() {
    NoCapture::release(NoCapture::Kind::RecoveryPhrase);
    ScreenGuard::release();
}

bool RecoveryPhraseScreen::ticked() const { return m_check->isChecked(); }

bool RecoveryPhraseScreen::goBack() {
    if (!ticked()) return false;
    leave();
    return true;
}

// The key is accepted even when goBack() refuses. Otherwise it would go on to the parent widget,
// which could act on it while the box is not ticked.
void RecoveryPhraseScreen::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        goBack();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// A route that is the only one on the stack is not closed, as that would leave the navigator with
// no page. closed() is emitted in either case.
void RecoveryPhraseScreen::leave() {
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this); route && navigator->routes().size() > 1)
            navigator->close(route, QVariant());
    emit closed();
}

// The callback clears the words in the state and does not close a route itself. It holds the state
// by reference, so the state must outlive the page.
QWidget* makeRecoveryPhrasePage(AppState& state) {
    std::optional<QString> username;
    if (const auto& active = state.activeAccount()) username = active->username();
    return new RecoveryPhraseScreen(state.recoveryKey().value_or(QString()), state.recoveryIsNew(),
                                    [&state] { state.clearRecovery(); }, username);
}
