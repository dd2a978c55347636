// The main window as it comes up: caption, controls, their first contents, focus and tab order.
#include "FailureDisplay.h"
#include "Theme.h"
#include "Unit1.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>

// Builds and shows a new TForm1 before every test function and data row and destroys it
// afterwards, so text, focus and geometry changed by one test cannot reach the next. The light
// theme is applied once, before the first window exists. Tests reach the controls through the
// form's public pointers or, in the tables, by object name, so both must keep their names.
// Positions and font sizes are compared as exact pixels, which makes any change to the layout show
// up here. The failure text tests call a free function and do not use the window.
class TestWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The theme is set on the application object, which already exists when this runs. A result
    // that converts to true fails the check, and with it the whole run.
    void initTestCase() { QVERIFY(!applyLightTheme(*qApp)); }
    void init();
    void cleanup() { m_form.reset(); }

    void captionJoinsNameAndVersion();
    void controlsStartWithTheirTexts_data();
    void controlsStartWithTheirTexts();
    void everyControlHasAnAccessibleName_data();
    void everyControlHasAnAccessibleName();
    void endpointListOffersThreeFixedEntries();
    void hiddenControlsStayHidden();
    void windowIsFixedSizeWithoutMaximise();
    void statusBarHasThreeEmptyPanels();
    void focusStartsOnExitAndTabWalksTheOrder();
    void failureTextEndsInAFullStop_data();
    void failureTextEndsInAFullStop();

private:
    std::unique_ptr<TForm1> m_form;
};

void TestWindow::init()
{
    m_form = std::make_unique<TForm1>();
    m_form->show();
    // show() returns before the window system has put the window on screen. If it is not exposed
    // in time, the test function is not run.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

// Name and version are joined without a space.
void TestWindow::captionJoinsNameAndVersion()
{
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Brenvast1.0"));
    QCOMPARE(SoftName, QStringLiteral("Brenvast"));
    QCOMPARE(SoftCode, QStringLiteral("kevra"));
    QCOMPARE(m_form->PageControl1->tabText(0), QStringLiteral("Brenvast"));
    QCOMPARE(m_form->PageControl1->tabText(1), QStringLiteral("关于"));
    QCOMPARE(m_form->PageControl1->currentWidget(), m_form->TabSheet1);

    m_form->Edit_SoftVer->setText(QStringLiteral("2.5b"));
    // The version is read from the edit field when FormCreate runs, so a second call must pick up
    // the new text.
    m_form->FormCreate();
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Brenvast2.5b"));
}

void TestWindow::controlsStartWithTheirTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // The texts are UTF-8 bytes and are decoded as such below, while the names are plain ASCII and
    // also serve as row labels.
    const QList<std::pair<const char*, const char*>> table{
        {"Button1", "退出"},     {"Button2", "软件更新"}, {"btn1", "浏览"},       {"btnStart", "上传1"},
        {"Button5", "粘贴"},     {"Button4", "上传2"},    {"Button6", "复制"},    {"Button7", "Button7"},
        {"Label5", "图床接口"},  {"Label3", "本地文件"},  {"Label2", "网络文件"}, {"Label4", "调用地址"},
        {"Edit_SoftVer", "1.0"}, {"EditFileName", ""},    {"EditUrl", ""},        {"Edit1", ""},
    };
    for (const auto& [name, text] : table)
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(text);
}

void TestWindow::controlsStartWithTheirTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    // findChild searches by object name, so a control whose object name was not set gives null
    // here even if the form has a pointer to it.
    QWidget* control = m_form->findChild<QWidget*>(name);
    QVERIFY(control);
    // Buttons, labels and line edits all have a Qt property called text, so one line reads them
    // without a cast.
    QCOMPARE(control->property("text").toString(), text);
    QVERIFY(control->font().families().contains(QStringLiteral("宋体")));
    // The size is set in pixels; a font sized in points would report -1 here.
    QCOMPARE(control->font().pixelSize(), 12);
    QCOMPARE(m_form->ComboBoxUrl->font().pixelSize(), 12);
    QCOMPARE(m_form->statusPanel(0)->font().pixelSize(), 12);
}

