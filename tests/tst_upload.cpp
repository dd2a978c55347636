// The upload library's pure parts: sizes, names, media types, the progress fill and the form body.
#include "FileLength.h"
#include "FileNames.h"
#include "MimeTypes.h"
#include "MultipartForm.h"
#include "ProgressFill.h"
#include "SizeText.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using Advances = std::vector<qint64>;
// Checks the helpers behind an upload one by one, without a network: the text for a size, the
// length of a file, its name, extension and media type, the steps of the progress bar and the
// bytes of the form. Table-driven tests come in pairs, where the slot ending in _data fills the
// columns and its namesake runs once for each row. Files that a test needs are written into a
// temporary folder of its own, which is removed when the test returns. The two metatypes allow a
// path syntax and a list of advances as column types.
Q_DECLARE_METATYPE(PathSyntax)
Q_DECLARE_METATYPE(Advances)

namespace {
// The file is opened without text translation, so line breaks in the content reach the disk
// unchanged. It is closed on return, before the caller reads it.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // A short write counts as a failure too. The whole run is ended here, since a plain helper
    // cannot fail the calling test by returning early.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return QDir::toNativeSeparators(path); // as the window's fields hold it
}
} // namespace

// Qt Test runs the slots in the order declared here, which matters for the two tests that share
// MimeTypes::system().
class TestUpload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sizeTextRoundsLikeTheStatusBarShowsIt_data();
    void sizeTextRoundsLikeTheStatusBarShowsIt();
    void sizeTextUsesTheLocaleDecimalSeparator();

    void fileLengthFindsAnythingOnDiskAndMinusOneOtherwise();

    void fileNameAndExtensionFollowThePathSyntax_data();
    void fileNameAndExtensionFollowThePathSyntax();

    void mediaTypeComesFromTheRegistryThenTheBuiltInList_data();
    void mediaTypeComesFromTheRegistryThenTheBuiltInList();
    void systemTableAnswersCapitalisedAndUnknownExtensions();
    void windowsRegistryTypesCompleteAndReplaceTheBuiltInList();

    void progressFillAdvances_data();
    void progressFillAdvances();
    void progressFillScalesHugeLengthsOntoTheBar();

    void formBodyIsLaidOutByteForByte();
    void fileNameCannotBreakThePartHeader_data();
    void fileNameCannotBreakThePartHeader();
    void unreadableFileLeavesTheFormUntouched();
    void boundariesAreFreshForEachForm();
};

// Kilobytes are used up to 1000 KB and megabytes beyond: 1,024,000 / 1024 is exactly 1000 and
// stays in KB, while 1,025,000 bytes become 1,025,000 / 1,048,576 = 0.98 MB.
void TestUpload::sizeTextRoundsLikeTheStatusBarShowsIt_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // clang-format off
    QTest::newRow("1.5 MB file") << qint64(1'500'000) << "1.43 MB";
    QTest::newRow("exactly 1000 KB") << qint64(1'024'000) << "1000 KB";
    QTest::newRow("1001 KB is megabytes") << qint64(1'025'000) << "0.98 MB";
    QTest::newRow("one megabyte") << qint64(1'048'576) << "1.00 MB";
    QTest::newRow("511 bytes") << qint64(511) << "0 KB";
    // Whole kilobytes round a tie to the even neighbour: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2.
    QTest::newRow("512 bytes, half to even") << qint64(512) << "0 KB";
    QTest::newRow("513 bytes") << qint64(513) << "1 KB";
    QTest::newRow("1536 bytes, half to even") << qint64(1536) << "2 KB";
    QTest::newRow("2560 bytes, half to even") << qint64(2560) << "2 KB";
    // Megabytes round a tie upwards, unlike kilobytes. 1,179,648 / 1,048,576 is exactly 1.125 and
    // becomes 1.13, where rounding to even would give 1.12.
    QTest::newRow("1.125 MB rounds half up") << qint64(1'179'648) << "1.13 MB";
    QTest::newRow("1.625 MB rounds half up") << qint64(1'703'936) << "1.63 MB";
    // The -1 that fileLength returns for a missing file is shown like an empty file.
    QTest::newRow("no length") << qint64(-1) << "0 KB";
    QTest::newRow("empty file") << qint64(0) << "0 KB";
    // The first factor is made 64-bit so that the product, 3,221,225,472, does not overflow an
    // int.
    QTest::newRow("3 GiB keeps its size") << qint64(3) * 1024 * 1024 * 1024 << "3072.00 MB";
    // clang-format on
}

