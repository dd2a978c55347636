// Start-up time (process start to first paint, offscreen) and idle memory of the program against a minimal Qt
// window built with the same flags; both run alternately, and the medians and ratios are printed.
//
//   bench_startup [rounds]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
struct Run {
    double milliseconds = -1;
    double rssMegabytes = -1;
};

Run runOnce(const QString& program, const QString& runtimeDir)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    process.setProcessEnvironment(env);
    Run run;
    QElapsedTimer clock;
    clock.start();
    process.start(program, {});
    while (process.waitForReadyRead(10'000)) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line == "painted")
                run.milliseconds = double(clock.nsecsElapsed()) / 1e6;
            else if (line.startsWith("rss "))
                run.rssMegabytes = line.mid(4).toDouble() / 1024;
        }
        if (run.rssMegabytes >= 0)
            break;
    }
    process.waitForFinished(10'000);
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = std::max(3, QCoreApplication::arguments().value(1, QStringLiteral("15")).toInt());
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    std::vector<double> oursTime, floorTime, oursRss, floorRss;
    for (int i = 0; i < rounds + 1; ++i) {
        const Run ours = runOnce(QStringLiteral(BENCH_STARTUP_BRENVAST), runtime.path());
        const Run floor = runOnce(QStringLiteral(BENCH_STARTUP_MINIMAL), runtime.path());
        if (ours.milliseconds < 0 || floor.milliseconds < 0 || ours.rssMegabytes < 0 || floor.rssMegabytes < 0) {
            std::fprintf(stderr, "a start-up probe did not report\n");
            return 1;
        }
        if (i == 0)
            continue; // the first round warms the disk cache
        oursTime.push_back(ours.milliseconds);
        floorTime.push_back(floor.milliseconds);
        oursRss.push_back(ours.rssMegabytes);
        floorRss.push_back(floor.rssMegabytes);
    }
    std::printf("Start-up to first paint (offscreen), %d rounds, medians\n", rounds);
    std::printf("%-24s %12s %12s\n", "", "ms", "idle RSS MB");
    std::printf("%-24s %12.1f %12.1f\n", "brenvast", median(oursTime), median(oursRss));
    std::printf("%-24s %12.1f %12.1f\n", "minimal Qt window", median(floorTime), median(floorRss));
    std::printf("%-24s %12.2f %12.2f\n", "ratio", median(oursTime) / median(floorTime),
                median(oursRss) / median(floorRss));
    return 0;
}
