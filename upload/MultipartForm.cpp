#include "MultipartForm.h"

#include "FileNames.h"
#include "LargeBuffer.h"

#include <QFile>
#include <QRandomGenerator>

namespace {
constexpr int kBoundaryRandomChars = 24;
constexpr qint64 kReadChunk = 64 * 1024;
// Room kept after a file's content for the parts and closing line that follow, so that finishing the body never
// has to move the whole file to a larger block.
constexpr qint64 kTailRoom = 4 * 1024;
const QByteArray kCrLf = QByteArrayLiteral("\r\n");

QByteArray randomBoundary()
{
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QByteArray boundary = QByteArrayLiteral("----BrenvastFormBoundary");
    auto* random = QRandomGenerator::system();
    for (int i = 0; i < kBoundaryRandomChars; ++i)
        boundary += kAlphabet[random->bounded(int(sizeof kAlphabet) - 1)];
    return boundary;
}
} // namespace

MultipartForm::MultipartForm()
    : MultipartForm(randomBoundary())
{}

MultipartForm::MultipartForm(QByteArray boundary)
    : m_boundary(std::move(boundary))
{}

QByteArray MultipartForm::escapeFileName(const QString& fileName)
{
    QByteArray escaped = fileName.toUtf8();
    escaped.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return escaped;
}

void MultipartForm::appendPartHeader(const QString& name, const QString* fileName, const QString* mimeType)
{
    m_body += "--" + m_boundary + kCrLf;
    m_body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + '"';
    if (fileName)
        m_body += "; filename=\"" + escapeFileName(*fileName) + '"';
    m_body += kCrLf;
    if (mimeType)
        m_body += "Content-Type: " + mimeType->toUtf8() + kCrLf;
    m_body += kCrLf;
}

void MultipartForm::addText(const QString& name, const QString& value)
{
    appendPartHeader(name, nullptr, nullptr);
    m_body += value.toUtf8() + kCrLf;
}

std::optional<QString> MultipartForm::addFile(const QString& name, const QString& path, const QString& mimeType)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法打开文件 \"%1\": %2").arg(path, file.errorString());

    const qsizetype partStart = m_body.size();
    const QString fileName = fileNameOfPath(path);
    appendPartHeader(name, &fileName, &mimeType);

    // One allocation sized for the whole file, read in place: the file is held in memory once, not twice.
    const qint64 expected = file.size();
    m_body.reserve(m_body.size() + expected + kTailRoom + 4 * m_boundary.size());
    adviseLargeBuffer(m_body.data() + m_body.size(), std::size_t(m_body.capacity() - m_body.size()));
    qint64 total = 0;
    for (;;) {
        const qsizetype contentStart = m_body.size();
        const qint64 room = expected > total ? expected - total : kReadChunk;
        m_body.resize(contentStart + room);
        const qint64 got = file.read(m_body.data() + contentStart, room);
        if (got < 0) {
            const QString error = QStringLiteral("无法读取文件 \"%1\": %2").arg(path, file.errorString());
            m_body.truncate(partStart);
            return error;
        }
        m_body.truncate(contentStart + got);
        total += got;
        // A regular file is done at its size; a pipe or special file is read until it has nothing more.
        if (got == 0 || (!file.isSequential() && total >= expected))
            break;
    }
    m_body += kCrLf;
    m_fileBytes += total;
    return std::nullopt;
}

void MultipartForm::addFile(const QString& name, const QString& fileName, const QByteArray& content,
                            const QString& mimeType)
{
    appendPartHeader(name, &fileName, &mimeType);
    // Sized once, as for a file read from disk: growing past it would copy the whole image again.
    m_body.reserve(m_body.size() + content.size() + kTailRoom + 4 * m_boundary.size());
    m_body += content;
    m_body += kCrLf;
    m_fileBytes += content.size();
}

QByteArray MultipartForm::contentType() const
{
    return "multipart/form-data; boundary=" + m_boundary;
}

QByteArray MultipartForm::takeBody()
{
    m_body += "--" + m_boundary + "--" + kCrLf;
    m_fileBytes = 0;
    return std::exchange(m_body, {});
}
