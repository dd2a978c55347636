/*
 * Builds multipart and form requests, sends them through the caller's network manager and turns
 * each finished reply into a plain value. The start functions return as soon as a request is
 * posted, so that a test can have several under way, and finish() waits for one of them. The Reply
 * of an upload carries the delete link that deleteBy() splits into an address and a secret.
 */
#pragma once

#include "ImageSamples.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QSignalSpy>
#include <QUrl>

// Requests to the real host for the delete-link suites: uploads, their delete links, and deletes as a program or a
// page sends them.
namespace deletelinks {

// A body that is not a JSON object parses to an empty one, so the accessors below then give empty
// strings.
struct Reply {
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString link() const { return json().value(QStringLiteral("imgurl")).toString(); }
    QString deleteLink() const { return json().value(QStringLiteral("delete")).toString(); }
    QString message() const { return json().value(QStringLiteral("msg")).toString(); }
    // The link's two halves: where it is sent, and the secret that never is.
    QString deleteAddress() const { return deleteLink().section(QLatin1Char('#'), 0, 0); }
    QString secret() const { return deleteLink().section(QLatin1Char('#'), 1); }
    QString name() const { return link().section(QLatin1Char('/'), -1); }
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

inline Reply finish(QNetworkReply* reply)
{
    // A reply that ended while the caller waited for another will not emit finished again, so
    // waiting for it would run into the timeout.
    if (!reply->isFinished()) {
        QSignalSpy done(reply, &QNetworkReply::finished);
        if (!done.wait(60'000))
            qFatal("request did not finish");
    }
    // The status is 0 when no HTTP answer came, as on a refused connection.
    Reply answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), {}};
    // Names are stored in lower case, so tests must look them up that way.
    for (const auto& [name, value] : reply->rawHeaderPairs())
        answer.headers.insert(name.toLower(), value);
    // The reply belongs to this function from here on; callers must not use it afterwards.
    reply->deleteLater();
    return answer;
}

inline QByteArray png(const QByteArray& tail)
{
    return imageSamples(tail).at(1).bytes;
}

// The id the host gives these bytes: the first 128 bits of their SHA-256, unpadded base64url.
inline QString idOf(const QByteArray& bytes)
{
    // 16 bytes encode to 24 characters with "==" at the end, so an id has 22.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)
                                   .left(16)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

inline QByteArray fileForm(const QByteArray& bytes)
{
    // The boundary must match the one startUpload() declares.
    return "--bOuNdArY\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"a.png\"\r\n"
           "Content-Type: image/png\r\n\r\n"
           + bytes + "\r\n--bOuNdArY--\r\n";
}

inline QByteArray addressForm(const QString& address)
{
    return "--bOuNdArY\r\nContent-Disposition: form-data; name=\"imgurl\"\r\n\r\n" + address.toUtf8()
           + "\r\n--bOuNdArY--\r\n";
}

inline QNetworkReply* startUpload(QNetworkAccessManager& network, const QString& url, const QByteArray& form)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=bOuNdArY");
    return network.post(request, form);
}

inline Reply upload(QNetworkAccessManager& network, const QString& base, const QByteArray& bytes,
                    const QString& path = QStringLiteral("/api/image.ali"))
{
    return finish(startUpload(network, base + path, fileForm(bytes)));
}

// A delete as a program sends it: the form with the secret, no Origin.
inline QNetworkReply* startDelete(QNetworkAccessManager& network, const QString& address, const QByteArray& body,
                                  const Headers& headers = {},
                                  const QByteArray& type = "application/x-www-form-urlencoded")
{
    QNetworkRequest request{QUrl(address)};
    if (!type.isEmpty())
        request.setRawHeader("Content-Type", type);
    // Set after the type, so a Content-Type among these replaces it.
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return network.post(request, body);
}

inline Reply deleteBy(QNetworkAccessManager& network, const Reply& uploaded, const Headers& headers = {})
{
    return finish(startDelete(network, uploaded.deleteAddress(), "secret=" + uploaded.secret().toLatin1(), headers));
}

inline Reply get(QNetworkAccessManager& network, const QString& url, const Headers& headers = {})
{
    QNetworkRequest request{QUrl(url)};
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return finish(network.get(request));
}

} // namespace deletelinks
