/*
 * Tests how the window's place is read, corrected, applied and stored. The first half feeds tables
 * of values to the functions in placement, which work on rectangles in twips and need no window.
 * The second half opens real forms on a settings file, moves or closes them, and reads the file
 * back. In these tests 15 twips make a pixel, and a stored rectangle is left, top, width and
 * height of the outer window, frame included.
 */
#include "../common/settings_file.h"
#include "../common/window.h"
#include "main_window/frmPikora.h"
#include "main_window/placement.h"
#include "shell/basPikora.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

using namespace pikora;

using placement::Rect;
Q_DECLARE_METATYPE(placement::Rect)

namespace QTest {
// Lets a failed QCOMPARE print a rectangle in its stored form. QtTest frees the result with
// delete[], so it has to come from qstrdup and may not point into the temporary byte array.
template <> char* toString(const placement::Rect& r)
{
    return qstrdup(placement::format(r).toUtf8().constData());
}
} // namespace QTest

namespace {
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
// The four values differ from each other, so an expected result shows which fields were kept from
// the current rectangle.
const placement::CurrentRect kCurrent{1000, 2000, 3000, 4000};

// QTest::toString hands over an array that the caller must free; the unique_ptr does so after the
// text has been copied.
QByteArray describe(const QRect& r)
{
    const std::unique_ptr<char[]> text(QTest::toString(r));
    return QByteArray(text.get());
}

} // namespace

class TestPlacement : public QObject {
    Q_OBJECT
private slots:
    // Runs before each data row as well, so that no row finds the settings a previous one wrote.
    void init()
    {
        QVERIFY(dir_.isValid());
        testfile::freshSettingsIn(dir_);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Rect>("expected");
        QTest::newRow("nothing-stored-keeps-all") << "" << Rect{1000, 2000, 3000, 4000};
        QTest::newRow("four-fields") << "1200, 900, 7200, 5400" << Rect{1200, 900, 7200, 5400};
        QTest::newRow("two-fields-keep-size") << "100, 200" << Rect{100, 200, 3000, 4000};
        // Fields are separated by a comma and a blank together. Without the blank the text is a
        // single field, and reading its number stops at the first comma, which gives 100.
        QTest::newRow("no-blank-after-comma-is-one-field")
            << "100,200,300,400" << Rect{100, 2000, 3000, 4000};
        // An empty field keeps the current value. The next row has one more blank between the
        // commas, so its field is a blank and not empty, and that reads as 0.
        QTest::newRow("empty-field-keeps-top") << "100, , 300, 400" << Rect{100, 2000, 300, 400};
        QTest::newRow("blanks-field-gives-zero") << "100,  , 300, 400" << Rect{100, 0, 300, 400};
        QTest::newRow("trailing-separator-keeps-rest")
            << "100, 200, " << Rect{100, 200, 3000, 4000};
        // Halves go to the even neighbour: 1.5 and 2.5 both give 2, 100.5 gives 100 and 101.5
        // gives 102.
        QTest::newRow("halves-to-even") << "1.5, 2.5, 100.5, 101.5" << Rect{2, 2, 100, 102};
        QTest::newRow("fraction-below-half") << "7.49, -7.51, 300, 400" << Rect{7, -8, 300, 400};
        QTest::newRow("five-fields-first-four-count") << "1, 2, 3, 4, 5" << Rect{1, 2, 3, 4};
        QTest::newRow("blanks-around-numbers") << "  15 , 30 , 45  , 60 " << Rect{15, 30, 45, 60};
        // The only separator is the one after 30, so the fields are "15 ,30" and "45". The first
        // reads as 15 and the second becomes the top.
        QTest::newRow("blank-before-comma-is-no-separator")
            << "15 ,30, 45" << Rect{15, 45, 3000, 4000};
        // Blanks between digits are skipped, so "1 500" reads as 1500.
        QTest::newRow("blanks-inside-number")
            << "1 500, 3 000, 9000, 6000" << Rect{1500, 3000, 9000, 6000};
        QTest::newRow("trailing-text-ignored")
            << "100px, 200twips, 300, 400" << Rect{100, 200, 300, 400};
        // Text without a number reads as 0. That is a valid position, but a size must be positive,
        // so the current width and height stay.
        QTest::newRow("garbage-gives-zero-position-keeps-size")
            << "abc, xyz, foo, bar" << Rect{0, 0, 3000, 4000};
        QTest::newRow("negative-position") << "-100, -200, 300, 400" << Rect{-100, -200, 300, 400};
        QTest::newRow("zero-or-negative-size-keeps-current")
            << "1, 2, 0, -400" << Rect{1, 2, 3000, 4000};
        // Each number is limited to the 32-bit range at its own end; wrapping round would give an
        // unrelated position or size.
        QTest::newRow("beyond-32-bits-clamps")
            << "99999999999, -99999999999, 99999999999, 400" << Rect{kMax, kMin, kMax, 400};
        // Reading stops at the first letter: "1e3" is 1 and not 1000, and likewise for the other
        // two.
        QTest::newRow("exponent-stops-number") << "1e3, 2E2, 3d1, 400" << Rect{1, 2, 3, 400};
        QTest::newRow("hexadecimal-not-read") << "&H10, 0x20, 300, 400" << Rect{0, 0, 300, 400};
        // 0.5 rounds to the even 0 and 0.4 to 0 as well. The test for a positive size comes after
        // the rounding, so both fields keep the current value.
        QTest::newRow("size-below-half-is-zero-keeps-current")
            << "1, 2, 0.5, 0.4" << Rect{1, 2, 3000, 4000};
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(Rect, expected);
        QCOMPARE(placement::parse(text, kCurrent), expected);
    }

