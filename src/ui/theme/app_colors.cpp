/*
 * Resolves every named colour from constants and does the contrast arithmetic that keeps text
 * readable. Most getters hand a light and a dark value to pick, which reads one shared flag at the
 * moment of the call, so a QColor a caller keeps does not follow a later setDark. roleInk shows
 * how the helpers combine: it tints the surface with over, then readableOn measures with contrast
 * and shifts the text colour until it passes.
 */
#include "ui/theme/app_colors.h"

#include <algorithm>
#include <cmath>

namespace {
// Light until setDark first runs. There is no lock around it, so reads and writes belong on one
// thread.
bool darkFlag = false;

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(alpha));
    return colour;
}

// Undoes the sRGB curve of each channel before weighting, because the weights apply to linear
// light. They add up to 1, so white gives 1 and black 0. Alpha plays no part.
double relativeLuminance(const QColor& colour) {
    auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}
}  // namespace

bool AppColors::dark() { return darkFlag; }
// Only stores the flag and notifies nobody. That lets Shade flip it in the middle of a paint; a
// real theme change goes through buildTheme, which also tells the listeners.
void AppColors::setDark(bool dark) { darkFlag = dark; }

// fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb would drop;
// codeBackground depends on it.
QColor AppColors::pick(QRgb light, QRgb dark) { return QColor::fromRgba(darkFlag ? dark : light); }

QColor AppColors::primary() { return pick(0xFF3B3486, 0xFF9C94F0); }
QColor AppColors::primaryInk() { return pick(0xFF2B2766, 0xFFD9D5FF); }
QColor AppColors::primarySoft() { return pick(0xFFE4E1F7, 0xFF2E2A5C); }
QColor AppColors::ink() { return pick(0xFF16161D, 0xFFEDEBF2); }
QColor AppColors::muted() { return pick(0xFF5E5B66, 0xFFA9A6B4); }
QColor AppColors::ground() { return pick(0xFFF6F4EF, 0xFF121217); }
QColor AppColors::surface() { return pick(0xFFFFFFFF, 0xFF1D1D26); }
QColor AppColors::line() { return pick(0xFFEFECE6, 0xFF2C2C37); }
QColor AppColors::edge() { return pick(0xFF85818E, 0xFF6E6B7A); }
QColor AppColors::chatBackground() { return pick(0xFFF1EEE7, 0xFF0E0E13); }
QColor AppColors::notice() { return pick(0xFFFBF1DE, 0xFF3A2F1A); }
QColor AppColors::noticeInk() { return pick(0xFF6B4A12, 0xFFF0D29A); }
QColor AppColors::accentInk() { return pick(0xFF8A5A10, 0xFFF2C27A); }
QColor AppColors::good() { return pick(0xFF1F7A6B, 0xFF4DB8A4); }
QColor AppColors::danger() { return pick(0xFFB3261E, 0xFFF2B8B5); }
QColor AppColors::onDanger() { return pick(0xFFFFFFFF, 0xFF16161D); }
QColor AppColors::brandGround() { return pick(0xFF3B3486, 0xFF2F2A6E); }
QColor AppColors::sosFill(qreal progress) {
    // Progress outside 0 to 1 would push the channels past the two end colours. At 0.5 the red
    // channel lies midway between 200 and 140, at 170.
    const qreal t = std::clamp<qreal>(progress, 0, 1);
    const QColor from = QColor::fromRgb(0xC8, 0x37, 0x2D);
    const QColor to = QColor::fromRgb(0x8C, 0x1D, 0x18);
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t);
}
QColor AppColors::aiBubble() { return pick(0xFFFFF6E5, 0xFF3A3020); }
QColor AppColors::ownBubble(int index) {
    static constexpr QRgb palette[kOwnBubbleChoices][2] = {
        {0xFFE4E1F7, 0xFF2E2A5C}, {0xFFD9FDD3, 0xFF005C4B}, {0xFFD6E9FF, 0xFF1F3A5F}, {0xFFFBE0EC, 0xFF5A2440},
        {0xFFFFF1CC, 0xFF5A4410}, {0xFFE8E0FF, 0xFF3B2F66}, {0xFFECEBEF, 0xFF33333D}};
    // Keeps the table read inside its rows: 7 or -1 falls back to entry 0. When adding a colour,
    // raise kOwnBubbleChoices with it, since a count larger than the rows leaves zero-filled,
    // fully transparent entries.
    const int entry = index >= 1 && index < kOwnBubbleChoices ? index : 0;
    return pick(palette[entry][0], palette[entry][1]);
}
// Alpha 0x14 is 20 of 255, about 8 % black on light; 0x26 is 38 of 255, about 15 % white on dark.
QColor AppColors::codeBackground() { return pick(0x14000000, 0x26FFFFFF); }
QColor AppColors::bannerCard() { return pick(0xFFFFFFFF, 0xFF1D1D26); }
QColor AppColors::toastCard() { return pick(0xFF2B2A35, 0xFFE6E3EE); }
QColor AppColors::toastInk() { return pick(0xFFF4F2F8, 0xFF16161D); }
QColor AppColors::toastAction() { return pick(0xFFB9B2FF, 0xFF3B3486); }
QColor AppColors::toastDanger() { return pick(0xFFF2B8B5, 0xFFB3261E); }
QColor AppColors::onPrimary() { return pick(0xFFFFFFFF, 0xFF16161D); }

