// Every input a fuzz target ever broke on, kept in fuzz/regressions/<target>/, replayed through
// the same checks in the normal build, so that a fix that regresses fails here and not only
// under the fuzzer.
#include "../../fuzz/checks.h"

#include <QDirIterator>
#include <QtTest>

using namespace pikora;

class TestFuzzRegressions : public QObject {
    Q_OBJECT
private slots:
    void replay_data();
    void replay();
};

static QString regressionsDir()
{
    return QDir::cleanPath(QStringLiteral(PIKORA_TEST_DATA_DIR "/../../fuzz/regressions"));
}

void TestFuzzRegressions::replay_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("file");
    const QDir root(regressionsDir());
    QVERIFY2(root.exists(), qPrintable(root.path()));
    int rows = 0;
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QVERIFY2(fuzzcheck::targetByName(name), qPrintable("no fuzz target named " + name));
        QDirIterator it(root.filePath(name), QDir::Files | QDir::Hidden);
        QStringList files;
        while (it.hasNext())
            files << it.next();
        files.sort();
        for (const QString& file : files) {
            QTest::newRow(qPrintable(name + '/' + QFileInfo(file).fileName())) << name << file;
            ++rows;
        }
    }
    if (rows == 0)
        QSKIP("no regression inputs kept yet");
}

void TestFuzzRegressions::replay()
{
    QFETCH(QString, target);
    QFETCH(QString, file);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const QString broken =
        fuzzcheck::run(*fuzzcheck::targetByName(target),
                       reinterpret_cast<const uchar*>(bytes.constData()), bytes.size());
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
}

// The metafile readers draw text, which needs a GUI application (offscreen here).
QTEST_MAIN(TestFuzzRegressions)
#include "tst_fuzz_regressions.moc"
