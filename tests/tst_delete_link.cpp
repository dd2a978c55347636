// Taking an uploaded image back: which "delete" links a reply may carry, the one request that is made of one, and
// what the host's answer to it means.
#include "DeleteAnswer.h"
#include "DeleteLink.h"

#include <QTest>

namespace {
// A claim and a secret of the lengths a host hands out.
const QString kClaim = QStringLiteral("AbCdEfGhIjKlMnOpQr-_09");
const QString kSecret = QStringLiteral("Zz09-_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789a");

QByteArray header(const HttpRequest& request, const QByteArray& name)
{
    for (const auto& [key, value] : request.headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}
} // namespace

class TestDeleteLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void usableLinks_data();
    void usableLinks();
    void linkInReply_data();
    void linkInReply();
    void requestCarriesTheSecretInItsBodyOnly();
    void answer_data();
    void answer();
};

void TestDeleteLink::usableLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target"); // empty: the link is not usable
    QTest::addColumn<QString>("secret");
    const auto good = [](const char* name, const QString& link, const QString& target, const QString& secret) {
        QTest::newRow(name) << link << target << secret;
    };
    const auto bad = [](const char* name, const QString& link) {
        QTest::newRow(name) << link << QString() << QString();
    };
    const QString path = QStringLiteral("/delete/") + kClaim;

    good("the host's own", QStringLiteral("https://img.example.net") + path + u'#' + kSecret,
         QStringLiteral("https://img.example.net") + path, kSecret);
    good("http, a port and an address", QStringLiteral("http://127.0.0.1:8080") + path + u'#' + kSecret,
         QStringLiteral("http://127.0.0.1:8080") + path, kSecret);
    good("an IPv6 host", QStringLiteral("http://[::1]:9") + path + QStringLiteral("#a"),
         QStringLiteral("http://[::1]:9") + path, QStringLiteral("a"));
    good("under a prefix, with a query", QStringLiteral("https://example.net/pics/delete/x?y=1#-_"),
         QStringLiteral("https://example.net/pics/delete/x?y=1"), QStringLiteral("-_"));
    good("scheme and host in capitals", QStringLiteral("HTTPS://Img.Example.NET/delete/x#s"),
         QStringLiteral("https://img.example.net/delete/x"), QStringLiteral("s"));
    good("the longest secret taken",
         QStringLiteral("https://h.example/x#") + QString(DeleteLink::kMaxSecretChars, u'a'),
         QStringLiteral("https://h.example/x"), QString(DeleteLink::kMaxSecretChars, u'a'));

    bad("no fragment", QStringLiteral("https://img.example.net") + path);
    bad("an empty fragment", QStringLiteral("https://img.example.net") + path + u'#');
    bad("a dot in the fragment", QStringLiteral("https://h.example/x#abc.def"));
    bad("a percent escape in the fragment", QStringLiteral("https://h.example/x#abc%41"));
    bad("base64 rather than base64url", QStringLiteral("https://h.example/x#ab+c/d="));
    bad("a space in the fragment", QStringLiteral("https://h.example/x#ab cd"));
    bad("non-ASCII in the fragment", QStringLiteral("https://h.example/x#密钥"));
    bad("two fragments", QStringLiteral("https://h.example/x#ab#cd"));
    bad("relative", path + u'#' + kSecret);
    bad("no scheme", QStringLiteral("img.example.net") + path + u'#' + kSecret);
    bad("ftp", QStringLiteral("ftp://img.example.net") + path + u'#' + kSecret);
    bad("file", QStringLiteral("file:///tmp/delete#") + kSecret);
    bad("javascript", QStringLiteral("javascript:alert(1)#") + kSecret);
    bad("no host", QStringLiteral("http:///delete/x#") + kSecret);
    bad("a user and password", QStringLiteral("https://ming:pw@img.example.net") + path + u'#' + kSecret);
    bad("blanks around", u' ' + QStringLiteral("https://img.example.net") + path + u'#' + kSecret + u' ');
    bad("empty", QString());
    bad("a huge secret", QStringLiteral("https://h.example/x#") + QString(DeleteLink::kMaxSecretChars + 1, u'a'));
    bad("a huge link",
        QStringLiteral("https://h.example/") + QString(DeleteLink::kMaxLinkChars, u'p') + QStringLiteral("#s"));
}

void TestDeleteLink::usableLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, secret);
    const auto parsed = DeleteLink::parse(link);
    if (target.isEmpty()) {
        QVERIFY2(!parsed, qPrintable(parsed ? parsed->target().toString() : QString()));
        return;
    }
    QVERIFY(parsed);
    QCOMPARE(parsed->target().toString(QUrl::FullyEncoded), target);
    QVERIFY(!parsed->target().hasFragment());
    QCOMPARE(parsed->request(QStringLiteral("Brenvast/1.0")).body, "secret=" + secret.toLatin1());
}