void TestUpload::sizeTextRoundsLikeTheStatusBarShowsIt()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    // The C locale fixes the decimal point, so the rows do not depend on the machine's settings.
    QCOMPARE(sizeText(bytes, QLocale::c()), text);
}

void TestUpload::sizeTextUsesTheLocaleDecimalSeparator()
{
    QCOMPARE(sizeText(1'500'000, QLocale(QLocale::German)), QStringLiteral("1,43 MB"));
    QCOMPARE(sizeText(1'500'000, QLocale(QLocale::Chinese, QLocale::China)), QStringLiteral("1.43 MB"));
    // No group separator, whatever the locale.
    QCOMPARE(sizeText(qint64(3) * 1024 * 1024 * 1024, QLocale(QLocale::English)), QStringLiteral("3072.00 MB"));
}

void TestUpload::fileLengthFindsAnythingOnDiskAndMinusOneOtherwise()
{
    QTemporaryDir dir;
    const QString file = writeFile(dir, QStringLiteral("a.jpg"), QByteArray(1234, 'x'));
    QCOMPARE(fileLength(file), 1234);
    QCOMPARE(fileLength(dir.filePath(QStringLiteral("missing.jpg"))), -1);
    QCOMPARE(fileLength(QString()), -1);
    // Only the sign is checked, because the size reported for a folder depends on the file system.
    QVERIFY(fileLength(dir.path()) >= 0); // folders are found too

    QFile hidden(writeFile(dir, QStringLiteral(".hidden"), "abc"));
    // Neither the leading dot nor the missing write permission may keep the length from being
    // found.
    hidden.setPermissions(QFileDevice::ReadOwner);
    QCOMPARE(fileLength(hidden.fileName()), 3);

    // The current folder belongs to the whole process, so the old one is remembered and set again
    // once the comparison has passed.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    QCOMPARE(fileLength(QStringLiteral("a.jpg")), 1234); // relative to the current folder
    QDir::setCurrent(previous);
}

// The name is cut off first and the extension is then taken from its last dot, in lower case and
// with the dot. The name itself keeps its capitals.
void TestUpload::fileNameAndExtensionFollowThePathSyntax_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<PathSyntax>("syntax");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("extension");
    // The syntax is given in each row, so both sets of rules are checked on whichever system runs
    // the test.
    const auto win = PathSyntax::Windows;
    const auto posix = PathSyntax::Posix;
    // clang-format off
    QTest::newRow("windows folders") << R"(C:\图片\cat.JPG)" << win << "cat.JPG" << ".jpg";
    QTest::newRow("windows drive only") << "D:cat.png" << win << "cat.png" << ".png";
    // Only the backslash and the drive colon separate here. A forward slash stays in the name,
    // just as a backslash does under the Posix rules.
    QTest::newRow("windows keeps a forward slash") << R"(C:\a/b.gif)" << win << "a/b.gif" << ".gif";
    QTest::newRow("posix folders") << "/home/u/相册/cat.png" << posix << "cat.png" << ".png";
    QTest::newRow("posix backslash is a character") << R"(/tmp/a\b.bmp)" << posix << R"(a\b.bmp)" << ".bmp";
    // Searching the whole path for a dot would wrongly give ".2/readme".
    QTest::newRow("dot in a folder only") << "/tmp/v1.2/README" << posix << "README" << "";
    QTest::newRow("last dot wins") << "/tmp/photo.tar.PSD" << posix << "photo.tar.PSD" << ".psd";
    // A lone dot is an extension of its own, distinct from the empty text for a name without a
    // dot.
    QTest::newRow("trailing dot") << "/tmp/photo." << posix << "photo." << ".";
    QTest::newRow("bare name") << "photo" << posix << "photo" << "";
    // clang-format on
}

void TestUpload::fileNameAndExtensionFollowThePathSyntax()
{
    QFETCH(QString, path);
    QFETCH(PathSyntax, syntax);
    QFETCH(QString, name);
    QFETCH(QString, extension);
    QCOMPARE(fileNameOfPath(path, syntax), name);
    QCOMPARE(extensionOfPath(path, syntax), extension);
}

