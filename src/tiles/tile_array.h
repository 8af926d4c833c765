#pragma once
// The control array of graphical option buttons (the thumbnail tiles) and the picture box that
// carries them. Tiles are lightweight records, not widgets, so a folder of 100,000 images costs
// 100,000 records; the carrier paints only the tiles that meet the exposed region and does its
// own hit testing, keyboard handling and tool tips. Once the tiles stand in a regular grid it
// finds them by the grid's arithmetic, so neither costs more with more tiles.
#include "platform/picture_box.h"
#include "tiles/decoded_tiles.h"
#include "tiles/grid_cell.h"
#include "tiles/tile_picture.h"

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <cstdint>
#include <vector>

namespace pikora {

struct Tile {
    QString tag;
    // Packed in the background; the carrier decodes the tiles it paints.
    TilePicture picture;
    QString caption;
    QPoint pos;
    bool visible = false;
};

class OptionButtonArray : public QObject {
    Q_OBJECT
public:
    explicit OptionButtonArray(QObject* parent = nullptr);

    // The number of loaded elements; they are indexed 0 to count() - 1 without gaps, except
    // briefly while the window's unload releases them in ascending order.
    int count() const { return loaded_; }
    int ubound() const { return int(tiles_.size()) - 1; }
    bool exists(int index) const;
    Tile& operator[](int index) { return tiles_.at(size_t(index)); }
    const Tile& operator[](int index) const { return tiles_.at(size_t(index)); }

    // Loads element `index` with element 0's settings, hidden.
    void load(int index);
    void unload(int index);

    // Size and tool tip are element 0's and shared by every element.
    QSize tileSize() const { return size_; }
    void setTileSize(QSize size);
    QString toolTip() const { return toolTip_; }
    void setToolTip(const QString& tip) { toolTip_ = tip; }

    // Places every tile at its gridCell() in `columns` columns of `cell`. Until the next load,
    // unload or size change, the tiles are known to stand there and, when `cell` is the tile
    // size, are found by the grid's arithmetic; a position written by hand meanwhile is not
    // searched for.
    void arrange(std::int32_t columns, QSize cell);
    // The columns of the arrangement that still stands, or 0 when the tiles stand anywhere.
    int columns() const { return columns_; }

    // The selected element of the group, or -1.
    int value() const { return value_; }
    // Selects `index`; when the selection changes this raises clicked(index) at once.
    void setValue(int index);

    // Tells the carrier to repaint after changes to tile records.
    void changed() { emit contentChanged(); }

signals:
    void clicked(int index);
    void doubleClicked(int index);
    // A tile pressed and then moved by the drag distance with the button held.
    void dragStarted(int index);
    void contentChanged();

private:
    std::vector<Tile> tiles_;
    std::vector<bool> present_;
    int loaded_ = 0;
    int value_ = -1;
    int columns_ = 0;
    QSize size_;
    QString toolTip_;
};

class TileCarrier : public PictureBox {
    Q_OBJECT
public:
    TileCarrier(OptionButtonArray& tiles, QWidget* parent = nullptr);

    // The visible tile under a point of the carrier, or -1.
    int tileAt(QPoint pos) const;
    // The visible tiles that meet a rectangle of the carrier, in index order.
    std::vector<int> tilesIn(const QRect& rect) const;
    // Rectangle of a tile in the carrier.
    QRect tileRect(int index) const;
    OptionButtonArray& tiles() const { return tiles_; }
    // Moves the selection like the arrow keys of an option group (by position in the grid);
    // Home and End go to the first and the last tile, Page Up and Page Down by the rows of
    // one viewport (the parent's height). Emits movedByKey after a move.
    bool moveSelection(int key);
    // The grid's keys: the moves above, Enter and Copy. False for any other key.
    bool handleKey(const QKeyEvent* event);
    // The carrier or the viewport around it has the keyboard focus.
    bool gridHasFocus() const;

signals:
    void movedByKey(int index);
    void enterPressed(int index);
    void copyPressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    // With `raised`, unselected tiles copy that face rather than draw it.
    void paintTile(QPainter& p, int index, const Tile& tile, const QImage& picture, bool focusMark,
                   const QImage* raised) const;
    // The raised face of a tile, drawn once for the tile size, pixel ratio and palette.
    const QImage& raisedFace(qreal dpr) const;
    // Asks for the pictures of the rows likely shown next: the part of the carrier the last
    // move would bring into view if repeated, and a row above and below the view.
    void decodeAhead();

    OptionButtonArray& tiles_;
    int pressed_ = -1; // the tile under the left button's press, until release or a drag
    QPoint pressPos_;
    int lastShift_ = 0; // how far the view moved down the carrier at the last move
    DecodedTiles decoded_;
    mutable QImage face_;
    mutable qint64 facePalette_ = 0;
};

} // namespace pikora
