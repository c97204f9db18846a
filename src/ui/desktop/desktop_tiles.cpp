/*
 * Builds the desktop settings as a column of tiles whose values are kept by DesktopWindow. A
 * switch the user flips starts the change as a detached task and then calls redraw(), which reads
 * the values back instead of trusting the switch. The store flag given at construction decides
 * whether the second tile is a switch or a row that opens a settings page.
 */
#include "ui/desktop/desktop_tiles.h"

#include <QDesktopServices>
#include <QVBoxLayout>

#include "core/app/desktop_shell.h"
#include "core/app/desktop_window.h"
#include "core/base/console.h"
#include "ui/kit/switch_tile.h"

DesktopTiles::DesktopTiles(QWidget* parent)
    : DesktopTiles(DesktopShell::storePackage(), [](const QUrl& url) { return QDesktopServices::openUrl(url); },
                   parent) {}

DesktopTiles::DesktopTiles(bool storePackage, std::function<bool(const QUrl&)> openUrl, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("desktop-tiles"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_keep = new SwitchTile(Icon::DesktopWindows, QString::fromUtf8(kKeepTitle), QString::fromUtf8(kKeepLine),
                            DesktopWindow::keepRunning(), this);
    m_keep->setObjectName(QStringLiteral("desktop-keep-running"));
    connect(m_keep, &SwitchTile::toggledByUser, this, [this](bool on) {
        runDetached(DesktopWindow::setKeepRunning(on), nullptr);
        redraw();
    });
    column->addWidget(m_keep);

    if (storePackage) {
        m_storeRow = new Tile(Icon::PowerSettingsNew, QString::fromUtf8(kStartTitle),
                              QString::fromUtf8(kStoreLine), this);
        m_storeRow->setObjectName(QStringLiteral("desktop-start-store"));
        addTrailingIcon(m_storeRow, Icon::OpenInNew);
        // The opener is captured by copy, because the constructor's parameter is gone by the time
        // of a click; an empty function makes the click do nothing.
        connect(m_storeRow, &QAbstractButton::clicked, this, [openUrl] {
            // The system's page may be missing; nothing is shown then.
            if (openUrl) openUrl(QUrl(QString::fromLatin1(kStartupPage)));
        });
        column->addWidget(m_storeRow);
    } else {
        m_start = new SwitchTile(Icon::PowerSettingsNew, QString::fromUtf8(kStartTitle),
                                 QString::fromUtf8(kStartLine), DesktopWindow::startWithWindows(), this);
        m_start->setObjectName(QStringLiteral("desktop-start-with-windows"));
        connect(m_start, &SwitchTile::toggledByUser, this, [this](bool on) {
            runDetached(DesktopWindow::setStartWithWindows(on), nullptr);
            redraw();
        });
        column->addWidget(m_start);
    }
}

void DesktopTiles::redraw() {
    m_keep->setOn(DesktopWindow::keepRunning());
    // A Store package builds no start switch, so m_start stays null there; the store row shows no
    // value to refresh.
    if (m_start) m_start->setOn(DesktopWindow::startWithWindows());
}