// The match is exact and case-sensitive; an empty or unknown role gets the grey.
QColor AppColors::forRole(const QString& role) {
    if (role == QLatin1String("owner")) return primary();
    if (role == QLatin1String("admin")) return good();
    return otherRole();
}

QColor AppColors::warningBox() { return pick(0xFFFBF1DE, 0xFF3A2F1A); }
QColor AppColors::warningBoxInk() { return pick(0xFF6B4A12, 0xFFF0D29A); }
QColor AppColors::historyBadge() { return pick(0xFFEFECE6, 0xFF2C2C37); }
QColor AppColors::progressDisc() { return QColor::fromRgba(0x73000000); }  // 45 % black in both themes
QColor AppColors::callAccent() { return pick(0xFF1F7A6B, 0xFF4DB8A4); }

// Measures the text against a 12 % tint of its own colour on a card. The tint is flattened with
// over first, because contrast ignores alpha.
QColor AppColors::roleInk(const QString& role) {
    if (role == QLatin1String("owner") || role == QLatin1String("admin"))
        return readableOn(forRole(role), over(withAlpha(forRole(role), 0.12), surface()));
    return muted();
}

QColor AppColors::readableOn(const QColor& text, const QColor& ground) {
    constexpr double kReadable = 4.5;
    // Heads for whichever of ink and white stands out more from the ground. On the dark theme ink
    // is itself pale, so both candidates are light there.
    const QColor towards = contrast(ink(), ground) >= contrast(ground, QColor(Qt::white)) ? ink() : QColor(Qt::white);
    QColor shown = text;
    // Each step blends from the original text, not from the previous result, so step 10 lands
    // exactly on the target and ends the search even if 4.5 is not reached. Text that already
    // passes comes back unchanged. White on white in the light theme has a ratio of about 3.4
    // after step 5 and 4.7 after step 6, so it stops at roughly (115, 115, 119).
    for (int step = 1; step <= 10 && contrast(shown, ground) < kReadable; ++step) {
        const double share = step / 10.0;
        shown = QColor::fromRgbF(float(text.redF() + (towards.redF() - text.redF()) * share),
                                 float(text.greenF() + (towards.greenF() - text.greenF()) * share),
                                 float(text.blueF() + (towards.blueF() - text.blueF()) * share));
    }
    return shown;
}


double AppColors::luminance(const QColor& colour) { return relativeLuminance(colour); }

// The order of the arguments does not matter. The added 0.05 keeps the divisor above zero: white
// on black is 1.05 / 0.05 = 21.
double AppColors::contrast(const QColor& a, const QColor& b) {
    const double first = relativeLuminance(a);
    const double second = relativeLuminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// The result is opaque and the ground's own alpha is ignored. Black at alpha 0.5 over white gives
// a mid grey of 0.5 per channel.
QColor AppColors::over(const QColor& top, const QColor& ground) {
    const double alpha = top.alphaF();
    auto mix = [alpha](double up, double down) { return up * alpha + down * (1 - alpha); };
    return QColor::fromRgbF(float(mix(top.redF(), ground.redF())), float(mix(top.greenF(), ground.greenF())),
                            float(mix(top.blueF(), ground.blueF())));
}
