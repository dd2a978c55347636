#pragma once

#include <atomic>

// How many server threads may wait on a slow service at once. The others stay free for what needs no such wait (the
// front page, health, images held in memory), however long the service takes; a request past the limit is refused at
// once rather than left to hold a thread as well.
class WaitGate {
public:
    // Leave on destruction; false when the gate was full.
    class Pass {
    public:
        explicit Pass(WaitGate* gate)
            : m_gate(gate)
        {}
        ~Pass()
        {
            if (m_gate)
                m_gate->m_inside.fetch_sub(1);
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return m_gate != nullptr; }

    private:
        WaitGate* m_gate;
    };

    explicit WaitGate(unsigned limit)
        : m_limit(limit)
    {}

    Pass enter()
    {
        if (m_inside.fetch_add(1) < m_limit)
            return Pass(this);
        m_inside.fetch_sub(1);
        return Pass(nullptr);
    }

private:
    const unsigned m_limit;
    std::atomic<unsigned> m_inside{0};
};