    // The smallest outer size 346 x 378 pixels, a free area of 800 x 560 as at scale 2 on a
    // 1600 x 1200 screen with a panel, 15 twips per pixel.
    void fitSize_data()
    {
        QTest::addColumn<Rect>("stored");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<Rect>("expected");
        // At 15 twips per pixel this area is 12000 x 8400 twips, and the smallest size of 346 x
        // 378 pixels is 5190 x 5670.
        const QSize scale2(800, 560);
        QTest::newRow("fits-unchanged")
            << Rect{1500, 3000, 9000, 6000} << scale2 << Rect{1500, 3000, 9000, 6000};
        // A width of 12420 twips is 828 pixels, wider than the 800 available, and is cut to 12000;
        // the height of 522 pixels fits and stays.
        QTest::newRow("design-size-wider-than-screen")
            << Rect{0, 0, 12420, 7830} << scale2 << Rect{0, 0, 12000, 7830};
        QTest::newRow("taller-than-screen")
            << Rect{0, 0, 9000, 9000} << scale2 << Rect{0, 0, 9000, 8400};
        QTest::newRow("below-minimum-is-minimum")
            << Rect{750, 750, 3000, 3000} << scale2 << Rect{750, 750, 5190, 5670};
        // The area is 4500 twips each way, less than the smallest size. The smallest size wins, so
        // the window may be larger than the screen.
        QTest::newRow("screen-smaller-than-minimum")
            << Rect{0, 0, 9000, 9000} << QSize(300, 300) << Rect{0, 0, 5190, 5670};
        // Only the size is corrected here; whether a position can be reached is the matter of
        // reachable().
        QTest::newRow("off-screen-position-kept")
            << Rect{-99000, 99000, 9000, 6000} << scale2 << Rect{-99000, 99000, 9000, 6000};
    }

    void fitSize()
    {
        QFETCH(Rect, stored);
        QFETCH(QSize, area);
        QFETCH(Rect, expected);
        QCOMPARE(placement::fitSize(stored, QSize(346, 378), area, 15.0f, 15.0f), expected);
    }

