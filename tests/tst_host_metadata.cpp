// The real brenvast-host takes location and camera metadata out of what it stores: photos tagged by exiftool with
// GPS, serial numbers, XMP, IPTC and comments come back without them, with their orientation, colour profile and
// pixels as they were; images without such metadata, and every image under --keep-metadata, come back byte for byte.
#include "HostProcess.h"
#include "ImageSamples.h"
#include "LoopbackServer.h"
#include "MultipartForm.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {
constexpr int kToolMs = 30'000;
// Rotate 90 CW: anything but the default shows that the orientation stayed.
constexpr int kOrientation = 6;
// What the host says of a file it cannot walk, while something in it could be location.
const QString kUnreadable = QStringLiteral("图片结构无法解析，不能去除其中的位置信息，文件可能已损坏");
// What it says of a file cut into more pieces than it takes apart.
const QString kFragmented = QStringLiteral("图片由过多零碎的块组成，无法去除其中的位置信息");
// How much more memory the host may hold while it filters one crafted upload of 20 MB: the upload's file mapped once,
// and little besides.
constexpr qint64 kFilterGrowthKilobytes = 48 * 1024;

struct Answer {
    int status = 0;
    QJsonObject json;
};

// The smallest valid GIF: one transparent pixel.
const QByteArray
    kGif("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff\x21\xf9\x04\x01\0\0\0\0\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02"
         "\x44\x01\0\x3b",
         43);

