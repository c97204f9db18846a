/*
 * Shows the stored GIF search setting and writes a user's flip back through KlipyGifs.
 * Construction starts read(), a flip starts store(); both run detached, so each takes a QPointer
 * to the tile before its first wait and checks it before touching the tile again.
 */
#include "ui/chat/stickers/gif_search_tile.h"

#include "core/base/console.h"
#include "core/media/klipy.h"
#include "core/session/session.h"

GifSearchTile::GifSearchTile(Session* session, QWidget* parent)
    : SwitchTile(Icon::GifBox, QStringLiteral("GIF search"),
                 QStringLiteral("A GIFs tab next to emoji and stickers. KLIPY runs the search, so they see what you search."),
                 true, parent),
      m_session(session) {
    setObjectName(QStringLiteral("gif-search-switch"));
    connect(this, &SwitchTile::toggledByUser, this, [this](bool on) { runDetached(store(on), "gifs"); });
    runDetached(read(), "gifs");
}

QCoro::Task<void> GifSearchTile::read() {
    QPointer<GifSearchTile> self(this);
    if (!m_session) co_return;
    // A failed read leaves the switch on.
    const bool on = co_await KlipyGifs::of(*m_session).switchedOn();
    if (!self) co_return;
    setOn(on);
    // The session may have ended during the first wait, so it is checked again.
    if (!m_session) co_return;
    // The switch means nothing where the server offers no search: the line says so.
    const std::optional<GifConfig> offered = co_await KlipyGifs::of(*m_session).config();
    if (self && !offered) set(Icon::GifBox, QStringLiteral("GIF search"), QString::fromUtf8(kNotOfferedText));
}

QCoro::Task<void> GifSearchTile::store(bool on) {
    QPointer<GifSearchTile> self(this);
    if (!m_session) co_return;
    co_await KlipyGifs::of(*m_session).setSwitchedOn(on);
    // Reached only when the store succeeded; an exception above leaves setOn() uncalled.
    if (self) setOn(on);
}
