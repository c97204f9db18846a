// Whether the desktop asks for dark colours: the appearance portal's "color-scheme" where a portal answers,
// the desktop palette otherwise. Tells its listeners when the portal reports a change.
#pragma once

#include <QObject>
#include <optional>

class QDBusVariant;
class QPalette;

class DesktopBrightness : public QObject {
    Q_OBJECT
public:
    // Reads the palette at once (so make this before the theme replaces the application palette) and asks
    // the portal without waiting.
    explicit DesktopBrightness(QObject* parent = nullptr);

    bool dark() const { return m_portal.value_or(m_palette); }

    // The portal's answer: 1 prefers dark, 2 prefers light, anything else has no preference.
    static std::optional<bool> fromPortal(uint value);
    // A palette is dark when its window colour is darker than its text.
    static bool paletteIsDark(const QPalette& palette);

signals:
    void changed(bool dark);

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void takePortal(std::optional<bool> portal);

    bool m_palette = false;
    std::optional<bool> m_portal;
};