// Three sources are tried in turn: the lookup function, the built-in list, then
// application/octet-stream. The .bmp row must show the looked-up type, in lower case, in place of
// a built-in one.
void TestUpload::mediaTypeComesFromTheRegistryThenTheBuiltInList_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    // clang-format off
    QTest::newRow("built-in jpg") << "/a/b.jpg" << "image/jpeg";
    QTest::newRow("built-in, capital letters") << "/a/B.JPG" << "image/jpeg";
    QTest::newRow("built-in png") << "/a/b.png" << "image/x-png";
    QTest::newRow("built-in psd") << "/a/b.psd" << "image/x-psd";
    QTest::newRow("registered replaces built-in, lower-cased") << "/a/b.bmp" << "image/x-ms-bmp";
    QTest::newRow("registered only") << "/a/b.heic" << "image/heic";
    QTest::newRow("unknown") << "/a/b.zzq" << "application/octet-stream";
    QTest::newRow("no extension") << "/a.d/b" << "application/octet-stream";
    // clang-format on
}

void TestUpload::mediaTypeComesFromTheRegistryThenTheBuiltInList()
{
    QFETCH(QString, path);
    QFETCH(QString, type);
    // Stands in for the system's registered types, so the rows are the same on every machine. It
    // is asked with the leading dot.
    const MimeTypes table([](const QString& extension) {
        if (extension == QStringLiteral(".bmp"))
            return QStringLiteral("Image/X-MS-BMP");
        if (extension == QStringLiteral(".heic"))
            return QStringLiteral("image/heic");
        // An empty answer means not registered and passes the question on to the built-in list.
        return QString();
    });
    QCOMPARE(table.typeOf(path), type);
}

void TestUpload::systemTableAnswersCapitalisedAndUnknownExtensions()
{
    const MimeTypes& table = MimeTypes::system();
    QCOMPARE(table.typeOf(QStringLiteral("/x/CAT.JPG")), QStringLiteral("image/jpeg"));
    QCOMPARE(table.typeOf(QStringLiteral("/x/cat.brenvast-unknown")), MimeTypes::kFallback);
    QCOMPARE(table.typeOf(QStringLiteral("/x/Makefile")), MimeTypes::kFallback);
    const QString png = table.typeOf(QStringLiteral("/x/cat.png"));
    // The answer depends on whether this machine has a type registered for .png, so either
    // spelling will do.
    QVERIFY2(png == QStringLiteral("image/png") || png == QStringLiteral("image/x-png"), qPrintable(png));
}

void TestUpload::windowsRegistryTypesCompleteAndReplaceTheBuiltInList()
{
#ifndef Q_OS_WIN
    // QSKIP returns from the test, so the registry is not touched on other systems although the
    // code below is still compiled there.
    QSKIP("Windows registers media types in its registry");
#endif
    // Registered the way an installer does, in this test's own Wine prefix.
    const auto reg = [](const QString& extension, const QString& type) {
        // execute waits for the command and returns its exit code, 0 on success. The /f switch
        // overwrites an existing value without asking, so the command cannot stop at a question
        // and the test can be run again.
        return QProcess::execute(QStringLiteral("reg"),
                                 {QStringLiteral("add"), QStringLiteral("HKCR\\") + extension, QStringLiteral("/v"),
                                  QStringLiteral("Content Type"), QStringLiteral("/d"), type, QStringLiteral("/f")});
    };
    QCOMPARE(reg(QStringLiteral(".brvreg"), QStringLiteral("Image/X-Brenvast-Registered")), 0);
    // The built-in list has image/x-psd for this extension, so the registered type has to win.
    QCOMPARE(reg(QStringLiteral(".psd"), QStringLiteral("image/vnd.adobe.photoshop")), 0);

    // In a full run the previous test has already called system(), before these types were
    // registered. Its answers therefore must not be fixed at the first call.
    const MimeTypes& table = MimeTypes::system();
    QCOMPARE(table.typeOf(QStringLiteral("C:\\x\\cat.brvreg")), QStringLiteral("image/x-brenvast-registered"));
    QCOMPARE(table.typeOf(QStringLiteral("C:\\x\\CAT.BRVREG")), QStringLiteral("image/x-brenvast-registered"));
    QCOMPARE(table.typeOf(QStringLiteral("C:\\x\\cat.psd")), QStringLiteral("image/vnd.adobe.photoshop"));
    QCOMPARE(table.typeOf(QStringLiteral("C:\\x\\cat.gif")), QStringLiteral("image/gif"));
    QCOMPARE(table.typeOf(QStringLiteral("C:\\x\\cat.brenvast-unknown")), MimeTypes::kFallback);
}

