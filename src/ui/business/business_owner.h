// The owner's side of a business profile, in settings: the tile (only for accounts the server counts as
// businesses), the profile screen with opening hours, address, away message and the catalogue list, and
// the screen of one product with its photo.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/channels/business.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/tiles.h"

class QVBoxLayout;
class Session;
class SwitchTile;
class TextField;
class TopBar;

class BusinessProfileTile : public QWidget {
    Q_OBJECT
public:
    explicit BusinessProfileTile(Session& session, QWidget* parent = nullptr);
    static void forgetForTests();

signals:
    void looked();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<void> ask(QPointer<Session> session);
    void showFlag(bool business);
    QPointer<Session> m_session;
    Tile* m_tile;
    QPointer<QWidget> m_watched;  // the parent whose showing asks again
    bool m_asking = false;
};

class BusinessProfileScreen : public GroundPage {
    Q_OBJECT
public:
    explicit BusinessProfileScreen(Session& session, QWidget* parent = nullptr);

    bool loading() const { return m_loading; }
    // The hours as they would be saved: none while the profile shows no opening hours.
    std::optional<QList<DayHours>> shownHours() const;
    const QList<CatalogueItem>& items() const { return m_items; }
    QCoro::Task<void> pickDay(int day);
    QCoro::Task<void> save();

signals:
    void loaded();
    void saved();

private:
    QCoro::Task<void> load(bool first);
    QCoro::Task<void> editItem(std::optional<CatalogueItem> item);
    void rebuild();
    void rebuildDays();
    void rebuildItems();

    QPointer<Session> m_session;
    std::shared_ptr<BusinessApi> m_api;
    bool m_loading = true;
    bool m_hoursSet = false;
    QList<DayHours> m_hours = QList<DayHours>(7);
    QList<CatalogueItem> m_items;
    QWidget* m_saveAction;
    QVBoxLayout* m_body;
    QVBoxLayout* m_days = nullptr;
    QVBoxLayout* m_catalogue = nullptr;
    TextField* m_address = nullptr;
    SwitchTile* m_awaySwitch = nullptr;
    QWidget* m_awayBox = nullptr;
    TextField* m_away = nullptr;
};

class ProductEditScreen : public GroundPage {
    Q_OBJECT
public:
    static constexpr qint64 kMaxPhoto = 2 * 1024 * 1024;

    ProductEditScreen(Session& session, std::shared_ptr<BusinessApi> api, std::optional<CatalogueItem> item,
                      QWidget* parent = nullptr);
    // Takes a picked file: its bytes when it is at most 2 MB, else a toast.
    void takePhoto(const QString& path);
    QCoro::Task<void> save();
    QCoro::Task<void> remove();

private:
    void showPhoto();
    QCoro::Task<void> pickPhoto();

    QPointer<Session> m_session;
    std::shared_ptr<BusinessApi> m_api;
    std::optional<CatalogueItem> m_item;
    TextField* m_name;
    TextField* m_price;
    TextField* m_description;
    QByteArray m_photo;
    QString m_photoName = QStringLiteral("photo.jpg");
    QVBoxLayout* m_photoSlot;
};
