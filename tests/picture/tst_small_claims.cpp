#include "../common/files.h"
#include "../common/small_claims.h"
#include "picture/loader.h"
#include "picture/memory_budget.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace pikora;
using namespace small_claims;

class TestSmallClaims : public QObject {
    Q_OBJECT
private slots:
    // A few bytes that claim a large allocation fail before it, whichever way they are named,
    // and say what was refused.
    void refusedBeforeAllocating_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("reason");
        QTest::newRow("gif code size 12 handed to a lenient reader")
            << "screen.gif" << gifCodeSize12() << "refused: LZW minimum code size 12";
        QTest::newRow("icon entry's text chunk allocated by libpng")
            << "text.ico" << icoWithPng(pngWithHugeText())
            << "refused: the tEXt chunk claims 268435456 bytes";
        QTest::newRow("png named as a bitmap")
            << "text.bmp" << pngWithHugeText() << "refused: the tEXt chunk claims 268435456 bytes";
        QTest::newRow("png image its data cannot fill")
            << "empty.bmp" << pngTooLittleData() << "cannot fill a 16000 x 16000 image";
    }
    void refusedBeforeAllocating()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, file);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(name);
        QVERIFY(testfile::write(path, file));
        for (const bool thumbnail : {true, false}) {
            picture::Request request;
            request.path = path;
            if (thumbnail)
                request.fit = thumbnailFit;
            const picture::Picture p = picture::load(request);
            QVERIFY2(!p.ok(), qPrintable(name));
            QVERIFY2(p.error.contains(reason), qPrintable(p.error));
        }
    }

    // What one load would hold beyond the whole budget fails at once, however free it is.
    void moreThanTheBudgetFailsAtOnce()
    {
        const qint64 total = picture::decodeBudgetBytes();
        picture::MemoryLease lease;
        QVERIFY(!lease.reserve(total + 1));
        QVERIFY(lease.reserve(total / 2));
        QVERIFY(!lease.reserve(total - total / 2 + 1));
        const QString reason = picture::detail::reserveMemory(total, "the pixels");
        QVERIFY2(reason.startsWith(QLatin1String("refused: the pixels would need")),
                 qPrintable(reason));
        QCOMPARE(lease.held(), total / 2);
    }

    // A load waits while others hold the budget and goes on when they give it back.
    void waitsForTheShareOthersGiveBack()
    {
        const qint64 total = picture::decodeBudgetBytes();
        std::atomic<bool> reserved{false}, released{false}, early{false};
        auto holder = std::make_unique<picture::MemoryLease>();
        QVERIFY(holder->reserve(total - (1 << 20)));
        std::thread waiter([&] {
            picture::MemoryLease lease;
            const bool ok = lease.reserve(total / 2);
            early = !released; // before the holder gave its share back
            reserved = ok;
        });
        QTest::qWait(100);
        QVERIFY(!reserved);
        released = true;
        holder.reset();
        waiter.join();
        QVERIFY(reserved);
        QVERIFY(!early);
    }

    // Two loads each holding part of the budget and each waiting for more would wait forever:
    // one of them gives up, and when its load ends the other goes on.
    void holdersWaitingOnEachOtherDoNotDeadlock()
    {
        const qint64 total = picture::decodeBudgetBytes();
        const qint64 part = total / 2 - (8 << 20);
        std::atomic<int> gaveUp{0}, got{0}, holding{0};
        auto load = [&] {
            picture::MemoryLease lease;
            if (!lease.reserve(part))
                return;
            ++holding;
            while (holding < 2)
                std::this_thread::yield();
            if (lease.reserve(total / 4))
                ++got;
            else
                ++gaveUp;
        };
        std::thread a(load), b(load);
        a.join();
        b.join();
        QCOMPARE(holding.load(), 2);
        QCOMPARE(gaveUp.load(), 1);
        QCOMPARE(got.load(), 1);
    }
};

QTEST_MAIN(TestSmallClaims)
#include "tst_small_claims.moc"
