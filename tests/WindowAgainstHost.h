#pragma once

#include "Unit1.h"

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <functional>

// The real window, offscreen, uploading the test image to a host through 上传1, then sending the link it got back
// through 上传2; reads the link with `read`. Failures are recorded as QTest's; the caller returns if any.
inline void windowUploadsEndToEnd(const QString& base, const std::function<QByteArray(const QString& link)>& read)
{
    TForm1 form;
    form.ComboBoxUrl->clear();
    form.ComboBoxUrl->addItem(base + QStringLiteral("/api/image.jd"));
    form.show();
    form.EditFileName->setText(QStringLiteral(BRENVAST_TEST_IMAGE));

    form.btnStartClick();

    QCOMPARE(form.statusPanel(0)->text(), QStringLiteral("上传完成"));
    const QString link = form.Edit1->text();
    QVERIFY2(link.startsWith(base + QStringLiteral("/i/")), qPrintable(link));
    QFile original(QStringLiteral(BRENVAST_TEST_IMAGE));
    QVERIFY(original.open(QIODevice::ReadOnly));
    QVERIFY(read(link) == original.readAll());

    // The link itself, through "上传2": the length query runs against the host, and a link comes back again.
    form.Edit1->clear();
    form.EditUrl->setText(link);
    form.Button4Click();
    QCOMPARE(form.statusPanel(0)->text(), QStringLiteral("上传完成"));
    QCOMPARE(form.Edit1->text(), link);
    QCOMPARE(form.ProgressBar1->value(), int(original.size()));
}
