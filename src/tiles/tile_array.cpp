#include "tiles/tile_array.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace pikora {

OptionButtonArray::OptionButtonArray(QObject* parent) : QObject(parent)
{
    tiles_.emplace_back();
    tiles_[0].visible = true;
    present_.push_back(true);
    loaded_ = 1;
}

bool OptionButtonArray::exists(int index) const
{
    return index >= 0 && index < int(tiles_.size()) && present_[size_t(index)];
}

void OptionButtonArray::load(int index)
{
    if (index < 0 || exists(index))
        return;
    if (index >= int(tiles_.size())) {
        tiles_.resize(size_t(index) + 1);
        present_.resize(size_t(index) + 1, false);
    }
    Tile& t = tiles_[size_t(index)];
    t = Tile{};
    present_[size_t(index)] = true;
    ++loaded_;
    columns_ = 0;
}

void OptionButtonArray::unload(int index)
{
    if (index <= 0 || !exists(index))
        return;
    present_[size_t(index)] = false;
    tiles_[size_t(index)] = Tile{};
    --loaded_;
    columns_ = 0;
    if (value_ == index)
        value_ = -1;
    while (tiles_.size() > 1 && !present_.back()) {
        tiles_.pop_back();
        present_.pop_back();
    }
    emit contentChanged();
}

void OptionButtonArray::setTileSize(QSize size)
{
    size_ = size;
    columns_ = 0;
    emit contentChanged();
}

void OptionButtonArray::arrange(std::int32_t columns, QSize cell)
{
    for (size_t i = 0; i < tiles_.size(); ++i)
        tiles_[i].pos = gridCell(std::int32_t(i), columns, cell);
    columns_ = cell == size_ && !size_.isEmpty() ? columns : 0;
    emit contentChanged();
}

void OptionButtonArray::setValue(int index)
{
    if (!exists(index) || value_ == index)
        return;
    value_ = index;
    emit contentChanged();
    emit clicked(index);
}

TileCarrier::TileCarrier(OptionButtonArray& tiles, QWidget* parent)
    : PictureBox(parent), tiles_(tiles)
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    connect(&tiles_, &OptionButtonArray::contentChanged, this, qOverload<>(&QWidget::update));
    // The focus mark follows the focus into the viewport, where scrolling puts it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* from, QWidget* to) {
        const auto inGrid = [this](const QWidget* w) {
            return w && (w == this || (w != window() && w->isAncestorOf(this)));
        };
        if (inGrid(from) || inGrid(to))
            update();
    });
}

bool TileCarrier::gridHasFocus() const
{
    const QWidget* f = QApplication::focusWidget();
    return f && (f == this || (f != window() && f->isAncestorOf(this)));
}

QRect TileCarrier::tileRect(int index) const
{
    return QRect(tiles_[index].pos, tiles_.tileSize());
}

int TileCarrier::tileAt(QPoint pos) const
{
    const std::vector<int> found = tilesIn(QRect(pos, QSize(1, 1)));
    return found.empty() ? -1 : found.front();
}

namespace {
// Rounds towards minus infinity, for points left of or above the grid.
qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}
} // namespace

std::vector<int> TileCarrier::tilesIn(const QRect& rect) const
{
    std::vector<int> found;
    if (rect.isEmpty())
        return found;
    const auto meets = [&](int i) {
        return tiles_.exists(i) && tiles_[i].visible && tileRect(i).intersects(rect);
    };
    const qint64 columns = tiles_.columns();
    const qint64 last = tiles_.ubound();
    if (columns <= 0) {
        for (int i = 0; i <= last; ++i) {
            if (meets(i))
                found.push_back(i);
        }
        return found;
    }
    // Arranged: only the rows and columns the rectangle crosses.
    const qint64 w = tiles_.tileSize().width(), h = tiles_.tileSize().height();
    const qint64 c0 = std::max<qint64>(0, floorDiv(rect.left(), w));
    const qint64 c1 = std::min(columns - 1, floorDiv(rect.right(), w));
    const qint64 r0 = std::max<qint64>(0, floorDiv(rect.top(), h));
    const qint64 r1 = std::min(last / columns, floorDiv(rect.bottom(), h));
    for (qint64 r = r0; r <= r1; ++r) {
        for (qint64 c = c0; c <= c1 && r * columns + c <= last; ++c) {
            if (meets(int(r * columns + c)))
                found.push_back(int(r * columns + c));
        }
    }
    return found;
}

