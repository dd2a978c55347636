// What every image store promises, as one table run against the local folder and against S3 on a real Ceph RADOS
// Gateway: an upload becomes an image under the name of its hash, the same bytes twice are one image, an image opens
// with its bytes, an unknown id opens nothing, and an upload that never commits leaves nothing behind. The records
// beside the images are read, listed a page at a time and removed alike, and only one of two writers at once creates
// one.
#include "CephS3.h"
#include "s3/S3Store.h"
#include "store/LocalStore.h"
#include "store/Records.h"

#include <QCryptographicHash>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <thread>

#include <curl/curl.h>

namespace {
// Given to both commit() and open(). Its first part is also the ending of a stored name, as in
// "<id>.png".
const ImageType kPng{"png", "image/png"};

QByteArray pngBytes(const QByteArray& tail)
{
    // The length is spelled out because the literal holds zero bytes, and without it the array
    // would end at the first one. The 24 bytes are the signature (8), the chunk length (4), "IHDR"
    // (4), a width of 16 (4) and a height of 8 (4).
    return QByteArray("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x10\0\0\0\x08", 24) + tail;
}

// Some bytes of an opened image from an offset, through its file, its reader or the bytes it holds.
long readAt(StoredImage& image, std::uint64_t offset, char* buffer, std::size_t size)
{
    // An opened image comes in one of three forms, tried in this order. pread() takes its own
    // offset, so reads do not depend on a file position left by an earlier one.
    if (image.fd)
        return long(::pread(image.fd.get(), buffer, size, off_t(offset)));
    if (image.reader)
        return image.reader->read(offset, buffer, size);
    // An offset at or past the end gives 0, as the unsigned subtraction would otherwise wrap round
    // to a huge count. With 100 bytes held, an offset of 90 and a buffer of 4096, the count is 10.
    const std::size_t count = offset < image.bytes->size() ? std::min(size, image.bytes->size() - offset) : 0;
    std::memcpy(buffer, image.bytes->data() + offset, count);
    return long(count);
}

// Every byte of an opened image, in small steps as a server would take them.
QByteArray readAll(StoredImage& image)
{
    QByteArray bytes;
    char buffer[4096];
    // The offset moves on by what was really read, so short reads are fine. Full steps of 4096
    // take 74 rounds for an image of 300,024 bytes.
    for (std::uint64_t offset = 0; offset < image.size;) {
        const long got = readAt(image, offset, buffer, sizeof buffer);
        // An error or an early end stops the loop. The result is then shorter than image.size, and
        // the caller's comparison with the uploaded bytes fails.
        if (got <= 0)
            break;
        bytes.append(buffer, got);
        offset += std::uint64_t(got);
    }
    return bytes;
}
} // namespace

// Runs each test slot once for each row of its _data function. For a row, init() builds a fresh
// store over an empty temporary folder, the slot works through store(), and cleanup() takes both
// away; the Ceph gateway is started once and shared by all S3 rows. init() fetches the columns
// "s3" and "memory", so a new _data function has to supply both, whatever else it adds.
class TestStoreContract : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void aCommittedUploadOpensWithItsBytes_data() { stores(); }
    void aCommittedUploadOpensWithItsBytes();
    void theSameBytesTwiceAreOneImageWithOneName_data() { stores(); }
    void theSameBytesTwiceAreOneImageWithOneName();
    void anUnknownOrMalformedIdOpensNothing_data() { stores(); }
    void anUnknownOrMalformedIdOpensNothing();
    void anUploadThatNeverCommitsLeavesNothing_data() { stores(); }
    void anUploadThatNeverCommitsLeavesNothing();
    void aRangeFromTheMiddleReadsThoseBytes_data() { stores(); }
    void aRangeFromTheMiddleReadsThoseBytes();
    void aRemovedIdIsGoneAndStaysBlocked_data() { stores(); }
    void aRemovedIdIsGoneAndStaysBlocked();
    void aReachableStoreIsHealthy_data() { stores(); }
    void aReachableStoreIsHealthy();

    void aRecordIsWrittenReadListedAndRemoved_data() { recordStores(); }
    void aRecordIsWrittenReadListedAndRemoved();
    void aLongListIsReadAPageAtATime_data() { recordStores(); }
    void aLongListIsReadAPageAtATime();
    void ofTwoWritersAtOnceOnlyOneCreatesARecord_data() { recordStores(); }
    void ofTwoWritersAtOnceOnlyOneCreatesARecord();
    // Has rows of its own rather than recordStores(), because it needs a "key" column beside the
    // two that init() reads.
    void aKeyOfTheWrongShapeTouchesNothing_data();
    void aKeyOfTheWrongShapeTouchesNothing();
    void aValuePastTheLimitIsRefused_data() { recordStores(); }
    void aValuePastTheLimitIsRefused();
    void aStoreThatCannotAnswerSaysSoRatherThanNoRecord_data() { recordStores(); }
    void aStoreThatCannotAnswerSaysSoRatherThanNoRecord();

