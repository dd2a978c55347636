#include "Unit1.h"

#include "BuiltInSite.h"
#include "BusyWait.h"
#include "ClipboardImage.h"
#include "DeleteAnswer.h"
#include "DeleteQuestion.h"
#include "DroppedSource.h"
#include "Endpoints.h"
#include "FailureDisplay.h"
#include "FileLength.h"
#include "HttpCall.h"
#include "ImagePaste.h"
#include "LinkForms.h"
#include "LoginDialog.h"
#include "MimeTypes.h"
#include "MultipartForm.h"
#include "PngEncoding.h"
#include "ProgressFill.h"
#include "ProxyLoginDialog.h"
#include "RemoteLength.h"
#include "ReplyLink.h"
#include "ShellOpen.h"
#include "SizeText.h"
#include "UploadForm.h"
#include "UploadRequest.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QCompleter>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

QString SoftCode;
QString SoftName;

namespace {
constexpr std::array kPanelWidths{200, 150, 50};
constexpr int kWindowFontPixels = 12;
constexpr int kSiteFontPixels = 16;
constexpr int kStatusPanel = 0;
constexpr int kSizePanel = 1;
constexpr int kSentPanel = 2;

QFont songti(int pixels)
{
    QFont font;
    // SimSun where Windows has it; the Noto CJK faces elsewhere.
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                      QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(pixels);
    return font;
}

// Takes what "上传1" or "上传2" can use, and image data; anything else is refused, and the cursor says so.
void acceptUsableDrop(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (DroppedSource::of(data->urls()).kind != DroppedSource::Kind::None || ClipboardImage::isOfferedBy(*data))
        event->acceptProposedAction();
    else
        event->ignore();
}

// Adds a text as a line of its own, the way a memo's line list grows.
void appendLine(QPlainTextEdit* memo, const QString& text)
{
    QTextCursor cursor(memo->document());
    cursor.movePosition(QTextCursor::End);
    if (!cursor.block().text().isEmpty())
        cursor.insertText(QStringLiteral("\n"));
    cursor.insertText(text + u'\n');
}
} // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent)
    , m_stallTimeout(HttpRequest::kStallTimeout)
    , m_replyDeadline(HttpRequest::kReplyDeadline)
    , m_network(new QNetworkAccessManager(this))
    , m_logins(new SessionLogins(*m_network,
                                 {[this](const QNetworkProxy& proxy) { return askProxyLogin(this, proxy); },
                                  [this](const QUrl& server, const QString& user, bool refused) {
                                      return askServerLogin(this, server, user, refused);
                                  }},
                                 this))
{
    setupUi(this);
    // Both requests take the system's proxy settings, as a browser on this desktop would.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/brenvast.png")));
    ComboBoxUrl->addItems(endpointUrls(BuiltInSite::apiBase()));

    for (std::size_t i = 0; i < m_panels.size(); ++i) {
        m_panels[i] = new QLabel(StatusBar1);
        m_panels[i]->setFixedWidth(kPanelWidths[i]);
        StatusBar1->addWidget(m_panels[i]);
    }

    setFont(songti(kWindowFontPixels));
    Label1->setFont(songti(kSiteFontPixels));

    const QString siteHost = BuiltInSite::siteHost();
    Label1->setText(siteHost);
    // A host name has no place to wrap; let the label grow rather than cut it off.
    const int siteWidth = std::max(Label1->width(), Label1->fontMetrics().horizontalAdvance(siteHost));
    Label1->resize(siteWidth, Label1->heightForWidth(siteWidth));

    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    // Drops anywhere on the window follow one rule; the fields would otherwise take them as text.
    setAcceptDrops(true);
    for (QWidget* field : std::initializer_list<QWidget*>{EditFileName, EditUrl, Edit1, Memo1})
        field->setAcceptDrops(false);

    connect(btn1, &QPushButton::clicked, this, &TForm1::btn1Click);
    connect(btnStart, &QPushButton::clicked, this, &TForm1::btnStartClick);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
    for (QWidget* control : std::initializer_list<QWidget*>{Edit1, Button6})
        connect(control, &QWidget::customContextMenuRequested, this,
                [this, control](const QPoint& at) { showLinkMenu(control, at); });
    connect(new ImagePaste(this), &ImagePaste::imagePasted, this, &TForm1::uploadImage);

    FormCreate();
}

