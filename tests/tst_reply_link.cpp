// Reading the image's link out of an upload reply.
#include "ReplyLink.h"

#include <QRandomGenerator>
#include <QTest>

using MaybeLink = std::optional<QString>;
// Checks both ways in: linkFromReplyText() for text and the global linkFromReply() for raw UTF-8
// bytes. The rules they pin down are that the reply must be a single JSON object, that its first
// "imgurl" at the top level counts, and that a value of another type comes back as its own text.
// An empty optional means that no link was found, which is not the same as an empty link. A table
// covers the individual cases, and the other tests add bad bytes, extreme nesting and random
// links.
Q_DECLARE_METATYPE(MaybeLink)

class TestReplyLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linkFromReply_data();
    void linkFromReply();
    void invalidUtf8IsNotAReply();
    void deepNestingIsReadWithoutRecursion();
    void anyPlainLinkComesBackExactly();
};

void TestReplyLink::linkFromReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<MaybeLink>("link");
    const auto row = [](const char* name, const char* reply, MaybeLink link) {
        QTest::newRow(name) << QString::fromUtf8(reply) << link;
    };
    const MaybeLink none;
    const auto is = [](const char* text) { return MaybeLink(QString::fromUtf8(text)); };

    row("escaped slashes", R"({"code":200,"imgurl":"https:\/\/i.example.net\/a\/b.jpg"})",
        is("https://i.example.net/a/b.jpg"));
    row("plain slashes", R"({"imgurl":"https://i.example.net/a/b.jpg"})", is("https://i.example.net/a/b.jpg"));
    // The text "null", not a missing link: the member is there, and its value is taken as written.
    row("null", R"({"imgurl":null})", is("null"));
    row("true", R"({"imgurl":true})", is("true"));
    row("false", R"({"imgurl":false})", is("false"));
    row("integer", R"({"imgurl":5})", is("5"));
    // Going through a floating-point number would turn 5.0 into 5.
    row("decimal keeps its digits", R"({"imgurl":5.0})", is("5.0"));
    row("exponent keeps its form", R"({"imgurl":1E3})", is("1E3"));
    row("negative zero", R"({"imgurl":-0})", is("-0"));
    // Quotes and the blanks between tokens go, while b stays ahead of a and the \t inside the
    // string stays two characters, a backslash and a t.
    row("object, compact and in order", R"({"imgurl": {"b": [1, "x/y", {"c": null}], "a": "t\tu"}})",
        is(R"({b:[1,x/y,{c:null}],a:t\tu})"));
    row("array", R"({"imgurl":[ 1 , 2.50 , "a" , [] , {} ]})", is("[1,2.50,a,[],{}]"));
    row("non-ASCII and escapes", R"({"imgurl":"https://例子.cn/\u56fe\ud83d\ude00.png"})",
        is("https://例子.cn/图😀.png"));
    row("tab stays an escape", R"({"imgurl":"a\tb"})", is(R"(a\tb)"));
    // The value keeps its escaped form a\"b and then loses the quote, which leaves a\b.
    row("quote leaves a backslash", R"({"imgurl":"a\"b"})", is(R"(a\b)"));
    row("backslash stays escaped", R"({"imgurl":"a\\b"})", is(R"(a\\b)"));
    // The expected text is in two pieces because "\x01b" would be read as the single character
    // 0x1b.
    row("other control characters as themselves", R"({"imgurl":"a\u0001b"})",
        is("a\x01"
           "b"));
    row("first of two members", R"({"imgurl":"first","imgurl":"second"})", is("first"));
    // The inner member comes first in the text but lies one level too deep.
    row("after other members", R"({"a":{"imgurl":"inner"},"imgurl":"outer"})", is("outer"));
    // Even a stray control character after the object is passed over, whereas the word in "object
    // then text" is not.
    row("surrounding blanks and line breaks", "\r\n \t{\"imgurl\":\"x\"}\r\n\x01", is("x"));
    row("name differs in case", R"({"ImgUrl":"x"})", none);
    row("only nested deeper", R"({"data":{"imgurl":"x"}})", none);
    row("two objects", R"({"imgurl":"x"}{"imgurl":"y"})", none);
    row("object then text", R"({"imgurl":"x"} trailing)", none);
    row("not JSON", "<html>502 Bad Gateway</html>", none);
    row("cut short", R"({"imgurl":"x")", none);
    row("empty", "", none);
    row("array at the top", R"([{"imgurl":"x"}])", none);
    row("string at the top", R"("imgurl")", none);
}

void TestReplyLink::linkFromReply()
{
    QFETCH(QString, reply);
    QFETCH(MaybeLink, link);
    QCOMPARE(linkFromReplyText(reply), link);
}

void TestReplyLink::invalidUtf8IsNotAReply()
{
    // The byte 0xff cannot occur in UTF-8, and it spoils the whole reply. This uses the byte
    // version because making a QString would already have replaced it. The :: is needed as the
    // test method of the same name hides the function.
    QCOMPARE(::linkFromReply("{\"imgurl\":\"a\xff\"}"), std::nullopt);
    QCOMPARE(::linkFromReply("{\"imgurl\":\"a\xc3\xa9\"}"), std::optional<std::string>("a\xc3\xa9"));
}

void TestReplyLink::deepNestingIsReadWithoutRecursion()
{
    // A reader that called itself for each level could run out of stack at this depth.
    constexpr int kDepth = 200'000;
    const std::string reply = "{\"imgurl\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
    const auto link = ::linkFromReply(reply);
    QVERIFY(link.has_value());
    // Every bracket comes back: 200,000 opening and 200,000 closing.
    QCOMPARE(link->size(), std::size_t(2 * kDepth));
}

void TestReplyLink::anyPlainLinkComesBackExactly()
{
    // Links drawn at random from printable ASCII (no quote or backslash), CJK and characters beyond the BMP.
    QRandomGenerator random(20261216);
    const auto randomChar = [&]() -> QString {
        switch (random.bounded(4)) {
        case 0:
            // A quarter of the draws are slashes, so that the escaping below has plenty to work
            // on.
            return QStringLiteral("/");
        case 1: {
            // The upper bound is excluded, so this draws from the space up to '~'.
            char32_t c = char32_t(random.bounded(0x20, 0x7f));
            // Drawn again because these two do not come back as themselves, as the table shows.
            while (c == U'"' || c == U'\\')
                c = char32_t(random.bounded(0x20, 0x7f));
            return QString::fromUcs4(&c, 1);
        }
        case 2: {
            const char32_t c = char32_t(random.bounded(0x4e00, 0x9fa6));
            return QString::fromUcs4(&c, 1);
        }
        default: {
            // Takes two QString units, so it also tests that surrogate pairs stay whole.
            const char32_t c = char32_t(random.bounded(0x1f300, 0x1f650));
            return QString::fromUcs4(&c, 1);
        }
        }
    };
    for (int i = 0; i < 2000; ++i) {
        QString link;
        // 0 to 59 characters; an empty link must come back as a link, not as nothing.
        const int length = int(random.bounded(0, 60));
        for (int j = 0; j < length; ++j)
            link += randomChar();
        QString escaped = link;
        // Writes each / as \/, which the reader has to undo.
        escaped.replace(u'/', QStringLiteral("\\/"));
        const QString reply = QStringLiteral(R"({"imgurl":")") + escaped + QStringLiteral(R"("})");
        const auto read = linkFromReplyText(reply);
        QVERIFY2(read && *read == link, qPrintable(reply));
    }
}

QTEST_GUILESS_MAIN(TestReplyLink)
#include "tst_reply_link.moc"
