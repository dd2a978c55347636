#pragma once

#include <QLocale>
#include <QString>

// A byte count as a short text: whole kilobytes up to 1000 KB ("512 KB"), megabytes with two decimals above
// ("1.43 MB"), with the locale's decimal separator.
QString sizeText(qint64 bytes, const QLocale& locale = QLocale());