void TForm1::FormCreate()
{
    SoftCode = UploadForm::kProductCode;
    SoftName = QStringLiteral("Brenvast");
    setWindowTitle(SoftName + Edit_SoftVer->text());
    PageControl1->setTabText(PageControl1->indexOf(TabSheet1), SoftName);
}

void TForm1::setUseNativeDialogs(bool native)
{
    m_nativeDialogs = native;
}

void TForm1::btn1Click()
{
    // Made on first use: building a file dialog costs more than the rest of the window.
    if (!OpenDialog1)
        OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog, !m_nativeDialogs);
    OpenDialog1->setNameFilter(QStringLiteral("图像文件 (*.jpg *.gif *.bmp *.png *.psd)"));
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name of a file that is not there is taken too; the upload then says what is wrong.
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    if (!m_lastChosenFile.isEmpty())
        OpenDialog1->selectFile(m_lastChosenFile);
    const int answer = OpenDialog1->exec();
    // Enter that opens a typed name leaves the name field's completion list open, a window of its own that outlives
    // the dialog and would swallow the next click on the main window.
    for (QCompleter* completer : OpenDialog1->findChildren<QCompleter*>())
        completer->popup()->hide();
    if (answer != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty())
        return;
    m_lastChosenFile = OpenDialog1->selectedFiles().constFirst();
    EditFileName->setText(QDir::toNativeSeparators(m_lastChosenFile));
}

void TForm1::Button5Click()
{
    EditUrl->clear();
    EditUrl->paste();
}

void TForm1::Button6Click()
{
    Edit1->selectAll();
    Edit1->copy();
}

void TForm1::showLinkMenu(QWidget* control, const QPoint& at)
{
    struct Form {
        QString text;
        QString (*of)(const QString& link);
    };
    const std::array forms{Form{QStringLiteral("复制为 Markdown"), markdownImage},
                           Form{QStringLiteral("复制为 HTML"), htmlImage},
                           Form{QStringLiteral("复制为 BBCode"), bbcodeImage}};

    // The field keeps its editing entries, below the link's; the button has the link's alone.
    QMenu* menu = control == Edit1 ? Edit1->createStandardContextMenu() : new QMenu(control);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* const editing = menu->actions().value(0);
    const QString link = Edit1->text();
    const auto add = [&](const QString& text, const std::function<void()>& copy) {
        auto* action = new QAction(text, menu);
        action->setEnabled(!link.isEmpty());
        connect(action, &QAction::triggered, this, copy);
        menu->insertAction(editing, action);
    };
    add(QStringLiteral("复制链接"), [this] { Button6Click(); });
    for (const Form& form : forms)
        add(form.text, [link, of = form.of] { QGuiApplication::clipboard()->setText(of(link)); });
    addDeleteEntry(menu, editing);
    if (editing)
        menu->insertSeparator(editing);
    menu->popup(control->mapToGlobal(at));
}

void TForm1::addDeleteEntry(QMenu* menu, QAction* before)
{
    if (!m_deleteLink)
        return;
    menu->insertSeparator(before);
    auto* action = new QAction(QStringLiteral("删除这张图片"), menu);
    // Once the menu is gone: the question and the request each wait in a loop of their own.
    connect(action, &QAction::triggered, this, &TForm1::deleteImage, Qt::QueuedConnection);
    menu->insertAction(before, action);
}

void TForm1::deleteImage()
{
    // Never inside a running upload, like a second upload.
    if (!m_deleteLink || !btnStart->isEnabled())
        return;
    const DeleteLink link = *m_deleteLink;
    // An upload that ran while the question was open has a link of its own (or none), not the one asked about.
    if (!askToDeleteImage(this) || m_deleteLink != link || !btnStart->isEnabled())
        return;

    btnStart->setEnabled(false);
    setUploadState(QStringLiteral("正在删除..."));
    const DeleteAnswer answer = DeleteAnswer::of(send(link.request(userAgent())));
    if (answer.deleted) {
        m_deleteLink.reset();
        setUploadState(QStringLiteral("图片已删除"));
    } else {
        // The link stays, so that the user can try again.
        setUploadState(QStringLiteral("删除失败：") + answer.reason, answer.detail);
    }
    m_panels[kSentPanel]->clear();
    btnStart->setEnabled(true);
}

