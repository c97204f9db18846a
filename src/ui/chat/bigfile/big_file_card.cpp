/*
 * Shows one device-to-device file transfer as a card and turns clicks into calls on the
 * P2PManager. The constructor takes the manifest and its transfer id from the message, and
 * rebuild() then looks up the manager's record by that id and makes a new body from it. Small free
 * functions word the size and the status line, and BigFileProgress picks the circle or icon.
 * Buttons start manager coroutines detached and don't update the card themselves: the manager's
 * changed signal leads back to rebuild(). Record pointers are used within a single call and looked
 * up again by id at the next.
 */
#include "ui/chat/bigfile/big_file_card.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include "core/base/console.h"
#include "core/files/big_file.h"
#include "core/files/p2p_manager.h"
#include "core/session/session.h"
#include "ui/kit/buttons.h"
#include "ui/kit/common.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kPad = 12;
constexpr int kCorner = 10;
// The room left for the name: 340 minus 24 of padding, 36 for the circle and 10 for the gap is
// 270. The 10 must match the spacing of the top row in rebuild().
constexpr int kNameWidth = BigFileCard::kMaxWidth - 2 * kPad - BigFileProgress::kSize - 10;

bool is(const BigFile& file, const char* status) {
    return file.status == QLatin1String(status);
}

// Rounds down, so 0.996 gives 99% and 100% appears only when the fraction is really full. Values
// outside 0 to 1 are clamped.
QString percent(double fraction) {
    return QString::number(static_cast<qint64>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100))) + QLatin1Char('%');
}

QString devices(int n) {
    return QString::number(n) + (n == 1 ? QStringLiteral(" device") : QStringLiteral(" devices"));
}

// The note's exact text serves as the flag: it is compared with the manager's constant, so the
// wording has to come from there. The status line, the circle and the mobile data button depend on
// it.
bool wifiNote(const BigFile& file) {
    return file.note && *file.note == QLatin1String(P2PManager::kWifiText);
}

// The text on at most two lines of the width, the second cut with an ellipsis when it does not fit.
QString twoLines(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    QList<std::pair<int, int>> spans;
    // Three lines are enough to look at, because only the first two starts matter; a very long
    // name isn't laid out to its end.
    while (spans.size() < 3) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width must be set before the length is read, since it decides where the line breaks.
        line.setLineWidth(width);
        spans.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    if (spans.size() <= 1) return text;
    const QString first = text.mid(spans[0].first, spans[0].second).trimmed();
    // Takes everything after the first line, not just the second, so elidedText can tell that text
    // is left over and put the ellipsis.
    const QString rest = text.mid(spans[1].first);
    return first + QLatin1Char('\n') + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
}

// Arguments are held by value because the card may be gone before the answer comes. Only the
// manager is checked afterwards: stopping needs no card.
QCoro::Task<void> askThenStopSharing(QPointer<QWidget> context, QPointer<P2PManager> manager, QString tid) {
    const bool yes = co_await confirm(context, QStringLiteral("Stop sharing this file?"),
                                      QStringLiteral("People who haven't downloaded it yet won't be able to."));
    if (!yes || !manager) co_return;
    co_await manager->stopSharing(tid);
}

// The path and the opener are copies, so a rebuild of the card during the question changes
// neither. Only the file name is shown, without its folder.
QCoro::Task<void> askThenOpen(QPointer<QWidget> context, QString path, BigFileCard::Opener opener) {
    const QString name = QFileInfo(path).fileName();
    ConfirmOptions options;
    options.yes = QStringLiteral("Open anyway");
    options.danger = true;
    const bool yes = co_await confirm(
        context, QStringLiteral("Run this file?"),
        QStringLiteral("\"") + name +
            QStringLiteral("\" is a program or script. Opening it runs it on this computer with your rights, and it "
                           "can do anything you can. Open it only if you trust the person who sent it."),
        options);
    if (yes && opener) opener(QUrl::fromLocalFile(path));
}

}  // namespace

