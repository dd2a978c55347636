#pragma once

#include <QByteArray>
#include <QList>
#include <QTest>

// A small file of a type the host takes, with its extension and media type.
struct ImageSample {
    const char* extension;
    const char* mediaType;
    QByteArray bytes;
};

// A PNG chunk, its CRC included.
inline QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray chunk;
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += char((data.size() >> shift) & 0xff);
    chunk += type + data;
    quint32 crc = 0xffffffff;
    for (const char byte : type + data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    crc = ~crc;
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += char((crc >> shift) & 0xff);
    return chunk;
}

// Small files whose leading bytes are those of each type the host takes. Their
// blocks can be followed to the end, as the host's metadata filter wants (it refuses what it cannot follow); the
// filler, and the extra bytes when given, sit inside the image data, which is not decoded.
inline QList<ImageSample> imageSamples(const QByteArray& extra = {})
{
    const QByteArray tail = QByteArray(300, '\x5a') + extra;
    QByteArray bmp("BM");
    bmp += QByteArray(12, '\0') + QByteArray("\x28\0\0\0\x02\0\0\0\x03\0\0\0", 12) + tail;
    // A frame of three components, then a scan that runs to the end.
    const QByteArray jpeg = QByteArray("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x03\x00\x02\x03", 12)
                            + QByteArray("\x01\x11\x00\x02\x11\x00\x03\x11\x00", 9)
                            + QByteArray("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14) + tail;
    const QByteArray png = QByteArray("\x89PNG\r\n\x1A\n", 8)
                           + pngChunk("IHDR", QByteArray("\0\0\0\x10\0\0\0\x08\x08\x02\0\0\0", 13))
                           + pngChunk("IDAT", tail) + pngChunk("IEND", {});
    // One image, without colour tables, whose data are sub-blocks of at most 255 bytes.
    QByteArray gif("GIF89a\x04\0\x05\0\0\0\0\x2C\0\0\0\0\x04\0\x05\0\0\x02", 24);
    for (qsizetype at = 0; at < tail.size(); at += 255) {
        const QByteArray block = tail.mid(at, 255);
        gif += char(block.size()) + block;
    }
    gif += QByteArray("\0\x3B", 2);
    QByteArray webp("RIFF\0\0\0\0WEBPVP8 ", 16);
    const qsizetype vp8 = tail.size() + (tail.size() & 1);
    for (int shift = 0; shift < 32; shift += 8)
        webp += char((tail.size() >> shift) & 0xff);
    webp += tail + QByteArray(vp8 - tail.size(), '\0');
    for (int shift = 0; shift < 32; shift += 8)
        webp[4 + shift / 8] = char(((webp.size() - 8) >> shift) & 0xff);
    return {
        {"jpg", "image/jpeg", jpeg},
        {"png", "image/png", png},
        {"gif", "image/gif", gif},
        {"bmp", "image/bmp", bmp},
        {"psd", "image/vnd.adobe.photoshop", QByteArray("8BPS\0\x01\0\0\0\0\0\0\0\x03\0\0\0\x10\0\0\0\x08", 22) + tail},
        {"webp", "image/webp", webp},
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
        for (const ImageSample& sample : imageSamples(endpoint))
            QTest::addRow("%s %s", endpoint, sample.extension)
                << QString::fromLatin1(endpoint) << QString::fromLatin1(sample.extension)
                << QByteArray(sample.mediaType) << sample.bytes;
}