void TForm1::Button2Click()
{
    openInShell(BuiltInSite::updatePage(SoftCode + Edit_SoftVer->text()), this);
}

void TForm1::Button1Click()
{
    close();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event)
{
    acceptUsableDrop(event);
}

void TForm1::dragMoveEvent(QDragMoveEvent* event)
{
    acceptUsableDrop(event);
}

void TForm1::dropEvent(QDropEvent* event)
{
    // Dropping a file or link fills a field as browsing or pasting would; only image data uploads at once.
    const DroppedSource source = DroppedSource::of(event->mimeData()->urls());
    switch (source.kind) {
    case DroppedSource::Kind::LocalImage:
        EditFileName->setText(source.text);
        break;
    case DroppedSource::Kind::WebAddress:
        EditUrl->setText(source.text);
        break;
    case DroppedSource::Kind::None:
        if (auto image = ClipboardImage::of(*event->mimeData())) {
            // Once the drop is over: its source waits for the answer, and an upload takes a while.
            QMetaObject::invokeMethod(
                this, [this, image = std::move(*image)] { uploadImage(image); }, Qt::QueuedConnection);
            break;
        }
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

bool TForm1::checkSource(const QLineEdit* source)
{
    if (!source->text().isEmpty())
        return true;
    QMessageBox box(QMessageBox::NoIcon, kApplicationTitle, QStringLiteral("上传文件为空."), QMessageBox::Ok);
    box.exec();
    return false;
}

void TForm1::btnStartClick()
{
    if (!checkSource(EditFileName))
        return;
    const QString path = EditFileName->text();
    Memo1->clear();

    MultipartForm form;
    if (const auto error = form.addFile(UploadForm::kFileField, path, MimeTypes::system().typeOf(path))) {
        showFailure(this, *error);
        return;
    }
    form.addText(UploadForm::kMarkerField, UploadForm::kMarkerValue);
    runFileExchange(form, [&] { return fileLength(path); });
}

void TForm1::uploadImage(const ClipboardImage& image)
{
    // Like "上传1", never a second upload inside a running one.
    if (!btnStart->isEnabled())
        return;
    Memo1->clear();
    MultipartForm form;
    qint64 pngBytes = 0;
    runFileExchange(
        form, [&] { return pngBytes; },
        [&]() -> std::optional<QString> {
            // Within the run, so that the window says it is busy: what is too large goes no further, and a large
            // bitmap takes seconds to encode, during which the window waits as for a request.
            if (auto refused = image.refusal())
                return refused;
            PngEncoding encoding(image, this);
            waitWhileBusy(encoding, this);
            const ClipboardImage::Png& png = encoding.result();
            if (!png.error.isEmpty())
                return png.error;
            pngBytes = png.bytes.size();
            form.addFile(UploadForm::kFileField, ClipboardImage::kFileName, png.bytes, ClipboardImage::kMimeType);
            form.addText(UploadForm::kMarkerField, UploadForm::kMarkerValue);
            return std::nullopt;
        });
}

void TForm1::runFileExchange(MultipartForm& form, const std::function<qint64()>& sourceLength, const Step& fillForm)
{
    // The fill follows what was read and sent, so a file that goes away meanwhile cannot spoil a good reply.
    qint64 sentBytes = form.fileBytes();

    runExchange(
        form,
        [&]() -> std::optional<QString> {
            if (fillForm) {
                if (auto failed = fillForm())
                    return failed;
                sentBytes = form.fileBytes();
            }
            m_panels[kSizePanel]->setText(QStringLiteral("文件大小: ") + sizeText(sourceLength()));
            return std::nullopt;
        },
        [&] {
            QCoreApplication::processEvents();
            return fillProgress(sentBytes);
        });
}

void TForm1::Button4Click()
{
    if (!checkSource(EditUrl))
        return;
    Memo1->clear();

    // The address goes to the API exactly as typed; the API fetches the image itself.
    MultipartForm form;
    form.addText(UploadForm::kAddressField, EditUrl->text());
    form.addText(UploadForm::kFileField, UploadForm::kFileField);

    runExchange(
        form,
        // Read again here: an edit made while the window caught up counts for the query, not for the form.
        [this] { return fillToRemoteLength(EditUrl->text()); }, [] { return std::optional<QString>(); });
}

void TForm1::runExchange(MultipartForm& form, const Step& beforeSending, const Step& afterSending)
{
    m_deleteLink.reset();
    btnStart->setEnabled(false);
    setUploadState(QStringLiteral("正在上传..."));
    QCoreApplication::processEvents();

    const std::optional<QString> failure = [&]() -> std::optional<QString> {
        if (auto failed = beforeSending())
            return failed;
        const QUrl endpoint(ComboBoxUrl->currentText());
        const HttpResult result = send(uploadRequest(endpoint, form.contentType(), form.takeBody(), userAgent()));
        if (!result.completed())
            return result.failureText();
        // Any answer counts as the request done; only a 200 counts as the upload done.
        if (auto failed = afterSending())
            return failed;
        if (result.status != 200)
            return result.failureText();
        showReply(QString::fromUtf8(result.body));
        setUploadState(QStringLiteral("上传完成"));
        Button7->click();
        return std::nullopt;
    }();

    if (failure)
        setUploadState(QStringLiteral("上传失败"), *failure);
    m_panels[kSentPanel]->clear();
    btnStart->setEnabled(true);
}

std::optional<QString> TForm1::fillProgress(qint64 length)
{
    ProgressBar1->setValue(0);
    if (length < 0)
        return QStringLiteral("长度未知，无法显示进度");
    const ProgressFill fill(length);
    ProgressBar1->setRange(0, fill.barMaximum());
    fill.forEachPosition([&](qint64 position) { ProgressBar1->setValue(fill.barValue(position)); });
    return std::nullopt;
}

std::optional<QString> TForm1::fillToRemoteLength(const QString& address)
{
    ProgressBar1->setValue(0);
    const RemoteLength answer = remoteLengthFrom(send(remoteLengthRequest(address, userAgent())));
    if (!answer.error.isEmpty())
        return answer.error;
    // A server that announces no length gets no upload.
    if (answer.length < 0)
        return QStringLiteral("图片服务器没有告知文件大小");
    return fillProgress(answer.length);
}

HttpResult TForm1::send(HttpRequest request)
{
    request.stallTimeout = m_stallTimeout;
    request.replyDeadline = m_replyDeadline;
    const bool showsSent = request.method == "POST";
    return m_logins->send(std::move(request), [this, showsSent](HttpCall& call) {
        if (showsSent) {
            m_panels[kSentPanel]->setText(QStringLiteral("0%"));
            connect(&call, &HttpCall::uploadProgress, this, [this](qint64 sent, qint64 total) {
                if (total > 0)
                    m_panels[kSentPanel]->setText(QStringLiteral("%1%").arg(sent * 100 / total));
            });
        }
        waitWhileBusy(call, this);
    });
}

void TForm1::setUploadState(const QString& text, const QString& detail)
{
    m_panels[kStatusPanel]->setText(text);
    // A tool tip takes markup; what a server said is shown as the text it sent.
    m_panels[kStatusPanel]->setToolTip(
        Qt::mightBeRichText(detail) ? Qt::convertFromPlainText(detail, Qt::WhiteSpaceNormal) : detail);
}

QString TForm1::userAgent() const
{
    return SoftName + u'/' + Edit_SoftVer->text();
}

void TForm1::showReply(const QString& reply)
{
    appendLine(Memo1, reply);
}

void TForm1::Button7Click()
{
    // A reply without a readable link leaves the previous one in place.
    if (const auto link = linkFromReplyText(Memo1->toPlainText())) {
        Edit1->setText(*link);
        // Offered only beside the link it deletes.
        m_deleteLink = DeleteLink::fromReplyText(Memo1->toPlainText());
    }
}
