// The window's small commands around the uploads: browse, paste, copy, update page, exit, drag and drop, and the
// language of the standard dialogs.
#include "BuiltInSite.h"
#include "LoopbackServer.h"
#include "ModalDriver.h"
#include "QtTranslations.h"
#include "Unit1.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

namespace {
// Collects the addresses handed to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};

// Drives the file dialog: types a name and confirms it, or cancels; remembers what the dialog offered.
struct FileDialogAnswer {
    QString type;    // empty: cancel
    QString offered; // the name the dialog offered when it came up
    QStringList nameFilters;
    bool native = true;

    void operator()(QDialog* dialog)
    {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        QVERIFY(files);
        nameFilters = files->nameFilters();
        native = !files->testOption(QFileDialog::DontUseNativeDialog);
        auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        offered = name->text();
        auto* buttons = files->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QVERIFY(buttons);
        if (type.isEmpty()) {
            buttons->button(QDialogButtonBox::Cancel)->click();
            return;
        }
        // As pasted into the name field: typing a slash would make the dialog change folders on the way.
        name->setText(type);
        buttons->button(QDialogButtonBox::Open)->click();
    }
};
} // namespace

class TestCommands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup() { m_form.reset(); }

    void browseConfirmCancelAndOfferTheLastFile();
    void aTypedPathLeavesNoPopupBehind();
    void pasteReplacesTheWholeAddress();
    void copyPutsTheLinkOnTheClipboard();
    void updatePageCarriesCodeAndVersion_data();
    void updatePageCarriesCodeAndVersion();
    void exitEndsTheEventLoop();
    void dropsFillTheMatchingField_data();
    void dropsFillTheMatchingField();
    void standardDialogsSpeakChinese();

private:
    std::unique_ptr<TForm1> m_form;
};

void TestCommands::init()
{
    m_form = std::make_unique<TForm1>();
    m_form->setUseNativeDialogs(false);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestCommands::browseConfirmCancelAndOfferTheLastFile()
{
    QTemporaryDir dir;
    const QString cat = dir.filePath(QStringLiteral("猫.png"));
    QFile(cat).open(QIODevice::WriteOnly);
    FileDialogAnswer answer;
    answer.type = cat;
    ModalDriver driver([&](QDialog* dialog) { answer(dialog); });

    m_form->btn1Click();
    QCOMPARE(driver.count(), 1);
    QCOMPARE(answer.nameFilters, QStringList{QStringLiteral("图像文件 (*.jpg *.gif *.bmp *.png *.psd)")});
    QVERIFY(!answer.native);
    QCOMPARE(m_form->EditFileName->text(), QDir::toNativeSeparators(cat));

    // Cancel leaves the field alone; the dialog offered the file chosen before.
    answer.type.clear();
    m_form->btn1Click();
    QCOMPARE(driver.count(), 2);
    QCOMPARE(answer.offered, QStringLiteral("猫.png"));
    QCOMPARE(m_form->EditFileName->text(), QDir::toNativeSeparators(cat));

    // A name of a file that does not exist is taken as typed.
    const QString missing = dir.filePath(QStringLiteral("missing.jpg"));
    answer.type = missing;
    m_form->btn1Click();
    QCOMPARE(m_form->EditFileName->text(), QDir::toNativeSeparators(missing));
}

void TestCommands::aTypedPathLeavesNoPopupBehind()
{
    LoopbackServer api;
    api.enqueue(CannedReply::http(200, R"({"imgurl":"http://img/a.png"})"));
    m_form->ComboBoxUrl->clear();
    m_form->ComboBoxUrl->addItem(api.url(QStringLiteral("/api/image.ali")).toString());
    QTemporaryDir dir;
    const QString cat = dir.filePath(QStringLiteral("cat.png"));
    QFile file(cat);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("png") == 3);
    file.close();
    // Typed key by key, so that the name field's completion list comes up; Enter takes the completion, and Enter
    // again opens the file.
    ModalDriver driver([&](QDialog* dialog) {
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        if (name->text().isEmpty())
            QTest::keyClicks(name, cat);
        QTest::keyClick(name, Qt::Key_Return);
    });
    m_form->btn1Click();
    QVERIFY(driver.count() <= 3);
    QVERIFY2(m_form->EditFileName->text().endsWith(QStringLiteral("cat.png")),
             qPrintable(m_form->EditFileName->text()));

    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    // Which folder Qt's completion took the name from is not the point here; the click on 上传1 is.
    m_form->EditFileName->setText(cat);
    QTest::mouseClick(m_form->btnStart, Qt::LeftButton);
    QCOMPARE(m_form->statusPanel(0)->text(), QStringLiteral("上传完成"));
    QCOMPARE(api.requests().size(), 1);
}

void TestCommands::pasteReplacesTheWholeAddress()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    m_form->EditUrl->setText(QStringLiteral("old address"));
    m_form->EditUrl->setCursorPosition(3);
    clipboard->setText(QStringLiteral("https://img.example.net/猫.png"));
    m_form->Button5Click();
    QCOMPARE(m_form->EditUrl->text(), QStringLiteral("https://img.example.net/猫.png"));

    auto* image = new QMimeData;
    image->setImageData(QImage(2, 2, QImage::Format_RGB32));
    clipboard->setMimeData(image);
    m_form->Button5Click();
    QCOMPARE(m_form->EditUrl->text(), QString());
}

void TestCommands::copyPutsTheLinkOnTheClipboard()
{
    m_form->Edit1->setText(QStringLiteral("https://img.example.net/a b.png"));
    m_form->Edit1->setCursorPosition(2);
    QTest::mouseClick(m_form->Button6, Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://img.example.net/a b.png"));
    QCOMPARE(m_form->Edit1->selectedText(), m_form->Edit1->text());
    QVERIFY(!m_form->Edit1->hasFocus());
}

void TestCommands::updatePageCarriesCodeAndVersion_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("query");
    QTest::newRow("1.0") << "1.0"
                         << "v=kevra1.0";
    QTest::newRow("2.5b") << "2.5b"
                          << "v=kevra2.5b";
    QTest::newRow("cannot add keys or a fragment") << "1&x=y#top"
                                                   << "v=kevra1%26x%3Dy%23top";
}

void TestCommands::updatePageCarriesCodeAndVersion()
{
#ifdef Q_OS_WIN
    QSKIP("the Windows shell opens the page, not Qt: drive-window checks the shipped exe's under Wine");
#endif
    QFETCH(QString, version);
    QFETCH(QString, query);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    m_form->Edit_SoftVer->setText(version);

    m_form->Button2Click();

    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QCOMPARE(catcher.opened.size(), 1);
    const QUrl& page = catcher.opened.constFirst();
    QCOMPARE(page.scheme(), QStringLiteral("http"));
    QCOMPARE(page.authority(), BuiltInSite::siteHost());
    QCOMPARE(page.path(), QStringLiteral("/"));
    QCOMPARE(page.query(QUrl::FullyEncoded), query);
    QVERIFY(!page.hasFragment());
    QCOMPARE(QUrlQuery(page).queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded),
             QStringLiteral("kevra") + version);
}

