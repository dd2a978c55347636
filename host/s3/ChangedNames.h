#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

// A few names, the latest kept: an object found changed stays so until the same bytes are uploaded again.
class ChangedNames {
public:
    static constexpr std::size_t kKept = 1024;

    void add(const std::string& name)
    {
        const std::lock_guard lock(m_mutex);
        if (std::find(m_names.begin(), m_names.end(), name) != m_names.end())
            return;
        if (m_names.size() == kKept)
            m_names.erase(m_names.begin());
        m_names.push_back(name);
    }
    bool contains(const std::string& name)
    {
        const std::lock_guard lock(m_mutex);
        return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
    }
    void erase(const std::string& name)
    {
        const std::lock_guard lock(m_mutex);
        m_names.erase(std::remove(m_names.begin(), m_names.end(), name), m_names.end());
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
};
