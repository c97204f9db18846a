// The chat bubble body of a big file that travels directly between devices: its name and size, a progress
// circle, a bar while a download runs, one status line and the buttons that drive the transfer. The card
// keeps no state of its own: it is rebuilt from the transfer record whenever the manager announces a change.
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <utility>

#include "core/base/json.h"
#include "core/chat/models.h"
#include "ui/kit/progress_circle.h"

struct BigFile;
class P2PManager;
class Session;
class TextLabel;

namespace big_file_card {

// Decimal units in steps of 1000: "999 B", "1.5 KB", "150 KB", "2500 TB" (one decimal below 100, rounded
// half up after the unit is chosen).
QString sizeText(qint64 bytes);
// The card's status line for the record (none: a file nobody here has started).
QString statusText(const BigFile* record, double sentProgress);
// Whether the desktop would run the file rather than show it: programs, scripts, installers, desktop
// entries, or anything marked executable.
bool runsWhenOpened(const QString& path);

}  // namespace big_file_card

// The circle at the start of the card: the transfer's state drawn as a progress circle, or an icon once
// there is nothing under way.
class BigFileProgress : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 36;

    BigFileProgress(const BigFile& record, bool online, double sentProgress, QWidget* parent = nullptr);

    static std::pair<CircleState, double> stateFor(const BigFile& record, bool online, double sentProgress);
};

class BigFileCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 340;
    using Opener = std::function<bool(const QUrl&)>;

    BigFileCard(Session* session, Msg message, QWidget* parent = nullptr);
    // The card over a manager of its own; `online` is read each time the card is built.
    BigFileCard(P2PManager* manager, Msg message, std::function<bool()> online, QWidget* parent = nullptr);

    // How "Open" hands the file to the desktop (the system's default program unless replaced).
    void setOpener(Opener opener) { m_opener = std::move(opener); }
    QString statusLine() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void download(bool anyway);
    void open();
    void stopSharing();

    QPointer<P2PManager> m_manager;
    Msg m_message;
    Json m_manifest;
    QString m_tid;
    std::function<bool()> m_online;
    Opener m_opener;
    QWidget* m_body = nullptr;
    TextLabel* m_status = nullptr;
};
