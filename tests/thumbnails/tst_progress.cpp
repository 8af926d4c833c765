/*
 * Tests the main window's progress bar by grabbing its box as an image and reading the pixels. The
 * application palette is replaced once with four distinct colours; then each test row gets a fresh
 * window on a temporary settings folder, waits until start-up is over and has ShowProgress called.
 * The tests change the bar through UpdateProgress or a new font and measure again. checkPixels
 * splits the grabbed image at the filled width and accepts on either side just the blend of that
 * side's background and text colour, so a glyph drawn in the wrong colour fails.
 */
#include "../common/settings_file.h"
#include "main_window/frmPikora.h"
#include "shell/basPikora.h"
#include "thumbnails/progress.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <memory>

using namespace pikora;

namespace {
// Colours far apart, so every pixel tells which box and which role it comes from.
const QColor kFace(230, 230, 190);
const QColor kButtonText(0, 0, 170);
const QColor kHighlight(0, 120, 0);
const QColor kHighlightText(255, 255, 0);

// Distance of a colour from the line between two colours (an antialiased text pixel lies on it).
double offBlend(const QColor& c, const QColor& a, const QColor& b)
{
    const double d[3] = {double(b.red() - a.red()), double(b.green() - a.green()),
                         double(b.blue() - a.blue())};
    const double v[3] = {double(c.red() - a.red()), double(c.green() - a.green()),
                         double(c.blue() - a.blue())};
    // The two end colours must differ, or this is zero and the division below has no meaning.
    const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    double t = (v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / len2;
    // Beyond either end the distance is taken from the end itself. Yellow (255, 255, 0) against
    // the frame's pair gives a negative t, is measured from kFace and comes out about 193 away.
    t = std::clamp(t, 0.0, 1.0);
    double e = 0;
    for (int i = 0; i < 3; ++i)
        e += (v[i] - t * d[i]) * (v[i] - t * d[i]);
    return std::sqrt(e);
}

// How far along from background to ink a pixel is, 0 to 1.
double inkShare(const QColor& c, const QColor& bg, const QColor& ink)
{
    const double d[3] = {double(ink.red() - bg.red()), double(ink.green() - bg.green()),
                         double(ink.blue() - bg.blue())};
    const double v[3] = {double(c.red() - bg.red()), double(c.green() - bg.green()),
                         double(c.blue() - bg.blue())};
    // The share is a plain projection without a clamp, and a colour far off the line gets one too.
    // That is why checkPixels asks offBlend first.
    return (v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

struct Ink {
    int slide = 0; // text pixels over the filled part
    int frame = 0; // text pixels over the rest
    // Stays -1 when no text pixel was found, which is left of every real column.
    int lastColumn = -1;
};
} // namespace

class TestProgress : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void textTop_data();
    void textTop();
    void showPlacesBarOverPanel2();
    void twoColourText_data();
    void twoColourText();
    void longNameClippedAtRightEdge();
    void textHeightFollowsFontChange_data();
    void textHeightFollowsFontChange();

private:
    QImage innerGrab() const
    {
        // The grab includes the border, so the inner area starts b pixels in from the left and the
        // top. copy() counts image pixels, which match widget coordinates at a device pixel ratio
        // of 1.
        const int b = form_->picProgress->borderWidth();
        return form_->picProgress->grab()
            .toImage()
            .convertToFormat(QImage::Format_RGB32)
            .copy(b, b, form_->picProgress->scaleWidth(), form_->picProgress->scaleHeight());
    }
    // Checks every inner pixel against its box's colours and counts the text pixels.
    Ink checkPixels(const QImage& inner, int slideWidth) const
    {
        Ink ink;
        for (int y = 0; y < inner.height(); ++y) {
            for (int x = 0; x < inner.width(); ++x) {
                const QColor c = inner.pixelColor(x, y);
                // Columns 0 to slideWidth - 1 are the filled part: a width of 1 makes just column
                // 0 filled, and 0 leaves the whole area to the frame.
                const bool onSlide = x < slideWidth;
                const QColor bg = onSlide ? kHighlight : kFace;
                const QColor fg = onSlide ? kHighlightText : kButtonText;
                // The limit of 30 leaves room for antialiasing. The highlight green on the frame's
                // side lies about 194 from the line between kFace and kButtonText, so it is far
                // outside.
                if (offBlend(c, bg, fg) > 30) {
                    // qFail records the failure but does not leave the test function. The loop
                    // ends at the first bad pixel to give one message, and the counts returned
                    // then are partial.
                    QTest::qFail(qPrintable(QStringLiteral("pixel (%1, %2) %3 is off the %4 blend")
                                                .arg(x)
                                                .arg(y)
                                                .arg(c.name(), onSlide ? u"slide" : u"frame")),
                                 __FILE__, __LINE__);
                    return ink;
                }
                // Pixels with half the ink or less are the soft edges of glyphs and are not
                // counted as text.
                if (inkShare(c, bg, fg) > 0.5) {
                    (onSlide ? ink.slide : ink.frame)++;
                    // The scan goes row by row, so a later row may end further left than an
                    // earlier one.
                    ink.lastColumn = std::max(ink.lastColumn, x);
                }
            }
        }
        return ink;
    }

    // Declared before the form, so that on destruction too the form goes before the folder.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<frmPikora> form_;
};

void TestProgress::initTestCase()
{
    // Set before the first form is built, and for the whole application, so that each form of
    // init() starts out with these colours.
    QPalette pal = QApplication::palette();
    pal.setColor(QPalette::Button, kFace);
    pal.setColor(QPalette::ButtonText, kButtonText);
    pal.setColor(QPalette::Highlight, kHighlight);
    pal.setColor(QPalette::HighlightedText, kHighlightText);
    QApplication::setPalette(pal);
}

void TestProgress::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(testfile::settingsWithLastPath(*dir_, dir_->path()));
    form_ = std::make_unique<frmPikora>(testfile::settingsIn(*dir_));
    // The size is fixed before showing, so that the panel widths the tests rely on do not come
    // from saved or default window sizes.
    form_->resize(420, 400);
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    // The start-up load and the activation's repaint are over before the bar is looked at.
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // Runs the event loop until the flag is set or the time is up.
    QTRY_VERIFY(form_->blnActivated);
    // Each test starts with the bar just shown; showPlacesBarOverPanel2 checks exactly what this
    // call leaves behind.
    form_->ShowProgress();
}

void TestProgress::cleanup()
{
    // The form's settings lie in the folder, so the form has to go first.
    form_.reset();
    dir_.reset();
}

void TestProgress::textTop_data()
{
    QTest::addColumn<int>("innerHeight");
    QTest::addColumn<int>("textHeight");
    QTest::addColumn<int>("top");
    // The top is half the spare height, with halves going to the even number: (16 - 13) / 2 = 1.5
    // gives 2, and (16 - 11) / 2 = 2.5 gives 2 as well. Rounding halves up would give 3 for the
    // second, rounding down 1 for the first.
    QTest::newRow("1.5-to-even-2") << 16 << 13 << 2;
    QTest::newRow("2.5-to-even-2") << 16 << 11 << 2;
    QTest::newRow("whole") << 16 << 12 << 2;
    QTest::newRow("text-as-tall") << 16 << 16 << 0;
    QTest::newRow("minus-0.5-to-even-0") << 16 << 17 << 0;
    // Text taller than the box starts above it: (16 - 19) / 2 = -1.5 goes to -2.
    QTest::newRow("minus-1.5-to-even-minus-2") << 16 << 19 << -2;
}

void TestProgress::textTop()
{
    QFETCH(int, innerHeight);
    QFETCH(int, textHeight);
    QTEST(progressTextTop(innerHeight, textHeight), "top");
}

void TestProgress::showPlacesBarOverPanel2()
{
    const StatusBar* bar = form_->sbrMain;
    // The bar starts one pixel below the top of the status bar and is one pixel less high, so both
    // end on the same bottom line.
    QCOMPARE(form_->picProgress->geometry(),
             QRect(bar->x() + bar->panelLeft(pikora::kPathPanel), bar->y() + 1,
                   bar->panelWidth(pikora::kPathPanel), bar->height() - 1));
    QVERIFY(form_->picProgress->isVisible());
    QCOMPARE(form_->picProgressSlide->geometry(),
             QRect(0, 0, 1, form_->picProgress->scaleHeight()));
    // Over the status bar, not under it.
    const QPoint panel2 =
        bar->geometry().topLeft() +
        QPoint(bar->panelLeft(pikora::kPathPanel) + bar->panelWidth(pikora::kPathPanel) / 2,
               bar->height() / 2);
    // childAt gives the topmost widget at the point, which may be the box or a child lying in it.
    QWidget* hit = form_->childAt(panel2);
    QVERIFY(hit == form_->picProgress || form_->picProgress->isAncestorOf(hit));
    // One pixel filled, no text yet.
    const Ink ink = checkPixels(innerGrab(), 1);
    QCOMPARE(ink.slide + ink.frame, 0);
    QCOMPARE(innerGrab().pixelColor(0, 0), kHighlight);
    QCOMPARE(innerGrab().pixelColor(1, 0), kFace);
}

void TestProgress::twoColourText_data()
{
    QTest::addColumn<int>("percent");
    QTest::newRow("0-all-button-text") << 0;
    QTest::newRow("50-split-at-the-edge") << 50;
    QTest::newRow("100-all-highlight-text") << 100;
}

void TestProgress::twoColourText()
{
    QFETCH(int, percent);
    // Long enough to straddle the middle of the bar, short enough to end inside it.
    const QString name = QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMM.jpg");
    const int innerWidth = form_->picProgress->scaleWidth();
    // The text starts 3 pixels in. These two checks guard the test's own premise, since the width
    // of the name depends on the font in use.
    QVERIFY(3 + form_->picProgress->textWidth(name) > innerWidth / 2 + 10);
    QVERIFY(3 + form_->picProgress->textWidth(name) < innerWidth - 10);

    form_->UpdateProgress(percent, QStringLiteral("an earlier, much longer file name.jpg"));
    form_->UpdateProgress(percent, name);
    // Halves go to the even number in the default rounding mode: 50 percent of 141 pixels is 70.5
    // and gives 70.
    const int slideWidth = int(std::nearbyint(percent / 100.0 * innerWidth));
    QCOMPARE(form_->picProgressSlide->width(), slideWidth);

    const QImage inner = innerGrab();
    // The filled part ends exactly at its width, on the pixels.
    if (slideWidth > 0)
        QCOMPARE(inner.pixelColor(slideWidth - 1, 0), kHighlight);
    // At 100 percent there is no column at slideWidth, just as at 0 percent there is none before
    // it.
    if (slideWidth < innerWidth)
        QCOMPARE(inner.pixelColor(slideWidth, 0), kFace);

    const Ink ink = checkPixels(inner, slideWidth);
    // Partial counts after a bad pixel would only add a misleading second message.
    if (QTest::currentTestFailed())
        return;
    // At 0 percent no text may be on the filled part, at 100 none on the rest, and at 50 both must
    // have some.
    QCOMPARE(ink.slide > 0, percent > 0);
    QCOMPARE(ink.frame > 0, percent < 100);
    // Nothing of the earlier, longer name stays behind.
    QVERIFY(ink.lastColumn <= 3 + form_->picProgress->textWidth(name));
}

void TestProgress::longNameClippedAtRightEdge()
{
    const int b = form_->picProgress->borderWidth();
    const QImage before =
        form_->picProgress->grab().toImage().convertToFormat(QImage::Format_RGB32);
    form_->UpdateProgress(0, QString(300, u'W'));
    const QImage after = form_->picProgress->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The text runs right up to the inner edge ...
    const Ink ink = checkPixels(innerGrab(), 0);
    // A few columns of slack are left, because the cut may fall in the gap between two strokes or
    // letters.
    QVERIFY(ink.lastColumn >= form_->picProgress->scaleWidth() - 6);
    // ... and not over the border.
    for (int y = 0; y < after.height(); ++y) {
        for (int x = after.width() - b; x < after.width(); ++x)
            QCOMPARE(after.pixelColor(x, y), before.pixelColor(x, y));
    }
}

void TestProgress::textHeightFollowsFontChange_data()
{
    QTest::addColumn<bool>("onWindow");
    QTest::newRow("font-set-on-the-box") << false;
    QTest::newRow("font-inherited-from-the-window") << true;
}

void TestProgress::textHeightFollowsFontChange()
{
    QFETCH(bool, onWindow);
    PictureBox& box = *form_->picProgress;
    const QString text = QStringLiteral("name.jpg");
    // Measured once before the change, so a height kept from then would show.
    QCOMPARE(box.textHeight(text), QFontMetrics(box.font()).height());
    QFont bigger = box.font();
    // Three times the old line height in pixels, so the new height cannot be mistaken for the old
    // one.
    bigger.setPixelSize(3 * QFontMetrics(box.font()).height());
    if (onWindow)
        form_->setFont(bigger);
    else
        box.setFont(bigger);
    // In the inherited case this shows that the window's font really reached the box before any
    // height is compared.
    QCOMPARE(box.font().pixelSize(), bigger.pixelSize());
    const int want = QFontMetrics(bigger).height();
    QVERIFY(want > 2 * QFontMetrics(QApplication::font()).height());
    QCOMPARE(box.textHeight(text), want);
    // The height counts lines, so a line feed doubles it.
    QCOMPARE(box.textHeight(text + QStringLiteral("\nsecond line")), 2 * want);
}

QTEST_MAIN(TestProgress)
#include "tst_progress.moc"