    // Two screens side by side, 1920 x 1200 (a panel takes its top 30 pixels) and 1280 x 1024
    // to its right; a 600 x 400 window, a 24-pixel title bar, 15 twips per pixel.
    void reachable_data()
    {
        QTest::addColumn<QPoint>("at"); // pixels
        QTest::addColumn<QPoint>("placed");
        // The middle of the first area: (1920 - 600) / 2 is 660 across, and 30 + (1170 - 400) / 2
        // is 415 down, with the panel's 30 pixels counted in.
        const QPoint centred(660, 415);
        QTest::newRow("on-the-primary-kept") << QPoint(100, 200) << QPoint(100, 200);
        QTest::newRow("on-the-second-screen-kept") << QPoint(2500, 300) << QPoint(2500, 300);
        QTest::newRow("across-both-kept") << QPoint(1620, 100) << QPoint(1620, 100);
        // At -400 exactly 200 of the 600 pixels show, which is a third and enough. One pixel
        // further, in the next row, 199 are too few.
        QTest::newRow("a-third-left-of-the-screen-kept") << QPoint(-400, 200) << QPoint(-400, 200);
        QTest::newRow("less-than-a-third-centred") << QPoint(-401, 200) << centred;
        // The area ends at 1200, so 24 pixels remain below 1176, just the height of the title bar;
        // at 1177 only 23 do.
        QTest::newRow("title-bar-high-above-the-bottom-kept")
            << QPoint(100, 1176) << QPoint(100, 1176);
        QTest::newRow("less-than-the-title-bar-centred") << QPoint(100, 1177) << centred;
        // The window reaches from -380 to 20, so it ends inside the panel's 30 pixels and nothing
        // of it lies in the free area.
        QTest::newRow("under-the-panel-centred") << QPoint(100, -380) << centred;
        // The second screen ends at 1024, which leaves 14 pixels of the window, less than the
        // title bar. On the taller first screen the same height would do.
        QTest::newRow("below-the-shorter-second-screen-centred") << QPoint(2500, 1010) << centred;
        // Multiplied by 15 these give -2147483640 and 2147483640, just inside the 32-bit range, so
        // the arithmetic must not overflow on the way.
        QTest::newRow("far-off-centred") << QPoint(-143165576, 143165576) << centred;
    }
    void reachable()
    {
        QFETCH(QPoint, at);
        QFETCH(QPoint, placed);
        // The first area doubles as the one a window is centred on when no screen shows enough of
        // it.
        const QList<QRect> areas{QRect(0, 30, 1920, 1170), QRect(1920, 0, 1280, 1024)};
        const Rect r{at.x() * 15, at.y() * 15, 9000, 6000};
        QCOMPARE(placement::reachable(r, areas, areas.first(), 24, 15.0f, 15.0f),
                 (Rect{placed.x() * 15, placed.y() * 15, 9000, 6000}));
    }

    // Only positive sizes can make the round trip, as parse() replaces a size of zero or less by
    // the current one; hence the height of 1 in the row of extremes.
    void formatReadsBack_data()
    {
        QTest::addColumn<Rect>("rect");
        QTest::addColumn<QString>("text");
        QTest::newRow("example") << Rect{1200, 900, 7200, 5400} << "1200, 900, 7200, 5400";
        QTest::newRow("negative") << Rect{-15, -300, 9000, 6000} << "-15, -300, 9000, 6000";
        QTest::newRow("extremes") << Rect{kMin, kMax, kMax, 1}
                                  << "-2147483648, 2147483647, 2147483647, 1";
    }
    void formatReadsBack()
    {
        QFETCH(Rect, rect);
        QFETCH(QString, text);
        QCOMPARE(placement::format(rect), text);
        QCOMPARE(placement::parse(placement::format(rect), kCurrent), rect);
    }

