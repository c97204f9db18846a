// The self-updater's banner row on the home shell (amber, or red when the running build is too old) and
// the update dialog it opens.
#pragma once

#include <QColor>
#include <QWidget>
#include <QCoro/QCoroTask>

class AppState;

// Rebuilt whenever the update state changes; hidden without a release to show.
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    explicit UpdateBanner(AppState& state, QWidget* parent = nullptr);

signals:
    // The banner appeared, went or changed its height.
    void shownChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void rebuildRow();

    AppState& m_state;
    QColor m_ground;
    bool m_dark = false;
    bool m_rebuilding = false;
};

namespace update_banner {
// The update dialog: the notes and the steps, "Cancel" or "Update now"; then the update, or the browser.
QCoro::Task<void> showUpdateSteps(QWidget* page, AppState& state);
}  // namespace update_banner
