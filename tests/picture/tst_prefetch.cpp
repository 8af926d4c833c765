#include "base/hung_calls.h"
#include "picture/prefetch.h"

#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace pikora;

namespace {
// Counts the distinct files whose decode began (a file's width is its number in the list; the
// size request may be asked more than once per file).
struct Started {
    std::mutex m;
    std::set<std::pair<int, int>> seen;
    int load()
    {
        std::lock_guard lock(m);
        return int(seen.size());
    }
    // Holds the counter: a worker of a destroyed pool may still finish the decode it is in.
    static std::function<QSize(QSize)> probe(const std::shared_ptr<Started>& self, int r)
    {
        return [self, r](QSize s) {
            std::lock_guard lock(self->m);
            self->seen.insert({r, s.width()});
            return s;
        };
    }
};
// Holds every decode but that of request 0 inside the size request until opened, so that the
// number of decodes in progress is known rather than a matter of timing.
struct Gate {
    std::mutex m;
    std::condition_variable changed;
    bool opened = false;
    int held = 0;          // decodes waiting in the gate now
    std::set<int> started; // requests whose decode began
    int alive = 0;         // requests (their fit hooks) not yet destroyed
    std::thread opener;

    ~Gate()
    {
        if (opener.joinable())
            opener.join();
    }
    // A token per request: its destruction tells that the pool is done with the request.
    struct Token {
        std::shared_ptr<Gate> gate;
        explicit Token(std::shared_ptr<Gate> g) : gate(std::move(g))
        {
            std::lock_guard lock(gate->m);
            ++gate->alive;
        }
        ~Token()
        {
            {
                std::lock_guard lock(gate->m);
                --gate->alive;
            }
            gate->changed.notify_all();
        }
    };
    static std::function<QSize(QSize)> probe(const std::shared_ptr<Gate>& self, int index)
    {
        return [token = std::make_shared<Token>(self), index](QSize s) {
            Gate& g = *token->gate;
            std::unique_lock lock(g.m);
            g.started.insert(index);
            if (index != 0 && !g.opened) {
                ++g.held;
                g.changed.notify_all();
                g.changed.wait(lock, [&] { return g.opened; });
                --g.held;
            }
            return s;
        };
    }
    void open()
    {
        {
            std::lock_guard lock(m);
            opened = true;
        }
        changed.notify_all();
    }
    bool isOpen()
    {
        std::lock_guard lock(m);
        return opened;
    }
    int startedCount()
    {
        std::lock_guard lock(m);
        return int(started.size());
    }
    void openAfter(std::chrono::seconds delay)
    {
        opener = std::thread([this, delay] {
            std::unique_lock lock(m);
            if (!changed.wait_for(lock, delay, [&] { return opened; }))
                opened = true;
            lock.unlock();
            changed.notify_all();
        });
    }
    // Waits, at most 30 s, until pred() holds under the lock.
    template <typename Pred> bool waitFor(Pred pred)
    {
        std::unique_lock lock(m);
        return changed.wait_for(lock, std::chrono::seconds(30), pred);
    }
    // Lets the workers go whatever happened, so that none is left blocked at exit.
    struct OpenAtExit {
        std::shared_ptr<Gate> gate;
        ~OpenAtExit() { gate->open(); }
    };
};
picture::Prefetch::Options options(int workers, int lookAhead,
                                   std::chrono::milliseconds deadline = {})
{
    picture::Prefetch::Options o;
    o.workers = workers;
    o.lookAhead = lookAhead;
    o.deadline = deadline;
    return o;
}
} // namespace