namespace big_file_card {

// The double only picks the unit; the digits come from whole numbers with the matching divisor.
// 1,549 has divisor 1000, (15,490 + 500) / 1000 is 15, giving "1.5 KB". The unit isn't chosen
// again after rounding, so 999,999 reads "1000 KB".
QString sizeText(qint64 bytes) {
    qint64 divisor = 1;
    int unit = 0;
    double v = static_cast<double>(bytes);
    while (v >= 1000 && unit < 4) {
        v /= 1000;
        divisor *= 1000;
        ++unit;
    }
    if (unit == 0) return QString::number(bytes) + QStringLiteral(" B");
    static const char* const units[] = {"", "KB", "MB", "GB", "TB"};
    const QString name = QLatin1String(units[unit]);
    // Rounded half up in whole numbers, so 1,250,000 gives 1.3 and 99,950 gives 100.0.
    if (v < 100) {
        const qint64 tenths = (bytes * 10 + divisor / 2) / divisor;
        return QStringLiteral("%1.%2 ").arg(tenths / 10).arg(tenths % 10) + name;
    }
    return QString::number((bytes + divisor / 2) / divisor) + QLatin1Char(' ') + name;
}

// The order of the tests is the priority. For one's own file, stopped or missing outranks
// delivered, which outranks the wifi note and the count of peers; for a received file the status
// alone picks the sentence.
QString statusText(const BigFile* record, double sentProgress) {
    static const QString offered = QStringLiteral("Goes straight from the sender's device, not through our server.");
    if (!record) return offered;
    const BigFile& f = *record;
    const QString p = percent(f.progress());
    // The rate is left out below 1 byte per second; 1500 adds " · 1.5 KB/s".
    const QString r = f.rate >= 1 ? QStringLiteral(" · ") + sizeText(f.rate) + QStringLiteral("/s") : QString();
    if (f.mine) {
        if (is(f, BigFile::kStopped)) return QStringLiteral("You stopped sharing this file.");
        if (is(f, BigFile::kMissing)) return f.note.value_or(QStringLiteral("The file is no longer on this device."));
        if (f.delivered) return QStringLiteral("Sent.");
        if (wifiNote(f)) return *f.note;
        if (f.peers < 1) return QStringLiteral("Ready. It goes straight from this device when someone downloads it.");
        // Uses sentProgress, not the record's own progress, which serves the received side. Two
        // peers, 0.425 and a rate of 1500 read "Sending to 2 devices · 42% · 1.5 KB/s · " and then
        // the route.
        return QStringLiteral("Sending to ") + devices(f.peers) + QStringLiteral(" · ") + percent(sentProgress) + r +
               QStringLiteral(" · ") + f.route;
    }
    if (is(f, BigFile::kOffered)) return offered;
    if (is(f, BigFile::kConsent))
        return QStringLiteral(
            "To download this file you can't stay anonymous: the sender (and others sharing it) will see your "
            "network address.");
    if (is(f, BigFile::kConnecting))
        return QStringLiteral("Connecting…") +
               (f.doneBytes() >= 1 ? QStringLiteral(" (") + p + QStringLiteral(" so far)") : QString());
    if (is(f, BigFile::kActive)) {
        const QString from = f.peers >= 1 ? QStringLiteral(" · from ") + devices(f.peers) + QStringLiteral(" · ") + f.route
                                          : QString();
        return p + r + from;
    }
    if (is(f, BigFile::kPaused)) return QStringLiteral("Paused at ") + p + QLatin1Char('.');
    if (is(f, BigFile::kDone)) {
        // A finished download may still be passed on to others, so peers and rate are shown here
        // too.
        if (f.peers < 1) return QStringLiteral("Saved on this device.");
        return QStringLiteral("Saved on this device · sharing with ") + QString::number(f.peers) +
               (f.peers == 1 ? QStringLiteral(" other") : QStringLiteral(" others")) + r;
    }
    // Statuses without a sentence above, such as failed, waiting or no direct connection, show the
    // record's note, or the bare status if there is none.
    return f.note.value_or(f.status);
}

// Checks the name first, so a listed ending counts even if the file doesn't exist. Only the part
// after the last dot matters, in any case: "report.pdf.EXE" gives "exe" and is caught.
bool runsWhenOpened(const QString& path) {
    static const QStringList kinds = {
        "exe", "msi", "bat", "cmd", "com", "scr", "pif", "cpl", "ps1", "psm1", "vbs", "vbe", "js", "jse", "wsf",
        "wsh", "hta", "jar", "sh", "bash", "zsh", "csh", "ksh", "fish", "run", "bin", "appimage", "desktop", "py",
        "pyw", "pl", "rb", "php", "lua", "deb", "rpm", "apk", "flatpak", "flatpakref", "snap", "app", "dmg", "pkg",
        "command", "lnk", "reg", "elf", "out", "x86_64", "so", "dll"};
    const QFileInfo info(path);
    if (kinds.contains(info.suffix().toLower())) return true;
    // Catches programs with another ending or none by their execute permission. isFile is needed
    // because folders usually carry that permission as well.
    return info.exists() && info.isFile() && info.isExecutable();
}

}  // namespace big_file_card

