// A 1920×1080 screenshot pasted into the real window (offscreen) with Ctrl+V, against "上传1" of the same PNG saved
// as a file, side by side and alternating: the time from the key (or the click) until the request's first byte
// reaches a loopback server, and until the upload is done. A paste of PNG bytes sends them as they are; a paste of
// a bare bitmap (what Windows screenshot tools offer) is encoded to PNG first.
//
//   bench_paste [rounds]
#include "Unit1.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {
constexpr QSize kScreen(1920, 1080);

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What a desktop screenshot holds: flat areas, window frames, lines of text and one photo.
QImage screenshot()
{
    QImage image(kScreen, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient desktop(0, 0, 0, kScreen.height());
    desktop.setColorAt(0, QColor(32, 64, 112));
    desktop.setColorAt(1, QColor(12, 24, 48));
    painter.fillRect(image.rect(), desktop);
    QRandomGenerator random(20261217);
    for (int w = 0; w < 4; ++w) {
        const QRect frame(80 + w * 360, 60 + w * 180, 900, 560);
        painter.fillRect(frame, QColor(246, 246, 246));
        painter.fillRect(frame.x(), frame.y(), frame.width(), 30, QColor(60, 60, 70));
        painter.setPen(Qt::white);
        painter.drawText(frame.x() + 10, frame.y() + 20, QStringLiteral("窗口 %1 — 截图").arg(w + 1));
        painter.setPen(Qt::black);
        for (int line = 0; line < 24; ++line)
            painter.drawText(frame.x() + 16, frame.y() + 56 + line * 20,
                             QStringLiteral("第 %1 行: the quick brown fox jumps over the lazy dog %2")
                                 .arg(line + 1)
                                 .arg(random.generate()));
    }
    QImage photo(480, 320, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, qRgb((x + random.bounded(40)) % 256, (y + random.bounded(40)) % 256, 128));
    painter.drawImage(1300, 620, photo);
    return image;
}

QByteArray pngOf(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Answers every request with a link and notes when each one's first byte came in.
class Recorder : public QObject {
public:
    explicit Recorder(const QElapsedTimer& clock)
        : m_clock(clock)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen: %s", qPrintable(m_server.errorString()));
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/api/image.ali").arg(m_server.serverPort()); }
    qint64 firstByteAt() const { return m_firstByteAt; }
    void reset() { m_firstByteAt = -1; }

private:
    void serve(QTcpSocket* socket)
    {
        auto* received = new QByteArray;
        connect(socket, &QTcpSocket::disconnected, socket, [socket, received] {
            delete received;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
            if (m_firstByteAt < 0)
                m_firstByteAt = m_clock.nsecsElapsed();
            received->append(socket->readAll());
            const qsizetype headEnd = received->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const qsizetype at = received->toLower().indexOf("\r\ncontent-length:");
            const qsizetype length =
                at < 0 ? 0 : received->mid(at + 17, received->indexOf("\r\n", at + 2) - at - 17).trimmed().toLongLong();
            if (received->size() < headEnd + 4 + length)
                return;
            static const QByteArray body = R"({"imgurl":"https:\/\/img.example.net\/bench.png"})";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    }

    const QElapsedTimer& m_clock;
    QTcpServer m_server;
    qint64 m_firstByteAt = -1;
};

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = std::max(1, QCoreApplication::arguments().value(1, QStringLiteral("9")).toInt());

    const QImage shot = screenshot();
    const QByteArray png = pngOf(shot);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("screenshot.png"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
        qFatal("cannot write %s", qPrintable(path));
    file.close();

    QElapsedTimer clock;
    Recorder recorder(clock);
    TForm1 form;
    form.show();
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(recorder.url());
    QClipboard* clipboard = QGuiApplication::clipboard();

    const auto pressPaste = [&form] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
        QApplication::sendEvent(form.EditFileName, &press);
    };
    struct Way {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> gesture;
        std::vector<double> toRequest;
        std::vector<double> toDone;
    };
    std::vector<Way> ways{
        {"Ctrl+V, PNG bytes",
         [&] {
             auto* data = new QMimeData;
             data->setData(QStringLiteral("image/png"), png);
             clipboard->setMimeData(data);
         },
         pressPaste,
         {},
         {}},
        {"Ctrl+V, bitmap",
         [&] {
             auto* data = new QMimeData;
             data->setImageData(shot);
             clipboard->setMimeData(data);
         },
         pressPaste,
         {},
         {}},
        {"file upload, PNG", [&] { form.EditFileName->setText(path); }, [&] { form.btnStartClick(); }, {}, {}},
    };

    for (int round = -1; round < rounds; ++round) {
        // Each round in another order, so that none always meets a warmer machine; round -1 only warms up.
        std::vector<std::size_t> order{0, 1, 2};
        std::rotate(order.begin(), order.begin() + std::max(round, 0) % 3, order.end());
        for (const std::size_t index : order) {
            Way& way = ways[index];
            way.prepare();
            recorder.reset();
            form.statusPanel(0)->clear();
            clock.start();
            way.gesture();
            const double done = double(clock.nsecsElapsed()) / 1e6;
            if (form.statusPanel(0)->text() != QStringLiteral("上传完成") || recorder.firstByteAt() < 0) {
                std::fprintf(stderr, "%s did not upload\n", way.name);
                return 1;
            }
            if (round >= 0) {
                way.toRequest.push_back(double(recorder.firstByteAt()) / 1e6);
                way.toDone.push_back(done);
            }
        }
    }

    std::printf("A %dx%d screenshot, %lld bytes as PNG, to a loopback server; %d rounds, medians\n", kScreen.width(),
                kScreen.height(), qint64(png.size()), rounds);
    std::printf("%-20s %16s %14s\n", "", "to request (ms)", "to done (ms)");
    for (const Way& way : ways)
        std::printf("%-20s %16.2f %14.2f\n", way.name, median(way.toRequest), median(way.toDone));
    return 0;
}
