// Another person's business where a customer meets it: the block in a direct chat's details (open or
// closed, today's hours, the address, the catalogue), the away line above the composer while the business
// is closed, the catalogue screen with its item sheet, and the products' photos. Profiles and photos are
// remembered for the run, by server and account (photos by server): two accounts on two servers never see
// each other's businesses.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/channels/business.h"
#include "ui/kit/page_elements.h"

class Session;
class QVBoxLayout;

namespace business_ui {

using Ask = std::function<void(const CatalogueItem& item)>;

// The user's profile: the remembered answer unless `fresh`; otherwise (and when none is remembered) the
// server's, then remembered. A failed lookup answers what is remembered and remembers nothing.
QCoro::Task<std::optional<BusinessProfile>> page(QPointer<Session> session, qint64 userId, bool fresh = false);
// What is remembered for the user: none when never looked up, else the profile or none.
std::optional<std::optional<BusinessProfile>> remembered(const Session& session, qint64 userId);
// The business's weekday now, 0 (Monday) to 6 (Sunday).
int today(const BusinessProfile& profile);
// The opening-hours dialog.
QCoro::Task<void> showHours(QWidget* context, BusinessProfile profile);
// Forgets every remembered profile and photo (tests).
void forgetForTests();
// Sets the chat details' block, the chat screen's away line and the settings tile.
void install();

}  // namespace business_ui

// A product's photo as a rounded square: fetched once per photo version and server, a bag on the surface
// colour until it is there (or when there is none).
class CataloguePhoto : public QWidget {
    Q_OBJECT
public:
    CataloguePhoto(Session& session, const CatalogueItem& item, int side, QWidget* parent = nullptr);
    bool hasPicture() const { return !m_bytes.isEmpty(); }
    QSize sizeHint() const override { return {m_side, m_side}; }

signals:
    void loaded();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QCoro::Task<void> fetch(QPointer<Session> session, CatalogueItem item, QString key);
    int m_side;
    QByteArray m_bytes;
};

// The rows of a business in a customer's view: status, address, catalogue.
class BusinessBlock : public QWidget {
    Q_OBJECT
public:
    BusinessBlock(Session& session, const BusinessProfile& profile, business_ui::Ask ask, QWidget* parent = nullptr);
};

// The block of the user's business in a direct chat's details; nothing while the user has none.
class BusinessInfo : public QWidget {
    Q_OBJECT
public:
    BusinessInfo(Session& session, qint64 userId, business_ui::Ask ask, QWidget* parent = nullptr);

signals:
    void looked();

private:
    void show(const std::optional<BusinessProfile>& profile);
    QCoro::Task<void> refresh(QPointer<Session> session, qint64 userId);
    QPointer<Session> m_session;
    business_ui::Ask m_ask;
    QVBoxLayout* m_column;
};

// "Closed now. <away message>" above a business's composer while it is closed with its away message on.
class BusinessAwayLine : public QWidget {
    Q_OBJECT
public:
    BusinessAwayLine(Session& session, qint64 userId, QWidget* parent = nullptr);
    // Works the line out again from the remembered profile and the time now.
    Q_INVOKABLE void refresh();
    QString text() const;

signals:
    void looked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QCoro::Task<void> lookUp(QPointer<Session> session, qint64 userId);
    QPointer<Session> m_session;
    qint64 m_userId;
    std::optional<BusinessProfile> m_profile;
    class TextLabel* m_text;
};

// The catalogue as a grid of tiles; a tile opens the item's sheet, whose "Ask about this" closes the
// screen and asks about the item.
class CatalogueScreen : public GroundPage {
    Q_OBJECT
public:
    CatalogueScreen(Session& session, const BusinessProfile& profile, business_ui::Ask ask, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> openItem(CatalogueItem item);
    void arrange();
    QPointer<Session> m_session;
    BusinessProfile m_profile;
    business_ui::Ask m_ask;
    QWidget* m_grid;
    QList<QWidget*> m_tiles;
};
