#include "main_window/frmPikora.h"
#include "shell/basPikora.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(dir_.isValid());
        basPikora::strIniFile = dir_.filePath(QStringLiteral("pikora.ini"));
    }

    void designTimeLayout()
    {
        frmPikora form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Thumbnails"));
        QCOMPARE(form.size(), QSize(826, 497));
        QCOMPARE(form.tbrMain->height(), 38);
        QCOMPARE(form.sbrMain->height(), 21);
        QCOMPARE(form.optThumb.count(), 1);
        QCOMPARE(form.optThumb.tileSize(), QSize(80, 96));
        QVERIFY(form.picProgress->isHidden());
        QVERIFY(form.picLoad->isHidden());
        QVERIFY(form.picThumb->isHidden());
        QCOMPARE(form.lblCount->text(), QStringLiteral("lblCount"));
    }

private:
    QTemporaryDir dir_;
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
