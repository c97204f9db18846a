/*
 * Lets the user choose which part of a video to post and hands the choice back in milliseconds.
 * The range lives in m_start and m_end; the slider and the minute button change it, and refresh
 * then writes it to the slider and all the texts. showStatusTrim runs the sheet as a coroutine: it
 * keeps what finished carries, closes the route and returns the kept value once the sheet is gone.
 */
#include "ui/status/status_trim.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cmath>

#include "core/media/status_video.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/navigator.h"
#include "ui/kit/range_slider.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {
constexpr qint64 kOnlyFirstMs = 600'000;

QString at(double ms) { return status_video::clipLength(std::llround(ms)); }
}  // namespace

// A negative length counts as 0. The optional ends may be absent; trimStart turns them into the
// range the sheet opens with.
StatusTrimSheet::StatusTrimSheet(qint64 lengthMs, std::optional<qint64> fromMs, std::optional<qint64> toMs,
                                 QWidget* parent)
    : QWidget(parent), m_length(std::max<qint64>(0, lengthMs)) {
    setObjectName(QStringLiteral("status-trim"));
    const status_video::Range range = status_video::trimStart(m_length, fromMs, toMs);
    m_start = double(range.from);
    m_end = double(range.to);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    auto* title = new TextLabel(QStringLiteral("Post all of it, or just a part"), AppFonts::font(17, QFont::Bold),
                                [] { return AppColors::ink(); }, this);
    title->setWordWrap(true);
    column->addWidget(title);

    m_slider = new RangeSlider(0, double(m_length), this);
    m_slider->setObjectName(QStringLiteral("status-trim-range"));
    m_slider->setLabel([](double value) { return at(value); });
    m_slider->setAccessibleName(QStringLiteral("Part to post"));
    connect(m_slider, &RangeSlider::moved, this, &StatusTrimSheet::move);
    column->addWidget(m_slider);

    auto* ends = new QHBoxLayout;
    ends->setSpacing(8);
    m_from = new TextLabel(QString(), AppFonts::small(), [] { return AppColors::muted(); }, this);
    m_from->setObjectName(QStringLiteral("status-trim-from"));
    m_long = new TextLabel(QString(), AppFonts::font(14, QFont::Bold), [] { return AppColors::ink(); }, this);
    m_long->setObjectName(QStringLiteral("status-trim-length"));
    m_long->setAlignment(Qt::AlignCenter);
    m_to = new TextLabel(QString(), AppFonts::small(), [] { return AppColors::muted(); }, this);
    m_to->setObjectName(QStringLiteral("status-trim-to"));
    m_to->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ends->addWidget(m_from, 1);
    ends->addWidget(m_long, 1);
    ends->addWidget(m_to, 1);
    column->addLayout(ends);

    m_parts = new TextLabel(QString(), AppFonts::body(), [] { return AppColors::muted(); }, this);
    m_parts->setObjectName(QStringLiteral("status-trim-parts"));
    m_parts->setWordWrap(true);
    column->addWidget(m_parts);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    // Offered only for a video longer than one part; a shorter one goes up whole as it is.
    if (m_length > status_video::kOnePartUpTo) {
        auto* minute = new TextButton(QStringLiteral("Just 60 seconds"), this);
        minute->setObjectName(QStringLiteral("status-trim-60"));
        connect(minute, &QPushButton::clicked, this, &StatusTrimSheet::oneMinute);
        buttons->addWidget(minute);
    }
    auto* cancel = new TextButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("status-trim-cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { emit finished(std::nullopt); });
    buttons->addWidget(cancel);
    auto* done = new FilledButton(QStringLiteral("Done"), false, this);
    done->setObjectName(QStringLiteral("status-trim-use"));
    connect(done, &QPushButton::clicked, this, [this] {
        emit finished(std::pair<qint64, qint64>{std::llround(m_start), std::llround(m_end)});
    });
    buttons->addWidget(done);
    column->addLayout(buttons);
    // Comes last because it writes to the slider and to all four labels, which start out empty.
    refresh();
}

qint64 StatusTrimSheet::rangeLength() const { return std::llround(m_end - m_start); }

// Counts the pieces statusCuts makes of the chosen length, not of the whole video. The sentence
// about the first 10 minutes appears only above 600,000 ms, not at exactly that length.
QString StatusTrimSheet::partsText() const {
    const qint64 length = rangeLength();
    const qsizetype parts = status_video::statusCuts(length).size();
    if (parts < 2) return QStringLiteral("Goes up as one status.");
    QString text = QStringLiteral("Goes up as %1 statuses of up to 60 seconds, one after another.").arg(parts);
    if (length > kOnlyFirstMs) text += QStringLiteral(" Only the first 10 minutes of it go up.");
    return text;
}

// A refused move leaves both ends as they were: 5,000 to 5,999 is turned down, 5,000 to 6,000 is
// taken. In a video shorter than a second no range can pass, so the opening one stays.
void StatusTrimSheet::move(double start, double end) {
    if (end - start < double(kShortestMs)) return;
    m_start = start;
    m_end = end;
    refresh();
}

// In a 90 s video a start at 20 s gives 20 to 80 s; a start at 50 s would end at 110 s, so it
// moves back to 30 s and the range becomes 30 to 90 s. The clamps keep both ends inside the video,
// so one under a minute is taken whole.
void StatusTrimSheet::oneMinute() {
    const double length = double(m_length);
    double start = m_start;
    if (start + double(kMinuteMs) > length) start = std::clamp(length - double(kMinuteMs), 0.0, length);
    m_start = start;
    m_end = std::clamp(start + double(kMinuteMs), 0.0, length);
    refresh();
}

// Every change of m_start or m_end has to be followed by this call, or the slider and the texts
// show the former range.
void StatusTrimSheet::refresh() {
    m_slider->setValues(m_start, m_end);
    m_from->setText(at(m_start));
    m_to->setText(at(m_end));
    m_long->setText(status_video::clipLength(rangeLength()) + QStringLiteral(" long"));
    m_parts->setText(partsText());
}

QCoro::Task<std::optional<std::pair<qint64, qint64>>> showStatusTrim(QWidget* context, qint64 lengthMs,
                                                                      std::optional<qint64> fromMs,
                                                                      std::optional<qint64> toMs) {
    auto* sheet = new StatusTrimSheet(lengthMs, fromMs, toMs);
    // Shared by the handler and the coroutine. It stays empty when the sheet closes without
    // finished being emitted, so that reads as a cancel too.
    auto answer = std::make_shared<std::optional<std::pair<qint64, qint64>>>();
    QObject::connect(sheet, &StatusTrimSheet::finished, sheet, [sheet, answer](std::optional<std::pair<qint64, qint64>> range) {
        *answer = range;
        // Closing ends the wait below, so the answer must be stored before it.
        Navigator::closeRouteOf(sheet, QVariant());
    });
    QCoro::Task<QVariant> showing = showContentSheet(context, sheet, QStringLiteral("status-trim-sheet"), 520);
    co_await showing;
    co_return *answer;
}
