/*
 * Asks for a new pattern or PIN twice and hands the code on once both entries agree. The pad's
 * done signal feeds entered(), which steers by m_first: empty means the next code is a first
 * entry, set means it is the confirmation. Each step that keeps the page open renews the line
 * above the pad through m_message and showPrompt(). Both ways out, a match or the back button, run
 * through close().
 */
#include "ui/lock/set_code_screen.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/lock/pattern_pad.h"
#include "ui/lock/pin_pad.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

SetCodeScreen::SetCodeScreen(const QString& method, const QString& title, QWidget* parent)
    : QWidget(parent), m_pattern(method == QLatin1String("pattern")) {
    setObjectName(QStringLiteral("set-code-screen"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new TopBar(title, true, this);
    connect(bar, &TopBar::back, this, [this] { close(std::nullopt); });
    outer->addWidget(bar);

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(28);
    m_prompt = new TextLabel(QString(), AppFonts::mediumTitle(), [] { return AppColors::ink(); }, column);
    m_prompt->setObjectName(QStringLiteral("set-code-prompt"));
    m_prompt->setAlignment(Qt::AlignHCenter);
    m_prompt->setWordWrap(true);
    layout->addWidget(m_prompt);
    if (m_pattern) {
        auto* pad = new PatternPad(false, 4, column);
        connect(pad, &PatternPad::done, this, &SetCodeScreen::entered);
        layout->addWidget(pad, 0, Qt::AlignHCenter);
    } else {
        auto* pad = new PinPad(false, 4, column);
        connect(pad, &PinPad::done, this, &SetCodeScreen::entered);
        layout->addWidget(pad, 0, Qt::AlignHCenter);
    }
    outer->addWidget(scrollingColumn(column, Narrow::kForm, QMargins(24, 40, 24, 40)), 1);
    showPrompt();
}

QString SetCodeScreen::prompt() const {
    // The opening hint shows only until the first code arrives: entered() sets a message then and
    // never clears it.
    if (!m_message.isEmpty()) return m_message;
    return m_pattern ? QStringLiteral("Draw a pattern through at least 4 dots")
                     : QStringLiteral("Choose a PIN of 4 to 12 digits");
}

void SetCodeScreen::showPrompt() { m_prompt->setText(prompt()); }

void SetCodeScreen::entered(const QString& code) {
    if (!m_first) {
        m_first = code;
        m_message = m_pattern ? QStringLiteral("Draw it again to confirm") : QStringLiteral("Enter it again to confirm");
        showPrompt();
        return;
    }
    // 1234 then 1234 closes with 1234. 1234 then 1243 drops both, so the code after that counts as
    // a first entry again.
    if (*m_first == code) {
        close(code);
        return;
    }
    m_first.reset();
    m_message = QStringLiteral("They didn't match. Start again.");
    showPrompt();
}

void SetCodeScreen::close(const std::optional<QString>& code) {
    // Listeners get the result before the navigator is asked to close the route. Backing out gives
    // them nullopt, and the route an invalid QVariant.
    emit finished(code);
    if (Navigator* navigator = Navigator::of(this))
        if (Route* route = navigator->routeOf(this)) navigator->close(route, code ? QVariant(*code) : QVariant());
}