// The three edit fields take the text of the labels Label3, Label2 and Label4 as their spoken
// names, and the buttons take their own captions. The reply box and the progress bar have no such
// label in the table of texts and need a name of their own.
void TestWindow::everyControlHasAnAccessibleName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("spoken");
    QTest::addColumn<QRect>("place"); // where the layout puts it, unchanged by the names
    QTest::newRow("EditFileName") << "EditFileName"
                                  << "本地文件" << QRect(62, 50, 329, 20);
    QTest::newRow("EditUrl") << "EditUrl"
                             << "网络文件" << QRect(62, 81, 329, 20);
    QTest::newRow("Memo1") << "Memo1"
                           << "服务器回复" << QRect(62, 110, 329, 59);
    // One pixel narrower than the other fields, 328 against 329.
    QTest::newRow("Edit1") << "Edit1"
                           << "调用地址" << QRect(62, 175, 328, 20);
    QTest::newRow("ProgressBar1") << "ProgressBar1"
                                  << "上传进度" << QRect(62, 204, 329, 17);
    QTest::newRow("btn1") << "btn1"
                          << "浏览" << QRect(397, 48, 75, 25);
    QTest::newRow("btnStart") << "btnStart"
                              << "上传1" << QRect(478, 48, 75, 25);
    QTest::newRow("Button5") << "Button5"
                             << "粘贴" << QRect(397, 79, 75, 25);
    QTest::newRow("Button4") << "Button4"
                             << "上传2" << QRect(478, 79, 75, 25);
    QTest::newRow("Button6") << "Button6"
                             << "复制" << QRect(397, 173, 75, 25);
    QTest::newRow("Button2") << "Button2"
                             << "软件更新" << QRect(392, 270, 75, 25);
    QTest::newRow("Button1") << "Button1"
                             << "退出" << QRect(482, 270, 75, 25);
}

void TestWindow::everyControlHasAnAccessibleName()
{
    QFETCH(QString, name);
    QFETCH(QString, spoken);
    QFETCH(QRect, place);
    QWidget* control = m_form->findChild<QWidget*>(name);
    QVERIFY(control);
    // Qt keeps ownership of this interface, so it is not deleted here.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), spoken);
    // geometry() is relative to the parent widget, so places of controls with different parents
    // cannot be compared with each other.
    QCOMPARE(control->geometry(), place);
}

void TestWindow::endpointListOffersThreeFixedEntries()
{
    const QComboBox* list = m_form->ComboBoxUrl;
    QVERIFY(!list->isEditable());
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->currentIndex(), 0);
    // The order is part of the check, since each path is compared with the entry at the same
    // index.
    const QStringList paths{QStringLiteral("/api/image.ali"), QStringLiteral("/api/image.jd"),
                            QStringLiteral("/api/image.sogou")};
    for (int i = 0; i < 3; ++i) {
        const QUrl url(list->itemText(i));
        QVERIFY2(url.isValid() && !url.host().isEmpty(), qPrintable(list->itemText(i)));
        QCOMPARE(url.path(), paths.at(i));
        // The host itself is left open; it is only required that all entries share the scheme and
        // authority of the first.
        QCOMPARE(url.scheme(), QUrl(list->itemText(0)).scheme());
        QCOMPARE(url.authority(), QUrl(list->itemText(0)).authority());
    }
    QVERIFY(m_form->Memo1->toPlainText().isEmpty());
    QCOMPARE(m_form->ProgressBar1->value(), 0);
    QVERIFY(!m_form->ProgressBar1->isTextVisible());
    // Tab has to leave the reply box instead of typing a tab into it, or the walk through the tab
    // order would stop there.
    QVERIFY(m_form->Memo1->tabChangesFocus());
    QCOMPARE(m_form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(!m_form->Label1->text().isEmpty());
    QCOMPARE(m_form->Label1->font().pixelSize(), 16);
}