// ---- The circle

std::pair<CircleState, double> BigFileProgress::stateFor(const BigFile& f, bool online, double sent) {
    // Maps a record to a circle state and a fraction. Done means nothing is under way, not that it
    // succeeded: a stopped file of one's own gives Done with 0. Delivered is tested before stopped
    // here, the reverse of statusText, so such a file keeps its check mark while the text says
    // that sharing stopped.
    if (f.mine) {
        if (f.delivered) return {CircleState::Done, 1};
        if (is(f, BigFile::kStopped) || is(f, BigFile::kMissing) || is(f, BigFile::kFailed)) return {CircleState::Done, 0};
        // Online, the circle is going with at least one peer and waiting with none. Being offline
        // or held back by the wifi note shows it paused.
        if (online && !wifiNote(f)) return {f.peers != 0 ? CircleState::Going : CircleState::Waiting, sent};
        return {CircleState::Paused, sent};
    }
    const double p = f.progress();
    if (is(f, BigFile::kDone)) return {CircleState::Done, 1};
    if (is(f, BigFile::kActive)) return {online ? CircleState::Going : CircleState::Paused, p};
    if (is(f, BigFile::kPaused) || is(f, BigFile::kWaiting) || is(f, BigFile::kNoDirect)) return {CircleState::Paused, p};
    if (is(f, BigFile::kConnecting)) return {online ? CircleState::Waiting : CircleState::Paused, p};
    // Offered, consent and failed end here, so the constructor draws the plain icon for them
    // rather than a circle.
    return {CircleState::Done, p};
}

BigFileProgress::BigFileProgress(const BigFile& record, bool online, double sentProgress, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("bigfile-progress"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto [state, value] = stateFor(record, online, sentProgress);
    // The check mark is only for one's own file that was delivered; the other finished or idle
    // cases, a completed download included, get the archive icon.
    if (state == CircleState::Done) {
        const Icon icon = record.mine && record.delivered ? Icon::CheckCircle : Icon::Archive;
        layout->addWidget(new IconView(icon, kSize, [] { return AppColors::primary(); }, this));
    } else {
        layout->addWidget(new ProgressCircle(state, value, kSize, record.mine, AppColors::primary(), this));
    }
    setFixedSize(kSize, kSize);
}

// ---- The card

BigFileCard::BigFileCard(Session* session, Msg message, QWidget* parent)
    : BigFileCard(&session->p2p(), std::move(message), [s = QPointer<Session>(session)] { return s && s->online(); },
                  parent) {}

// The session constructor delegates here and dereferences its session at once, so that one must
// not be null. A null manager is accepted here: the card then shows the manifest alone and its
// Download button does nothing.
BigFileCard::BigFileCard(P2PManager* manager, Msg message, std::function<bool()> online, QWidget* parent)
    : QWidget(parent),
      m_manager(manager),
      m_message(std::move(message)),
      m_online(std::move(online)),
      m_opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    setObjectName(QStringLiteral("bigfile-card"));
    setMaximumWidth(kMaxWidth);
    // A message without "bf" leaves an empty object, so the lookups in it find nothing and the
    // card falls back to "File" and size 0.
    m_manifest = json::optObject(m_message.row(), "bf").value_or(Json::object());
    if (const Json* tid = json::find(m_manifest, "tid")) m_tid = json::text(*tid);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPad, kPad, kPad, 6);
    layout->setSpacing(0);
    // The handler doesn't ask which transfer changed; it rebuilds on each signal. With the card as
    // context, the connection ends when the card does.
    if (m_manager) connect(m_manager, &SessionService::changed, this, [this] { rebuild(); });
    // Must come last, since it reads the manifest, the id and the online test set above.
    rebuild();
}

