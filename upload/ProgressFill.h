#pragma once

#include <QtGlobal>

#include <vector>

// The progress bar's fill to a length: a run of advances whose step is a tenth of the length, at most 2048, and
// never past the end. It animates the bar; it does not follow the real transfer.
class ProgressFill {
public:
    static constexpr qint64 kMaxStep = 2048;
    static constexpr qint64 kStepDivisor = 10;

    // length must not be negative.
    explicit ProgressFill(qint64 length);

    // Calls f(position) after each advance; the last position is the length itself.
    template <typename F> void forEachPosition(F&& f) const
    {
        qint64 step = m_length > kStepDivisor ? std::min(m_length / kStepDivisor, kMaxStep) : m_length;
        qint64 position = 0;
        while (position < m_length) {
            position += step;
            f(position);
            step = std::min(step, m_length - position);
        }
    }

    // The sizes of the advances in order.
    std::vector<qint64> advances() const;

    // A bar holds an int range. Lengths beyond it are scaled down by a power of two; a length of zero still gets
    // a range of one, since a bar with an empty range shows a busy animation instead of an empty bar.
    int barMaximum() const;
    int barValue(qint64 position) const;

private:
    qint64 m_length;
    int m_shift = 0;
};
