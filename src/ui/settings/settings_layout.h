// How the hub shows its rows: one list at most 640 wide, or cards (the rows before the first heading in
// one, then one per heading with its rows), one column at most 760 wide or two tiles side by side at most
// 960 wide. The choice follows the available size on every layout pass.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/settings/settings_rules.h"

class QScrollArea;
class QVBoxLayout;

class SettingsLayout : public QWidget {
    Q_OBJECT
public:
    explicit SettingsLayout(QWidget* parent = nullptr);

    // Takes the rows; headings are SectionTitle rows.
    void setRows(const QList<QWidget*>& rows);
    // The layout in use; none before the first pass.
    std::optional<settings::HubLayout> shown() const { return m_shown; }
    // The cards in order while cards show; empty for the list.
    QList<QWidget*> cards() const;
    QScrollArea* scrollArea() const { return m_scroll; }
    static settings::HubShape shapeOf(const QList<QWidget*>& rows);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(bool force);

    QList<QPointer<QWidget>> m_rows;
    std::optional<settings::HubLayout> m_shown;
    QVBoxLayout* m_outer;
    QWidget* m_holder;
    QScrollArea* m_scroll = nullptr;
    QList<QPointer<QWidget>> m_cards;
};
