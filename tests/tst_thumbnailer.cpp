// The host's thumbnails, made by libvips from images that ImageMagick and exiftool made: each type the host takes,
// turned as its orientation says, the first frame of an animation, never enlarged; and what cannot be made (a PSD, a
// broken file, too many pixels for the limits, a decoding past its time) is an outcome, never a crash.
#include "image/Thumbnailer.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <vips/vips.h>

#include <future>
#include <memory>
#include <vector>

namespace {
// The longest wait for one run of a tool, 30 seconds.
constexpr int kToolMs = 30'000;
// Exactly 10000 x 10000, so the GIF that claims this size is within the pixel limit and has to be
// refused for the memory it would need.
constexpr std::uint64_t kHostPixels = 100'000'000;

// What readBack() finds. It stays at zero sizes and an empty list when the WebP cannot be opened,
// so the checks on size and colour fail without a special case.
struct Pixels {
    int width = 0;
    int height = 0;
    QList<int> topLeft; // the bands of a pixel near the top left corner
};

// A WebP read back, by libwebp through libvips.
Pixels readBack(const std::string& webp)
{
    Pixels read;
    // libvips reads from the caller's memory without copying it, so the string has to live until
    // the image is released below. The closing nullptr ends the list of options.
    VipsImage* image = vips_image_new_from_buffer(webp.data(), webp.size(), "", nullptr);
    if (!image)
        return read;
    read.width = vips_image_get_width(image);
    read.height = vips_image_get_height(image);
    double* values = nullptr;
    int bands = 0;
    // Returns 0 on success and then allocates the array of values, one for each band, which this
    // function has to free. The point 4,4 lies a little inside the corner, away from the outermost
    // pixels.
    if (vips_getpoint(image, &values, &bands, 4, 4, nullptr) == 0) {
        for (int band = 0; band < bands; ++band)
            read.topLeft << int(values[band]);
        g_free(values);
    }
    g_object_unref(image);
    return read;
}

// Compares as many bands as are expected, with a tolerance of 12, since lossy coding shifts
// colours a little. For 255,0,0 a pixel of 244,10,3 passes and 242,0,0 does not. Further bands,
// such as alpha, are ignored, while too few bands fail.
bool near(const QList<int>& pixel, const QList<int>& expected)
{
    if (pixel.size() < expected.size())
        return false;
    for (qsizetype band = 0; band < expected.size(); ++band)
        if (std::abs(pixel[band] - expected[band]) > 12)
            return false;
    return true;
}
} // namespace

