// Turns the colour pairs into the toolkit's look (palette, application font, scroll bars) and tells every
// element when the brightness changed, so that all of them repaint from the new colours.
#pragma once

#include <QObject>
#include <functional>

class QPalette;

class Theme : public QObject {
    Q_OBJECT
public:
    static Theme* instance();

    // Calls apply now and again after every theme change, for as long as context lives. Elements put their
    // palette and style colours in apply; colours read in paint events need nothing.
    static void follow(QObject* context, std::function<void()> apply);

    // The toolkit palette of the current brightness.
    static QPalette palette();

signals:
    void changed();

private:
    Theme() = default;
    friend void buildTheme(bool dark);
};

// Sets the dark flag, installs the palette, the application font and the scroll bars of that brightness,
// tells every follower and repaints every widget.
void buildTheme(bool dark);
