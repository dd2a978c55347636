#pragma once

#include <QNetworkReply>
#include <QString>

// Why an exchange broke off, for the user: our own short Chinese reason for the common network failures, whatever the
// system's language, followed by Qt's text for the details ("连接被拒绝 (Connection refused)"). `uploading`: the
// request had a body, and no answer came.
QString networkFailureText(QNetworkReply::NetworkError error, const QString& details, bool uploading);