void TestWindow::hiddenControlsStayHidden()
{
    QVERIFY(!m_form->Edit_SoftVer->isVisible());
    QVERIFY(!m_form->Button7->isVisible());
    // isVisible() is true only when all parents are visible too. These two checks prove that the
    // window and the page are showing, without which the two above would pass for any control.
    QVERIFY(m_form->Button1->isVisible());
    QVERIFY(m_form->Edit1->isVisible());
}

void TestWindow::windowIsFixedSizeWithoutMaximise()
{
    QCOMPARE(m_form->size(), QSize(575, 320));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(m_form->minimumSize(), m_form->maximumSize());
    const Qt::WindowFlags flags = m_form->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!m_form->windowIcon().isNull());
    QCOMPARE(m_form->PageControl1->geometry(), QRect(0, 0, 575, 264));
    QCOMPARE(m_form->Button1->geometry(), QRect(482, 270, 75, 25));
    QCOMPARE(m_form->Edit1->geometry(), QRect(62, 175, 328, 20));
}

void TestWindow::statusBarHasThreeEmptyPanels()
{
    for (int i = 0; i < 3; ++i)
        QCOMPARE(m_form->statusPanel(i)->text(), QString());
    QCOMPARE(m_form->statusPanel(0)->width(), 200);
    QCOMPARE(m_form->statusPanel(1)->width(), 150);
    QCOMPARE(m_form->statusPanel(2)->width(), 50);
    // QRect::bottom() is top + height - 1, so 319 is the last pixel row of a window 320 high.
    QCOMPARE(m_form->StatusBar1->geometry().bottom(), 319);
}

void TestWindow::focusStartsOnExitAndTabWalksTheOrder()
{
    m_form->activateWindow();
    // The application has a focus widget only while one of its windows is active, so the checks
    // below need this wait.
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    QCOMPARE(QApplication::focusWidget(), m_form->Button1);

    // Focus starts on Button1, so the list begins with the control after it and ends with Button1
    // again: thirteen presses go once round the whole circle. The hidden Button7 and Edit_SoftVer
    // must not turn up in it.
    const QList<QWidget*> order{m_form->Button2,      m_form->PageControl1->tabBar(),
                                m_form->EditFileName, m_form->btnStart,
                                m_form->Memo1,        m_form->btn1,
                                m_form->Button4,      m_form->EditUrl,
                                m_form->Button5,      m_form->Edit1,
                                m_form->Button6,      m_form->ComboBoxUrl,
                                m_form->Button1};
    for (QWidget* next : order) {
        // The key goes to whichever widget has focus at that moment, as a real key press would.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

// A full stop is added when the last character has a higher code than the full stop itself, 0x2E.
// The digit 5 is 0x35 and gets one, as do letters and Chinese characters; the exclamation mark
// 0x21, the quote 0x22 and the closing parenthesis 0x29 are lower and do not. Empty text has no
// last character and stays empty.
void TestWindow::failureTextEndsInAFullStop_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // clang-format off
    QTest::newRow("letter") << "No such file" << "No such file.";
    QTest::newRow("Chinese") << "无法打开文件" << "无法打开文件.";
    QTest::newRow("digit sorts after") << "error 5" << "error 5.";
    QTest::newRow("full stop") << "Gone." << "Gone.";
    QTest::newRow("exclamation sorts before") << "Gone!" << "Gone!";
    QTest::newRow("double quote sorts before") << "file \"a\"" << "file \"a\"";
    QTest::newRow("closing parenthesis sorts before") << "(x)" << "(x)";
    QTest::newRow("empty") << "" << "";
    // clang-format on
}

void TestWindow::failureTextEndsInAFullStop()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(failureDisplayText(text), shown);
}

// Widgets need a QApplication, which this macro creates before the tests run, unlike the main
// without a GUI used for the other tests.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