void TileCarrier::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.fillRect(event->rect(), backColor());
    const QRect exposed = event->rect();
    const bool focusMark = gridHasFocus();
    const std::vector<int> shown = tilesIn(exposed);
    std::vector<TilePicture> pictures;
    pictures.reserve(shown.size());
    for (const int i : shown)
        pictures.push_back(tiles_[i].picture);
    const std::vector<QImage> images = decoded_.images(pictures);
    // Asked for before drawing, so the workers decode the next rows while this thread draws.
    decodeAhead();
    // The raised face is the same on every tile but the selected one: drawn once, then copied,
    // where a copy gives the very pixels (whole device pixels, a plain face colour).
    const QTransform& t = p.deviceTransform();
    const qreal dpr = devicePixelRatioF();
    const bool copyFace = t.type() <= QTransform::TxScale && t.m11() == dpr && t.m22() == dpr &&
                          dpr == std::round(dpr) && t.dx() == std::round(t.dx()) &&
                          t.dy() == std::round(t.dy()) &&
                          palette().brush(QPalette::Button).style() == Qt::SolidPattern;
    const QImage* face = copyFace ? &raisedFace(dpr) : nullptr;
    for (size_t k = 0; k < shown.size(); ++k)
        paintTile(p, shown[k], tiles_[shown[k]], images[k], focusMark, face);
}

const QImage& TileCarrier::raisedFace(qreal dpr) const
{
    const QSize size = tiles_.tileSize();
    if (face_.deviceIndependentSize() != QSizeF(size) || face_.devicePixelRatio() != dpr ||
        facePalette_ != palette().cacheKey()) {
        face_ = QImage((QSizeF(size) * dpr).toSize(), QImage::Format_RGB32);
        face_.setDevicePixelRatio(dpr);
        QPainter q(&face_);
        const QPalette& pal = palette();
        qDrawWinButton(&q, QRect(QPoint(0, 0), size), pal, false, &pal.brush(QPalette::Button));
        facePalette_ = pal.cacheKey();
    }
    return face_;
}

void TileCarrier::moveEvent(QMoveEvent* event)
{
    lastShift_ = event->oldPos().y() - event->pos().y();
    PictureBox::moveEvent(event);
}

void TileCarrier::hideEvent(QHideEvent* event)
{
    // Hidden while a folder is built: its pictures are not shown again, or not soon.
    decoded_.clear();
    lastShift_ = 0;
    PictureBox::hideEvent(event);
}

void TileCarrier::decodeAhead()
{
    const QRect view = visibleRegion().boundingRect();
    if (view.isEmpty())
        return;
    const int row = tiles_.tileSize().height();
    std::vector<int> next;
    if (lastShift_ != 0)
        next = tilesIn(view.translated(0, lastShift_));
    lastShift_ = 0;
    for (const QRect& beside : {QRect(view.left(), view.bottom() + 1, view.width(), row),
                                QRect(view.left(), view.top() - row, view.width(), row)}) {
        const std::vector<int> more = tilesIn(beside);
        next.insert(next.end(), more.begin(), more.end());
    }
    std::vector<TilePicture> pictures;
    pictures.reserve(next.size());
    for (const int i : next)
        pictures.push_back(tiles_[i].picture);
    // Room for the view, what comes next and a few screens more, so scrolling back and forth
    // decodes nothing again.
    const int inView = int(tilesIn(view).size());
    decoded_.setCapacity(qMax(256, 4 * inView + int(pictures.size())));
    decoded_.ahead(std::move(pictures));
}

