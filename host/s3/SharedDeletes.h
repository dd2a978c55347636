#pragma once

#include "base/BackgroundLoop.h"
#include "s3/S3Client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

// The images deleted lately by their claims, as one small object that every host on the bucket reads ("i.deleted"
// beside "i.blocked"), so that each drops its copy in memory within a second or two, as it does for a takedown. A
// thread of its own reads it every second with a conditional GET, mostly answered 304. Lines are "<unix seconds>
// <name>"; a write keeps only those younger than kKeep, past which no host holds a copy anyway.
class SharedDeletes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRecheck{1};
    static constexpr std::chrono::seconds kKeep{15 * 60};
    static constexpr std::size_t kMaxBytes = 1024 * 1024;
    static constexpr int kWriteAttempts = 8;
    static constexpr int kWriteSpreadMs = 50;

    // dropped: called with each name newly read, to drop its copy in memory.
    SharedDeletes(const S3Client& client, std::function<void(const std::string&)> dropped);
    ~SharedDeletes();
    SharedDeletes(const SharedDeletes&) = delete;
    SharedDeletes& operator=(const SharedDeletes&) = delete;

    // Reads the list once, then keeps it fresh in the background.
    void start();
    // Adds the name with a write that only succeeds if nobody wrote since it was read; false when it did not land.
    bool add(const std::string& name);
    // Whether a look that began within this time got an answer.
    bool freshWithin(Clock::duration age) const;
    // Whether this host learnt of a delete of the name after the moment: a read of it that began before then may hold
    // the bytes deleted, which no cache may keep.
    bool deletedAfter(const std::string& name, Clock::time_point moment) const;

private:
    void look();
    // The list's names and their times, and whether the text was read well.
    static std::map<std::string, long long> parse(std::string_view text);
    void learn(const std::map<std::string, long long>& names);

    const S3Client& m_client;
    const std::string m_key;
    const std::function<void(const std::string&)> m_dropped;
    mutable std::mutex m_mutex;
    // Each delete read: its name, its time in the list, and when this host first read it.
    struct Learnt {
        long long at = 0;
        Clock::time_point learnt;
    };
    std::map<std::string, Learnt> m_learnt;
    std::string m_etag;
    std::atomic<Clock::rep> m_answeredAt{0};
    std::minstd_rand m_random{std::random_device{}()};
    std::unique_ptr<BackgroundLoop> m_looks;
};