    // The word True counts in any case and with blanks around it, but only as a whole, so "Truex"
    // is false. A number counts as true when it is not zero, while "nan" and "inf" are not taken
    // as numbers.
    void maximized_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("True") << "True" << true;
        QTest::newRow("False") << "False" << false;
        QTest::newRow("lower-case-true") << "true" << true;
        QTest::newRow("upper-case-TRUE") << "TRUE" << true;
        QTest::newRow("lower-case-false") << "false" << false;
        QTest::newRow("blanks-around") << " True " << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("number-minus-one") << "-1" << true;
        QTest::newRow("number-one") << "1" << true;
        QTest::newRow("number-zero") << "0" << false;
        QTest::newRow("garbage") << "Vielleicht" << false;
        QTest::newRow("german-word") << "Wahr" << false;
        QTest::newRow("yes") << "yes" << false;
        QTest::newRow("true-with-tail") << "Truex" << false;
        QTest::newRow("nan") << "nan" << false;
        QTest::newRow("infinity") << "inf" << false;
    }
    void maximized()
    {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(placement::parseMaximized(text), expected);
    }

    // --- the real window on the offscreen platform, which frames a window only once it is
    // shown (2 pixels all round), as a window manager does.

    void noSettingsFileOpensAtDesignSize()
    {
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        // The frame appears some time after the show; until then both rectangles are equal and the
        // outer size below would be wrong.
        QTRY_VERIFY(form.frameGeometry() != form.geometry());
        // size() is the client area without the frame. With 2 pixels of frame on each side the
        // outer width is 830, which is stored as 830 x 15 = 12450 twips.
        QCOMPARE(form.size(), QSize(826, 497));
        QCOMPARE(form.WindowState(), FormState::Normal);
        // Taken before the close, so that it can be compared with what the close writes.
        const QRect outer = form.frameGeometry();
        QVERIFY(form.close());
        const QStringList fields = read("Window Position").split(QStringLiteral(", "));
        QCOMPARE(fields.size(), 4);
        QList<int> numbers;
        for (const QString& f : fields) {
            bool ok = false;
            numbers.append(f.toInt(&ok));
            // Each stored field must be a plain whole number, without a fraction or other text.
            QVERIFY2(ok, qPrintable(f));
        }
        QCOMPARE(numbers, (QList<int>{outer.x() * 15, outer.y() * 15, outer.width() * 15,
                                      outer.height() * 15}));
        QCOMPARE(read("Maximized"), QStringLiteral("False"));
    }

    // The outer rectangle, frame included, comes back exactly; and opening and closing without
    // touching the window does not change the file at all.
    void storedRectangleRestoredExactly()
    {
        store("Window Position", QStringLiteral("1500, 3000, 9000, 6000"));
        store("Maximized", QStringLiteral("False"));
        const QByteArray before = fileBytes();
        frmPikora form(testfile::settingsIn(dir_));
        // Marks the first activation as done before the window is shown, so that no folder is
        // loaded during this test.
        form.blnActivated = true;
        // The stored values have to be in place before the show, so the window does not first
        // appear elsewhere and then jump.
        QCOMPARE((QList<float>{form.Left(), form.Top(), form.Width(), form.Height()}),
                 (QList<float>{1500, 3000, 9000, 6000}));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // 1500, 3000, 9000 and 6000 twips divided by 15 give 100, 200, 600 and 400 pixels,
        // measured with the frame.
        QTRY_COMPARE(form.frameGeometry(), QRect(100, 200, 600, 400));
        QVERIFY(form.close());
        QCOMPARE(fileBytes(), before);
    }

    // Each window reads and writes the settings file it was given, whatever another uses.
    void windowKeepsToItsOwnFile()
    {
        QTemporaryDir otherDir;
        QVERIFY(otherDir.isValid());
        const QString other = testfile::settingsIn(otherDir);
        store("Window Position", QStringLiteral("1500, 3000, 9000, 6000"));
        QVERIFY(testfile::write(other, "[Main]\nWindow Position=3000, 1500, 7500, 6000\n"));
        const QByteArray before = fileBytes();
        frmPikora mine(testfile::settingsIn(dir_));
        // Both forms are alive at the same time; a path shared between them would give the first
        // one the second one's rectangle or the reverse.
        frmPikora theirs(other);
        QCOMPARE((QList<float>{mine.Left(), mine.Top(), mine.Width(), mine.Height()}),
                 (QList<float>{1500, 3000, 9000, 6000}));
        QCOMPARE((QList<float>{theirs.Left(), theirs.Top(), theirs.Width(), theirs.Height()}),
                 (QList<float>{3000, 1500, 7500, 6000}));
        QVERIFY(testwindow::exposeWithoutStartupLoad(theirs));
        // In pixels this is 80, 60, 480 and 400. Only this form is moved and closed, so only its
        // own file may change.
        theirs.Move(1200, 900, 7200, 6000);
        QTRY_COMPARE(theirs.frameGeometry(), QRect(80, 60, 480, 400));
        QVERIFY(theirs.close());
        // Compares the raw bytes, so a rewrite with the same values in another layout would be
        // noticed as well.
        QCOMPARE(fileBytes(), before);
        QCOMPARE(basPikora::ReadSetting(QStringLiteral("Main"), QStringLiteral("Window Position"),
                                        QString(), other),
                 QStringLiteral("1200, 900, 7200, 6000"));
    }

    void closingNormalWritesCurrentRectangle()
    {
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        form.Move(1200, 900, 7200, 6000);
        // The platform may apply the move later, so the close waits until the outer rectangle has
        // arrived.
        QTRY_COMPARE(form.frameGeometry(), QRect(80, 60, 480, 400));
        QVERIFY(form.close());
        QCOMPARE(read("Window Position"), QStringLiteral("1200, 900, 7200, 6000"));
        QCOMPARE(read("Maximized"), QStringLiteral("False"));
    }

    void maximizedOpensMaximizedAndKeepsNormalRectangle()
    {
        store("Window Position", QStringLiteral("1500, 3000, 9000, 6000"));
        store("Maximized", QStringLiteral("True"));
        frmPikora form(testfile::settingsIn(dir_));
        form.blnActivated = true;
        QCOMPARE(form.WindowState(), FormState::Maximized);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.isMaximized());
        QTRY_COMPARE(form.frameGeometry().size(), form.screen()->availableGeometry().size());
        QVERIFY(form.close());
        // What is stored is the rectangle for the normal state. Writing the maximized one would
        // lose the size to which the window should return.
        QCOMPARE(read("Window Position"), QStringLiteral("1500, 3000, 9000, 6000"));
        QCOMPARE(read("Maximized"), QStringLiteral("True"));
    }

    void restoredFromMaximizedReturnsToStoredRectangle()
    {
        store("Window Position", QStringLiteral("1500, 3000, 9000, 6000"));
        store("Maximized", QStringLiteral("True"));
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        QTRY_VERIFY(form.frameGeometry() != form.geometry());
        // The window has not been shown in the normal state in this session, so the rectangle it
        // returns to can only come from the settings.
        form.setWindowState(FormState::Normal);
        QTRY_COMPARE(form.frameGeometry(), QRect(100, 200, 600, 400));
        QVERIFY(form.close());
        QCOMPARE(read("Window Position"), QStringLiteral("1500, 3000, 9000, 6000"));
        QCOMPARE(read("Maximized"), QStringLiteral("False"));
    }

    // Minimized, even after maximized: False, and the rectangle stays as stored.
    void closingMinimizedKeepsPosition_data()
    {
        QTest::addColumn<bool>("maximizedFirst");
        QTest::newRow("from-normal") << false;
        QTest::newRow("from-maximized") << true;
    }
    void closingMinimizedKeepsPosition()
    {
        QFETCH(bool, maximizedFirst);
        store("Window Position", QStringLiteral("1500, 3000, 9000, 6000"));
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        // Differs from the stored rectangle in position and size, so a close that wrote the
        // current values would be seen.
        form.Move(0, 0, 6000, 6000); // moved this session, but never closed in the normal state
        if (maximizedFirst)
            form.setWindowState(FormState::Maximized);
        form.setWindowState(FormState::Minimized);
        QCOMPARE(form.WindowState(), FormState::Minimized);
        QVERIFY(form.close());
        QCOMPARE(read("Window Position"), QStringLiteral("1500, 3000, 9000, 6000"));
        QCOMPARE(read("Maximized"), QStringLiteral("False"));
    }

    void unloadReleasesTilesButTileZero()
    {
        frmPikora form(testfile::settingsIn(dir_));
        // Tiles 1 to 29 join tile 0, which exists without a load, and make 30.
        for (int i = 1; i < 30; ++i)
            form.optThumb.load(i);
        QCOMPARE(form.optThumb.count(), 30);
        // Starts as true so that the check below proves Form_Unload clears it.
        bool cancel = true;
        form.Form_Unload(cancel);
        QVERIFY(!cancel);
        QCOMPARE(form.optThumb.count(), 1);
        QVERIFY(form.optThumb.exists(0));
        QVERIFY(!form.optThumb.exists(1));
    }

    // Hand-edited values beyond the limits: no crash, what the window makes of them, and the
    // value written at the close brings the same window back.
    void handEditedValues_data()
    {
        QTest::addColumn<QString>("position");
        QTest::addColumn<QString>("maximizedText");
        // An empty size: the design-time client size, with whatever frame the platform adds.
        QTest::addColumn<QRect>("outer");
        QTest::addColumn<bool>("maximized");
        // The offscreen platform misplaces a shown window left of the screen by its frame's
        // 2 pixels at every move; there the rectangle is checked to within that, once.
        QTest::addColumn<int>("slack");
        // Left, Top, Width and Height are single precision: beyond 2^24 twips a value read back
        // is the nearest single, so there the round trip is not checked.
        QTest::addColumn<bool>("roundTrip");
        // Neither 0 nor -6000 is a usable size, so the window keeps its design size at the stored
        // position. The empty QRect tells the check to expect that.
        QTest::newRow("zero-size-keeps-design-client-size")
            << "1500, 3000, 0, -6000"
            << "False" << QRect(100, 200, 0, 0) << false << 0 << true;
        QTest::newRow("smallest-size-exact")
            << "750, 750, 5190, 5670"
            << "False" << QRect(50, 50, 346, 378) << false << 0 << true;
        QTest::newRow("below-smallest-size-corrected")
            << "750, 750, 3000, 3000"
            << "False" << QRect(50, 50, 346, 378) << false << 0 << true;
        // Fitted to the free area of the test screen, 1920 x 1200.
        QTest::newRow("huge-size-fitted-to-screen")
            << "0, 0, 2147483647, 99999999999"
            << "False" << QRect(0, 0, 1920, 1200) << false << 0 << true;
        // A window no screen shows is centred on the primary screen's free area, at its size;
        // with no size it keeps the design client size (826 x 497 before the frame).
        const QRect centred(660, 400, 600, 400);
        // 30000000 twips are 2000000 pixels, far from any screen. Centred on 1920 x 1200, a window
        // of 600 x 400 stands at 660, 400.
        QTest::newRow("far-off-screen-centred") << "30000000, 30000000, 9000, 6000"
                                                << "False" << centred << false << 0 << true;
        QTest::newRow("beyond-32-bits-position-centred")
            << "99999999999, 99999999999, 9000, 6000"
            << "False" << centred << false << 0 << true;
        QTest::newRow("far-off-to-the-left-centred") << "-30000000, 3000, 9000, 6000"
                                                     << "False" << centred << false << 0 << true;
        QTest::newRow("below-32-bits-position-centred") << "-99999999999, -99999999999, 9000, 6000"
                                                        << "False" << centred << false << 0 << true;
        // Centred with the client size: (1920 - 826) / 2 is 547, and (1200 - 497) / 2 is 351.5,
        // cut to 351. The negative sizes are replaced by the design size, as in the row above with
        // a size of 0.
        QTest::newRow("smallest-numbers-centred-at-design-size")
            << "-2147483648, -2147483648, -2147483648, -2147483648"
            << "False" << QRect(547, 351, 0, 0) << false << 0 << true;
        QTest::newRow("minus-300000-everywhere-centred")
            << "-300000, -300000, -300000, -300000"
            << "False" << QRect(547, 351, 0, 0) << false << 0 << true;
        // Enough of it shows to take it by its title bar: it stays partly off the screen.
        QTest::newRow("a-third-on-screen-kept")
            << "-6000, 1500, 9000, 6000"
            << "False" << QRect(-400, 100, 600, 400) << false << 2 << false;
        // The position fields read as 0 and the size fields are dropped, so the window stands at
        // the origin in its design size; the unknown word counts as not maximized.
        QTest::newRow("garbage-everywhere")
            << "\x01\x02, \xff, ]]], ==="
            << "Vielleicht" << QRect(0, 0, 0, 0) << false << 0 << true;
        QTest::newRow("lower-case-true-maximizes") << ""
                                                   << "true" << QRect() << true << 0 << true;
    }
    void handEditedValues()
    {
        QFETCH(QString, position);
        QFETCH(QString, maximizedText);
        QFETCH(QRect, outer);
        QFETCH(bool, maximized);
        QFETCH(int, slack);
        QFETCH(bool, roundTrip);
        // Compares the outer rectangle with the expected one. For an empty expected size it takes
        // 826 x 497 plus the frame the window has at that moment, found as the outer minus the
        // client size. With a slack of 0 the match must be exact.
        const auto near = [&](const frmPikora& f) {
            const QRect r = f.frameGeometry();
            const QSize size =
                outer.isEmpty() ? QSize(826, 497) + (r.size() - f.geometry().size()) : outer.size();
            return qAbs(r.x() - outer.x()) <= slack && qAbs(r.y() - outer.y()) <= slack &&
                   qAbs(r.width() - size.width()) <= 2 * slack &&
                   qAbs(r.height() - size.height()) <= 2 * slack;
        };
        // An empty position is not written at all, so that row tests a file with only the
        // Maximized entry.
        if (!position.isEmpty())
            store("Window Position", position);
        store("Maximized", maximizedText);
        frmPikora form(testfile::settingsIn(dir_));
        form.blnActivated = true;
        QCOMPARE(form.WindowState() == FormState::Maximized, maximized);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.isMaximized(), maximized);
        // A maximized window fills the screen, so its rectangle is not compared with the expected
        // one.
        if (!maximized)
            QTRY_VERIFY2(near(form), describe(form.frameGeometry()).constData());
        QVERIFY(form.close());
        // The second form reads what the first wrote on closing, which shows that the corrected
        // values are stable and do not shift at each start.
        if (!maximized && roundTrip) {
            frmPikora again(testfile::settingsIn(dir_));
            QVERIFY(testwindow::exposeWithoutStartupLoad(again));
            QTRY_VERIFY2(near(again), describe(again.frameGeometry()).constData());
        }
    }

private:
    // The settings file's text under key in "Main", or "<absent>"; stores value there.
    QString read(const char* key)
    {
        // The fallback text tells a missing entry from one that is stored but empty.
        return basPikora::ReadSetting(QStringLiteral("Main"), QString::fromLatin1(key),
                                      QStringLiteral("<absent>"), testfile::settingsIn(dir_));
    }

    void store(const char* key, const QString& value)
    {
        // A failed comparison in a helper leaves only the helper; the test is marked as failed,
        // but the lines after the call still run.
        QCOMPARE(basPikora::WriteSetting(QStringLiteral("Main"), QString::fromLatin1(key), value,
                                         testfile::settingsIn(dir_)),
                 true);
    }

    QByteArray fileBytes() { return testfile::bytes(testfile::settingsIn(dir_)); }

    QTemporaryDir dir_;
};

QTEST_MAIN(TestPlacement)
#include "tst_placement.moc"
