#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// A multipart/form-data body (RFC 7578) built in memory, parts in the order they are added.
class MultipartForm {
public:
    // A fresh random boundary.
    MultipartForm();
    explicit MultipartForm(QByteArray boundary);

    void addText(const QString& name, const QString& value);

    // Reads the whole file straight into the body. On failure the body is left as it was and the error is returned.
    std::optional<QString> addFile(const QString& name, const QString& path, const QString& mimeType);
    // The same part for a file that is only in memory, under the file name given.
    void addFile(const QString& name, const QString& fileName, const QByteArray& content, const QString& mimeType);

    // How many bytes of file content the body carries.
    qint64 fileBytes() const { return m_fileBytes; }

    QByteArray contentType() const;
    const QByteArray& boundary() const { return m_boundary; }

    // Closes the body and hands it over; the form is empty afterwards.
    QByteArray takeBody();

    // A file name as browsers put it into a part header: a quote or line break would end the header early.
    static QByteArray escapeFileName(const QString& fileName);

private:
    void appendPartHeader(const QString& name, const QString* fileName, const QString* mimeType);

    QByteArray m_boundary;
    QByteArray m_body;
    qint64 m_fileBytes = 0;
};