void TestDeleteLink::linkInReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("target"); // empty: no usable link
    const QString link = QString::fromUtf8(R"(https:\/\/i.example.net\/delete\/C#S)");
    const QString target = QStringLiteral("https://i.example.net/delete/C");
    const auto row = [](const char* name, const QString& reply, const QString& target) {
        QTest::newRow(name) << reply << target;
    };

    row("the host's reply",
        QString::fromUtf8(R"({"code":200,"imgurl":"https:\/\/i.example.net\/a.png","delete":"%1"})").arg(link), target);
    row("plain slashes", QString::fromUtf8(R"({"delete":"https://i.example.net/delete/C#S"})"), target);
    row("as the memo holds it", QStringLiteral("\r\n {\"delete\":\"%1\"}\r\n\x01").arg(link), target);
    row("the first of two", QString::fromUtf8(R"({"delete":"%1","delete":"https:\/\/other.example\/d#T"})").arg(link),
        target);
    row("none", QString::fromUtf8(R"({"code":200,"imgurl":"https:\/\/i.example.net\/a.png"})"), QString());
    row("null", QString::fromUtf8(R"({"delete":null})"), QString());
    row("a number", QString::fromUtf8(R"({"delete":5})"), QString());
    row("an object", QString::fromUtf8(R"({"delete":{"url":"%1"}})").arg(link), QString());
    row("only nested deeper", QString::fromUtf8(R"({"data":{"delete":"%1"}})").arg(link), QString());
    row("name differs in case", QString::fromUtf8(R"({"Delete":"%1"})").arg(link), QString());
    row("a link without its secret", QString::fromUtf8(R"({"delete":"https:\/\/i.example.net\/delete\/C"})"),
        QString());
    row("two objects", QString::fromUtf8(R"({"delete":"%1"}{"delete":"%1"})").arg(link), QString());
    row("not JSON", QStringLiteral("<html>502 Bad Gateway</html>"), QString());
    row("an array at the top", QString::fromUtf8(R"([{"delete":"%1"}])").arg(link), QString());
}

void TestDeleteLink::linkInReply()
{
    QFETCH(QString, reply);
    QFETCH(QString, target);
    const auto parsed = DeleteLink::fromReplyText(reply);
    QCOMPARE(parsed ? parsed->target().toString() : QString(), target);
}

void TestDeleteLink::requestCarriesTheSecretInItsBodyOnly()
{
    const QString link = QStringLiteral("https://img.example.net/delete/") + kClaim + u'#' + kSecret;
    const auto parsed = DeleteLink::parse(link);
    QVERIFY(parsed);
    const HttpRequest request = parsed->request(QStringLiteral("Brenvast/1.0"));
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.url, QUrl(QStringLiteral("https://img.example.net/delete/") + kClaim));
    QVERIFY(!request.url.toString(QUrl::FullyEncoded).contains(kSecret));
    QCOMPARE(header(request, "Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(header(request, "User-Agent"), QByteArray("Brenvast/1.0"));
    QCOMPARE(request.body, "secret=" + kSecret.toLatin1());
    // The host that took the upload may want its login for this too.
    QVERIFY(request.asksLogin);
    for (const auto& [name, value] : request.headers)
        QVERIFY2(!value.contains(kSecret.toLatin1()), name.constData());
}

void TestDeleteLink::answer_data()
{
    QTest::addColumn<int>("status"); // 0: no answer came
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("detail");
    const auto row = [](const char* name, int status, const QByteArray& body, const QString& error, bool deleted,
                        const QString& reason, const QString& detail) {
        QTest::newRow(name) << status << body << error << deleted << reason << detail;
    };
    const QString unknown = QStringLiteral("服务器的回答无法识别");

    row("deleted", 200, R"({"code":200,"msg":"图片已删除"})", {}, true, {}, {});
    row("deleted, without a message", 200, R"({"code":200})", {}, true, {}, {});
    row("a 200 page from something on the way", 200, "<html>Welcome to the hotel Wi-Fi</html>", {}, false, unknown,
        unknown);
    row("a 200 that says otherwise", 200, R"({"code":403,"msg":"密钥不对"})", {}, false, unknown, unknown);
    row("a 200 with no code", 200, R"({"msg":"图片已删除"})", {}, false, unknown, unknown);
    row("wrong secret", 403, R"({"code":403,"msg":"密钥不对"})", {}, false, QStringLiteral("密钥不对"),
        QStringLiteral("HTTP 403: 密钥不对"));
    row("gone already", 404, R"({"code":404,"msg":"没有这张图片"})", {}, false, QStringLiteral("没有这张图片"),
        QStringLiteral("HTTP 404: 没有这张图片"));
    row("store away", 503, R"({"code":503,"msg":"存储暂时不可用"})", {}, false, QStringLiteral("存储暂时不可用"),
        QStringLiteral("HTTP 503: 存储暂时不可用"));
    row("a gateway's page", 502, "<html>Bad Gateway</html>", {}, false,
        QStringLiteral("网关没有收到图床的有效回复（HTTP 502）"),
        QStringLiteral("网关没有收到图床的有效回复（HTTP 502）"));
    row("the network's reason", 0, {}, QStringLiteral("连接被拒绝"), false, QStringLiteral("连接被拒绝"),
        QStringLiteral("连接被拒绝"));
    row("cancelled after the answer began", 200, R"({"code":200})", QStringLiteral("已取消"), false,
        QStringLiteral("已取消"), QStringLiteral("已取消"));
}

void TestDeleteLink::answer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(bool, deleted);
    QFETCH(QString, reason);
    QFETCH(QString, detail);
    HttpResult result;
    result.status = status;
    result.body = body;
    result.error = error;
    const DeleteAnswer answer = DeleteAnswer::of(result);
    QCOMPARE(answer.deleted, deleted);
    QCOMPARE(answer.reason, reason);
    QCOMPARE(answer.detail, detail);
}

QTEST_GUILESS_MAIN(TestDeleteLink)
#include "tst_delete_link.moc"