void TestCommands::exitEndsTheEventLoop()
{
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    QTimer::singleShot(0, m_form->Button1, [this] { QTest::mouseClick(m_form->Button1, Qt::LeftButton); });
    QTimer watchdog;
    watchdog.callOnTimeout([] { QCoreApplication::exit(1); });
    watchdog.start(10'000);

    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!m_form->isVisible());
    QCOMPARE(lastClosed.size(), 1);
}

void TestCommands::dropsFillTheMatchingField_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("address");

    const QString photo = QDir::temp().filePath(QStringLiteral("相册 1/照片.JPG"));
    QTest::newRow("local image") << QList<QUrl>{QUrl::fromLocalFile(photo)} << QString() << true
                                 << QDir::toNativeSeparators(photo) << QString();
    QTest::newRow("web link") << QList<QUrl>{QUrl(QStringLiteral("https://img.example.net/a.png?x=1"))} << QString()
                              << true << QString() << QStringLiteral("https://img.example.net/a.png?x=1");
    QTest::newRow("first item decides") << QList<QUrl>{QUrl(QStringLiteral("http://a.example/1.gif")),
                                                       QUrl::fromLocalFile(photo)}
                                        << QString() << true << QString() << QStringLiteral("http://a.example/1.gif");
    QTest::newRow("local non-image") << QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/notes.txt"))} << QString()
                                     << false << QString() << QString();
    QTest::newRow("other scheme") << QList<QUrl>{QUrl(QStringLiteral("ftp://a.example/1.gif"))} << QString() << false
                                  << QString() << QString();
    QTest::newRow("plain text") << QList<QUrl>{} << QStringLiteral("https://img.example.net/a.png") << false
                                << QString() << QString();
}

void TestCommands::dropsFillTheMatchingField()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(QString, fileName);
    QFETCH(QString, address);

    QMimeData data;
    if (!urls.isEmpty())
        data.setUrls(urls);
    if (!text.isEmpty())
        data.setText(text);
    const QPoint at = m_form->Memo1->mapTo(m_form.get(), QPoint(5, 5));

    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &enter);
    QCOMPARE(enter.isAccepted(), accepted);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &drop);
    QCOMPARE(drop.isAccepted(), accepted);

    QCOMPARE(m_form->EditFileName->text(), fileName);
    QCOMPARE(m_form->EditUrl->text(), address);
    QCOMPARE(m_form->statusPanel(0)->text(), QString()); // nothing uploads by itself
}

void TestCommands::standardDialogsSpeakChinese()
{
    QVERIFY(installQtTranslations(QLocale(QLocale::Chinese, QLocale::China)));
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Quorlin"), QStringLiteral("x"), QMessageBox::Ok);
    QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
}

QTEST_MAIN(TestCommands)
#include "tst_commands.moc"
