// Reading the link out of a typical upload reply: median time per reply.
#include "ReplyLink.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main()
{
    const QString reply = QStringLiteral(R"({"code":200,"msg":"上传成功","imgurl":"https:\/\/img.example.net\/)"
                                         R"(2026\/12\/16\/6f1c2a9b3e.jpg","size":1500000,"width":1920,)"
                                         R"("height":1080,"delete":"https:\/\/img.example.net\/d\/6f1c2a9b3e"})"
                                         "\r\n");
    constexpr int kBatch = 1000;
    std::vector<double> perReply;
    std::size_t sink = 0;
    for (int round = 0; round < 51; ++round) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kBatch; ++i)
            sink += linkFromReplyText(reply).value_or(QString()).size();
        perReply.push_back(double(clock.nsecsElapsed()) / kBatch / 1000.0);
    }
    std::sort(perReply.begin(), perReply.end());
    std::printf("link extraction of a typical reply: median %.2f us (%zu)\n", perReply[perReply.size() / 2], sink % 10);
    return 0;
}
