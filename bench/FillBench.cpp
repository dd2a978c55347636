// The progress fill of a 10,485,760-byte file (5,120 advances on the real bar, offscreen) and the time it takes.
#include "Unit1.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
    constexpr qint64 kLength = 10'485'760;

    TForm1 form;
    form.show();
    QCoreApplication::processEvents();
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        form.fillProgress(kLength);
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("progress fill of %lld bytes: median %.2f ms, min %.2f ms, max %.2f ms over %d rounds\n", kLength,
                times[times.size() / 2], times.front(), times.back(), rounds);
    return 0;
}
