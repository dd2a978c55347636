#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// Recently served small images, whole in memory, so that a much-read image costs the object store one read and not
// one a request. What is stored under a name never changes, and an entry is only made of bytes that were checked
// against their name; the oldest use goes first when the bytes would pass the capacity. An entry lives a few minutes
// at most, so that an object deleted behind the host's back stops being served without a restart.
class ImageCache {
public:
    using Bytes = std::shared_ptr<const std::string>;
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kLargestEntry = 1024 * 1024;
    // No image takes more than this share of the whole, so that one cannot push out all of the rest.
    static constexpr std::uint64_t kEntriesAtLeast = 8;
    static constexpr Clock::duration kLifetime = std::chrono::minutes(10);

    explicit ImageCache(std::uint64_t capacity);

    // Whether an image of this size is kept; never with a capacity of 0.
    bool fits(std::uint64_t size) const;
    Bytes find(const std::string& name);
    void put(const std::string& name, Bytes bytes);
    void erase(const std::string& name);

private:
    struct Entry {
        std::string name;
        Bytes bytes;
        Clock::time_point added;
    };
    void eraseLocked(std::list<Entry>::iterator entry);

    const std::uint64_t m_capacity;
    std::mutex m_mutex;
    std::uint64_t m_held = 0;
    std::list<Entry> m_entries; // the most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_byName;
};
