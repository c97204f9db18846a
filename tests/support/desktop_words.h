// The words a desktop text never uses: the program is read on a computer with a mouse, a keyboard and a
// desktop's notifications, no touch screen, no phone in a pocket.
#pragma once

#include <QString>
#include <optional>

namespace desktop_words {

// The first such word in the text, with the desktop's word for it; none when the text has none.
struct Fault {
    QString found;
    QString say;
};
std::optional<Fault> find(const QString& text);

}  // namespace desktop_words
