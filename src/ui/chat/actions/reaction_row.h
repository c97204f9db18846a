// The row of quick reactions at the top of the message menu and of the selection's reaction sheet, and the
// sheet that offers every emoji.
#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

// One button per choice, then my reaction when it is not among them (keyed "mine"), then "More
// reactions" (keyed "more"); each keyed the prefix and its name. The chosen one is drawn lit.
class ReactionRow : public QWidget {
    Q_OBJECT
public:
    ReactionRow(QStringList choices, std::optional<QString> current, QString keyPrefix,
                std::function<void(const QString&)> onPick, std::function<void()> onMore, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The emoji of the buttons in order (the extra "mine" button included, "More reactions" left out).
    QStringList shown() const { return m_shown; }

private:
    QStringList m_shown;
};

// The height of the "React with…" sheet: 0.55 of the window's, kept between 280 and 460.
int anyReactionSheetHeight(int windowHeight);

// Shows "React with…" with the emoji grid; the picked emoji, or none when the sheet was dismissed.
QCoro::Task<std::optional<QString>> pickAnyReaction(QWidget* context);