// Runs a tool to its end; its standard output, or a failed test.
QByteArray tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(kToolMs) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        qFatal("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
    return process.readAllStandardOutput();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// What exiftool read that gives away where or with what a photo was taken: location, camera make, model and serial
// numbers, XMP, IPTC and comments under any tag, and any value that holds one of the fixtures' own.
QStringList leaksIn(const QJsonObject& metadata)
{
    static const QStringList kValues{QStringLiteral("48.858"), QStringLiteral("Acme"), QStringLiteral("Snapper"),
                                     QStringLiteral("SN-4711"), QStringLiteral("L-42")};
    QStringList leaks;
    for (const QString& key : metadata.keys()) {
        const QString group = key.section(u':', 0, 0);
        const QString tag = key.section(u':', 1);
        const QString value = metadata.value(key).toVariant().toString();
        const bool named = group.startsWith(QLatin1String("GPS")) || group.startsWith(QLatin1String("XMP"))
                           || group.startsWith(QLatin1String("IPTC")) || tag.contains(QLatin1String("Serial"))
                           || tag.contains(QLatin1String("GPS")) || tag == QLatin1String("Make")
                           || tag == QLatin1String("Model") || tag == QLatin1String("Comment");
        const bool told = group != QLatin1String("System")
                          && std::any_of(kValues.begin(), kValues.end(),
                                         [&](const QString& secret) { return value.contains(secret); });
        if (named || told)
            leaks << key + QStringLiteral("=") + value;
    }
    return leaks;
}

// The PNG with a chunk put in before its first image data.
QByteArray withPngChunk(QByteArray png, const QByteArray& type, const QByteArray& data)
{
    return png.insert(png.indexOf("IDAT") - 4, pngChunk(type, data));
}

QByteArray littleEndian32(quint32 value)
{
    QByteArray bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes += char((value >> shift) & 0xff);
    return bytes;
}

QByteArray riffChunk(const QByteArray& type, const QByteArray& data)
{
    return type + littleEndian32(quint32(data.size())) + data + QByteArray(data.size() & 1, '\0');
}

// The WebP with a chunk added at its end, and its RIFF size made to agree.
QByteArray withWebpChunk(QByteArray webp, const QByteArray& chunk)
{
    webp += chunk;
    return webp.replace(4, 4, littleEndian32(quint32(webp.size() - 8)));
}

// An ISO base media box, as JUMBF (and so C2PA) nests them.
QByteArray box(const QByteArray& type, const QByteArray& data)
{
    QByteArray bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += char(((data.size() + 8) >> shift) & 0xff);
    return bytes + type + data;
}

// A C2PA manifest store, as phones write it: JUMBF boxes around a JSON assertion that repeats the Exif.
QByteArray contentCredentials()
{
    const auto description = [](const char* uuid, const QByteArray& label) {
        return box("jumd", QByteArray::fromHex(uuid) + '\x03' + label + '\0');
    };
    const QByteArray assertion = R"({"exif:GPSLatitude":"48.8584","exif:GPSLongitude":"2.2945",)"
                                 R"("exifEX:BodySerialNumber":"SN-4711","tiff:Make":"Acme"})";
    return box("jumb", description("6332706100110010800000aa00389b71", "c2pa")
                           + box("jumb", description("6a736f6e00110010800000aa00389b71", "c2pa.assertions")
                                             + box("json", assertion)));
}

// The same TIFF (Exif) block with its first directory further on, by bytes of padding after the header; every offset
// in it moves with it.
QByteArray withFirstDirectoryMoved(const QByteArray& tiff, quint32 by)
{
    const bool little = tiff.startsWith("II");
    const auto read = [&](qsizetype at, int bytes) {
        quint32 value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= quint32(quint8(tiff.at(at + i))) << (8 * (little ? i : bytes - 1 - i));
        return value;
    };
    QByteArray moved = tiff;
    const auto move = [&](qsizetype at) {
        const quint32 value = read(at, 4) + by;
        for (int i = 0; i < 4; ++i)
            moved[at + i] = char((value >> (8 * (little ? i : 3 - i))) & 0xff);
    };
    static const QHash<quint32, int> kTypeSizes{{1, 1}, {2, 1}, {3, 2}, {4, 4},  {5, 8},  {6, 1},
                                                {7, 1}, {8, 2}, {9, 4}, {10, 8}, {11, 4}, {12, 8}};
    // Directories that point to others: Exif, GPS and interoperability; and the thumbnail's offset.
    static const QList<quint32> kPointers{0x8769, 0x8825, 0xa005, 0x0201};
    QList<quint32> directories{read(4, 4)};
    QSet<quint32> seen;
    move(4);
    for (int walked = 0; !directories.isEmpty() && walked < 16; ++walked) {
        const quint32 directory = directories.takeFirst();
        if (directory == 0 || seen.contains(directory) || directory + 2 > quint32(tiff.size()))
            continue;
        seen.insert(directory);
        const quint32 entries = read(directory, 2);
        for (quint32 i = 0; i < entries; ++i) {
            const qsizetype entry = directory + 2 + 12 * i;
            const quint32 tag = read(entry, 2);
            const quint32 bytes = kTypeSizes.value(read(entry + 2, 2), 1) * read(entry + 4, 4);
            if (kPointers.contains(tag) || bytes > 4) {
                if (tag != 0x0201 && kPointers.contains(tag))
                    directories << read(entry + 8, 4);
                move(entry + 8);
            }
        }
        const qsizetype next = directory + 2 + 12 * entries;
        if (read(next, 4) != 0) {
            directories << read(next, 4);
            move(next);
        }
    }
    return moved.insert(8, QByteArray(qsizetype(by), '\0'));
}

// A JPEG with an application segment put in after its start.
QByteArray withJpegSegment(QByteArray jpeg, char marker, const QByteArray& payload)
{
    QByteArray segment("\xff");
    segment += marker;
    segment += char(((payload.size() + 2) >> 8) & 0xff);
    segment += char((payload.size() + 2) & 0xff);
    return jpeg.insert(2, segment + payload);
}

// A WebP's chunks by their names, and whether its RIFF size and VP8X flags agree with them.
struct WebpLayout {
    QStringList chunks;
    bool riffSizeRight = false;
    int flags = -1;
};

WebpLayout webpLayout(const QByteArray& bytes)
{
    WebpLayout layout;
    const auto le32 = [&](qsizetype at) {
        return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8 | quint32(quint8(bytes[at + 2])) << 16
               | quint32(quint8(bytes[at + 3])) << 24;
    };
    layout.riffSizeRight = bytes.size() >= 12 && le32(4) + 8 == quint32(bytes.size());
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QString name = QString::fromLatin1(bytes.mid(at, 4));
        const quint32 length = le32(at + 4);
        if (name == QLatin1String("VP8X") && length >= 1)
            layout.flags = quint8(bytes[at + 8]);
        layout.chunks << name;
        at += 8 + length + (length & 1);
    }
    return layout;
}
} // namespace

