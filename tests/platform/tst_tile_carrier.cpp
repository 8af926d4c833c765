#include "platform/tile_array.h"

#include <QApplication>
#include <QtTest>
#include <memory>

namespace {
// Bounding box of the pixels of one colour.
QRect boxOf(const QImage& img, const QColor& colour)
{
    QRect box;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y) == colour)
                box |= QRect(x, y, 1, 1);
    return box;
}
} // namespace

class TestTileCarrier : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        tiles_ = std::make_unique<OptionButtonArray>();
        carrier_ = std::make_unique<TileCarrier>(*tiles_);
        carrier_->setBackColor(carrier_->palette().color(QPalette::Button));
        carrier_->resize(160, 96);
        tiles_->setTileSize(QSize(80, 96));
        tiles_->load(1);
        face_ = carrier_->palette().color(QPalette::Button);
        // A thumbnail as the drawing makes it: the button face around a picture.
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(face_);
        for (int y = 20; y < 44; ++y)
            for (int x = 20; x < 44; ++x)
                picture.setPixel(x, y, qRgb(255, 0, 0));
        for (int i = 0; i < 2; ++i) {
            (*tiles_)[i].picture = picture;
            (*tiles_)[i].pos = QPoint(80 * i, 0);
            (*tiles_)[i].visible = true;
        }
    }

    // The thumbnail's own face must not show as a square on the tile.
    void pictureFaceMergesWithTheTile()
    {
        const QImage tile =
            carrier_->grab(carrier_->tileRect(1)).toImage().convertToFormat(QImage::Format_RGB32);
        const QRect red = boxOf(tile, Qt::red);
        QCOMPARE(red.size(), QSize(24, 24));
        // Inside the bevel and above the caption, everything but the picture is the face.
        for (int y = 3; y < red.bottom() + 20; ++y) {
            for (int x = 3; x < 77; ++x) {
                if (!red.contains(x, y) && tile.pixelColor(x, y) != face_)
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) is %3")
                                         .arg(x)
                                         .arg(y)
                                         .arg(tile.pixelColor(x, y).name())));
            }
        }
        // Centred across the tile.
        QCOMPARE(red.left(), 80 - 1 - red.right());
    }

    void selectedTileLooksPressed()
    {
        const QImage before =
            carrier_->grab(carrier_->tileRect(1)).toImage().convertToFormat(QImage::Format_RGB32);
        tiles_->setValue(1);
        const QImage after =
            carrier_->grab(carrier_->tileRect(1)).toImage().convertToFormat(QImage::Format_RGB32);
        // The content moves one pixel down and right, and the face is no longer plain.
        QCOMPARE(boxOf(after, Qt::red), boxOf(before, Qt::red).translated(1, 1));
        QVERIFY(after.pixelColor(4, 4) != before.pixelColor(4, 4) ||
                after.pixelColor(5, 4) != before.pixelColor(5, 4));
        // The other tile stays raised.
        const QImage other =
            carrier_->grab(carrier_->tileRect(0)).toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(other, before);
    }

    // The focused grid marks its selected tile, whether the focus is on the carrier or on the
    // viewport around it (where scrolling puts it); focus elsewhere leaves no mark.
    void focusMarkOnTheFocusedGrid_data()
    {
        QTest::addColumn<QString>("focus"); // carrier, viewport or elsewhere
        QTest::addColumn<bool>("marked");
        QTest::newRow("carrier focused") << "carrier" << true;
        QTest::newRow("viewport focused") << "viewport" << true;
        QTest::newRow("focus elsewhere") << "elsewhere" << false;
    }
    void focusMarkOnTheFocusedGrid()
    {
        QFETCH(QString, focus);
        QFETCH(bool, marked);
        QWidget window;
        auto* viewport = new QWidget(&window);
        viewport->setFocusPolicy(Qt::StrongFocus);
        viewport->setGeometry(0, 0, 160, 96);
        auto* elsewhere = new QWidget(&window);
        elsewhere->setFocusPolicy(Qt::StrongFocus);
        elsewhere->setGeometry(0, 100, 20, 20);
        TileCarrier carrier(*tiles_, viewport);
        carrier.setBackColor(face_);
        carrier.setGeometry(0, 0, 160, 96);
        tiles_->setValue(1);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QWidget* target = focus == u"carrier"    ? static_cast<QWidget*>(&carrier)
                          : focus == u"viewport" ? viewport
                                                 : elsewhere;
        target->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), target);
        QCOMPARE(carrier.gridHasFocus(), marked);
        // The mark's left and right edges lie beside the picture, on the pressed face.
        const QColor ink = carrier.palette().color(QPalette::ButtonText);
        const auto inked = [&](const QImage& tile) {
            int n = 0;
            for (int y = 6; y < 88; ++y)
                n += (tile.pixelColor(4, y) == ink) + (tile.pixelColor(75, y) == ink);
            return n;
        };
        const QImage selected =
            carrier.grab(carrier.tileRect(1)).toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(inked(selected) > 40, marked);
        QCOMPARE(inked(selected) == 0, !marked);
        // Only the selected tile is marked.
        const QImage other =
            carrier.grab(carrier.tileRect(0)).toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(inked(other), 0);
    }

private:
    std::unique_ptr<OptionButtonArray> tiles_;
    std::unique_ptr<TileCarrier> carrier_;
    QColor face_;
};

QTEST_MAIN(TestTileCarrier)
#include "tst_tile_carrier.moc"