private:
    void stores();
    // Records do not depend on the images held in memory: one S3 row.
    void recordStores();
    // Valid between init() and cleanup() of one row; do not keep the reference longer.
    Store& store();
    // Names stored under the store's images, and files waiting in its temporary folder.
    int imageCount();
    QStringList temporaryFiles() const;
    // Returns the stored name, ending included, or an empty string when the upload or the commit
    // failed.
    std::string commit(const QByteArray& bytes);

    // Stays null when a Ceph tool is missing, which is how init() knows to skip the S3 rows.
    std::unique_ptr<CephS3> m_ceph;
    // Declared before m_store, so that the store is destroyed first and never outlives the folder
    // it was given.
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<Store> m_store;
    // Set in S3 rows alone; imageCount() reads it only when m_s3 is true.
    QString m_prefix;
    bool m_s3 = false;
    // Counts the S3 rows set up so far. It is not reset between tests, as two rows with one number
    // would share a prefix and see each other's objects.
    int m_run = 0;
};

void TestStoreContract::initTestCase()
{
    // Comes before the gateway, the stores and the threads of the writers' test, and is paired
    // with the one cleanup in cleanupTestCase().
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A plain return instead of QSKIP, which in this function would skip the LocalStore rows as
    // well.
    if (!CephS3::missingTool().isEmpty())
        return; // the S3 rows skip
    m_ceph = std::make_unique<CephS3>();
    // Tools that are there but a gateway that does not come up is a failure, not a skip: Qt Test
    // then runs none of the test functions.
    QVERIFY2(m_ceph->up(), qPrintable(m_ceph->error()));
}

void TestStoreContract::cleanupTestCase()
{
    // The gateway object goes first, while libcurl is still initialised.
    m_ceph.reset();
    curl_global_cleanup();
}

// The rows for images. S3 appears twice, with the default cache and with none, so the same
// promises are checked for both settings. The column types must match the QFETCH calls in init()
// exactly, hence quint64.
void TestStoreContract::stores()
{
    QTest::addColumn<bool>("s3");
    QTest::addColumn<quint64>("memory"); // for images read from S3
    QTest::newRow("LocalStore") << false << quint64(0);
    QTest::newRow("S3Store on Ceph RGW") << true << quint64(S3Config::kDefaultCacheBytes);
    QTest::newRow("S3Store on Ceph RGW, reading every time") << true << quint64(0);
}

void TestStoreContract::recordStores()
{
    QTest::addColumn<bool>("s3");
    // Fixed at 0 in these rows, but the column has to exist because init() fetches it for S3.
    QTest::addColumn<quint64>("memory");
    QTest::newRow("LocalStore") << false << quint64(0);
    QTest::newRow("S3Store on Ceph RGW") << true << quint64(0);
}