void TileCarrier::paintTile(QPainter& p, int index, const Tile& tile, const QImage& picture,
                            bool focusMark, const QImage* raised) const
{
    const QRect r = tileRect(index);
    const bool selected = tiles_.value() == index;
    const QPalette& pal = palette();
    // A flat face in the button colour: the thumbnail's own background is that colour, so it
    // merges with the tile instead of showing as a square on a gradient. Raised, or sunken
    // while selected, like a graphical option button.
    if (raised && !selected)
        p.drawImage(r.topLeft(), *raised);
    else
        qDrawWinButton(&p, r, pal, selected, &pal.brush(QPalette::Button));
    if (selected) {
        // The checked face of a push-like button: dots over the button colour.
        p.fillRect(r.adjusted(2, 2, -2, -2),
                   QBrush(pal.color(QPalette::Midlight), Qt::Dense4Pattern));
    }

    // Pressed content moves one pixel down and right.
    const int shift = selected ? 1 : 0;
    const QFontMetrics fm(font());
    const int captionTop = r.bottom() - 3 - fm.height() + 1;
    if (!tile.picture.isNull()) {
        // Centred across the tile and in the space above the caption.
        const QSize ps = tile.picture.deviceIndependentSize().toSize();
        const int px = r.left() + (r.width() - ps.width()) / 2 + shift;
        const int py = r.top() + qMax(2, (captionTop - r.top() - ps.height()) / 2) + shift;
        p.drawImage(QPoint(px, py), picture);
    }
    if (!tile.caption.isEmpty()) {
        p.setPen(pal.color(QPalette::ButtonText));
        p.setFont(font());
        p.drawText(QRect(r.left() + shift, captionTop + shift, r.width(), fm.height()),
                   Qt::AlignHCenter | Qt::AlignTop, tile.caption);
    }
    if (selected && focusMark) {
        // Drawn here rather than by the style, which shows its focus frame only after a Tab
        // and never after a click or a scroll.
        QPen pen(pal.color(QPalette::ButtonText), 1, Qt::DotLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(4, 4, -5, -5));
    }
}

void TileCarrier::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int i = tileAt(event->position().toPoint());
    pressed_ = i;
    pressPos_ = event->position().toPoint();
    if (i >= 0) {
        setFocus(Qt::MouseFocusReason);
        tiles_.setValue(i);
    }
}

void TileCarrier::mouseMoveEvent(QMouseEvent* event)
{
    // A press that stays within the drag distance is a click and nothing more.
    if (pressed_ < 0 || !(event->buttons() & Qt::LeftButton) ||
        (event->position().toPoint() - pressPos_).manhattanLength() <
            QApplication::startDragDistance())
        return;
    const int index = std::exchange(pressed_, -1);
    if (tiles_.exists(index))
        emit tiles_.dragStarted(index);
}

void TileCarrier::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressed_ = -1;
}

void TileCarrier::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int i = tileAt(event->position().toPoint());
    if (i >= 0) {
        tiles_.setValue(i);
        emit tiles_.doubleClicked(i);
    }
}

bool TileCarrier::moveSelection(int key)
{
    const int current = tiles_.value() < 0 ? 0 : tiles_.value();
    if (!tiles_.exists(current))
        return false;
    const QPoint here = tiles_[current].pos;
    const QSize s = tiles_.tileSize();
    // The rows of one viewport, at least one.
    const int viewport = parentWidget() ? parentWidget()->height() : height();
    const int pageRows = s.height() > 0 ? qMax(1, viewport / s.height()) : 1;
    const auto tileAtRow = [&](int rows) {
        const QPoint want = here + QPoint(0, rows * s.height());
        return tileAt(want + QPoint(s.width() / 2, s.height() / 2));
    };
    int next = -1;
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        // Left and right walk the index order, wrapping into the neighbouring rows.
        next = current + (key == Qt::Key_Right ? 1 : -1);
        break;
    case Qt::Key_Up:
        next = tileAtRow(-1);
        break;
    case Qt::Key_Down:
        next = tileAtRow(1);
        break;
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = tiles_.ubound();
        break;
    case Qt::Key_PageUp:
        // Past the first row, the first tile.
        next = tileAtRow(-pageRows);
        if (next < 0)
            next = 0;
        break;
    case Qt::Key_PageDown:
        // Past the last tile of the column, the last tile.
        next = tileAtRow(pageRows);
        if (next < 0)
            next = tiles_.ubound();
        break;
    default:
        return false;
    }
    if (!tiles_.exists(next) || !tiles_[next].visible)
        return false;
    tiles_.setValue(next);
    emit movedByKey(next);
    return true;
}

bool TileCarrier::handleKey(const QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        emit copyPressed();
        return true;
    }
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::NoModifier)
        return false;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (!tiles_.exists(tiles_.value()))
            return false;
        emit enterPressed(tiles_.value());
        return true;
    }
    return moveSelection(event->key());
}

void TileCarrier::keyPressEvent(QKeyEvent* event)
{
    if (!handleKey(event))
        PictureBox::keyPressEvent(event);
}

bool TileCarrier::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (tileAt(help->pos()) >= 0 && !tiles_.toolTip().isEmpty())
            QToolTip::showText(help->globalPos(), tiles_.toolTip(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return PictureBox::event(event);
}

} // namespace pikora
