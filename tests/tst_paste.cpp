// An image pasted with Ctrl+V or dropped on the window goes out as a PNG file through the local-file upload; text on
// the clipboard keeps pasting as text.
#include "ClipboardImage.h"
#include "LoopbackServer.h"
#include "SizeText.h"
#include "Unit1.h"

#include <QBuffer>
#include <QClipboard>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <functional>

namespace {
// The slashes are escaped as "\/", so the link shown in Edit1 has to come from decoded JSON.
const QByteArray kReply = R"({"code":200,"imgurl":"https:\/\/img.example.net\/p\/clipboard.png"})";

// A picture with every pixel different, so that a change of any of them shows.
QImage testPicture(QImage::Format format)
{
    // Red (up to 36 * 7 = 252) gives the column and green (up to 22 * 11 = 242) the row, which
    // makes the pixels differ. Alpha runs from 255 down to 255 - 36 - 22 = 197. The width is no
    // multiple of four, so rows of one byte a pixel are padded from 37 to 40 bytes and a mix-up of
    // width and row length would show.
    QImage image(37, 23, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 7, y * 11, (x * y) % 256, 255 - x - y));
    if (format == QImage::Format_ARGB32)
        return image;
    // RGB32 drops the alpha and Grayscale8 the colour, so the pixels that must arrive are those
    // after this conversion.
    return image.convertToFormat(format);
}

// PNG bytes unlike any that the window would write itself: uncompressed and with a text chunk.
QByteArray foreignPng()
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // For PNG, Qt turns a higher quality into less compression, and 100 means none.
    writer.setQuality(100);
    writer.setText(QStringLiteral("Software"), QStringLiteral("a screenshot tool"));
    if (!writer.write(testPicture(QImage::Format_RGB32)))
        qFatal("cannot make a PNG: %s", qPrintable(writer.errorString()));
    return png;
}

// Noise, which PNG cannot make smaller: its PNG is about as large as its pixels, and takes a while to encode.
QImage noisyPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // The seed comes from the size, so the same size gives the same picture in each run.
    QRandomGenerator random(quint32(width) * quint32(height));
    // ARGB32 takes four bytes a pixel and its rows have no padding, so filling the buffer as
    // 32-bit values covers the picture exactly.
    random.fillRange(reinterpret_cast<quint32*>(image.bits()), image.sizeInBytes() / 4);
    return image;
}

// Offers the PNG bytes alone, with neither text nor a decoded image. The caller owns the result:
// the clipboard takes it over in setMimeData(), while a drop leaves it with the test.
QMimeData* pngOnly(const QByteArray& png)
{
    auto* data = new QMimeData;
    data->setData(QStringLiteral("image/png"), png);
    return data;
}

// The file part of a form as the window sends it: its header lines and its content.
struct FilePart {
    // Without the boundary line before it and the blank line after it.
    QByteArray head;
    QByteArray content;
};

// Reads the first part of the body. Both fields come back empty if the body does not start with
// the boundary or the part is not closed, so the caller's comparisons fail instead of reading out
// of range.
FilePart filePartOf(const RawRequest& request)
{
    const QByteArray type = request.values("Content-Type").value(0);
    const QByteArray boundary = "--" + type.mid(type.indexOf("boundary=") + 9);
    const QByteArray& body = request.body;
    if (!body.startsWith(boundary + "\r\n"))
        return {};
    const qsizetype headStart = boundary.size() + 2;
    const qsizetype headEnd = body.indexOf("\r\n\r\n", headStart);
    // The content itself may hold line breaks, as the PNG signature does, so its end is a line
    // break followed by the boundary. A headEnd of -1 does no harm here and is caught by the next
    // check.
    const qsizetype contentEnd = body.indexOf("\r\n" + boundary, headEnd);
    if (headEnd < 0 || contentEnd < 0)
        return {};
    // The 4 is the blank line "\r\n\r\n". With a boundary of 10 bytes and 50 bytes of header
    // lines, headStart is 12, headEnd 62 and the content starts at 66; a contentEnd of 166 gives
    // 166 - 62 - 4 = 100 bytes.
    return {body.mid(headStart, headEnd - headStart), body.mid(headEnd + 4, contentEnd - headEnd - 4)};
}
} // namespace