class TestHostMetadata : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void locationAndCameraAreTakenOut_data();
    void locationAndCameraAreTakenOut();
    void imagesWithoutMetadataComeBackByteForByte_data();
    void imagesWithoutMetadataComeBackByteForByte();
    void keepMetadataStoresOriginals_data();
    void keepMetadataStoresOriginals();
    void networkImagesAreFilteredToo();
    void filesThatCannotBeWalked_data();
    void filesThatCannotBeWalked();
    void metadataOutsideTheKnownBlocksIsTakenOut_data();
    void metadataOutsideTheKnownBlocksIsTakenOut();
    void craftedFilesCostLittleAndTooManyPiecesAreRefused_data();
    void craftedFilesCostLittleAndTooManyPiecesAreRefused();

private:
    QString fixture(const QString& name) const { return m_fixtures.filePath(name); }
    // The plain image of a type (its ICC profile but no metadata), and the same tagged with location and camera.
    QByteArray plain(const QString& extension) const { return readFile(fixture(QStringLiteral("plain.") + extension)); }
    QByteArray tagged(const QString& extension) const
    {
        return readFile(fixture(QStringLiteral("tagged.") + extension));
    }
    void startHost(const QStringList& extra = {});
    Answer upload(const QByteArray& bytes, const QString& fileName);
    Answer uploadAddress(const QString& address);
    Answer post(QByteArray body, const QByteArray& contentType);
    QByteArray served(const Answer& answer);
    // What exiftool reads from the bytes: one object, its keys "Group:Tag".
    QJsonObject metadataOf(const QByteArray& bytes, const QString& extension);
    QByteArray iccProfileOf(const QByteArray& bytes, const QString& extension);
    QImage pixelsOf(const QByteArray& bytes, const QString& extension);

    QTemporaryDir m_fixtures;
    // The tagged JPEG's Exif block (from its TIFF header on) and XMP packet, to hide elsewhere.
    QByteArray m_exif;
    QByteArray m_xmp;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<HostProcess> m_host;
    QString m_base;
    QNetworkAccessManager m_network;
};

void TestHostMetadata::initTestCase()
{
    QVERIFY(m_fixtures.isValid());
    // A picture with a wide-gamut profile, so that a lost or damaged profile shows.
    QImage image(48, 32, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 5, y * 7, (x * y) % 256));
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    QVERIFY(image.save(fixture(QStringLiteral("plain.png"))));
    QVERIFY(image.save(fixture(QStringLiteral("plain.jpg")), "JPG", 90));
    tool(QStringLiteral("cwebp"),
         {QStringLiteral("-quiet"), QStringLiteral("-metadata"), QStringLiteral("icc"),
          fixture(QStringLiteral("plain.png")), QStringLiteral("-o"), fixture(QStringLiteral("plain.webp"))});
    writeFile(fixture(QStringLiteral("plain.gif")), kGif);

    for (const QString& extension : {QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("webp")}) {
        QVERIFY2(!iccProfileOf(plain(extension), extension).isEmpty(), qPrintable(extension));
        QVERIFY(
            QFile::copy(fixture(QStringLiteral("plain.") + extension), fixture(QStringLiteral("tagged.") + extension)));
        QStringList tags{QStringLiteral("-GPSLatitude=48.8584"),
                         QStringLiteral("-GPSLatitudeRef=N"),
                         QStringLiteral("-GPSLongitude=2.2945"),
                         QStringLiteral("-GPSLongitudeRef=E"),
                         QStringLiteral("-SerialNumber=SN-4711"),
                         QStringLiteral("-Make=Acme"),
                         QStringLiteral("-Model=Snapper 9"),
                         QStringLiteral("-LensSerialNumber=L-42"),
                         QStringLiteral("-XMP-dc:Creator=Someone"),
                         QStringLiteral("-XMP-exif:GPSLatitude=48.8584"),
                         QStringLiteral("-Orientation#=%1").arg(kOrientation)};
        if (extension == QLatin1String("jpg"))
            tags << QStringLiteral("-IPTC:City=Paris") << QStringLiteral("-Comment=taken at home");
        tool(QStringLiteral("exiftool"), QStringList{QStringLiteral("-q"), QStringLiteral("-overwrite_original")} + tags
                                             + QStringList{fixture(QStringLiteral("tagged.") + extension)});
    }
    writeFile(fixture(QStringLiteral("tagged.gif")), kGif);
    tool(QStringLiteral("exiftool"),
         {QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-Comment=taken at home"),
          QStringLiteral("-XMP-dc:Creator=Someone"), fixture(QStringLiteral("tagged.gif"))});
    m_exif = tool(QStringLiteral("exiftool"),
                  {QStringLiteral("-b"), QStringLiteral("-EXIF"), fixture(QStringLiteral("tagged.jpg"))});
    m_xmp = tool(QStringLiteral("exiftool"),
                 {QStringLiteral("-b"), QStringLiteral("-XMP"), fixture(QStringLiteral("tagged.jpg"))});
    QVERIFY(m_exif.startsWith("MM") || m_exif.startsWith("II"));
    QVERIFY(m_xmp.contains("GPSLatitude"));
}

