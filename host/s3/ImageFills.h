#pragma once

#include "s3/ImageCache.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

// First reads of images under way, by name: a reader of an image that another is reading already waits for that read
// instead of making one of its own, so that an image many ask for at once costs the bucket one read.
class ImageFills {
public:
    enum class Outcome { Held, Missing, Failed, Streamed };
    struct Fill {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<Outcome> outcome;
        ImageCache::Bytes bytes; // when held
    };

    // The read under way for the name, and whether the caller is to make it; one that makes it must end() it.
    std::pair<std::shared_ptr<Fill>, bool> join(const std::string& name)
    {
        const std::lock_guard lock(m_mutex);
        std::shared_ptr<Fill>& fill = m_fills[name];
        if (fill)
            return {fill, false};
        fill = std::make_shared<Fill>();
        return {fill, true};
    }
    void end(const std::string& name, Fill& fill, Outcome outcome, ImageCache::Bytes bytes)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_fills.erase(name);
        }
        {
            const std::lock_guard lock(fill.mutex);
            fill.outcome = outcome;
            fill.bytes = std::move(bytes);
        }
        fill.ended.notify_all();
    }
    // How the read ended; nothing when it did not by the deadline.
    static std::optional<Outcome> wait(Fill& fill, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(fill.mutex);
        fill.ended.wait_until(lock, deadline, [&] { return fill.outcome.has_value(); });
        return fill.outcome;
    }

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Fill>> m_fills;
};
