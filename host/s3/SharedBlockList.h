#pragma once

#include "base/BackgroundLoop.h"
#include "s3/S3Client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

// The ids taken down, as one object that every host on the bucket reads. A thread of its own reads it again every
// second, with a conditional GET that is mostly answered 304, so that reads only ever look at the last list read and
// never wait on the gateway; a commit looks again itself, before and after it stores, so that a removal sticks. A list
// that cannot be trusted (lines that are not ids, past its limit, or gone once it was there) is a fault: the ids known
// stay blocked, it is logged, and uploads are refused until it is mended. `remove` appends to it with a conditional
// write, so that removals at the same moment all land.
class SharedBlockList {
public:
    static constexpr std::chrono::seconds kRecheck{1};
    // A write that lost to another one is tried again from a fresh read, this many times, a random pause of up to
    // kWriteSpreadMs times the attempt's number after each.
    static constexpr int kWriteAttempts = 8;
    static constexpr int kWriteSpreadMs = 50;
    // The list's largest size: about 700,000 ids. One past it is a fault, and `remove` refuses to grow it.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    // Beside the images rather than among them ("i/" gives "i.blocked"): listing or serving the images never meets it.
    explicit SharedBlockList(const S3Client& client);
    ~SharedBlockList();
    SharedBlockList(const SharedBlockList&) = delete;
    SharedBlockList& operator=(const SharedBlockList&) = delete;

    // Reads the list once, then keeps it fresh in the background.
    void start();

    bool contains(std::string_view id) const;

    // Why the list cannot be trusted now, if it cannot.
    std::optional<std::string> fault() const;

    // Whether the bucket was there at the last look, at most a second ago.
    bool bucketThere() const { return m_bucketThere; }

    // Looks at the list now, or waits for a look that began after this was asked: false when the gateway did not
    // answer it. What contains() says afterwards is then no older than this call. Many callers at once share a look.
    bool lookNow();
    // Whether a look that began within this time got an answer: what the list says is at most that old.
    bool freshWithin(std::chrono::steady_clock::duration age) const;

    // Appends the id to the list as it is, comments and all, with a write that only succeeds if nobody wrote it since
    // it was read; a write that lost is tried again from a fresh read.
    void add(std::string_view id);

private:
    class Ids;
    struct ReadList;
    static ReadList readList(std::string_view text);
    static std::string keyBeside(std::string prefix);

    // Blocked here at once, before the next look at the list.
    void known(std::string_view id);
    // The bucket, then the list: each look also tells whether the gateway answers.
    void look();
    std::shared_ptr<const Ids> snapshot() const;
    // One look at a time comes here: whether the gateway answered.
    bool refresh();
    std::size_t size() const;
    void publish(std::shared_ptr<const Ids> ids);
    // Logs a fault when it starts or changes, and its end.
    void setFault(std::string fault);

    const S3Client& m_client;
    const std::string m_key;
    // The last list read, swapped whole, and its fault; requests hold this lock only to copy them.
    mutable std::mutex m_mutex;
    std::shared_ptr<const Ids> m_ids;
    std::string m_fault;
    // One look at a time: when the last one began and whether it got an answer, and the list as it read it.
    std::mutex m_lookMutex;
    std::chrono::steady_clock::time_point m_lookBegan{};
    bool m_lookAnswered = false;
    std::string m_etag;
    bool m_seen = false;
    // When the last look that got an answer began.
    std::atomic<std::chrono::steady_clock::rep> m_answeredAt{0};
    std::atomic<bool> m_bucketThere{false};
    std::minstd_rand m_random{std::random_device{}()};
    // The looks every kRecheck, from start() on; last, so that it goes first.
    std::unique_ptr<BackgroundLoop> m_looks;
};
