#pragma once

#include "HttpResult.h"

#include <QString>

// What the host answered to a request to delete an image. Only a 200 whose body is the host's JSON answer with code
// 200 counts as deleted: a 200 page from something on the way (a portal, a proxy) deletes nothing.
struct DeleteAnswer {
    bool deleted = false;
    // Why not, in a few words for the status bar: the host's own "msg", or the network's or the status's reason.
    QString reason;
    // The same in full, for the tool tip ("HTTP 403: 密钥不对").
    QString detail;

    static DeleteAnswer of(const HttpResult& result);
};
