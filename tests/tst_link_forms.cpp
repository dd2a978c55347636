// The link in the forms it is pasted as: Markdown, HTML and BBCode, each escaped so that the link stays whole and the
// same link; and the menu of the result field and of "复制" that puts them on the clipboard.
#include "ContextMenu.h"
#include "LinkForms.h"
#include "Unit1.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

namespace {
// Holds something for each form to change: the space and parentheses for Markdown, the ampersand
// for HTML, the space and square brackets for BBCode. The copied texts therefore all differ, and a
// menu entry wired to the wrong form is noticed.
const QString kLink = QStringLiteral("https://img.example.net/猫 (1).png?a=1&b=[2]");
} // namespace

// forms() checks the three conversions against texts written out in full. The menu tests then use
// those same functions for what they expect, so they check only that each entry copies the right
// form. Each row starts with a new TForm1 from init().
class TestLinkForms : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup() { m_form.reset(); }

    void forms_data();
    void forms();
    void menuCopiesTheLinkInEachForm_data();
    void menuCopiesTheLinkInEachForm();
    void fieldKeepsItsEditingEntries();
    void noLinkNoEntries();

private:
    QWidget* control(const QString& name) const;

    std::unique_ptr<TForm1> m_form;
};

void TestLinkForms::init()
{
    m_form = std::make_unique<TForm1>();
    m_form->show();
    // The menu tests send real mouse events, which need a window that is already on screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

QWidget* TestLinkForms::control(const QString& name) const
{
    // Any name other than "Edit1" means the button. The cast gives both branches a common type, as
    // the two widgets are of different classes.
    return name == QStringLiteral("Edit1") ? static_cast<QWidget*>(m_form->Edit1) : m_form->Button6;
}

// In these rows Markdown escapes spaces, control characters, parentheses, angle brackets and
// backslashes. HTML turns &, <, > and double quotes into entities and leaves the rest. BBCode
// escapes spaces, control characters and square brackets, except those around an IPv6 host.
void TestLinkForms::forms_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("bbcode");
    // The texts pass through fromUtf8 because some rows hold Chinese characters.
    const auto row = [](const char* name, const char* link, const char* markdown, const char* html,
                        const char* bbcode) {
        QTest::newRow(name) << QString::fromUtf8(link) << QString::fromUtf8(markdown) << QString::fromUtf8(html)
                            << QString::fromUtf8(bbcode);
    };

    row("plain", "https://i.example.net/a/b.png", "![](https://i.example.net/a/b.png)",
        R"(<img src="https://i.example.net/a/b.png" alt="">)", "[img]https://i.example.net/a/b.png[/img]");
    row("parentheses and a space", "https://i.example.net/a (1).png", "![](https://i.example.net/a%20%281%29.png)",
        R"(<img src="https://i.example.net/a (1).png" alt="">)", "[img]https://i.example.net/a%20(1).png[/img]");
    // The ampersand and the quotes matter only inside an HTML attribute, so the other two forms
    // keep them.
    row("ampersand and quotes", R"(https://i.example.net/x.png?a=1&b="2")",
        R"(![](https://i.example.net/x.png?a=1&b="2"))",
        R"(<img src="https://i.example.net/x.png?a=1&amp;b=&quot;2&quot;" alt="">)",
        R"([img]https://i.example.net/x.png?a=1&b="2"[/img])");
    // Brackets are escaped in the query as well as in the path.
    row("square brackets", "https://i.example.net/[big]/x.png?k[]=1", "![](https://i.example.net/[big]/x.png?k[]=1)",
        R"(<img src="https://i.example.net/[big]/x.png?k[]=1" alt="">)",
        "[img]https://i.example.net/%5Bbig%5D/x.png?k%5B%5D=1[/img]");
    // An IPv6 address needs its brackets to be a host at all, so [::1] stays in BBCode while [x]
    // in the path becomes %5Bx%5D.
    row("an IPv6 host keeps its brackets", "http://[::1]:8080/[x].png", "![](http://[::1]:8080/[x].png)",
        R"(<img src="http://[::1]:8080/[x].png" alt="">)", "[img]http://[::1]:8080/%5Bx%5D.png[/img]");
    // Brackets before the host belong to its userinfo, not to the host: only the host's own stay.
    row("userinfo brackets before an IPv6 host", "http://[b]@[::1]/a.png", "![](http://[b]@[::1]/a.png)",
        R"(<img src="http://[b]@[::1]/a.png" alt="">)", "[img]http://%5Bb%5D@[::1]/a.png[/img]");
    // The userinfo ends at the @, so the brackets of the tag are escaped and only those of [::1]
    // are kept.
    row("a tag in the userinfo before an IPv6 host", "http://[url=javascript:alert(1)]@[::1]/a.png",
        "![](http://[url=javascript:alert%281%29]@[::1]/a.png)",
        R"(<img src="http://[url=javascript:alert(1)]@[::1]/a.png" alt="">)",
        "[img]http://%5Burl=javascript:alert(1)%5D@[::1]/a.png[/img]");
    row("userinfo, an IPv6 host and a port", "http://u:p@[fe80::1]:8080/[x].png?k[]=1",
        "![](http://u:p@[fe80::1]:8080/[x].png?k[]=1)", R"(<img src="http://u:p@[fe80::1]:8080/[x].png?k[]=1" alt="">)",
        "[img]http://u:p@[fe80::1]:8080/%5Bx%5D.png?k%5B%5D=1[/img]");
    // The host part ends at the first slash, which leaves "[url=https:" with no closing bracket.
    // That is no IPv6 host, so all the brackets are escaped.
    row("brackets that only look like a host", "https://[url=https://evil.example]x[/url]/a.png",
        "![](https://[url=https://evil.example]x[/url]/a.png)",
        R"(<img src="https://[url=https://evil.example]x[/url]/a.png" alt="">)",
        "[img]https://%5Burl=https://evil.example%5Dx%5B/url%5D/a.png[/img]");
    row("angle brackets and a backslash", R"(https://i.example.net/<a>\b.png)",
        "![](https://i.example.net/%3Ca%3E%5Cb.png)", R"(<img src="https://i.example.net/&lt;a&gt;\b.png" alt="">)",
        R"([img]https://i.example.net/<a>\b.png[/img])");
    row("non-ASCII stays readable", "https://例子.测试/图片 1.png", "![](https://例子.测试/图片%201.png)",
        R"(<img src="https://例子.测试/图片 1.png" alt="">)", "[img]https://例子.测试/图片%201.png[/img]");
    // A percent sign is not escaped again: %20 would turn into %2520 and the link would lead
    // elsewhere.
    row("escapes already there stay as they are", "https://i.example.net/a%20b%29%5B.png",
        "![](https://i.example.net/a%20b%29%5B.png)", R"(<img src="https://i.example.net/a%20b%29%5B.png" alt="">)",
        "[img]https://i.example.net/a%20b%29%5B.png[/img]");
    // The HTML text is an ordinary literal, not a raw one, because \t and \x7f have to become real
    // characters. The dot after \x7f ends the escape, which would otherwise take in further hex
    // digits.
    row("control characters", "https://i.example.net/a\tb\x7f.png", "![](https://i.example.net/a%09b%7F.png)",
        "<img src=\"https://i.example.net/a\tb\x7f.png\" alt=\"\">", "[img]https://i.example.net/a%09b%7F.png[/img]");
    // A link that tries to end its form and start markup of its own stays one link.
    row("breaking out of Markdown", "https://i.example.net/a.png) [x](https://evil.example",
        "![](https://i.example.net/a.png%29%20[x]%28https://evil.example)",
        R"(<img src="https://i.example.net/a.png) [x](https://evil.example" alt="">)",
        "[img]https://i.example.net/a.png)%20%5Bx%5D(https://evil.example[/img]");
    // The HTML text contains )" and would end a plain raw string early, hence the delimiter x.
    row("breaking out of HTML", R"(https://i.example.net/a.png" onerror="alert(1))",
        R"(![](https://i.example.net/a.png"%20onerror="alert%281%29))",
        R"x(<img src="https://i.example.net/a.png&quot; onerror=&quot;alert(1)" alt="">)x",
        R"([img]https://i.example.net/a.png"%20onerror="alert(1)[/img])");
    // With its brackets escaped, the [/img] inside the link can't close the tag, and the only real
    // closing tag is the one at the end.
    row("breaking out of BBCode", "https://i.example.net/a.png[/img][url]https://evil.example[/url]",
        "![](https://i.example.net/a.png[/img][url]https://evil.example[/url])",
        R"(<img src="https://i.example.net/a.png[/img][url]https://evil.example[/url]" alt="">)",
        "[img]https://i.example.net/a.png%5B/img%5D%5Burl%5Dhttps://evil.example%5B/url%5D[/img]");
}

void TestLinkForms::forms()
{
    QFETCH(QString, link);
    QFETCH(QString, markdown);
    QFETCH(QString, html);
    QFETCH(QString, bbcode);
    QCOMPARE(markdownImage(link), markdown);
    QCOMPARE(htmlImage(link), html);
    QCOMPARE(bbcodeImage(link), bbcode);
}

void TestLinkForms::menuCopiesTheLinkInEachForm_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("copied");
    // Two controls with four entries each make eight rows, and the control is part of the row name
    // to keep the names distinct.
    for (const QString& control : {QStringLiteral("Edit1"), QStringLiteral("复制")}) {
        const auto row = [&](const QString& entry, const QString& copied) {
            QTest::addRow("%s, %s", qPrintable(control), qPrintable(entry)) << control << entry << copied;
        };
        row(QStringLiteral("复制链接"), kLink);
        row(QStringLiteral("复制为 Markdown"), markdownImage(kLink));
        row(QStringLiteral("复制为 HTML"), htmlImage(kLink));
        row(QStringLiteral("复制为 BBCode"), bbcodeImage(kLink));
    }
}

void TestLinkForms::menuCopiesTheLinkInEachForm()
{
    QFETCH(QString, control);
    QFETCH(QString, entry);
    QFETCH(QString, copied);
    // The link has to be there before the menu opens, as the entries are disabled without one.
    m_form->Edit1->setText(kLink);
    // A known other text, so that a click that copies nothing can't pass on what an earlier row
    // left behind.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    // this-> is needed because the fetched variable hides the method of the same name.
    QMenu* menu = openMenuOf(this->control(control));
    QVERIFY(menu);
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == entry)
            chosen = action;
    }
    QVERIFY2(chosen, qPrintable(textsOf(*menu).join(u'|')));
    // Clicks where the entry is drawn, so the menu handles it as it would a user's click.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());

    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), copied, 5000);
    // The menu has to be gone before the next row opens its own.
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), 5000);
    QCOMPARE(m_form->Edit1->text(), kLink);
}

