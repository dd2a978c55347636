#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

// A table of at most a fixed number of keys, which forgets the one used longest ago to make room: an attacker who
// brings new keys pushes out the oldest, and never clears the whole table. Every step is O(1). Not locked.
template <typename Value> class RecentTable {
public:
    explicit RecentTable(std::size_t maxKeys)
        : m_maxKeys(maxKeys)
    {}

    // The key's value, a new one if it had none, now the most recent.
    Value& use(const std::string& key)
    {
        if (const auto found = m_index.find(key); found != m_index.end()) {
            m_order.splice(m_order.begin(), m_order, found->second);
            return found->second->second;
        }
        if (m_index.size() >= m_maxKeys) {
            m_index.erase(m_order.back().first);
            m_order.pop_back();
        }
        m_order.emplace_front(key, Value{});
        m_index.emplace(key, m_order.begin());
        return m_order.front().second;
    }
    // The key's value if it has one, without making it recent.
    Value* find(const std::string& key)
    {
        const auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &found->second->second;
    }
    std::size_t size() const { return m_index.size(); }

private:
    using Order = std::list<std::pair<std::string, Value>>;
    const std::size_t m_maxKeys;
    Order m_order;
    std::unordered_map<std::string, typename Order::iterator> m_index;
};
