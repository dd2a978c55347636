// Upload throughput and memory of the program's own upload path (the real window, offscreen) against
// `curl -F` to the same loopback sink, run side by side and alternating. Prints medians and ratios, and beside them
// the floor that Qt's hand-off of a body to its HTTP thread sets: one queued round trip between two threads for
// every 16 KiB piece, with nothing else done.
//
//   bench_upload [rounds] [sizes in MB, comma-separated]
#include "HandOffFloor.h"
#include "ProcStatus.h"
#include "Unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {
constexpr qint64 kMegabyte = 1024 * 1024;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString makeFile(const QTemporaryDir& dir, qint64 megabytes)
{
    const QString path = dir.filePath(QStringLiteral("bench-%1MB.jpg").arg(megabytes));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    QByteArray chunk(kMegabyte, Qt::Uninitialized);
    for (qint64 i = 0; i < megabytes; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        file.write(chunk);
    }
    return path;
}

void pointAt(TForm1& form, const QString& url)
{
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(url);
}

// Milliseconds for one upload through the window; negative when it did not succeed.
double uploadWithProgram(TForm1& form, const QString& path)
{
    form.EditFileName->setText(path);
    QElapsedTimer clock;
    clock.start();
    form.btnStartClick();
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    return form.statusPanel(0)->text() == QStringLiteral("上传完成") ? elapsed : -1;
}

double uploadWithCurl(const QString& path, const QString& url)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                QStringLiteral("-F"), QStringLiteral("Filedata=@") + path, QStringLiteral("-F"),
                QStringLiteral("file=multipart"), url});
    if (!curl.waitForFinished(600'000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        return -1;
    return double(clock.nsecsElapsed()) / 1e6;
}

// Runs in a fresh process: idle footprint with the window up, then the peak while uploading one file.
int memoryProbe(const QString& path, const QString& url)
{
    TForm1 form;
    form.show();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    const qint64 idle = procStatusKilobytes(0, "VmRSS:");
    pointAt(form, url);
    if (uploadWithProgram(form, path) < 0)
        return 1;
    std::printf("%lld %lld\n", idle, procStatusKilobytes(0, "VmHWM:"));
    return 0;
}

class Sink {
public:
    Sink()
    {
        m_process.start(QStringLiteral(BENCH_SINK), {QStringLiteral("100000"), QStringLiteral("1800")});
        if (!m_process.waitForReadyRead(10'000))
            qFatal("sink did not start");
        m_url = QStringLiteral("http://127.0.0.1:%1/api/image.ali")
                    .arg(QString::fromLatin1(m_process.readLine().trimmed()));
    }
    ~Sink()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    const QString& url() const { return m_url; }

private:
    QProcess m_process;
    QString m_url;
};
} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.value(1) == QStringLiteral("--memory-probe"))
        return memoryProbe(args.value(2), args.value(3));

    const int rounds = std::max(1, args.value(1, QStringLiteral("5")).toInt());
    QList<qint64> sizes;
    for (const QString& size : args.value(2, QStringLiteral("1,16,100,128")).split(u','))
        sizes << size.toLongLong();

    const Sink sink;
    QTemporaryDir dir;
    TForm1 form;
    form.show();
    pointAt(form, sink.url());

    // What curl costs before it moves a byte (process start, connection): the floor under its small-size figures.
    {
        const QString empty = makeFile(dir, 0);
        uploadWithCurl(empty, sink.url());
        std::vector<double> floor;
        for (int round = 0; round < rounds; ++round)
            floor.push_back(uploadWithCurl(empty, sink.url()));
        std::printf("curl -F of an empty file (its own floor): %.1f ms\n", median(floor));
    }
    std::printf("Upload to a loopback sink, %d rounds, median wall time\n", rounds);
    std::printf("%8s %12s %14s %12s %8s %14s %16s\n", "size", "brenvast ms", "of it bar fill", "curl -F ms", "ratio",
                "ratio w/o fill", "hand-off floor");
    for (const qint64 megabytes : sizes) {
        const QString path = makeFile(dir, megabytes);
        uploadWithProgram(form, path); // warm the page cache and the code paths once
        uploadWithCurl(path, sink.url());
        std::vector<double> ours;
        std::vector<double> theirs;
        for (int round = 0; round < rounds; ++round) {
            // Alternate who goes first, so that neither always meets a warmer machine.
            if (round % 2 == 0) {
                ours.push_back(uploadWithProgram(form, path));
                theirs.push_back(uploadWithCurl(path, sink.url()));
            } else {
                theirs.push_back(uploadWithCurl(path, sink.url()));
                ours.push_back(uploadWithProgram(form, path));
            }
        }
        if (std::ranges::any_of(ours, [](double t) { return t < 0; })
            || std::ranges::any_of(theirs, [](double t) { return t < 0; })) {
            std::fprintf(stderr, "an upload of %lld MB failed\n", megabytes);
            return 1;
        }
        // The bar's animation runs after the reply; timed on its own to show what the transfer itself takes.
        std::vector<double> fill;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer clock;
            clock.start();
            form.fillProgress(megabytes * kMegabyte);
            fill.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        std::vector<double> handOff;
        for (int round = 0; round < rounds; ++round)
            handOff.push_back(handOffFloor(megabytes * kMegabyte));
        std::printf("%5lld MB %12.1f %14.1f %12.1f %8.2f %14.2f %16.1f\n", megabytes, median(ours), median(fill),
                    median(theirs), median(ours) / median(theirs), (median(ours) - median(fill)) / median(theirs),
                    median(handOff));
        std::fflush(stdout);
        QFile::remove(path);
    }

    std::printf("\nPeak memory while uploading, fresh process each, median of 3\n");
    std::printf("%8s %12s %12s %16s %10s\n", "size", "idle MB", "peak MB", "peak-idle/file", "goal");
    for (const qint64 megabytes : {qint64(100), qint64(128)}) {
        const QString path = makeFile(dir, megabytes);
        std::vector<double> idle;
        std::vector<double> peak;
        for (int i = 0; i < 3; ++i) {
            QProcess probe;
            probe.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-probe"), path, sink.url()});
            if (!probe.waitForFinished(600'000) || probe.exitCode() != 0) {
                std::fprintf(stderr, "memory probe failed\n");
                return 1;
            }
            const QList<QByteArray> figures = probe.readAllStandardOutput().trimmed().split(' ');
            idle.push_back(figures.value(0).toDouble() / 1024);
            peak.push_back(figures.value(1).toDouble() / 1024);
        }
        const double growth = (median(peak) - median(idle)) / double(megabytes);
        std::printf("%5lld MB %12.1f %12.1f %16.2f %10s\n", megabytes, median(idle), median(peak), growth,
                    growth <= 1.3 ? "<= 1.3 ok" : "> 1.3");
        QFile::remove(path);
    }
    return 0;
}