class TestPrefetch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        // Files whose width is their index, so each result names the request it came from.
        for (int i = 1; i <= kFiles; ++i) {
            QImage img(i, 3, QImage::Format_RGB32);
            img.fill(Qt::gray);
            QVERIFY(img.save(path(i), "BMP"));
        }
    }

    void resultsComeInListOrder_data()
    {
        QTest::addColumn<int>("workers");
        QTest::newRow("one") << 1;
        QTest::newRow("more-than-files") << 64;
        QTest::newRow("several") << 6;
    }
    void resultsComeInListOrder()
    {
        QFETCH(int, workers);
        std::vector<picture::Request> requests;
        for (int i = 1; i <= kFiles; ++i)
            requests.push_back({path(i), {}});
        requests.insert(requests.begin() + 5, {dir_.filePath("missing.bmp"), {}});
        picture::Prefetch pool(std::move(requests), options(workers, 0));
        QVERIFY(pool.workers() >= 1 && pool.workers() <= workers);
        for (int i = 0; i < pool.size(); ++i) {
            while (!pool.wait(i, 10)) {
            }
            const picture::Picture p = pool.take(i);
            if (i == 5) {
                QVERIFY(!p.ok());
                continue;
            }
            QVERIFY2(p.ok(), qPrintable(p.error));
            QCOMPARE(p.fullSize.width(), i < 5 ? i + 1 : i);
        }
        QVERIFY(!pool.take(0).ok()); // taken already
    }

    // The workers never run more than the look-ahead beyond what was taken.
    void lookAheadBoundsTheWork()
    {
        const auto started = std::make_shared<Started>();
        std::vector<picture::Request> requests;
        for (int i = 1; i <= kFiles; ++i)
            requests.push_back({path(i), Started::probe(started, 0)});
        const int lookAhead = 4;
        picture::Prefetch pool(std::move(requests), options(3, lookAhead));
        for (int taken = 0; taken < 10; ++taken) {
            // Give the workers every chance to run ahead.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QVERIFY2(
                started->load() <= taken + lookAhead,
                qPrintable(QStringLiteral("%1 started, %2 taken").arg(started->load()).arg(taken)));
            QVERIFY(pool.take(taken).ok());
        }
        QVERIFY(started->load() >= 10);
    }

    // Every decode but the first stops in the gate, so when the pool is destroyed exactly one
    // picture was taken and one decode per worker is in progress; the destructor must return
    // while they are held, and none of the other 795 requests may start afterwards.
    void destroyingStopsTheRest()
    {
        const int workers = 4;
        const auto gate = std::make_shared<Gate>();
        const Gate::OpenAtExit openAtExit{gate};
        std::vector<picture::Request> requests;
        for (int round = 0; round < 20; ++round) {
            for (int i = 1; i <= kFiles; ++i)
                requests.push_back({path(i), Gate::probe(gate, round * kFiles + i - 1)});
        }
        {
            picture::Prefetch pool(std::move(requests), options(workers, 8));
            QVERIFY(pool.take(0).ok());
            QVERIFY2(gate->waitFor([&] { return gate->held == workers; }),
                     qPrintable(QStringLiteral("%1 decodes began").arg(gate->startedCount())));
            // Opens the gate should the destructor wait for the held decodes, so that the
            // check below fails rather than the test hanging.
            gate->openAfter(std::chrono::seconds(30));
        }
        QVERIFY2(!gate->isOpen(), "the destructor waited for the decodes in progress");
        QCOMPARE(gate->startedCount(), 1 + workers);
        gate->open();
        // The requests never started stay with the pool's state until its workers are reaped.
        const int neverStarted = 20 * kFiles - 1 - workers;
        QVERIFY2(gate->waitFor([&] { return gate->alive == 0 || gate->alive == neverStarted; }),
                 "the held decodes did not finish");
        QCOMPARE(gate->startedCount(), 1 + workers);
    }

    // The per-file hook runs on the workers, once for each picture that loaded, before its
    // result can be taken.
    void finishRunsOnTheWorkers()
    {
        std::vector<picture::Request> requests;
        for (int i = 1; i <= kFiles; ++i)
            requests.push_back({path(i), {}});
        requests.push_back({dir_.filePath("missing.bmp"), {}});
        std::mutex m;
        std::set<int> finished;
        bool offTheConsumer = true;
        const auto consumer = std::this_thread::get_id();
        picture::Prefetch::Options o = options(4, 0);
        o.finish = [&](int index, const picture::Picture& p) {
            std::lock_guard lock(m);
            finished.insert(index);
            offTheConsumer = offTheConsumer && std::this_thread::get_id() != consumer;
            QCOMPARE(p.fullSize.width(), index + 1);
        };
        picture::Prefetch pool(std::move(requests), o);
        for (int i = 0; i < pool.size(); ++i) {
            const bool ok = pool.take(i).ok();
            std::lock_guard lock(m);
            QCOMPARE(finished.count(i) == 1, ok);
        }
        QCOMPARE(int(finished.size()), kFiles);
        QVERIFY(offTheConsumer);
    }

    void cancelLetsAWaiterGo()
    {
        std::vector<picture::Request> requests{{path(1), {}}};
        picture::Prefetch pool(std::move(requests), options(1, 0));
        pool.cancel();
        QVERIFY(pool.wait(0, 1000));
        pool.take(0); // ready or cancelled, but it returns
    }

    // A load that never returns (a read a mount does not answer) fails by the deadline; the
    // worker held in it is replaced, so the files after it still load, with one worker as with
    // several. The same file in a later pool fails at once while the first load is held.
    void hungFileCostsOnlyItself_data()
    {
        QTest::addColumn<int>("workers");
        QTest::newRow("only-worker-held") << 1;
        QTest::newRow("one-of-several-held") << 3;
    }
    void hungFileCostsOnlyItself()
    {
        QFETCH(int, workers);
        const std::chrono::milliseconds deadline(300);
        const auto gate = std::make_shared<Gate>();
        const Gate::OpenAtExit openAtExit{gate};
        const auto requests = [&] {
            std::vector<picture::Request> r;
            for (int i = 1; i <= 8; ++i)
                r.push_back(
                    {path(i), i == 3 ? Gate::probe(gate, 1) : std::function<QSize(QSize)>{}});
            return r;
        };
        {
            picture::Prefetch pool(requests(), options(workers, 0, deadline));
            for (int i = 0; i < pool.size(); ++i) {
                // Bounded, so that a pool stuck behind the held file fails the test.
                const std::optional<picture::Picture> taken = pool.takeWithin(i, 30'000);
                QVERIFY2(taken, qPrintable(QStringLiteral("%1 never came").arg(i)));
                const picture::Picture& p = *taken;
                if (i == 2) {
                    QCOMPARE(p.error, QStringLiteral("read timed out"));
                    continue;
                }
                QVERIFY2(p.ok(), qPrintable(QStringLiteral("%1: %2").arg(i).arg(p.error)));
                QCOMPARE(p.fullSize.width(), i + 1);
            }
            QCOMPARE(gate->held, 1);
        }
        QVERIFY(hung::isStuck(path(3)));
        // Only the held worker is left: the exit does not wait for it.
        QVERIFY(!picture::Prefetch::joinRetired(std::chrono::seconds(30)));
        {
            picture::Prefetch again(requests(), options(workers, 0, deadline));
            QVERIFY(again.take(0).ok() && again.take(1).ok());
            QVERIFY(again.take(2).error.startsWith(QStringLiteral("read timed out")));
            QCOMPARE(gate->startedCount(), 1); // not tried again
        }
        gate->open();
        // Back from the kernel, the worker is joined and the file may be read again.
        QTRY_VERIFY_WITH_TIMEOUT(picture::Prefetch::joinRetired(std::chrono::milliseconds(0)),
                                 30'000);
        QVERIFY(!hung::isStuck(path(3)));
    }

    // A mount that hangs every read strands a bounded number of threads: once 64 were given
    // up on, no worker is started in place of a hung one, and the files no worker is left for
    // fail at once.
    void everyReadHungStrandsBoundedThreads()
    {
        QTemporaryDir dir;
        const int files = 80, workers = 4;
        const auto gate = std::make_shared<Gate>();
        const Gate::OpenAtExit openAtExit{gate};
        std::vector<picture::Request> requests;
        for (int i = 0; i < files; ++i) {
            const QString file = dir.filePath(QStringLiteral("h%1.bmp").arg(i));
            QImage img(4, 4, QImage::Format_RGB32);
            img.fill(Qt::gray);
            QVERIFY(img.save(file, "BMP"));
            requests.push_back({file, Gate::probe(gate, i + 1)}); // every one held
        }
        int timedOut = 0, notRead = 0;
        {
            picture::Prefetch pool(std::move(requests),
                                   options(workers, 0, std::chrono::milliseconds(50)));
            for (int i = 0; i < files; ++i) {
                const std::optional<picture::Picture> taken = pool.takeWithin(i, 30'000);
                QVERIFY2(taken, qPrintable(QStringLiteral("%1 never came").arg(i)));
                timedOut += taken->error == QStringLiteral("read timed out") ? 1 : 0;
                notRead += taken->error.startsWith(QStringLiteral("not read")) ? 1 : 0;
            }
        }
        QCOMPARE(timedOut + notRead, files);
        QVERIFY(notRead > 0);
        // The last replacement and the workers still live when the bound was reached.
        QVERIFY2(gate->startedCount() <= 64 + workers,
                 qPrintable(QStringLiteral("%1 loads stranded").arg(gate->startedCount())));
        gate->open();
        QTRY_VERIFY_WITH_TIMEOUT(picture::Prefetch::joinRetired(std::chrono::milliseconds(0)),
                                 30'000);
        QCOMPARE(hung::stuckThreads(), 0);
    }

    // Names the listing still asks about: none is opened before its answer, the files around
    // them load meanwhile, the consumer does not give one up while it waits for the answer (its
    // load's deadline starts after it), a name left out fails as "not listed" unread, and a
    // cancelled pool's worker leaves the wait.
    void pendingNamesWaitForTheirAnswer()
    {
        struct Answers {
            std::mutex m;
            std::condition_variable changed;
            bool given = false;
        };
        const auto answers = std::make_shared<Answers>();
        const auto ask = [answers](int index,
                                   std::chrono::milliseconds wait) -> std::optional<bool> {
            if (index != 1 && index != 3)
                return true;
            std::unique_lock lock(answers->m);
            if (!answers->changed.wait_for(lock, wait, [&] { return answers->given; }))
                return std::nullopt;
            return index == 1;
        };
        const auto started = std::make_shared<Started>();
        std::vector<picture::Request> requests;
        for (int i = 1; i <= 6; ++i)
            requests.push_back({path(i), Started::probe(started, i)});
        picture::Prefetch::Options o = options(3, 0, std::chrono::milliseconds(300));
        o.isFile = ask;
        {
            picture::Prefetch pool(std::move(requests), o);
            QVERIFY(pool.take(0).ok());
            QTRY_COMPARE(started->load(), 4); // all but the two unanswered
            QVERIFY(!pool.wait(1, 400));
            {
                std::lock_guard lock(answers->m);
                answers->given = true;
            }
            answers->changed.notify_all();
            const picture::Picture second = pool.take(1);
            QVERIFY2(second.ok(), qPrintable(second.error));
            QVERIFY(pool.take(2).ok());
            QCOMPARE(pool.take(3).error, QStringLiteral("not listed"));
            QVERIFY(pool.take(4).ok() && pool.take(5).ok());
            QCOMPARE(started->load(), 5);
        }
        {
            std::vector<picture::Request> one;
            one.push_back({path(2), {}});
            picture::Prefetch::Options never = options(1, 0, std::chrono::milliseconds(300));
            never.isFile = [](int, std::chrono::milliseconds wait) -> std::optional<bool> {
                std::this_thread::sleep_for(wait);
                return std::nullopt;
            };
            picture::Prefetch pool(std::move(one), never);
            QVERIFY(!pool.wait(0, 100));
        }
        QVERIFY(picture::Prefetch::joinRetired(std::chrono::seconds(10)));
    }

    void emptyList()
    {
        picture::Prefetch pool({});
        QCOMPARE(pool.size(), 0);
        QVERIFY(!pool.take(0).ok());
    }

private:
    static constexpr int kFiles = 40;
    QString path(int i) const { return dir_.filePath(QStringLiteral("w%1.bmp").arg(i)); }
    QTemporaryDir dir_;
};

QTEST_MAIN(TestPrefetch)
#include "tst_prefetch.moc"