void TestHostMetadata::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    startHost();
}

void TestHostMetadata::cleanup()
{
    m_network.clearConnectionCache();
    m_host.reset();
    m_data.reset();
}

void TestHostMetadata::startHost(const QStringList& extra)
{
    m_network.clearConnectionCache();
    m_host = std::make_unique<HostProcess>(m_data->path());
    QVERIFY(m_host->start(extra));
    m_base = m_host->base();
}

Answer TestHostMetadata::post(QByteArray body, const QByteArray& contentType)
{
    QNetworkRequest request(QUrl(m_base + QStringLiteral("/api/image.ali")));
    request.setRawHeader("Content-Type", contentType);
    std::unique_ptr<QNetworkReply> reply(m_network.post(request, body));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(60'000))
        qFatal("upload did not finish");
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            QJsonDocument::fromJson(reply->readAll()).object()};
}

Answer TestHostMetadata::upload(const QByteArray& bytes, const QString& fileName)
{
    QTemporaryDir dir;
    writeFile(dir.filePath(fileName), bytes);
    MultipartForm form; // the window's own form
    if (form.addFile(QStringLiteral("Filedata"), dir.filePath(fileName), QStringLiteral("image/x-png")))
        qFatal("cannot read a sample");
    const QByteArray type = form.contentType();
    return post(form.takeBody(), type);
}

Answer TestHostMetadata::uploadAddress(const QString& address)
{
    MultipartForm form;
    form.addText(QStringLiteral("imgurl"), address);
    const QByteArray type = form.contentType();
    return post(form.takeBody(), type);
}

QByteArray TestHostMetadata::served(const Answer& answer)
{
    const QUrl link(answer.json.value(QStringLiteral("imgurl")).toString());
    std::unique_ptr<QNetworkReply> reply(m_network.get(QNetworkRequest(link)));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30'000))
        qFatal("request did not finish");
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        qFatal("the stored image is not served");
    return reply->readAll();
}

QJsonObject TestHostMetadata::metadataOf(const QByteArray& bytes, const QString& extension)
{
    const QString path = m_fixtures.filePath(QStringLiteral("read.") + extension);
    writeFile(path, bytes);
    const QByteArray json = tool(QStringLiteral("exiftool"), {QStringLiteral("-j"), QStringLiteral("-a"),
                                                              QStringLiteral("-G1"), QStringLiteral("-n"), path});
    return QJsonDocument::fromJson(json).array().at(0).toObject();
}

QByteArray TestHostMetadata::iccProfileOf(const QByteArray& bytes, const QString& extension)
{
    const QString path = m_fixtures.filePath(QStringLiteral("icc.") + extension);
    writeFile(path, bytes);
    return tool(QStringLiteral("exiftool"), {QStringLiteral("-b"), QStringLiteral("-ICC_Profile"), path});
}