// Makes its images with outside tools instead of keeping them as files: fixture() runs the tools
// in one shared folder and returns the bytes, Thumbnailer turns them into a WebP, and readBack()
// opens that again so that size and colour can be checked. The folder lasts for the whole run and
// exiftool rewrites files in place, so a new case should use a file name of its own.
class TestThumbnailer : public QObject {
    Q_OBJECT

private:
    // Runs a tool in the fixture folder; false when it failed.
    bool run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        // Lets the tools take bare file names, which then land in the temporary folder.
        process.setWorkingDirectory(m_dir.path());
        process.start(program, arguments);
        // The order matters: the exit code means something only after the process has finished,
        // and finished normally. A tool that is not there or takes too long fails at the first
        // condition.
        const bool ran =
            process.waitForFinished(kToolMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ran)
            qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return ran;
    }

    // A fixture made by ImageMagick's convert (the last argument names the file), then tagged by exiftool.
    std::string fixture(const QStringList& convert, int orientation = 0)
    {
        // The last argument is both convert's output and the file that is tagged and read, so
        // nothing may be added after the name.
        const QString name = convert.last();
        if (!run(QStringLiteral("convert"), convert))
            return {};
        // With -n exiftool takes the orientation as its number, so 6 is written as such and not
        // looked up as a description. -overwrite_original keeps it from leaving a backup copy in
        // the folder.
        if (orientation
            && !run(QStringLiteral("exiftool"),
                    {QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-n"),
                     QStringLiteral("-Orientation=%1").arg(orientation), name}))
            return {};
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        return bytes.toStdString();
    }

    // Red on the left, blue on the right.
    static QStringList halves(int width, int height, const QStringList& extra, const QString& name)
    {
        // The rectangle's corners are inclusive, hence the - 1. For 400 x 200 it is drawn from
        // 200,0 to 399,199, which leaves columns 0 to 199 red. The extra options go before the
        // name, which fixture() needs last.
        return QStringList{QStringLiteral("-size"),
                           QStringLiteral("%1x%2").arg(width).arg(height),
                           QStringLiteral("xc:red"),
                           QStringLiteral("-fill"),
                           QStringLiteral("blue"),
                           QStringLiteral("-draw"),
                           QStringLiteral("rectangle %1,0 %2,%3").arg(width / 2).arg(width - 1).arg(height - 1)}
               + extra + QStringList{name};
    }

    // Sets the pixel limit alone; the memory and time limits keep the defaults of ThumbnailLimits.
    static ThumbnailLimits hostLimits()
    {
        ThumbnailLimits limits;
        limits.maxPixels = kHostPixels;
        return limits;
    }

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        // One missing tool skips the whole test, since nearly all cases need a fixture.
        for (const char* tool : {"convert", "exiftool"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/deps test)").arg(QLatin1String(tool))));
        std::string error;
        // Has to succeed before the first thumbnail is made; a failure here stops all the tests,
        // with its message.
        QVERIFY2(Thumbnailer::startUp(&error), error.c_str());
        QVERIFY(m_dir.isValid());
    }

    void eachTypeTurnedAndShrunk_data()
    {
        QTest::addColumn<QStringList>("convert");
        QTest::addColumn<int>("orientation");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // The expected colour near the corner after turning. It tells a turned image from one that
        // merely has the right size.
        QTest::addColumn<QList<int>>("topLeft");
        const QList<int> red{255, 0, 0};
        const QList<int> blue{0, 0, 255};
        const QStringList none;
        const QStringList interlaced{QStringLiteral("-interlace"), QStringLiteral("plane")};
        // The longer side comes down to 320 and the other follows: 400 x 200 times 0.8 is 320 x
        // 160.
        QTest::newRow("JPEG") << halves(400, 200, none, QStringLiteral("a.jpg")) << 0 << 320 << 160 << red;
        // Rotate 90 CW: the left half comes to the top.
        QTest::newRow("JPEG turned 90") << halves(400, 200, none, QStringLiteral("b.jpg")) << 6 << 160 << 320 << red;
        // Rotate 180: the right half comes to the left.
        QTest::newRow("JPEG turned 180") << halves(400, 200, none, QStringLiteral("c.jpg")) << 3 << 320 << 160 << blue;
        // Progressive and interlaced files store the picture in several passes over its whole
        // area, so they cannot be decoded simply from top to bottom.
        QTest::newRow("progressive JPEG")
            << halves(400, 200, interlaced, QStringLiteral("d.jpg")) << 0 << 320 << 160 << red;
        QTest::newRow("PNG") << halves(400, 200, none, QStringLiteral("e.png")) << 0 << 320 << 160 << red;
        QTest::newRow("PNG turned 90") << halves(400, 200, none, QStringLiteral("f.png")) << 6 << 160 << 320 << red;
        QTest::newRow("interlaced PNG") << halves(400, 200, interlaced, QStringLiteral("g.png")) << 0 << 320 << 160
                                        << red;
        // Its colour is green with an alpha of hex 80, which is 128. Four expected values make
        // near() check the alpha as well, so flattening the image or scaling 16 bits wrongly would
        // fail.
        QTest::newRow("16-bit PNG with alpha")
            << QStringList{QStringLiteral("-size"),  QStringLiteral("200x400"), QStringLiteral("xc:#00ff0080"),
                           QStringLiteral("-depth"), QStringLiteral("16"),      QStringLiteral("h.png")}
            << 0 << 160 << 320 << QList<int>{0, 255, 0, 128};
        QTest::newRow("WebP") << halves(400, 200, none, QStringLiteral("i.webp")) << 0 << 320 << 160 << red;
        QTest::newRow("WebP turned 90") << halves(400, 200, none, QStringLiteral("j.webp")) << 6 << 160 << 320 << red;
        QTest::newRow("BMP") << halves(400, 200, none, QStringLiteral("k.bmp")) << 0 << 320 << 160 << red;
        // Two frames, red then blue: the first is the thumbnail.
        QTest::newRow("animated GIF, its first frame")
            << QStringList{QStringLiteral("-delay"),  QStringLiteral("10"),      QStringLiteral("-size"),
                           QStringLiteral("400x200"), QStringLiteral("xc:red"),  QStringLiteral("-size"),
                           QStringLiteral("400x200"), QStringLiteral("xc:blue"), QStringLiteral("-loop"),
                           QStringLiteral("0"),       QStringLiteral("l.gif")}
            << 0 << 320 << 160 << red;
        QTest::newRow("animated WebP, its first frame")
            << QStringList{QStringLiteral("-delay"),  QStringLiteral("10"),      QStringLiteral("-size"),
                           QStringLiteral("400x200"), QStringLiteral("xc:red"),  QStringLiteral("-size"),
                           QStringLiteral("400x200"), QStringLiteral("xc:blue"), QStringLiteral("-loop"),
                           QStringLiteral("0"),       QStringLiteral("m.webp")}
            << 0 << 320 << 160 << red;
        // Both sides are already below 320, so the size has to stay as it is.
        QTest::newRow("small, not enlarged") << halves(100, 60, none, QStringLiteral("n.png")) << 0 << 100 << 60 << red;
        // Turning still happens without any shrinking, so 100 x 60 becomes 60 x 100.
        QTest::newRow("small, turned") << halves(100, 60, none, QStringLiteral("o.jpg")) << 6 << 60 << 100 << red;
    }

    void eachTypeTurnedAndShrunk()
    {
        QFETCH(QStringList, convert);
        QFETCH(int, orientation);
        const std::string image = fixture(convert, orientation);
        // Stops here when a tool failed, so that a missing fixture is not taken for a fault of the
        // thumbnailer.
        QVERIFY(!image.empty());
        const Thumbnail thumbnail = Thumbnailer(hostLimits()).make(image);
        // Compared as int, so that a failure prints both numbers.
        QCOMPARE(int(thumbnail.outcome), int(Thumbnail::Outcome::Made));
        QVERIFY(thumbnail.webp.size() <= Thumbnailer::kMaxBytes);
        // A WebP file is a RIFF container and starts with these four letters.
        QVERIFY(thumbnail.webp.starts_with("RIFF"));
        const Pixels read = readBack(thumbnail.webp);
        QTEST(read.width, "width");
        QTEST(read.height, "height");
        // Fetched by hand and not compared with QTEST, because the colour needs the tolerance of
        // near().
        QFETCH(QList<int>, topLeft);
        // value() gives 0 for a band that is not there, so the message can be built even when
        // readBack() returned no pixel.
        QVERIFY2(near(read.topLeft, topLeft), qPrintable(QStringLiteral("%1,%2,%3")
                                                             .arg(read.topLeft.value(0))
                                                             .arg(read.topLeft.value(1))
                                                             .arg(read.topLeft.value(2))));
    }

    void whatCannotBeMade_data()
    {
        // A short word that the test turns into an image and, for some kinds, into tighter limits.
        // The rows hold only the word because the fixtures need the tools to be run.
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("outcome");
        // Unsupported is for data that is not of a type the host takes. Unreadable is for a known
        // type whose content is broken.
        QTest::newRow("PSD") << QByteArray("psd") << int(Thumbnail::Outcome::Unsupported);
        QTest::newRow("text") << QByteArray("text") << int(Thumbnail::Outcome::Unsupported);
        QTest::newRow("JPEG of noise") << QByteArray("noise") << int(Thumbnail::Outcome::Unreadable);
        QTest::newRow("PNG cut short") << QByteArray("cut") << int(Thumbnail::Outcome::Unreadable);
        // Its chunks are whole, but its image data is no zlib stream.
        QTest::newRow("PNG of noise") << QByteArray("noisy") << int(Thumbnail::Outcome::Unreadable);
        QTest::newRow("JPEG cut in half") << QByteArray("half") << int(Thumbnail::Outcome::Unreadable);
        QTest::newRow("PNG without its size") << QByteArray("sizeless") << int(Thumbnail::Outcome::Unreadable);
        QTest::newRow("past the pixel limit") << QByteArray("pixels") << int(Thumbnail::Outcome::TooManyPixels);
        // Within the pixel limit, but its screen would take 400 MB to decode.
        QTest::newRow("GIF claiming 10000 x 10000") << QByteArray("bomb") << int(Thumbnail::Outcome::TooManyPixels);
        QTest::newRow("interlaced PNG past the memory limit")
            << QByteArray("interlaced") << int(Thumbnail::Outcome::TooManyPixels);
        QTest::newRow("past its time") << QByteArray("slow") << int(Thumbnail::Outcome::TooSlow);
    }

    void whatCannotBeMade()
    {
        QFETCH(QByteArray, kind);
        // Starts from the host's limits; a kind that tests a limit lowers just that one.
        ThumbnailLimits limits = hostLimits();
        std::string image;
        const QStringList none;
        if (kind == "psd") {
            image = fixture(halves(40, 20, none, QStringLiteral("p.psd")));
        } else if (kind == "text") {
            // Begins like a GIF, but a space stands where the version's last letter should be, so
            // it must count as no known type rather than as a broken GIF.
            image = "GIF89 is not a header";
        } else if (kind == "noise") {
            // The first 300 bytes are a real JPEG's, enough for the type to be recognised, and
            // 4000 bytes of noise follow.
            image = fixture(halves(400, 200, none, QStringLiteral("q.jpg"))).substr(0, 300);
            // The same noise in each run: 0, 138, 25 and so on. The values go up to 250, so the
            // byte 0xFF, which begins a JPEG marker, never comes up.
            for (int i = 0; i < 4000; ++i)
                image += char((i * 7919) % 251);
        } else if (kind == "cut") {
            // The signature and the header chunk take 33 bytes, so the size can still be read and
            // the failure comes later, where the pixels should be.
            image = fixture(halves(400, 200, none, QStringLiteral("r.png"))).substr(0, 60);
        } else if (kind == "noisy") {
            image = fixture(halves(400, 200, none, QStringLiteral("r2.png")));
            // Points at the first byte after the chunk's name, where the compressed data begins.
            const std::size_t data = image.find("IDAT") + 4;
            // Leaves the first two bytes, the place of the zlib header, and the last 16, which is
            // the length of a chunk's checksum (4) and an empty IEND chunk (12). The length of the
            // file does not change.
            for (std::size_t i = data + 2; i < image.size() - 16; ++i)
                image[i] = char((i * 7919) % 251);
        } else if (kind == "half") {
            // The plasma pattern has detail all over, so half of the file really lacks a good part
            // of the picture, which plain colours might not show.
            image = fixture({QStringLiteral("-size"), QStringLiteral("800x600"), QStringLiteral("plasma:"),
                             QStringLiteral("r3.jpg")});
            // The upper rows can still be decoded, but a picture with its lower part missing must
            // be refused, not returned as a thumbnail.
            image.resize(image.size() / 2);
        } else if (kind == "sizeless") {
            // A right signature, so the type is known, followed by text where the header chunk
            // should be.
            image = std::string("\x89PNG\r\n\x1A\n", 8) + "no header";
        } else if (kind == "pixels") {
            image = fixture(halves(400, 200, none, QStringLiteral("s.png")));
            // One less than the image's 80,000 pixels, to test the edge of the limit.
            limits.maxPixels = 400 * 200 - 1;
        } else if (kind == "bomb") {
            // A screen of 10000 x 10000 and one tiny frame.
            image = std::string("GIF89a\x10\x27\x10\x27\0\0\0\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0\x3B", 30);
        } else if (kind == "interlaced") {
            image = fixture(
                halves(400, 200, {QStringLiteral("-interlace"), QStringLiteral("plane")}, QStringLiteral("t.png")));
            // One byte less than 640,000, which is 8 bytes for each of the 80,000 pixels. An
            // interlaced image has to be held whole while it is decoded, so it must go over this
            // limit.
            limits.maxDecodedBytes = 400 * 200 * 8 - 1;
            // The same image read a few rows at a time stays within it.
            const Thumbnail plain = Thumbnailer(limits).make(fixture(halves(400, 200, none, QStringLiteral("u.png"))));
            // Shows that the refusal comes from the interlacing and not from a limit too low for
            // any image of this size.
            QCOMPARE(int(plain.outcome), int(Thumbnail::Outcome::Made));
        } else if (kind == "slow") {
            // A deadline that has passed before the first tile: the decoding is killed, whatever the machine's speed.
            image = fixture({QStringLiteral("-size"), QStringLiteral("2000x1500"), QStringLiteral("plasma:"),
                             QStringLiteral("v.jpg")});
            limits.timeLimit = std::chrono::milliseconds(0);
        }
        // Catches a tool that failed, before its empty result could be counted as an unreadable
        // image.
        QVERIFY(!image.empty());
        const Thumbnail thumbnail = Thumbnailer(limits).make(image);
        QTEST(int(thumbnail.outcome), "outcome");
        // A thumbnail that was not made carries no bytes, whatever the reason.
        QVERIFY(thumbnail.webp.empty());
    }

    // A photo's location and camera tags, and its colour profile, stay out of its thumbnail: no Exif, XMP or ICC chunk.
    void noMetadataInTheThumbnail()
    {
        // Tagged with orientation 6 first, so that the end of the test can see the tag was obeyed
        // although it is not passed on.
        std::string image = fixture(halves(400, 200, {}, QStringLiteral("meta.jpg")), 6);
        QVERIFY(!image.empty());
        QVERIFY(
            run(QStringLiteral("exiftool"),
                {QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-GPSLatitude=48.8584"),
                 QStringLiteral("-GPSLatitudeRef=N"), QStringLiteral("-Make=Acme"),
                 QStringLiteral("-XMP-dc:Creator=Someone"), QStringLiteral("meta.jpg")}));
        QFile file(m_dir.filePath(QStringLiteral("meta.jpg")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Read again from the disk, since the bytes fixture() returned are from before these tags
        // were written.
        image = file.readAll().toStdString();
        const Thumbnail thumbnail = Thumbnailer(hostLimits()).make(image);
        QCOMPARE(int(thumbnail.outcome), int(Thumbnail::Outcome::Made));
        // The first three are names of WebP chunks, four characters long, hence the space after
        // XMP. The last two are tag values, which would show up if they were carried over in some
        // other place.
        for (const char* chunk : {"EXIF", "XMP ", "ICCP", "Acme", "Someone"})
            QVERIFY2(thumbnail.webp.find(chunk) == std::string::npos, chunk);
        // Turned all the same.
        QCOMPARE(readBack(thumbnail.webp).height, 320);
    }

    // A photo in another colour space (Display P3, as phones take them) comes out in sRGB, since the thumbnail carries
    // no profile: pure red stays pure red rather than a dull one.
    void wideGamutComesOutInSrgb()
    {
        VipsImage* black = nullptr;
        QVERIFY(vips_black(&black, 64, 64, "bands", 3, nullptr) == 0);
        // Takes over the reference, so the image is released even when a later check fails and
        // returns early. The same is done for the two images below.
        std::unique_ptr<VipsImage, decltype(&g_object_unref)> blackHeld(black, g_object_unref);
        double scale[3] = {1, 1, 1};
        double red[3] = {255, 0, 0};
        VipsImage* srgb = nullptr;
        // Computes value * scale + offset for each band: black is 0, so the result is 0 * 1 + 255
        // for red and 0 for the others. "uchar" keeps it at 8 bits.
        QVERIFY(vips_linear(black, &srgb, scale, red, 3, "uchar", TRUE, nullptr) == 0);
        std::unique_ptr<VipsImage, decltype(&g_object_unref)> srgbHeld(srgb, g_object_unref);
        VipsImage* p3 = nullptr;
        // Both names are profiles built into libvips. The input has to be named, since the image
        // made above has no profile of its own. Pure sRGB red becomes roughly 234, 51, 35 in P3
        // numbers, and the result carries the P3 profile.
        QVERIFY(vips_icc_transform(srgb, &p3, "p3", "input_profile", "srgb", nullptr) == 0);
        std::unique_ptr<VipsImage, decltype(&g_object_unref)> p3Held(p3, g_object_unref);
        void* saved = nullptr;
        std::size_t length = 0;
        // The profile is saved with the JPEG, and the thumbnailer has to use it to get back to
        // pure red. The high quality keeps coding errors well below the tolerance.
        QVERIFY(vips_jpegsave_buffer(p3, &saved, &length, "Q", 95, nullptr) == 0);
        // Copied first, because the buffer belongs to this function and is released on the next
        // line.
        const std::string image(static_cast<const char*>(saved), length);
        g_free(saved);

        const Thumbnail thumbnail = Thumbnailer(hostLimits()).make(image);
        QCOMPARE(int(thumbnail.outcome), int(Thumbnail::Outcome::Made));
        const Pixels read = readBack(thumbnail.webp);
        // If the profile were dropped without converting, the numbers would stay near 234, 51, 35,
        // and green alone would be 51 away from its expected 0, far past the tolerance.
        QVERIFY2(near(read.topLeft, {255, 0, 0}), qPrintable(QStringLiteral("%1,%2,%3")
                                                                 .arg(read.topLeft.value(0))
                                                                 .arg(read.topLeft.value(1))
                                                                 .arg(read.topLeft.value(2))));
    }

    // Several threads make thumbnails at once, as the host's pool does, each of its own image and limits.
    void manyAtOnce()
    {
        const std::string wide = fixture(halves(800, 400, {}, QStringLiteral("w.jpg")));
        const std::string tall = fixture(halves(300, 900, {}, QStringLiteral("x.png")), 0);
        QVERIFY(!wide.empty() && !tall.empty());
        // Declared after the two images on purpose: the threads read them by reference. A future
        // from std::async waits for its thread when it is destroyed, so even an early return keeps
        // the images alive long enough.
        std::vector<std::future<Thumbnail>> made;
        for (int i = 0; i < 8; ++i)
            made.push_back(std::async(std::launch::async, [&, i] {
                // Limits are made inside the thread, so a lowered one cannot reach the others. i
                // is captured by value because the loop goes on changing it.
                ThumbnailLimits limits = hostLimits();
                // True for 3 and 7. Both are odd and so use the tall image, whose 270,000 pixels
                // are far over 1000.
                if (i % 4 == 3)
                    limits.maxPixels = 1000;
                return Thumbnailer(limits).make(i % 2 ? tall : wide);
            }));
        for (int i = 0; i < 8; ++i) {
            // Waits for thumbnail i. The results are in the order of starting, whichever thread
            // ends first, so the same tests on i tell what to expect.
            const Thumbnail thumbnail = made[std::size_t(i)].get();
            if (i % 4 == 3) {
                QCOMPARE(int(thumbnail.outcome), int(Thumbnail::Outcome::TooManyPixels));
                continue;
            }
            QCOMPARE(int(thumbnail.outcome), int(Thumbnail::Outcome::Made));
            const Pixels read = readBack(thumbnail.webp);
            // The tall image shrinks from 300 x 900 to a height of 320, and 300 * 320 / 900 is
            // 106.67, rounded to 107. The wide one goes from 800 x 400 to 320 x 160.
            QCOMPARE(read.width, i % 2 ? 107 : 320);
            QCOMPARE(read.height, i % 2 ? 320 : 160);
        }
    }
};

QTEST_GUILESS_MAIN(TestThumbnailer)
#include "tst_thumbnailer.moc"
