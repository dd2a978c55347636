// Showing the largest reply that the reply cap lets through in Memo1: a single line of JSON, laid out and painted on
// the real window (offscreen). Prints the median, and beside it a typical few-hundred-byte reply.
#include "HttpRequest.h"
#include "Unit1.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
QString replyOf(qint64 size)
{
    const QByteArray head = R"({"code":200,"imgurl":"http:\/\/127.0.0.1:8765\/i\/abc.png","pad":")";
    const QByteArray tail = R"("})";
    return QString::fromUtf8(head + QByteArray(size - head.size() - tail.size(), 'x') + tail);
}

double medianMs(TForm1& form, const QString& reply, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        form.Memo1->clear();
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        form.showReply(reply);
        form.Memo1->repaint();
        QCoreApplication::processEvents();
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}
} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 11;
    TForm1 form;
    form.show();
    QCoreApplication::processEvents();
    const double typical = medianMs(form, replyOf(300), rounds);
    const double largest = medianMs(form, replyOf(HttpRequest::kReplyCap), rounds);
    std::printf("memo: a %lld-byte reply (the cap) %.2f ms, a 300-byte reply %.2f ms (medians of %d)\n",
                HttpRequest::kReplyCap, largest, typical, rounds);
    return 0;
}