void TestStoreContract::init()
{
    // Qt Test selects the row before it calls init(), so the row's values can be fetched here as
    // well as in the test itself.
    QFETCH(bool, s3);
    m_s3 = s3;
    m_folder = std::make_unique<QTemporaryDir>();
    if (!s3) {
        // The local row ends here: it needs no gateway, no prefix and no memory setting.
        m_store = std::make_unique<LocalStore>(m_folder->path().toStdString());
        return;
    }
    if (!m_ceph)
        QSKIP(qPrintable(CephS3::missingTool()
                         + QStringLiteral(" is missing: apt-get install ceph-mon ceph-osd radosgw ceph-common")));
    S3Config config;
    config.endpoint = m_ceph->endpoint().toStdString();
    config.bucket = m_ceph->bucket().toStdString();
    // The first S3 row gets "contract-1/" below the run's prefix, the next "contract-2/". Counts
    // and listings that expect an empty store rely on this.
    m_prefix = m_ceph->runPrefix() + QStringLiteral("contract-%1/").arg(++m_run); // each test sees a bucket of its own
    config.prefix = m_prefix.toStdString();
    config.keysFile = m_ceph->keysFile().toStdString();
    QFETCH(quint64, memory);
    config.cacheBytes = memory;
    // An empty result means success. The call has to follow the setting of keysFile and come
    // before the config is moved away below.
    QVERIFY(!loadS3Keys(config));
    // The config is given up here and must not be read afterwards. The folder is the same one a
    // LocalStore would get, so temporaryFiles() works for both kinds.
    auto connected = S3Store::connect(std::move(config), m_folder->path().toStdString());
    // connect() gives either a store or a message. get_if asks which one it is, since std::get on
    // the wrong alternative would throw, and the message becomes the text of the failure.
    QVERIFY2(std::holds_alternative<std::unique_ptr<S3Store>>(connected),
             std::get_if<std::string>(&connected) ? std::get<std::string>(connected).c_str() : "");
    m_store = std::move(std::get<std::unique_ptr<S3Store>>(connected));
}

void TestStoreContract::cleanup()
{
    // The store goes before the folder it works in, so nothing it does while closing finds the
    // folder already deleted.
    m_store.reset();
    m_folder.reset();
}

Store& TestStoreContract::store()
{
    return *m_store;
}

int TestStoreContract::imageCount()
{
    if (m_s3)
        return m_ceph->objectCount(m_prefix);
    // A folder that does not exist yet lists as empty, so a store with no upload so far counts 0.
    return int(QDir(m_folder->filePath(QStringLiteral("i"))).entryList(QDir::Files).size());
}

QStringList TestStoreContract::temporaryFiles() const
{
    // QDir::Hidden makes names that begin with a dot count too. A missing folder gives an empty
    // list, the same as a folder with nothing left in it.
    return QDir(m_folder->filePath(QStringLiteral(".incoming"))).entryList(QDir::Files | QDir::Hidden);
}

std::string TestStoreContract::commit(const QByteArray& bytes)
{
    auto ingest = store().begin();
    // In pieces, as a form arrives.
    for (qsizetype at = 0; at < bytes.size(); at += 1000)
        if (!ingest->append(bytes.constData() + at, std::size_t(std::min<qsizetype>(1000, bytes.size() - at))))
            return {};
    // The upload's ownership passes to the store here. Any result other than a name becomes an
    // empty string, so the reason for a failure is not kept.
    auto stored = store().commit(std::move(ingest), kPng);
    const auto* name = std::get_if<std::string>(&stored);
    return name ? *name : std::string();
}