// Each test puts data on the clipboard or into a drop event, triggers the window, and then
// compares what reached the loopback server with what the window shows. A paste by key returns
// when its upload is over, so its result can be checked at once; after a drop the tests poll for
// the final status.
class TestPaste : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void pastedPngGoesOutUnchangedFromAnywhereInTheWindow_data();
    void pastedPngGoesOutUnchangedFromAnywhereInTheWindow();
    void keysHeldDownUploadOnce();
    void pastedBitmapArrivesAsPngWithTheSamePixels_data();
    void pastedBitmapArrivesAsPngWithTheSamePixels();
    void textOnTheClipboardPastesAsTextAndUploadsNothing_data();
    void textOnTheClipboardPastesAsTextAndUploadsNothing();
    void pasteButtonWithAnImageEmptiesTheAddressAndUploadsNothing();
    void droppedImageDataIsUploaded();
    void tooLargeImageIsRefusedAndNothingIsSent_data();
    void tooLargeImageIsRefusedAndNothingIsSent();
    void windowRunsItsEventsWhileABitmapIsEncoded();
    void escCancelsWhileABitmapIsEncoded();

private:
    // Runs on the window's thread, again and again, while it runs; whether it ran while the pasted image was encoded.
    bool tickWhileEncoding(const std::function<void()>& tick);
    // Takes ownership of the data.
    void drop(QMimeData* data);
    // Finds a control by its object name; an empty name stands for the window itself.
    QWidget* focusOn(const QString& name);
    void pressPaste(QWidget* target) { QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier); }
    QString panel(int index) const { return m_form->statusPanel(index)->text(); }

    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<TForm1> m_form;
};

void TestPaste::init()
{
    m_server = std::make_unique<LoopbackServer>();
    m_form = std::make_unique<TForm1>();
    m_form->ComboBoxUrl->clear();
    // Several endpoints, so that a test can select one other than the first and see that the image
    // goes there.
    for (const char* path : {"/api/image.ali", "/api/image.jd", "/api/image.sogou"})
        m_form->ComboBoxUrl->addItem(m_server->url(QString::fromLatin1(path)).toString());
    m_form->show();
    m_form->activateWindow();
    // setFocus() gives a control the keyboard focus only in an active window, so the tests must
    // not start before this.
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
}

void TestPaste::cleanup()
{
    m_form.reset();
    m_server.reset();
    // The clipboard belongs to the application and not to the window, so an image left on it would
    // still be there in the next test.
    QGuiApplication::clipboard()->clear();
}

QWidget* TestPaste::focusOn(const QString& name)
{
    auto* widget = name.isEmpty() ? m_form.get() : m_form->findChild<QWidget*>(name);
    // A wrong name ends the whole run here, with the name in the message, rather than as a null
    // pointer in a later line.
    if (!widget)
        qFatal("no control %s", qPrintable(name));
    widget->setFocus();
    return widget;
}

void TestPaste::pastedPngGoesOutUnchangedFromAnywhereInTheWindow_data()
{
    QTest::addColumn<QString>("focus");
    QTest::newRow("local file field") << "EditFileName";
    QTest::newRow("address field") << "EditUrl";
    QTest::newRow("link field") << "Edit1";
    QTest::newRow("reply memo") << "Memo1";
    QTest::newRow("exit button") << "Button1";
    QTest::newRow("endpoint list") << "ComboBoxUrl";
}

void TestPaste::pastedPngGoesOutUnchangedFromAnywhereInTheWindow()
{
    QFETCH(QString, focus);
    // These bytes differ from what the window's own encoder would write, so equality below proves
    // that they were passed on and not decoded and encoded again.
    const QByteArray png = foreignPng();
    QGuiApplication::clipboard()->setMimeData(pngOnly(png));
    m_form->EditFileName->setText(QStringLiteral("typed.jpg"));
    m_form->EditUrl->setText(QStringLiteral("typed address"));
    m_form->Memo1->setPlainText(QStringLiteral("old reply"));
    // Index 1 is /api/image.jd, which the request line below must name.
    m_form->ComboBoxUrl->setCurrentIndex(1);
    m_server->enqueue(CannedReply::http(200, kReply));

    pressPaste(focusOn(focus));

    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->unexpectedRequests(), 0);
    const RawRequest request = RawRequest::parse(m_server->requests().constFirst());
    QCOMPARE(request.requestLine, QByteArray("POST /api/image.jd HTTP/1.1"));
    const QByteArray type = request.values("Content-Type").value(0);
    const QByteArray boundary = type.mid(type.indexOf("boundary=") + 9);
    // The boundary is new for each request, so it is read from the header and the whole body is
    // compared, order of the parts included.
    const QByteArray expected = "--" + boundary
                                + "\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"clipboard.png\""
                                  "\r\nContent-Type: image/png\r\n\r\n"
                                + png + "\r\n--" + boundary
                                + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nmultipart\r\n--" + boundary
                                + "--\r\n";
    QCOMPARE(request.body, expected);

    // What the window shows is what "上传1" shows for a file of these bytes.
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(panel(1), QStringLiteral("文件大小: ") + sizeText(png.size()));
    // The bar counts bytes of the image, not of the whole form, whose boundaries and headers would
    // make the maximum larger.
    QCOMPARE(m_form->ProgressBar1->maximum(), png.size());
    QCOMPARE(m_form->ProgressBar1->value(), png.size());
    // The old reply is gone, and the memo holds the new one as it came, with its escapes, and a
    // line break.
    QCOMPARE(m_form->Memo1->toPlainText(), QString::fromUtf8(kReply) + u'\n');
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("https://img.example.net/p/clipboard.png"));
    QVERIFY(m_form->btnStart->isEnabled());
    // The fields keep what the user typed: the image went nowhere but the form.
    QCOMPARE(m_form->EditFileName->text(), QStringLiteral("typed.jpg"));
    QCOMPARE(m_form->EditUrl->text(), QStringLiteral("typed address"));
}

