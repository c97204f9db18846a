// The QR screen of the new-chat screen: the user's own contact link as a QR code (share, copy, reset), and
// reading someone else's code from a picture. It closes with the text of a recognised link.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

class QStackedWidget;
class QVBoxLayout;
class Session;
class SegmentedSwitch;
class TextLabel;

class QrScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kLinkKey = "contact.link";
    static constexpr const char* kNoCodeText =
        "No QR code found in that picture. Try again a little closer, in good light, with the whole code in the "
        "picture.";
    static constexpr const char* kNotOursText = "That QR code isn't a Quilvaret code.";
    static constexpr const char* kOwnCodeText =
        "That's your own code. Show it to someone else so they can start a chat with you.";

    explicit QrScreen(Session& session, QWidget* parent = nullptr);

    std::optional<QString> link() const { return m_link; }
    std::optional<QString> loadError() const { return m_loadError; }
    std::optional<QString> scanError() const { return m_scanError; }
    bool scanning() const { return m_scanning; }
    void showPage(int page);
    // Reads a code out of the picture's bytes as a chosen picture is read.
    QCoro::Task<void> scanBytes(QByteArray bytes);

    // The picture the user picks to scan: its bytes, or nothing when none was picked. Tests replace it.
    static inline std::function<std::optional<QByteArray>(QWidget* context)> pickPicture;

private:
    bool ownLink(const QString& scanned) const;
    QCoro::Task<void> load();
    QCoro::Task<void> reset();
    QCoro::Task<void> scan();
    void rebuildMine();
    void rebuildScan();

    QPointer<Session> m_session;
    SegmentedSwitch* m_tabs;
    QStackedWidget* m_pages;
    QVBoxLayout* m_mine;
    QVBoxLayout* m_scan;
    std::optional<QString> m_link;
    std::optional<QString> m_loadError;
    std::optional<QString> m_scanError;
    bool m_scanning = false;
};

// Opens the QR screen over the context; the recognised link's text, or nothing when the user left it.
QCoro::Task<std::optional<QString>> openQrScreen(QWidget* context, Session& session);