QImage TestHostMetadata::pixelsOf(const QByteArray& bytes, const QString& extension)
{
    if (extension != QLatin1String("webp"))
        return QImage::fromData(bytes).convertToFormat(QImage::Format_ARGB32);
    // Qt here reads no WebP; libwebp's own decoder does.
    const QString in = m_fixtures.filePath(QStringLiteral("decode.webp"));
    const QString out = m_fixtures.filePath(QStringLiteral("decode.png"));
    writeFile(in, bytes);
    tool(QStringLiteral("dwebp"), {QStringLiteral("-quiet"), in, QStringLiteral("-o"), out});
    return QImage(out).convertToFormat(QImage::Format_ARGB32);
}

void TestHostMetadata::locationAndCameraAreTakenOut_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("hasOrientationAndProfile");
    QTest::newRow("jpeg") << QStringLiteral("jpg") << true;
    QTest::newRow("png") << QStringLiteral("png") << true;
    QTest::newRow("webp") << QStringLiteral("webp") << true;
    QTest::newRow("gif") << QStringLiteral("gif") << false;
}

void TestHostMetadata::locationAndCameraAreTakenOut()
{
    QFETCH(QString, extension);
    QFETCH(bool, hasOrientationAndProfile);
    const QByteArray original = tagged(extension);
    const QJsonObject before = metadataOf(original, extension);
    QVERIFY(before.keys().join(u' ').contains(hasOrientationAndProfile ? QStringLiteral("GPS")
                                                                       : QStringLiteral("Comment")));

    const Answer answer = upload(original, QStringLiteral("photo.") + extension);
    QCOMPARE(answer.status, 200);
    const QByteArray bytes = served(answer);
    QCOMPARE(answer.json.value(QStringLiteral("size")).toInteger(), qint64(bytes.size()));

    const QJsonObject after = metadataOf(bytes, extension);
    const QStringList leaks = leaksIn(after);
    QVERIFY2(leaks.isEmpty(), qPrintable(QStringLiteral("left: ") + leaks.join(QStringLiteral(", "))));
    QVERIFY(bytes.size() < original.size());
    if (hasOrientationAndProfile) {
        QCOMPARE(after.value(QStringLiteral("IFD0:Orientation")).toInt(), kOrientation);
        QCOMPARE(iccProfileOf(bytes, extension), iccProfileOf(original, extension));
    }
    QCOMPARE(pixelsOf(bytes, extension), pixelsOf(original, extension));
    QVERIFY(!pixelsOf(bytes, extension).isNull());

    if (extension == QLatin1String("webp")) {
        const WebpLayout layout = webpLayout(bytes);
        QVERIFY(layout.riffSizeRight);
        QCOMPARE(bool(layout.flags & 0x08), layout.chunks.contains(QStringLiteral("EXIF")));
        QCOMPARE(bool(layout.flags & 0x04), layout.chunks.contains(QStringLiteral("XMP ")));
        QCOMPARE(bool(layout.flags & 0x20), layout.chunks.contains(QStringLiteral("ICCP")));
        QVERIFY(!layout.chunks.contains(QStringLiteral("XMP ")));
        // libwebp's own checker agrees with the flags and the layout.
        const QString path = m_fixtures.filePath(QStringLiteral("check.webp"));
        writeFile(path, bytes);
        QVERIFY(tool(QStringLiteral("webpinfo"), {path}).contains("No error detected"));
    }

    // What was taken out once has nothing more to lose: the same bytes give the same link.
    const Answer again = upload(bytes, QStringLiteral("again.") + extension);
    QCOMPARE(again.json.value(QStringLiteral("imgurl")), answer.json.value(QStringLiteral("imgurl")));
}

void TestHostMetadata::imagesWithoutMetadataComeBackByteForByte_data()
{
    QTest::addColumn<QString>("extension");
    for (const char* extension : {"jpg", "png", "webp", "gif"})
        QTest::newRow(extension) << QString::fromLatin1(extension);
}