// The rows fit this rule: up to 10 bytes go in one advance; beyond that each advance is a tenth of
// the length, rounded down and at most 2048, with any remainder last. For 25 that is 2, twelve
// times, and then 1; for 1,000,000 it is 2048, 488 times, which makes 999,424, and then 576.
void TestUpload::progressFillAdvances_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<Advances>("advances");
    QTest::newRow("0: none") << qint64(0) << Advances{};
    QTest::newRow("1: one") << qint64(1) << Advances{1};
    QTest::newRow("10: one") << qint64(10) << Advances{10};
    // Parentheses matter: they make eleven elements of value 1, while braces would make the two
    // elements 11 and 1.
    QTest::newRow("11: eleven of 1") << qint64(11) << Advances(11, 1);
    QTest::newRow("19: nineteen of 1") << qint64(19) << Advances(19, 1);
    QTest::newRow("25: twelve of 2 and a 1") << qint64(25) << [] {
        Advances a(12, 2);
        a.push_back(1);
        return a;
    }();
    QTest::newRow("20480: ten of 2048") << qint64(20480) << Advances(10, 2048);
    QTest::newRow("1000000: 488 of 2048, one of 576") << qint64(1'000'000) << [] {
        Advances a(488, 2048);
        a.push_back(576);
        return a;
    }();
    QTest::newRow("1048576: 512 of 2048") << qint64(1'048'576) << Advances(512, 2048);
    QTest::newRow("10485760: 5120 of 2048") << qint64(10'485'760) << Advances(5120, 2048);
}

void TestUpload::progressFillAdvances()
{
    QFETCH(qint64, length);
    QFETCH(Advances, advances);
    const ProgressFill fill(length);
    QCOMPARE(fill.advances(), advances);
    // The maximum is at least 1 even for an empty file. A Qt progress bar with a range of 0 to 0
    // shows a busy animation instead of a value.
    QCOMPARE(fill.barMaximum(), std::max<qint64>(length, 1));
}

void TestUpload::progressFillScalesHugeLengthsOntoTheBar()
{
    // 5,368,709,120 is beyond the int range a Qt progress bar works with, so positions must be
    // scaled down to bar values.
    const qint64 fiveGiB = qint64(5) << 30;
    const ProgressFill fill(fiveGiB);
    QVERIFY(fill.barMaximum() > 0);
    // Starts below zero so that a first bar value of 0 is not taken for a step back.
    int last = -1;
    qint64 lastPosition = 0;
    bool monotonic = true;
    fill.forEachPosition([&](qint64 position) {
        // The outcome is collected in a flag because QVERIFY inside the lambda would return from
        // the lambda only, not from the test.
        monotonic = monotonic && fill.barValue(position) >= last;
        last = fill.barValue(position);
        lastPosition = position;
    });
    QVERIFY(monotonic);
    // However the steps fall, the last position must be the full length and must fill the bar
    // exactly.
    QCOMPARE(lastPosition, fiveGiB);
    QCOMPARE(last, fill.barMaximum());
}

