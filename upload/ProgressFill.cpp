#include "ProgressFill.h"

#include <limits>

ProgressFill::ProgressFill(qint64 length)
    : m_length(length)
{
    Q_ASSERT(length >= 0);
    while ((m_length >> m_shift) > std::numeric_limits<int>::max())
        ++m_shift;
}

std::vector<qint64> ProgressFill::advances() const
{
    std::vector<qint64> sizes;
    qint64 previous = 0;
    forEachPosition([&](qint64 position) {
        sizes.push_back(position - previous);
        previous = position;
    });
    return sizes;
}

int ProgressFill::barMaximum() const
{
    return std::max(1, barValue(m_length));
}

int ProgressFill::barValue(qint64 position) const
{
    return static_cast<int>(position >> m_shift);
}
