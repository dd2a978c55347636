#include "SizeText.h"

#include <cmath>

namespace {
constexpr double kBytesPerKilobyte = 1024.0;
constexpr qint64 kKilobytesPerMegabyte = 1024;
constexpr qint64 kLargestKilobyteText = 1000;
} // namespace

QString sizeText(qint64 bytes, const QLocale& locale)
{
    // nearbyint rounds halves to the even neighbour under the default rounding mode.
    const auto kilobytes = static_cast<qint64>(std::nearbyint(static_cast<double>(bytes) / kBytesPerKilobyte));
    if (kilobytes <= kLargestKilobyteText)
        return QStringLiteral("%1 KB").arg(kilobytes);

    // Hundredths of a megabyte, rounded half up on the exact quotient; binary floating point would turn
    // 1.125 into 1.12.
    const qint64 hundredths = (kilobytes * 200 + kKilobytesPerMegabyte) / (2 * kKilobytesPerMegabyte);
    return QStringLiteral("%1%2%3 MB")
        .arg(hundredths / 100)
        .arg(locale.decimalPoint())
        .arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}
