// The host's memory for recently served images: bounded by its capacity, the least recently used going first, and
// never an image too large to share the room with others.
#include "s3/ImageCache.h"

#include <QTest>

namespace {
ImageCache::Bytes bytesOf(std::size_t size)
{
    return std::make_shared<const std::string>(size, 'x');
}
} // namespace

class TestImageCache : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theLeastRecentlyUsedGoesFirst();
    void whatIsKeptIsBounded_data();
    void whatIsKeptIsBounded();
    void anErasedOrReplacedNameHoldsNoOldBytes();
};

void TestImageCache::theLeastRecentlyUsedGoesFirst()
{
    ImageCache cache(8 * 1000);
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"})
        cache.put(name, bytesOf(1000));
    QVERIFY(cache.find("a")); // now the most recent
    cache.put("i", bytesOf(1000));

    QVERIFY(!cache.find("b"));
    for (const char* name : {"a", "c", "i"})
        QVERIFY2(cache.find(name), name);
}

void TestImageCache::whatIsKeptIsBounded_data()
{
    constexpr quint64 kLarge = 64 * 1024 * 1024;
    QTest::addColumn<quint64>("capacity");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<bool>("kept");
    QTest::newRow("an eighth of the whole") << quint64(8000) << quint64(1000) << true;
    QTest::newRow("more than an eighth") << quint64(8000) << quint64(1001) << false;
    QTest::newRow("1 MiB in a large cache") << kLarge << quint64(ImageCache::kLargestEntry) << true;
    QTest::newRow("over 1 MiB in a large cache") << kLarge << quint64(ImageCache::kLargestEntry + 1) << false;
    QTest::newRow("no bytes") << kLarge << quint64(0) << false;
    QTest::newRow("no cache") << quint64(0) << quint64(1) << false;
}

void TestImageCache::whatIsKeptIsBounded()
{
    QFETCH(quint64, capacity);
    QFETCH(quint64, size);
    QFETCH(bool, kept);
    ImageCache cache(capacity);

    QCOMPARE(cache.fits(size), kept);
    cache.put("image", bytesOf(size));
    QCOMPARE(cache.find("image") != nullptr, kept);
}

void TestImageCache::anErasedOrReplacedNameHoldsNoOldBytes()
{
    ImageCache cache(8 * 1000);
    cache.put("a", bytesOf(1000));
    const auto held = cache.find("a");
    cache.erase("a");
    QVERIFY(!cache.find("a"));
    QCOMPARE(held->size(), std::size_t(1000)); // a response still sending them keeps its own

    // The room of what went is free again: eight fit, without pushing out the first.
    cache.put("b", bytesOf(1000));
    cache.put("b", std::make_shared<const std::string>(1000, 'y'));
    QCOMPARE(cache.find("b")->front(), 'y');
    for (const char* name : {"c", "d", "e", "f", "g", "h", "i"})
        cache.put(name, bytesOf(1000));
    QVERIFY(cache.find("b"));
}

QTEST_GUILESS_MAIN(TestImageCache)
#include "tst_image_cache.moc"
