#pragma once

#include <QByteArray>
#include <QList>
#include <QTest>

// Small files whose leading bytes are those of each type the host takes, with their extension and media type.
struct ImageSample {
    const char* extension;
    const char* mediaType;
    QByteArray bytes;
};

inline QList<ImageSample> imageSamples()
{
    const QByteArray tail(300, '\x5a');
    QByteArray bmp("BM");
    bmp += QByteArray(12, '\0') + QByteArray("\x28\0\0\0\x02\0\0\0\x03\0\0\0", 12) + tail;
    return {
        {"jpg", "image/jpeg", QByteArray("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x03\x00\x02\x03", 12) + tail},
        {"png", "image/png", QByteArray("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x10\0\0\0\x08", 24) + tail},
        {"gif", "image/gif", QByteArray("GIF89a\x04\0\x05\0", 10) + tail},
        {"bmp", "image/bmp", bmp},
        {"psd", "image/vnd.adobe.photoshop", QByteArray("8BPS\0\x01\0\0\0\0\0\0\0\x03\0\0\0\x10\0\0\0\x08", 22) + tail},
        {"webp", "image/webp", QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16) + tail},
    };
}

// A row for every type through every upload endpoint: endpoint, extension, media type and bytes, distinct per row.
inline void addEveryTypeThroughEveryEndpoint()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QByteArray>("mediaType");
    QTest::addColumn<QByteArray>("bytes");
    for (const char* endpoint : {"/api/image.ali", "/api/image.jd", "/api/image.sogou"})
        for (const ImageSample& sample : imageSamples())
            QTest::addRow("%s %s", endpoint, sample.extension)
                << QString::fromLatin1(endpoint) << QString::fromLatin1(sample.extension)
                << QByteArray(sample.mediaType) << sample.bytes + endpoint;
}