void TestStoreContract::aCommittedUploadOpensWithItsBytes()
{
    const QByteArray bytes = pngBytes(QByteArray(300'000, 'a'));
    const std::string name = commit(bytes);

    // The id is the first 128 bits of the bytes' SHA-256, in base64url.
    const QByteArray hash = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).left(16);
    QCOMPARE(QString::fromStdString(name),
             QString::fromLatin1(hash.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
                 + QStringLiteral(".png"));
    // open() takes the bare id and the type apart, so the ".png" is cut from the name first.
    auto image = store().open(name.substr(0, kIdLength), kPng);
    QVERIFY(image);
    QCOMPARE(image->size, std::uint64_t(bytes.size()));
    QVERIFY(readAll(*image) == bytes);
    QCOMPARE(imageCount(), 1);
    QCOMPARE(temporaryFiles(), QStringList());
}

void TestStoreContract::theSameBytesTwiceAreOneImageWithOneName()
{
    const QByteArray bytes = pngBytes("twice");
    const std::string first = commit(bytes);
    const std::string second = commit(bytes);
    // Without this check two failed commits would pass as equal, both being empty strings.
    QVERIFY(!first.empty());
    QCOMPARE(second, first);
    QCOMPARE(imageCount(), 1);
    // The second upload wrote a temporary file of its own, and that one must go too although it
    // added no image.
    QCOMPARE(temporaryFiles(), QStringList());
}

void TestStoreContract::anUnknownOrMalformedIdOpensNothing()
{
    // Something is stored first, so that the refusals below come from the ids and not from an
    // empty store.
    const std::string name = commit(pngBytes("known"));
    QVERIFY(!store().open("AAAAAAAAAAAAAAAAAAAAAA", kPng));
    QVERIFY(!store().open(name.substr(0, kIdLength), ImageType{"gif", "image/gif"})); // the id, another type
    // An id that climbs out of the store's folder must be turned down, not followed as a path.
    QVERIFY(!store().open("../../../../etc/passwd", kPng));
    QVERIFY(!store().open("", kPng));
}

void TestStoreContract::anUploadThatNeverCommitsLeavesNothing()
{
    {
        // The inner braces matter: the upload has to be destroyed, uncommitted, before the checks
        // below, because its destruction is what removes the temporary file.
        auto ingest = store().begin();
        QVERIFY(ingest->append("\x89PNG\r\n\x1A\n", 8));
        QCOMPARE(temporaryFiles().size(), 1); // kept on disk while it arrives
    }                                         // the client went away
    QCOMPARE(temporaryFiles(), QStringList());
    QCOMPARE(imageCount(), 0);
}

void TestStoreContract::aRangeFromTheMiddleReadsThoseBytes()
{
    QByteArray bytes = pngBytes({});
    // Running numbers ("0123456789101112...") make the content differ from place to place, so a
    // read at the wrong offset gives the wrong bytes. A filling of one repeated letter would hide
    // that.
    for (int i = 0; bytes.size() < 200'000; ++i)
        bytes += QByteArray::number(i);
    const std::string name = commit(bytes);
    auto image = store().open(name.substr(0, kIdLength), kPng);
    QVERIFY(image);
    char buffer[100];
    // Not a multiple of a usual block size (36 * 4096 + 2545), and far enough from the end that
    // 100 bytes remain.
    const std::uint64_t offset = 150'001;
    const long got = readAt(*image, offset, buffer, sizeof buffer);
    // A read may give fewer bytes than asked for, so only the count that arrived is compared
    // below.
    QVERIFY(got > 0);
    QCOMPARE(QByteArray(buffer, got), bytes.mid(qsizetype(offset), got));
}

void TestStoreContract::aRemovedIdIsGoneAndStaysBlocked()
{
    const std::string name = commit(pngBytes("taken down"));
    const std::string id = name.substr(0, kIdLength);
    // Shows that the block seen later comes from remove() and was not there from the start.
    QVERIFY(!store().isBlocked(id));

    // remove() takes the id alone and answers with the full names it deleted.
    QCOMPARE(store().remove(id), std::vector<std::string>{name});

    QVERIFY(store().isBlocked(id));
    QVERIFY(!store().open(id, kPng));
    QCOMPARE(imageCount(), 0);
    // Nothing there, nothing deleted. Hosts on an object store may still hold it in memory, so that store blocks it
    // all the same; a folder has nothing else to keep it.
    QCOMPARE(store().remove("AAAAAAAAAAAAAAAAAAAAAA"), std::vector<std::string>{});
    QCOMPARE(store().isBlocked("AAAAAAAAAAAAAAAAAAAAAA"), store().remote());
}

void TestStoreContract::aReachableStoreIsHealthy()
{
    QVERIFY(store().healthy());
    // Whatever the health check tries out, it may leave no file behind.
    QCOMPARE(temporaryFiles(), QStringList());
}

namespace {
// Unwraps an answer of the records. A failure is logged with its status and becomes T{}: false for
// put(), no record for get(), an empty list for list().
template <typename T> T value(const std::variant<T, HostError>& result)
{
    if (const HostError* error = std::get_if<HostError>(&result)) {
        qWarning("the store said %d %s", error->status, error->message.c_str());
        return T{};
    }
    return std::get<T>(result);
}

using Keys = std::vector<std::string>;
} // namespace

void TestStoreContract::aRecordIsWrittenReadListedAndRemoved()
{
    Records& records = store().records();
    QVERIFY(!value(records.get("tokens/one")));
    QCOMPARE(value(records.put("tokens/one", "1", Records::Write::Always)), true);
    // Always overwrites. The new value holds a zero byte and 0xFF, with its length of 4 given, so
    // a store that treats values as C strings or as UTF-8 text would change it.
    QCOMPARE(value(records.put("tokens/one", std::string("\0\xFF{}", 4), Records::Write::Always)), true);
    QCOMPARE(value(records.get("tokens/one")), std::optional<std::string>(std::string("\0\xFF{}", 4)));
    // A key that is taken is an ordinary answer, false, not an error, and the next line checks
    // that the old value stayed.
    QCOMPARE(value(records.put("tokens/one", "again", Records::Write::OnlyIfNew)), false);
    QCOMPARE(value(records.get("tokens/one")), std::optional<std::string>(std::string("\0\xFF{}", 4)));
    // An empty value is still a record: get() must return an empty string, not nothing.
    QCOMPARE(value(records.put("tokens/two", "", Records::Write::OnlyIfNew)), true);
    QCOMPARE(value(records.get("tokens/two")), std::optional<std::string>(""));
    QCOMPARE(value(records.put("tokens.list", "beside", Records::Write::Always)), true);
    QCOMPARE(value(records.put("claims/a/b", "deeper", Records::Write::Always)), true);

    // Byte order over the whole key: '.' comes before '/'.
    QCOMPARE(value(records.list("", 10)), (Keys{"claims/a/b", "tokens.list", "tokens/one", "tokens/two"}));
    QCOMPARE(value(records.list("tokens/", 10)), (Keys{"tokens/one", "tokens/two"}));
    // The prefix is compared as text, not as a folder name, so without the final '/' it also
    // matches "tokens.list".
    QCOMPARE(value(records.list("tokens", 10)), (Keys{"tokens.list", "tokens/one", "tokens/two"}));
    QCOMPARE(value(records.list("claims/a/", 10)), (Keys{"claims/a/b"}));
    QCOMPARE(value(records.list("nothing/", 10)), Keys{});

    // remove() returns an error or nothing, so an empty result is the success.
    QVERIFY(!records.remove("tokens/one"));
    QVERIFY(!records.remove("tokens/one")); // gone already: no failure
    QVERIFY(!records.remove("claims/a/b"));
    QVERIFY(!value(records.get("tokens/one")));
    QCOMPARE(value(records.list("", 10)), (Keys{"tokens.list", "tokens/two"}));
    // What was removed may be created again.
    QCOMPARE(value(records.put("claims/a/b", "again", Records::Write::OnlyIfNew)), true);
    QCOMPARE(imageCount(), 0); // records are not images
}

void TestStoreContract::aLongListIsReadAPageAtATime()
{
    Records& records = store().records();
    Keys written;
    for (int i = 0; i < 25; ++i) {
        // Starting from 1000 keeps the numbers four digits long, so byte order and counting order
        // agree. With plain numbers "t/10" would come before "t/2".
        written.push_back("t/" + std::to_string(1000 + i));
        QCOMPARE(value(records.put(written.back(), "x", Records::Write::OnlyIfNew)), true);
    }
    // Lies just past the prefix, so a listing that runs on beyond "t/" would pick it up.
    QCOMPARE(value(records.put("u/0", "x", Records::Write::Always)), true);
    Keys read;
    std::string after;
    // The 25 keys come as pages of 7, 7, 7 and 4, and the short page ends the loop. The bound of
    // 20 stops a store that keeps returning the same page.
    for (int page = 0; page < 20; ++page) {
        const Keys keys = value(records.list("t/", 7, after));
        QVERIFY(keys.size() <= 7);
        read.insert(read.end(), keys.begin(), keys.end());
        if (keys.size() < 7)
            break;
        // The last key seen is where the next page starts, and it is not repeated there. The page
        // is full at this point, so back() has an element to return.
        after = keys.back();
    }
    QCOMPARE(read, written);
    // From after a key that is not there, and from before the prefix.
    QCOMPARE(value(records.list("t/", 2, "t/1010x")), (Keys{"t/1011", "t/1012"}));
    QCOMPARE(value(records.list("t/", 1, "a")), (Keys{"t/1000"}));
    // A limit of 0 is allowed and gives an empty page, not an error.
    QCOMPARE(value(records.list("t/", 0)), Keys{});
}

void TestStoreContract::ofTwoWritersAtOnceOnlyOneCreatesARecord()
{
    Records& records = store().records();
    for (int round = 0; round < 10; ++round) {
        const std::string key = "race/" + std::to_string(round);
        // One result for each thread, so the two writers share nothing but the store.
        std::variant<bool, HostError> first, second;
        {
            // A jthread joins when it is destroyed, so both results are complete once the braces
            // close. With the reads inside the braces they would race with the writers.
            std::jthread a([&] { first = records.put(key, "first", Records::Write::OnlyIfNew); });
            std::jthread b([&] { second = records.put(key, "second", Records::Write::OnlyIfNew); });
        }
        const bool firstWon = value(first);
        // Fails when both writers claim the record as well as when neither does.
        QVERIFY2(firstWon != value(second), key.c_str());
        QCOMPARE(value(records.get(key)), std::optional<std::string>(firstWon ? "first" : "second"));
    }
}

void TestStoreContract::aKeyOfTheWrongShapeTouchesNothing_data()
{
    QTest::addColumn<bool>("s3");
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<QByteArray>("key");
    // Thirteen keys for each store: empty, with a slash too many, with a part that starts with a
    // dot, or with a character that is not allowed. The row names are percent-encoded, so the
    // newline and the non-ASCII bytes stay printable.
    for (const bool s3 : {false, true})
        for (const char* key : {"", "/root", "end/", "a//b", "../up", "a/../b", ".hidden", "a/.b", "sp ace", "a\\b",
                                "%2F", "a\nb", "\xC3\xA9"})
            QTest::newRow((QByteArray(s3 ? "S3 " : "local ") + QByteArray(key).toPercentEncoding()).constData())
                << s3 << quint64(0) << QByteArray(key);
    QTest::newRow("local, too long") << false << quint64(0) << QByteArray(int(Records::kMaxKeyBytes) + 1, 'a');
    QTest::newRow("S3, too long") << true << quint64(0) << QByteArray(int(Records::kMaxKeyBytes) + 1, 'a');
}

void TestStoreContract::aKeyOfTheWrongShapeTouchesNothing()
{
    QFETCH(QByteArray, key);
    Records& records = store().records();
    const std::string bad = key.toStdString();
    QVERIFY(!Records::validKey(bad));
    // std::get throws when the call did not fail, so a bad key that is accepted cannot go
    // unnoticed.
    QCOMPARE(std::get<HostError>(records.put(bad, "x", Records::Write::Always)).status, 400);
    QCOMPARE(std::get<HostError>(records.get(bad)).status, 400);
    QCOMPARE(records.remove(bad)->status, 400);
    // Here the bad key is the place to start after. An empty one is legal there and means the
    // beginning, so "//" is used instead.
    QCOMPARE(std::get<HostError>(records.list("ok/", 10, bad.empty() ? "//" : bad)).status, 400);
    // Some bad keys are good prefixes: the empty one lists everything, and a prefix may end in
    // '/'. Those are left out.
    if (!bad.empty() && !Records::validPrefix(bad))
        QCOMPARE(std::get<HostError>(records.list(bad, 10)).status, 400);
    // After all the refused calls the store must still be empty, and the local one must not even
    // have made its folder "r".
    QCOMPARE(value(records.list("", 10)), Keys{});
    if (!m_s3)
        QCOMPARE(
            QDir(m_folder->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).contains(QStringLiteral("r")),
            false);
}

void TestStoreContract::aValuePastTheLimitIsRefused()
{
    Records& records = store().records();
    // The limit itself is still allowed; one byte more is answered with 413.
    const std::string most(Records::kMaxValueBytes, 'v');
    QCOMPARE(value(records.put("big/most", most, Records::Write::Always)), true);
    QCOMPARE(value(records.get("big/most")), std::optional<std::string>(most));
    QCOMPARE(std::get<HostError>(records.put("big/more", most + "v", Records::Write::Always)).status, 413);
    // The refused value must not leave a record, not even a shortened one.
    QCOMPARE(value(records.list("big/", 10)), Keys{"big/most"});
}

void TestStoreContract::aStoreThatCannotAnswerSaysSoRatherThanNoRecord()
{
    Records& records = store().records();
    // Written while the store still works, so there is a record to miss. For the local store this
    // also creates the folder that is replaced below.
    QCOMPARE(value(records.put("down/kept", "1", Records::Write::Always)), true);
    // A folder in the records' place that is no folder; a gateway that is gone.
    const QString recordsFolder = m_folder->filePath(QStringLiteral("r"));
    // A failed check returns from the function at once. The guard then starts the gateway again,
    // so that later S3 rows do not fail along with this one.
    auto restart = qScopeGuard([&] {
        if (m_s3)
            m_ceph->startGateway();
    });
    if (m_s3) {
        QVERIFY(m_ceph->stopGateway());
    } else {
        QVERIFY(QDir(recordsFolder).removeRecursively());
        QFile file(recordsFolder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const int unavailable = m_s3 ? 503 : 500;
    for (int call = 0; call < 2; ++call) { // the second with the circuit breaker open
        QCOMPARE(std::get<HostError>(records.get("down/kept")).status, unavailable);
        // This record does not exist, yet the store cannot know that now, so it must report the
        // failure and not "no record".
        QCOMPARE(std::get<HostError>(records.get("down/missing")).status, unavailable);
        QCOMPARE(std::get<HostError>(records.put("down/new", "1", Records::Write::OnlyIfNew)).status, unavailable);
        QCOMPARE(std::get<HostError>(records.list("down/", 10)).status, unavailable);
        // value_or turns a wrongly reported success into status 0, which fails the comparison
        // instead of reading an empty optional.
        QCOMPARE(records.remove("down/kept").value_or(HostError{0, {}}).status, unavailable);
    }
    if (m_s3) {
        // From here the restart is done in the open and its result is checked, so the guard must
        // not start the gateway a second time.
        restart.dismiss();
        QVERIFY(m_ceph->startGateway());
        // Back once the breaker lets a trial through.
        std::optional<std::string> kept;
        // Up to 50 tries with 100 ms between failures, so about five seconds of waiting plus the
        // calls themselves.
        for (int attempt = 0; attempt < 50 && !kept; ++attempt) {
            if (auto got = records.get("down/kept"); std::holds_alternative<std::optional<std::string>>(got))
                kept = std::get<std::optional<std::string>>(got);
            else
                QTest::qWait(100);
        }
        // The record written before the stop has to be there again with its value.
        QCOMPARE(kept, std::optional<std::string>("1"));
    }
}

QTEST_GUILESS_MAIN(TestStoreContract)
#include "tst_store_contract.moc"