// The field is still an editable field: its own entries stay, below the link's.
void TestLinkForms::fieldKeepsItsEditingEntries()
{
    m_form->Edit1->setText(kLink);
    QMenu* button = openMenuOf(m_form->Button6);
    QVERIFY(button);
    const QStringList ours = textsOf(*button);
    QCOMPARE(ours, (QStringList{QStringLiteral("复制链接"), QStringLiteral("复制为 Markdown"),
                                QStringLiteral("复制为 HTML"), QStringLiteral("复制为 BBCode")}));
    // Closed before the field's menu opens, so that one popup is up at a time.
    button->close();

    QMenu* field = openMenuOf(m_form->Edit1);
    QVERIFY(field);
    const QStringList texts = textsOf(*field);
    // The caller owns this menu, hence the unique_ptr. It is made from the same field in the same
    // state, so its texts can be compared directly. The "-" before them stands for the separator.
    std::unique_ptr<QMenu> standard(m_form->Edit1->createStandardContextMenu());
    QCOMPARE(texts, ours + QStringList{QStringLiteral("-")} + textsOf(*standard));
    field->close();
}

void TestLinkForms::noLinkNoEntries()
{
    // The form is new and no link has been set. The four entries are still listed, but disabled.
    QMenu* menu = openMenuOf(m_form->Button6);
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 4);
    for (const QAction* action : menu->actions())
        QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
    menu->close();
}

// The widgets, menus and clipboard need a full QApplication, which this macro creates.
QTEST_MAIN(TestLinkForms)
#include "tst_link_forms.moc"