void TestHostMetadata::imagesWithoutMetadataComeBackByteForByte()
{
    QFETCH(QString, extension);
    const QByteArray original = plain(extension);
    const Answer answer = upload(original, QStringLiteral("plain.") + extension);
    QCOMPARE(answer.status, 200);
    QCOMPARE(served(answer), original);
    QCOMPARE(answer.json.value(QStringLiteral("size")).toInteger(), qint64(original.size()));
}

void TestHostMetadata::keepMetadataStoresOriginals_data()
{
    imagesWithoutMetadataComeBackByteForByte_data();
}

void TestHostMetadata::keepMetadataStoresOriginals()
{
    QFETCH(QString, extension);
    startHost({QStringLiteral("--keep-metadata")});
    if (QTest::currentTestFailed())
        return; // the host did not start
    const QByteArray original = tagged(extension);
    const Answer answer = upload(original, QStringLiteral("photo.") + extension);
    QCOMPARE(answer.status, 200);
    QCOMPARE(served(answer), original);
}

void TestHostMetadata::networkImagesAreFilteredToo()
{
    startHost({QStringLiteral("--allow-private-fetch")});
    if (QTest::currentTestFailed())
        return; // the host did not start
    LoopbackServer images;
    images.enqueue(CannedReply::http(200, tagged(QStringLiteral("jpg")), "Content-Type: image/jpeg\r\n"));
    const Answer answer = uploadAddress(images.url(QStringLiteral("/photo.jpg")).toString());
    QCOMPARE(answer.status, 200);
    const QJsonObject after = metadataOf(served(answer), QStringLiteral("jpg"));
    QVERIFY(!after.contains(QStringLiteral("GPS:GPSLatitude")));
    QVERIFY(!after.contains(QStringLiteral("ExifIFD:SerialNumber")));
    QCOMPARE(after.value(QStringLiteral("IFD0:Orientation")).toInt(), kOrientation);
}

void TestHostMetadata::filesThatCannotBeWalked_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("refused");
    // Two stray bytes after the Exif segment: the segments cannot be followed, and "Exif" is in the file.
    QByteArray strayJpeg = tagged(QStringLiteral("jpg"));
    QVERIFY(strayJpeg.indexOf("Exif") < strayJpeg.indexOf("\xff\xdb"));
    strayJpeg.insert(strayJpeg.indexOf("\xff\xdb"), QByteArray("\0\0", 2)); // before the quantisation tables
    QTest::newRow("jpeg with stray bytes and Exif") << strayJpeg << QStringLiteral("jpg") << true;
    // Exif under a name in capitals, its first directory not where it usually is, and one stray byte after it: no mark
    // of such metadata anywhere, and readers find it all the same.
    const QByteArray capitals = QByteArray("EXIF\0\0", 6) + withFirstDirectoryMoved(m_exif, 4);
    QByteArray hidden = withJpegSegment(plain(QStringLiteral("jpg")), '\xe1', capitals);
    hidden.insert(2 + 4 + capitals.size(), '\0');
    QVERIFY(!hidden.contains("Exif") && !hidden.contains(QByteArray("MM\0*\0\0\0\x08", 8)));
    QVERIFY(metadataOf(hidden, QStringLiteral("jpg")).contains(QStringLiteral("GPS:GPSLatitude")));
    QTest::newRow("jpeg with hidden Exif and a stray byte") << hidden << QStringLiteral("jpg") << true;
    // Cut short inside its last chunk, after the text chunks.
    const QByteArray png = tagged(QStringLiteral("png"));
    QTest::newRow("png cut short, with text") << png.left(png.size() - 6) << QStringLiteral("png") << true;
    const QByteArray plainPng = plain(QStringLiteral("png"));
    QTest::newRow("png cut short, nothing to remove")
        << plainPng.left(plainPng.size() - 6) << QStringLiteral("png") << true;
    const QByteArray plainJpeg = plain(QStringLiteral("jpg"));
    QTest::newRow("jpeg cut short before its image data, nothing to remove")
        << plainJpeg.left(plainJpeg.indexOf("\xff\xda") - 3) << QStringLiteral("jpg") << true;
    QTest::newRow("gif cut short, nothing to remove") << kGif.left(kGif.size() - 4) << QStringLiteral("gif") << true;
    QByteArray webp = tagged(QStringLiteral("webp"));
    webp[4] = char(0xff); // a RIFF size past the end
    QTest::newRow("webp with a RIFF past its end") << webp << QStringLiteral("webp") << true;
    // The host's own made-up samples: blocks that can be followed, and nothing in them to take out.
    for (const ImageSample& sample : imageSamples())
        QTest::addRow("made-up %s", sample.extension) << sample.bytes << QString::fromLatin1(sample.extension) << false;
}

