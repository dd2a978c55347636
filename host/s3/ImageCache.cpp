/*
 * Pairs a list in order of use with a map from name to list position; both change under one mutex,
 * and entries leave only through eraseLocked, which keeps m_held their total size.
 */
#include "s3/ImageCache.h"

#include <algorithm>

ImageCache::ImageCache(std::uint64_t capacity)
    : m_capacity(capacity)
{}

bool ImageCache::fits(std::uint64_t size) const
{
    // A capacity of 4 MiB admits up to 512 KiB; from 8 MiB up, the limit stays 1 MiB.
    return size > 0 && size <= std::min(kLargestEntry, m_capacity / kEntriesAtLeast);
}

ImageCache::Bytes ImageCache::find(const std::string& name)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_byName.find(name);
    if (found == m_byName.end())
        return nullptr;
    if (Clock::now() - found->second->added > kLifetime) {
        eraseLocked(found->second);
        return nullptr;
    }
    // Splicing keeps the map's iterator valid; the time added stays, so hits do not prolong an
    // entry's life.
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return found->second->bytes;
}

void ImageCache::put(const std::string& name, Bytes bytes)
{
    if (!bytes || !fits(bytes->size()))
        return;
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_byName.find(name); found != m_byName.end())
        eraseLocked(found->second);
    while (!m_entries.empty() && m_held + bytes->size() > m_capacity)
        eraseLocked(std::prev(m_entries.end()));
    // Counted before the move below empties bytes.
    m_held += bytes->size();
    m_entries.push_front(Entry{name, std::move(bytes), Clock::now()});
    m_byName.emplace(name, m_entries.begin());
}

void ImageCache::erase(const std::string& name)
{
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_byName.find(name); found != m_byName.end())
        eraseLocked(found->second);
}

void ImageCache::eraseLocked(std::list<Entry>::iterator entry)
{
    m_held -= entry->bytes->size();
    // The name is read from the entry, so the list node goes last.
    m_byName.erase(entry->name);
    m_entries.erase(entry);
}