void TestUpload::formBodyIsLaidOutByteForByte()
{
    QTemporaryDir dir;
    // The explicit length keeps the leading zero byte from ending the text. It counts the eight
    // bytes written and the zero that closes the literal. The line break followed by --B looks
    // like the start of a boundary and must still pass through unchanged.
    QByteArray content("\x00\x01\r\n--B\xff", 9);
    const QString path = writeFile(dir, QStringLiteral("图片 ü.jpg"), content);

    MultipartForm form(QByteArrayLiteral("B0undary"));
    // addFile returns nothing on success and an error text on failure.
    QCOMPARE(form.addFile(QStringLiteral("Filedata"), path, QStringLiteral("image/jpeg")), std::nullopt);
    form.addText(QStringLiteral("file"), QStringLiteral("multipart"));
    // Counts the content of the file only, not the headers or the text parts.
    QCOMPARE(form.fileBytes(), content.size());
    QCOMPARE(form.contentType(), QByteArrayLiteral("multipart/form-data; boundary=B0undary"));

    const QByteArray expected = "--B0undary\r\n"
                                "Content-Disposition: form-data; name=\"Filedata\"; filename=\""
                                + QStringLiteral("图片 ü.jpg").toUtf8()
                                + "\"\r\n"
                                  "Content-Type: image/jpeg\r\n"
                                  "\r\n"
                                + content
                                + "\r\n"
                                  "--B0undary\r\n"
                                  "Content-Disposition: form-data; name=\"file\"\r\n"
                                  "\r\n"
                                  "multipart\r\n"
                                  "--B0undary--\r\n";
    // The expected text ends in the closing boundary with its extra two dashes, although no call
    // before this one asks for it.
    QCOMPARE(form.takeBody(), expected);

    // A file held only in memory makes the same part.
    MultipartForm inMemory(QByteArrayLiteral("B0undary"));
    inMemory.addFile(QStringLiteral("Filedata"), QStringLiteral("图片 ü.jpg"), content, QStringLiteral("image/jpeg"));
    inMemory.addText(QStringLiteral("file"), QStringLiteral("multipart"));
    QCOMPARE(inMemory.fileBytes(), content.size());
    QCOMPARE(inMemory.takeBody(), expected);
}

// Only the quote and the two line break characters are replaced. The percent sign stays as it is,
// so the mapping cannot be reversed: a quote and a literal %22 in a name are written alike.
void TestUpload::fileNameCannotBreakThePartHeader_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("written");
    // clang-format off
    QTest::newRow("quote") << "a\"b.jpg" << QByteArray("a%22b.jpg");
    QTest::newRow("line breaks") << "a\r\nX-Evil: 1.jpg" << QByteArray("a%0D%0AX-Evil: 1.jpg");
    QTest::newRow("others stay") << "a;b=c ü%.jpg" << QStringLiteral("a;b=c ü%.jpg").toUtf8();
    // clang-format on
}

void TestUpload::fileNameCannotBreakThePartHeader()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, written);
    // Checked before the skip below, so the escaping itself is tested on Windows as well.
    QCOMPARE(MultipartForm::escapeFileName(name), written);
#ifdef Q_OS_WIN
    if (name.contains(u'"') || name.contains(u'\r') || name.contains(u'\n'))
        QSKIP("Windows file names cannot hold a quote or a line break");
#endif

    QTemporaryDir dir;
    const QString path = writeFile(dir, name, "x");
    MultipartForm form(QByteArrayLiteral("B"));
    QCOMPARE(form.addFile(QStringLiteral("Filedata"), path, QStringLiteral("image/jpeg")), std::nullopt);
    const QByteArray body = form.takeBody();
    QVERIFY(body.contains("filename=\"" + written + "\"\r\n"));
    // The six are one after the opening boundary, one after each of the two headers, one for the
    // blank line, one after the content and one after the closing boundary. A break let through
    // from the name would add to them.
    QCOMPARE(body.count("\r\n"), 6); // nothing but the layout's own line breaks
}

void TestUpload::unreadableFileLeavesTheFormUntouched()
{
    QTemporaryDir dir;
    MultipartForm form(QByteArrayLiteral("B"));
    form.addText(QStringLiteral("a"), QStringLiteral("1"));
    const auto missing = form.addFile(QStringLiteral("Filedata"), dir.filePath(QStringLiteral("gone.jpg")),
                                      QStringLiteral("image/jpeg"));
    QVERIFY(missing.has_value());
    QVERIFY2(missing->contains(QStringLiteral("gone.jpg")), qPrintable(*missing));
    // A folder is refused as well, although fileLength does find one.
    QVERIFY(form.addFile(QStringLiteral("Filedata"), dir.path(), QStringLiteral("image/jpeg")).has_value());
    QCOMPARE(form.fileBytes(), 0);
    // Neither failed call may leave a boundary or header behind; only the text part added before
    // them remains.
    QCOMPARE(form.takeBody(), QByteArray("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n"));
}

// File content goes into the body unescaped, so a long boundary that differs from form to form is
// what keeps it from being mistaken for a separator.
void TestUpload::boundariesAreFreshForEachForm()
{
    const MultipartForm first;
    const MultipartForm second;
    QVERIFY(first.boundary() != second.boundary());
    QVERIFY(first.boundary().size() >= 40);
}

QTEST_GUILESS_MAIN(TestUpload)
#include "tst_upload.moc"