void TestPaste::keysHeldDownUploadOnce()
{
    QGuiApplication::clipboard()->setMimeData(pngOnly(foreignPng()));
    m_server->enqueue(CannedReply::http(200, kReply));
    QWidget* field = focusOn(QStringLiteral("EditUrl"));

    // This first press uploads to the end, so the window is idle again when the repeats arrive.
    // Nothing but their repeat mark keeps them from starting another upload.
    pressPaste(field);
    for (int i = 0; i < 3; ++i) {
        // "\x16" is the character that Ctrl+V produces, and the last argument marks the event as
        // an automatic repeat. It is built by hand because keyClick() sends a fresh press.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"), true);
        QApplication::sendEvent(field, &repeat);
    }

    QCOMPARE(m_server->requests().size(), 1);
    // One reply was queued, so a second upload would be counted here.
    QCOMPARE(m_server->unexpectedRequests(), 0);
    QCOMPARE(m_form->EditUrl->text(), QString());
}

void TestPaste::pastedBitmapArrivesAsPngWithTheSamePixels_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::newRow("opaque") << testPicture(QImage::Format_RGB32);
    QTest::newRow("translucent") << testPicture(QImage::Format_ARGB32);
    QTest::newRow("greyscale") << testPicture(QImage::Format_Grayscale8);
}