// Reads the label itself, which rebuild() replaces along with the body, so the answer is the text
// of the latest build.
QString BigFileCard::statusLine() const {
    return m_status ? m_status->text() : QString();
}

void BigFileCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the one-pixel outline on pixel centres, which keeps its straight
    // edges sharp.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCorner, kCorner);
    painter.fillPath(path, AppColors::surface());
    painter.setPen(AppColors::line());
    painter.drawPath(path);
}

void BigFileCard::rebuild() {
    if (m_body) {
        // Taken out at once (a button of it may be the sender of this change) and deleted later.
        m_body->hide();
        // Losing its parent also takes the old body out of the card's layout, so it can't take up
        // room beside the new one until it is deleted.
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    // This pointer is only for the current build. The button handlers below capture the card
    // instead and look the record up by id when clicked, because the record may have changed or
    // vanished by then.
    const BigFile* record = m_manager && !m_tid.isEmpty() ? m_manager->byId(m_tid) : nullptr;
    const double sent = record && m_manager ? m_manager->sentProgress(m_tid) : 0;
    const bool online = m_online && m_online();

    m_body = new QWidget(this);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    if (record) {
        top->addWidget(new BigFileProgress(*record, online, sent, m_body), 0, Qt::AlignTop);
    } else {
        auto* icon = new IconView(Icon::Archive, BigFileProgress::kSize, [] { return AppColors::primary(); }, m_body);
        icon->setObjectName(QStringLiteral("bigfile-icon"));
        top->addWidget(icon, 0, Qt::AlignTop);
    }
    // Before a download is started there may be no record, so the name and size come from the
    // manifest in the message.
    QString name = record ? record->name : json::string(m_manifest, "name");
    if (name.isEmpty()) name = QStringLiteral("File");
    qint64 size = 0;
    if (record) size = record->size;
    else if (const std::optional<qint64> given = json::optInt(m_manifest, "size")) size = *given;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    const QFont nameFont = AppFonts::font(14, QFont::Bold);
    auto* nameLabel = new TextLabel(twoLines(name, nameFont, kNameWidth), nameFont, [] { return AppColors::ink(); }, m_body);
    nameLabel->setObjectName(QStringLiteral("bigfile-name"));
    // The label may be cut to two lines, so the tooltip carries the full name.
    nameLabel->setToolTip(name);
    auto* sizeLabel = new TextLabel(big_file_card::sizeText(size) + QStringLiteral(" · device to device"),
                                    AppFonts::font(12), [] { return AppColors::muted(); }, m_body);
    sizeLabel->setObjectName(QStringLiteral("bigfile-size"));
    texts->addWidget(nameLabel);
    texts->addWidget(sizeLabel);
    top->addLayout(texts, 1);
    body->addLayout(top);

    // The bar is for received files with at least one byte and still unfinished. One's own file
    // has none; its sending shows in the circle.
    if (record && !record->mine && record->doneBytes() >= 1 && !is(*record, BigFile::kDone)) {
        auto* bar = new LinearProgress(m_body);
        bar->setObjectName(QStringLiteral("bigfile-bar"));
        bar->setFraction(record->progress());
        bar->setFixedHeight(4);
        body->addWidget(bar);
    }

    const bool consent = record && !record->mine && is(*record, BigFile::kConsent);
    m_status = new TextLabel(big_file_card::statusText(record, sent), AppFonts::font(12.5),
                             consent ? ColorFn([] { return AppColors::accentInk(); }) : ColorFn([] { return AppColors::muted(); }),
                             m_body);
    m_status->setObjectName(QStringLiteral("bigfile-status"));
    m_status->setWordWrap(true);
    body->addWidget(m_status);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(0);
    int shown = 0;
    // Captures by reference, which holds because it is called only within this function. The count
    // tells at the end whether the row of buttons is needed.
    auto add = [&](const QString& label, const char* key, std::function<void()> run) {
        auto* button = new TextButton(label, m_body);
        button->setObjectName(QString::fromLatin1(key));
        connect(button, &QPushButton::clicked, this, std::move(run));
        actions->addWidget(button);
        ++shown;
    };
    const bool received = record && !record->mine;
    if (!record) {
        add(QStringLiteral("Download"), "bigfile-download", [this] { download(false); });
    } else {
        // The only button that doesn't depend on whose file it is or on its status: sending and
        // receiving can both be held back by the wifi note.
        if (wifiNote(*record))
            add(QStringLiteral("Use mobile data"), "bigfile-mobile",
                [this] {
                    if (m_manager) runDetached(m_manager->useMobile(m_tid), "bigfile");
                });
        if (received && (is(*record, BigFile::kOffered) || is(*record, BigFile::kFailed)))
            add(QStringLiteral("Download"), "bigfile-download", [this] { download(false); });
        // The status line is showing the warning about the network address at this point, and only
        // this button passes true to download().
        if (received && is(*record, BigFile::kConsent))
            add(QStringLiteral("Download anyway"), "bigfile-anyway", [this] { download(true); });
        // Both labels run the same call; only the wording tells a pause by choice from a failed
        // connection.
        if (received && (is(*record, BigFile::kPaused) || is(*record, BigFile::kNoDirect)))
            add(is(*record, BigFile::kPaused) ? QStringLiteral("Resume") : QStringLiteral("Try again"), "bigfile-retry",
                [this] { download(false); });
        if (received && (is(*record, BigFile::kConnecting) || is(*record, BigFile::kActive) || is(*record, BigFile::kWaiting)))
            add(QStringLiteral("Pause"), "bigfile-pause", [this] {
                if (m_manager) runDetached(m_manager->pause(m_tid), "bigfile");
            });
        // Offered only once some bytes have arrived: a download paused at 0 bytes has just Resume,
        // one with data has Resume and Cancel.
        if (received && !is(*record, BigFile::kDone) && record->doneBytes() > 0)
            add(QStringLiteral("Cancel"), "bigfile-cancel", [this] {
                if (m_manager) runDetached(m_manager->cancel(m_tid), "bigfile");
            });
        // A path still ending in ".part" gets no Open button even when the status is done. One's
        // own file can be opened from here too.
        if (is(*record, BigFile::kDone) && record->path && !record->path->endsWith(QLatin1String(".part")))
            add(QStringLiteral("Open"), "bigfile-open", [this] { open(); });
        if (record->mine && is(*record, BigFile::kDone))
            add(QStringLiteral("Stop sharing"), "bigfile-stop", [this] { stopSharing(); });
    }
    actions->addStretch(1);
    if (shown > 0) {
        // The buttons carry their own padding; the row lines up with the texts above it.
        actions->setContentsMargins(-kPad + 4, 0, 0, 0);
        body->addLayout(actions);
    } else {
        // Without buttons the row was never added to the body, so nothing owns it and it has to be
        // deleted by hand.
        delete actions;
    }
    layout()->addWidget(m_body);
    // A child added to a parent that is already on screen starts out hidden, so a rebuilt body has
    // to be shown explicitly.
    m_body->show();
}

void BigFileCard::download(bool anyway) {
    if (!m_manager) return;
    // The manager downloads by id, so a file it doesn't know yet is first registered from the
    // message's manifest.
    if (!m_manager->byId(m_tid)) m_manager->onManifest(m_message.chatId(), m_manifest);
    runDetached(m_manager->download(m_tid, anyway), "bigfile");
}

void BigFileCard::open() {
    const BigFile* record = m_manager ? m_manager->byId(m_tid) : nullptr;
    if (!record || !record->path) return;
    // Copied out of the record, because the question below may stay open while the record changes.
    const QString path = *record->path;
    // A received program or script never runs on one click: the person is told what it is first.
    if (!record->mine && big_file_card::runsWhenOpened(path)) {
        runDetached(askThenOpen(this, path, m_opener), "bigfile");
        return;
    }
    if (m_opener) m_opener(QUrl::fromLocalFile(path));
}

void BigFileCard::stopSharing() {
    if (!m_manager) return;
    // The question takes guarded pointers to the card and the manager, so either may go away
    // before it is answered.
    runDetached(askThenStopSharing(this, m_manager, m_tid), "bigfile");
}