void TestHostMetadata::filesThatCannotBeWalked()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, extension);
    QFETCH(bool, refused);
    const Answer answer = upload(bytes, QStringLiteral("broken.") + extension);
    if (refused) {
        QCOMPARE(answer.status, 422);
        QCOMPARE(answer.json.value(QStringLiteral("msg")).toString(), kUnreadable);
        QCOMPARE(QDir(m_data->filePath(QStringLiteral("i"))).entryList(QDir::Files), QStringList());
    } else {
        QCOMPARE(answer.status, 200);
        QCOMPARE(served(answer), bytes);
    }
    // The originals, when the host is asked to keep them.
    startHost({QStringLiteral("--keep-metadata")});
    if (QTest::currentTestFailed())
        return; // the host did not start
    const Answer kept = upload(bytes, QStringLiteral("broken.") + extension);
    QCOMPARE(kept.status, 200);
    QCOMPARE(served(kept), bytes);
}

void TestHostMetadata::metadataOutsideTheKnownBlocksIsTakenOut_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("refused");
    const QString pngType = QStringLiteral("png");
    const QByteArray png = plain(pngType);
    // Readers fold the case of eXIf's name; one in capitals is a critical chunk no decoder knows.
    QTest::newRow("png, Exif in an exIf chunk") << withPngChunk(png, "exIf", m_exif) << pngType << false;
    QTest::newRow("png, Exif in an EXIF chunk") << withPngChunk(png, "EXIF", m_exif) << pngType << true;
    QTest::newRow("png, compressed Exif") << withPngChunk(png, "zxIf", '\0' + qCompress(m_exif)) << pngType << false;
    QTest::newRow("png, XMP in a tXMP chunk") << withPngChunk(png, "tXMP", m_xmp) << pngType << false;
    QTest::newRow("png, content credentials") << withPngChunk(png, "caBX", contentCredentials()) << pngType << false;

    const QString webpType = QStringLiteral("webp");
    const QByteArray webp = plain(webpType);
    QTest::newRow("webp, XMP as Adobe Bridge names it")
        << withWebpChunk(webp, riffChunk("_PMX", m_xmp)) << webpType << false;
    QTest::newRow("webp, a LIST of camera make and model")
        << withWebpChunk(webp, riffChunk("LIST", "exif" + riffChunk("ecor", QByteArray("Acme", 5))
                                                     + riffChunk("emdl", QByteArray("Snapper 9", 10))))
        << webpType << false;
    // Exif as a Casio camera leaves it in JUNK: a big-endian directory ten bytes in, with make and model.
    const QByteArray directory("\0\x02\x01\x0f\0\x02\0\0\0\x04"
                               "Acme\x01\x10\0\x02\0\0\0\x04Snap\0\0\0\0",
                               30);
    QTest::newRow("webp, Exif in a JUNK chunk")
        << withWebpChunk(webp, riffChunk("JUNK", "QVMI" + QByteArray(6, '\0') + directory)) << webpType << false;
    QTest::newRow("webp, an INFO comment")
        << withWebpChunk(webp, riffChunk("LIST", "INFO" + riffChunk("ICMT", "taken at 48.8584 N"))) << webpType
        << false;

    // A plain-text extension before the image, which no browser draws and exiftool reads.
    const QByteArray text("GPS 48.8584 2.2945");
    QTest::newRow("gif, a plain-text extension") << kGif.left(19) + QByteArray("\x21\x01\x0c", 3) + QByteArray(12, '\0')
                                                        + char(text.size()) + text + '\0' + kGif.mid(19)
                                                 << QStringLiteral("gif") << false;
}