void TestPaste::pastedBitmapArrivesAsPngWithTheSamePixels()
{
    QFETCH(QImage, picture);
    auto* data = new QMimeData;
    data->setImageData(picture);
    // Guards the test itself: with PNG bytes on offer the window could pass them on, and its own
    // encoding would go untested.
    QVERIFY(!data->hasFormat(QStringLiteral("image/png")));
    QGuiApplication::clipboard()->setMimeData(data);
    m_server->enqueue(CannedReply::http(200, kReply));

    pressPaste(focusOn(QStringLiteral("EditFileName")));

    QCOMPARE(m_server->requests().size(), 1);
    const FilePart part = filePartOf(RawRequest::parse(m_server->requests().constFirst()));
    QCOMPARE(part.head, QByteArray("Content-Disposition: form-data; name=\"Filedata\"; filename=\"clipboard.png\"\r\n"
                                   "Content-Type: image/png"));
    QVERIFY(part.content.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage arrived = QImage::fromData(part.content, "PNG");
    QCOMPARE(arrived.size(), picture.size());
    // The PNG reader may pick another pixel format than the source had, so both sides are brought
    // to ARGB32 and the comparison is of colours and alpha.
    QCOMPARE(arrived.convertToFormat(QImage::Format_ARGB32), picture.convertToFormat(QImage::Format_ARGB32));
    // The bar ends at the size of the encoded PNG, not at that of the bitmap in memory.
    QCOMPARE(m_form->ProgressBar1->value(), part.content.size());
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
}

void TestPaste::textOnTheClipboardPastesAsTextAndUploadsNothing_data()
{
    QTest::addColumn<bool>("withImage");
    QTest::addColumn<QString>("focus");
    QTest::newRow("text, address field") << false << "EditUrl";
    QTest::newRow("text, local file field") << false << "EditFileName";
    QTest::newRow("text and an image, address field") << true << "EditUrl";
    QTest::newRow("text and an image, memo") << true << "Memo1";
}

void TestPaste::textOnTheClipboardPastesAsTextAndUploadsNothing()
{
    QFETCH(bool, withImage);
    QFETCH(QString, focus);
    const QString text = QStringLiteral("https://img.example.net/猫.png");
    auto* data = withImage ? pngOnly(foreignPng()) : new QMimeData;
    data->setText(text);
    // The image is then offered both as PNG bytes and as a bitmap, the two forms that would be
    // uploaded if there were no text.
    if (withImage)
        data->setImageData(testPicture(QImage::Format_RGB32));
    QGuiApplication::clipboard()->setMimeData(data);

    QWidget* field = focusOn(focus);
    pressPaste(field);

    // The memo keeps its content in another property than the line edits do.
    const QString pasted = field->property(field == m_form->Memo1 ? "plainText" : "text").toString();
    QCOMPARE(pasted, text);
    QCOMPARE(m_server->requests().size(), 0);
    // The panel is still empty, so an upload was not even begun, let alone failed.
    QCOMPARE(panel(0), QString());
}

void TestPaste::pasteButtonWithAnImageEmptiesTheAddressAndUploadsNothing()
{
    QGuiApplication::clipboard()->setMimeData(pngOnly(foreignPng()));
    m_form->EditUrl->setText(QStringLiteral("old address"));

    QTest::mouseClick(m_form->Button5, Qt::LeftButton);

    // The clipboard holds no text, and the old address does not survive the click.
    QCOMPARE(m_form->EditUrl->text(), QString());
    QCOMPARE(m_server->requests().size(), 0);
    QCOMPARE(panel(0), QString());
}

void TestPaste::droppedImageDataIsUploaded()
{
    const QByteArray png = foreignPng();
    const std::unique_ptr<QMimeData> data(pngOnly(png));
    m_form->EditFileName->setText(QStringLiteral("typed.jpg"));
    m_server->enqueue(CannedReply::http(200, kReply));
    // The events go to the window itself, so a point over the memo has to be given in the window's
    // coordinates.
    const QPoint at = m_form->Memo1->mapTo(m_form.get(), QPoint(5, 5));

    QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &enter);
    // Qt delivers a drop only after the drag was accepted on entering. Both events are sent by
    // hand here, so that step has to be checked separately.
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &drop);
    QVERIFY(drop.isAccepted());

    // Unlike a paste by key, the drop may return before the upload is over, so the status is
    // polled.
    QTRY_COMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_server->requests().size(), 1);
    const FilePart part = filePartOf(RawRequest::parse(m_server->requests().constFirst()));
    QVERIFY(part.head.contains("filename=\"clipboard.png\"\r\nContent-Type: image/png"));
    QCOMPARE(part.content, png);
    QCOMPARE(m_form->EditFileName->text(), QStringLiteral("typed.jpg"));
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("https://img.example.net/p/clipboard.png"));
}

void TestPaste::drop(QMimeData* data)
{
    // The data is deleted when this function returns, perhaps before the upload has ended. The
    // window must have taken what it needs by then.
    const std::unique_ptr<QMimeData> owned(data);
    const QPoint at = m_form->Memo1->mapTo(m_form.get(), QPoint(5, 5));
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &drop);
}

void TestPaste::tooLargeImageIsRefusedAndNothingIsSent_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("PNG bytes") << "bytes" << false;
    QTest::newRow("a bitmap of too many pixels") << "pixels" << false;
    QTest::newRow("a bitmap whose PNG is too large") << "noise" << false;
    QTest::newRow("dropped PNG bytes") << "bytes" << true;
}

