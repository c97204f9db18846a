// The settings switch "GIF search": on at first, then the stored value once it has been read; flipping it
// stores the new value, and the composer's sheet shows its GIFs tab (and KLIPY's stickers) only while on.
// Where the server offers no GIF search, the line under the title says so.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>

#include "ui/kit/switch_tile.h"

class Session;

class GifSearchTile : public SwitchTile {
    Q_OBJECT
public:
    static constexpr const char* kNotOfferedText = "This server offers no GIF search.";

    explicit GifSearchTile(Session* session, QWidget* parent = nullptr);

private:
    QCoro::Task<void> read();
    QCoro::Task<void> store(bool on);

    QPointer<Session> m_session;
};