void TestHostMetadata::metadataOutsideTheKnownBlocksIsTakenOut()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, extension);
    QFETCH(bool, refused);
    QVERIFY2(!leaksIn(metadataOf(bytes, extension)).isEmpty(), "exiftool finds nothing in the crafted upload");

    const Answer answer = upload(bytes, QStringLiteral("crafted.") + extension);
    if (refused) {
        QCOMPARE(answer.status, 422);
        QCOMPARE(answer.json.value(QStringLiteral("msg")).toString(), kUnreadable);
        return;
    }
    QCOMPARE(answer.status, 200);
    const QByteArray back = served(answer);
    const QStringList leaks = leaksIn(metadataOf(back, extension));
    QVERIFY2(leaks.isEmpty(), qPrintable(QStringLiteral("left: ") + leaks.join(QStringLiteral(", "))));
    // Only the crafted block goes: what is left is the plain image, byte for byte.
    QVERIFY(back == plain(extension));
}

void TestHostMetadata::craftedFilesCostLittleAndTooManyPiecesAreRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("extension");
    // What is served; nothing when the upload is refused.
    QTest::addColumn<QByteArray>("stored");
    const QString jpegType = QStringLiteral("jpg");
    const QByteArray jpeg = plain(jpegType);
    const qsizetype scan = jpeg.indexOf("\xff\xda");
    QVERIFY(scan > 0);
    // Between the frame and its scan, where the sniffer has already found the size.
    const auto beforeScan = [&](const QByteArray& blocks) { return QByteArray(jpeg).insert(scan, blocks); };
    const QByteArray fill = beforeScan(QByteArray("\xff\xff\xff\xd0", 4).repeated(5'000'000));
    QTest::newRow("jpeg, 20 MB of fill bytes and restart markers") << fill << jpegType << fill;
    // Empty tables, kept, and empty comments, left out, one after the other: each kept one a piece of its own.
    const QByteArray table("\xff\xdb\0\x02", 4);
    const QByteArray comment("\xff\xfe\0\x02", 4);
    QTest::newRow("jpeg, 1,000 tables and comments")
        << beforeScan((table + comment).repeated(1'000)) << jpegType << beforeScan(table.repeated(1'000));
    QTest::newRow("jpeg, 20,000 tables and comments")
        << beforeScan((table + comment).repeated(20'000)) << jpegType << QByteArray();
    // Empty graphic control extensions, kept, and empty comments, left out, after the image.
    QTest::newRow("gif, 20 MB of empty extensions")
        << kGif.left(kGif.size() - 1) + QByteArray("\x21\xf9\0\x21\xfe\0", 6).repeated(3'300'000) + ';'
        << QStringLiteral("gif") << QByteArray();
}

void TestHostMetadata::craftedFilesCostLittleAndTooManyPiecesAreRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, extension);
    QFETCH(QByteArray, stored);
    const qint64 idle = m_host->kilobytes("VmRSS:");
    const Answer answer = upload(bytes, QStringLiteral("crafted.") + extension);
    const qint64 growth = m_host->kilobytes("VmHWM:") - idle;
    qInfo("host peak RSS: idle %lld kB + %lld kB for the upload", idle, growth);
    QVERIFY2(growth < kFilterGrowthKilobytes, qPrintable(QString::number(growth)));
    if (stored.isEmpty()) {
        QCOMPARE(answer.status, 422);
        QCOMPARE(answer.json.value(QStringLiteral("msg")).toString(), kFragmented);
        QCOMPARE(QDir(m_data->filePath(QStringLiteral("i"))).entryList(QDir::Files), QStringList());
        return;
    }
    QCOMPARE(answer.status, 200);
    const QByteArray back = served(answer);
    QVERIFY(back == stored);
    QCOMPARE(pixelsOf(back, extension), pixelsOf(plain(extension), extension));
}

QTEST_GUILESS_MAIN(TestHostMetadata)
#include "tst_host_metadata.moc"