void TestPaste::tooLargeImageIsRefusedAndNothingIsSent()
{
    QFETCH(QString, kind);
    QFETCH(bool, dropped);
    auto data = std::make_unique<QMimeData>();
    if (kind == u"bytes") {
        const QByteArray signature = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
        // The signature and the filling add up to kMaxBytes + 1, the smallest size that is over
        // the limit. The signature alone makes it look like a PNG; the rest cannot be decoded.
        data->setData(ClipboardImage::kMimeType,
                      signature + QByteArray(ClipboardImage::kMaxBytes + 1 - signature.size(), 'p'));
    } else if (kind == u"pixels") {
        // One bit a pixel: more pixels than allowed in a few megabytes.
        constexpr int kWidth = 8192;
        // The division rounds down, so one more row is sure to pass the limit, by at most one row.
        // A limit of 81920 pixels, for example, would give 10 + 1 = 11 rows and 90112 pixels.
        QImage image(kWidth, int(ClipboardImage::kMaxPixels / kWidth + 1), QImage::Format_Mono);
        image.fill(0);
        data->setImageData(image);
    } else {
        // Few enough pixels, but as noise its PNG grows past the byte limit while it is encoded.
        const int side = int(std::sqrt(double(ClipboardImage::kMaxBytes) / 4)) + 256;
        // Without this the picture could be refused for its pixels, and the limit on the encoded
        // size would go untested.
        QVERIFY(qint64(side) * side <= ClipboardImage::kMaxPixels);
        data->setImageData(noisyPicture(side, side));
    }
    m_form->EditFileName->setText(QStringLiteral("typed.jpg"));
    m_form->Memo1->setPlainText(QStringLiteral("old reply"));

    if (dropped) {
        // Either way the data changes owner, to drop() here and to the clipboard below, hence the
        // release().
        drop(data.release());
    } else {
        QGuiApplication::clipboard()->setMimeData(data.release());
        pressPaste(focusOn(QStringLiteral("EditFileName")));
    }

    QTRY_COMPARE(panel(0), QStringLiteral("上传失败"));
    const QString reason = m_form->statusPanel(0)->toolTip();
    QVERIFY2(reason.startsWith(QStringLiteral("图片超过大小限制")), qPrintable(reason));
    // Counts connections and not requests: the refusal has to come before the window even reaches
    // for the server.
    QCOMPARE(m_server->connections(), 0);
    QVERIFY(m_form->btnStart->isEnabled());
    QCOMPARE(m_form->EditFileName->text(), QStringLiteral("typed.jpg"));
    // The old reply is cleared although nothing was sent, so it cannot be taken for the answer to
    // this image.
    QCOMPARE(m_form->Memo1->toPlainText(), QString());
}

bool TestPaste::tickWhileEncoding(const std::function<void()>& tick)
{
    bool seen = false;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] {
        // The thread is found as a child of the window by its object name. If it is renamed or
        // gets another parent, no tick runs and the callers fail on the false result.
        const auto* encoding = m_form->findChild<QThread*>(QStringLiteral("PNG encoding"));
        if (!encoding || !encoding->isRunning())
            return;
        seen = true;
        tick();
    });
    // Must start before the key press, which does not return until the upload has ended. With an
    // interval of 0 the timer fires whenever the window lets events run, and it stops when this
    // function returns.
    timer.start(0);
    pressPaste(focusOn(QStringLiteral("EditFileName")));
    return seen;
}

void TestPaste::windowRunsItsEventsWhileABitmapIsEncoded()
{
    // 1200 * 900 pixels of noise are 4320000 bytes, enough to keep the encoder busy while the
    // timer ticks.
    const QImage picture = noisyPicture(1200, 900);
    auto* data = new QMimeData;
    data->setImageData(picture);
    QGuiApplication::clipboard()->setMimeData(data);
    m_server->enqueue(CannedReply::http(200, kReply));

    // The window is busy as for a request meanwhile: it says so, and "上传1" waits.
    QStringList states;
    const bool ticked = tickWhileEncoding(
        [&] { states << panel(0) + (m_form->btnStart->isEnabled() ? QStringLiteral(", enabled") : QString()); });

    QVERIFY(ticked);
    // However many ticks there were, one distinct state must remain. A tick that found btnStart
    // enabled would have added a second one, ending in ", enabled".
    states.removeDuplicates();
    QCOMPARE(states, QStringList{QStringLiteral("正在上传...")});
    QCOMPARE(panel(0), QStringLiteral("上传完成"));
    QCOMPARE(m_server->requests().size(), 1);
    const FilePart part = filePartOf(RawRequest::parse(m_server->requests().constFirst()));
    QCOMPARE(QImage::fromData(part.content, "PNG").convertToFormat(QImage::Format_ARGB32), picture);
    // The size shown is that of the PNG as sent, which is known only once the encoding is done.
    QCOMPARE(panel(1), QStringLiteral("文件大小: ") + sizeText(part.content.size()));
    QVERIFY(m_form->btnStart->isEnabled());
}

void TestPaste::escCancelsWhileABitmapIsEncoded()
{
    auto* data = new QMimeData;
    data->setImageData(noisyPicture(1200, 900));
    QGuiApplication::clipboard()->setMimeData(data);

    // The key goes out again at each tick for as long as the thread still runs, so the cancelling
    // has to bear repeated presses.
    QVERIFY(tickWhileEncoding([&] { QTest::keyClick(m_form.get(), Qt::Key_Escape); }));

    QCOMPARE(panel(0), QStringLiteral("上传失败"));
    QCOMPARE(m_form->statusPanel(0)->toolTip(), QStringLiteral("已取消"));
    // Cancelling while the image is encoded ends the upload before a connection is opened. No
    // reply is queued for that reason.
    QCOMPARE(m_server->connections(), 0);
    QVERIFY(m_form->btnStart->isEnabled());
}

QTEST_MAIN(TestPaste)
#include "tst_paste.moc"
