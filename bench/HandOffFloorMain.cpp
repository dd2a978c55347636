// The hand-off's floor on its own, for the platform it runs on (under Wine too, where windows_bench.sh builds it):
// the round trips of Qt 6.4's hand-off of a body to its HTTP thread, with nothing else done.
//   handoff_floor MEGABYTES [ROUNDS]: prints the median milliseconds
#include "HandOffFloor.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 16;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 5;
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i)
        times.push_back(handOffFloor(megabytes * 1024 * 1024));
    std::sort(times.begin(), times.end());
    std::printf("%.1f\n", times[times.size() / 2]);
    return 0;
}
