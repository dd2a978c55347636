// The login limits of the host's password file, driven directly: how failures are counted per client and per user,
// and how the table that counts them stays bounded.
#include "access/Logins.h"

#include <QTemporaryDir>
#include <QTest>

#include <crypt.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {
// Cost 4 is the lowest that bcrypt takes, so the many checks in these tests stay quick. With no
// random bytes passed in, the library draws its own, so the hash differs from one call to the
// next.
std::string hashOf(const char* password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt))
        qFatal("no salt");
    // crypt_r() needs the struct zeroed before its first use. The pointer it returns leads into
    // this local, so the result is copied into the std::string before the local goes away.
    crypt_data data{};
    return crypt_r(password, salt, &data);
}
} // namespace

class TestLogins : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();

    void aLockedClientStaysLockedWhileOthersFillTheTable();
    void triesAtOnceGetNoMoreChecksThanTheLimit();
    void aPasswordVerifiedBeforePassesALockOut();
    void guessesFromManyClientsLockTheAccount();

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    std::filesystem::path m_users;
};

void TestLogins::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    m_users = m_folder->filePath(QStringLiteral("users")).toStdString();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // test makes its Logins on the file.
    std::ofstream(m_users) << "ming:" << hashOf("right") << "\n";
}

void TestLogins::aLockedClientStaysLockedWhileOthersFillTheTable()
{
    // The 40 other clients below, each with a user name of its own, are far more than 8.
    Logins logins(m_users, 8);
    for (int i = 0; i < Logins::kMaxFailuresPerMinute; ++i)
        QCOMPARE(logins.check("ming", "guess", "198.51.100.1"), Logins::Outcome::Rejected);
    // Others fill the table many times over, while the locked client keeps trying.
    for (int i = 0; i < 40; ++i) {
        QCOMPARE(logins.check("other" + std::to_string(i), "x", "203.0.113." + std::to_string(i)),
                 Logins::Outcome::Rejected);
        // Asking after each newcomer catches the very step at which the locked client's count
        // would be dropped to make room. Its next guess would then be Rejected again.
        QCOMPARE(logins.check("ming", "guess", "198.51.100.1"), Logins::Outcome::TooManyFailures);
    }
    // Even the right password is refused here, because this Logins has not accepted it before.
    QCOMPARE(logins.check("ming", "right", "198.51.100.1"), Logins::Outcome::TooManyFailures);
}

void TestLogins::triesAtOnceGetNoMoreChecksThanTheLimit()
{
    Logins logins(m_users);
    std::atomic<int> rejected{0};
    std::vector<std::thread> tries;
    for (int i = 0; i < 30; ++i)
        tries.emplace_back([&] {
            if (logins.check("ming", "guess", "198.51.100.1") == Logins::Outcome::Rejected)
                ++rejected;
        });
    for (std::thread& one : tries)
        one.join();
    // Equality checks both sides: a count read before the slow hash but raised after it would let
    // more threads through, and a lost one would let through fewer.
    QCOMPARE(rejected.load(), Logins::kMaxFailuresPerMinute);
}

void TestLogins::aPasswordVerifiedBeforePassesALockOut()
{
    // Many people behind one address: five wrong guesses must not lock out those already logged in.
    Logins logins(m_users);
    QCOMPARE(logins.check("ming", "right", "198.51.100.1"), Logins::Outcome::Accepted);
    for (int i = 0; i < Logins::kMaxFailuresPerMinute; ++i)
        QCOMPARE(logins.check("ming", "guess", "198.51.100.1"), Logins::Outcome::Rejected);
    QCOMPARE(logins.check("ming", "guess", "198.51.100.1"), Logins::Outcome::TooManyFailures);
    QCOMPARE(logins.check("ming", "right", "198.51.100.1"), Logins::Outcome::Accepted);
}

void TestLogins::guessesFromManyClientsLockTheAccount()
{
    Logins logins(m_users);
    // Each guess has a new address, so no client comes near its own limit and the count per user
    // alone can cause the lock. The address after the loop is new too, yet it is refused at its
    // first try.
    for (int i = 0; i < Logins::kMaxFailuresPerAccount; ++i)
        QCOMPARE(logins.check("ming", "guess", "203.0.113." + std::to_string(i)), Logins::Outcome::Rejected);
    QCOMPARE(logins.check("ming", "guess", "198.51.100.1"), Logins::Outcome::TooManyFailures);
    // The same client gets a real check for another name, so the lock belongs to the account and
    // not to the address.
    QCOMPARE(logins.check("wang", "guess", "198.51.100.1"), Logins::Outcome::Rejected); // others are not locked
}

QTEST_GUILESS_MAIN(TestLogins)
#include "tst_logins.moc"
