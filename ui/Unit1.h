#pragma once

#include "ui_Unit1.h"

#include <QMainWindow>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "DeleteLink.h"
#include "SessionLogins.h"

class ClipboardImage;
class MultipartForm;
struct HttpRequest;
struct HttpResult;
class QFileDialog;
class QNetworkAccessManager;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;

// The application's title: caption of the program's message boxes and name of its single-instance lock.
inline const QString kApplicationTitle = QStringLiteral("Quorlin");

// Product code and display name, set when the window is created.
extern QString SoftCode;
extern QString SoftName;

class TForm1 : public QMainWindow, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);

    QLabel* statusPanel(int index) const { return m_panels.at(index); }

    // How long a request may go without moving a byte before it is given up.
    void setStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }
    // How long a reply may take once its request is sent.
    void setReplyDeadline(std::chrono::milliseconds deadline) { m_replyDeadline = deadline; }

    // Animates ProgressBar1 up to a length; fails on a negative one. Returns the failure's text.
    std::optional<QString> fillProgress(qint64 length);
    // Adds a reply to Memo1 as a line of its own.
    void showReply(const QString& reply);
    // The fill to the length that the image's own server announces for an address.
    std::optional<QString> fillToRemoteLength(const QString& address);

    void FormCreate();
    // The platform's own file dialog, or Qt's (which tests can drive).
    void setUseNativeDialogs(bool native);

    void btn1Click();
    void btnStartClick();
    void Button1Click();
    void Button2Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    // Uploads an image that was pasted or dropped, through the local-file exchange.
    void uploadImage(const ClipboardImage& image);
    // Takes the last uploaded image back from its host, once the user has said so.
    void deleteImage();

    QFileDialog* OpenDialog1 = nullptr; // made on first browse

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // A step of an upload run; returns the failure's text, or nothing when the run may go on.
    using Step = std::function<std::optional<QString>()>;

    bool checkSource(const QLineEdit* source);
    void runExchange(MultipartForm& form, const Step& beforeSending, const Step& afterSending);
    // The local-file exchange for a form that carries one file; sourceLength gives the size that panel 1 shows.
    // fillForm, where given, fills the form once the run has begun.
    void runFileExchange(MultipartForm& form, const std::function<qint64()>& sourceLength, const Step& fillForm = {});
    // Runs a request to its end while the window waits, busy but painted.
    HttpResult send(HttpRequest request);
    // The link in the forms it is pasted as, from the menu of Edit1 or of "复制" at a point of theirs.
    void showLinkMenu(QWidget* control, const QPoint& at);
    // "删除这张图片", while the last upload's reply carried a link to delete the image with.
    void addDeleteEntry(QMenu* menu, QAction* before);
    void setUploadState(const QString& text, const QString& detail = {});
    QString userAgent() const;

    std::array<QLabel*, 3> m_panels{};
    QString m_lastChosenFile;
    bool m_nativeDialogs = true;
    std::chrono::milliseconds m_stallTimeout;
    std::chrono::milliseconds m_replyDeadline;
    QNetworkAccessManager* m_network;
    SessionLogins* m_logins;
    // From the last successful reply; gone with the next upload or once the image is deleted.
    std::optional<DeleteLink> m_deleteLink;
};
