/*
 * A widget with an off-screen image as its drawing surface, kept only while auto redraw is on.
 * Clears and printed text are queued and reach the image when its pixels are needed: on painting,
 * when the image changes size, through canvas(), or when the text queue is full. The queue is one
 * fill followed by texts, so a clear discards the texts before it. Painting copies the image
 * inside the border, or fills with the back colour when there is none.
 */
#include "platform/picture_box.h"

#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFrame>

#include <utility>

namespace pikora {

PictureBox::PictureBox(QWidget* parent) : QWidget(parent)
{
    backColor_ = palette().color(QPalette::Button);
    foreColor_ = palette().color(QPalette::WindowText);
    // Qt does not erase the background for this widget, so paintEvent has to cover every pixel
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureBox::setBorder(Border border)
{
    border_ = border;
    canvas_ = {};
    dropPending();
    if (inner_)
        inner_->setGeometry(borderWidth(), borderWidth(), scaleWidth(), scaleHeight());
    update();
}

void PictureBox::setBackColor(const QColor& color)
{
    // Pixels already on the canvas keep the old colour until the next cls().
    backColor_ = color;
    update();
}

QImage& PictureBox::canvas()
{
    ensureCanvas();
    drawPending();
    return canvas_;
}

// Swaps instead of copying: on success image holds the former canvas, without the queued drawing.
// On false, as when auto redraw is off, image is unchanged.
bool PictureBox::replaceCanvas(QImage& image)
{
    ensureCanvas();
    if (canvas_.isNull() || image.size() != canvas_.size() || image.format() != canvas_.format() ||
        image.devicePixelRatio() != canvas_.devicePixelRatio())
        return false;
    dropPending();
    std::swap(canvas_, image);
    update();
    return true;
}

void PictureBox::setAutoRedraw(bool on)
{
    autoRedraw_ = on;
    if (!on) {
        canvas_ = {};
        dropPending();
    } else
        ensureCanvas();
}

void PictureBox::ensureCanvas()
{
    if (!autoRedraw_)
        return;
    const qreal dpr = devicePixelRatioF();
    // Device pixels, rounded: a scale width of 101 at ratio 1.5 gives 151.5, so 152.
    const QSize want(qRound(scaleWidth() * dpr), qRound(scaleHeight() * dpr));
    if (canvas_.size() == want && qFuzzyCompare(canvas_.devicePixelRatio(), dpr))
        return;
    // The queue belongs to the old image, so it is drawn before the copy. The copy starts at the
    // top left: growing exposes back colour, shrinking cuts off the rest.
    drawPending();
    QImage next(want, QImage::Format_RGB32);
    next.setDevicePixelRatio(dpr);
    next.fill(backColor_);
    if (!canvas_.isNull() && !next.isNull()) {
        QPainter p(&next);
        p.drawImage(0, 0, canvas_);
    }
    canvas_ = std::move(next);
}

void PictureBox::cls()
{
    ensureCanvas();
    if (!canvas_.isNull()) {
        // Whatever was still to be drawn is covered by the fill.
        pendingText_.clear();
        pendingFill_ = backColor_;
    }
    currentX_ = 0;
    currentY_ = 0;
    update();
}

void PictureBox::print(const QString& text)
{
    ensureCanvas();
    if (canvas_.isNull())
        return;
    // Many prints without a clear between them are drawn now and then, not kept up.
    if (pendingText_.size() >= 64)
        drawPending();
    const LineMetrics& fm = metrics();
    // The point is on the baseline: with an ascent of 12 and a height of 15, lines printed from 0
    // land at 12, then 27. Font and colour are stored with the text, so later changes do not alter
    // it.
    pendingText_.push_back({QPoint(currentX_, currentY_ + fm.ascent), text, font(), foreColor_});
    currentY_ += fm.height;
    currentX_ = 0;
    update();
}

void PictureBox::drawPending()
{
    if (canvas_.isNull()) {
        dropPending();
        return;
    }
    if (pendingFill_)
        canvas_.fill(*pendingFill_);
    pendingFill_.reset();
    if (pendingText_.empty())
        return;
    QPainter p(&canvas_);
    for (const PendingText& t : pendingText_) {
        p.setFont(t.font);
        p.setPen(t.color);
        p.drawText(t.at, t.text);
    }
    pendingText_.clear();
}

void PictureBox::dropPending()
{
    pendingFill_.reset();
    pendingText_.clear();
}

int PictureBox::textWidth(const QString& text) const
{
    return QFontMetrics(font()).horizontalAdvance(text);
}

int PictureBox::textHeight(const QString& text) const
{
    const int lines = int(text.count(u'\n')) + 1;
    return metrics().height * lines;
}

const PictureBox::LineMetrics& PictureBox::metrics() const
{
    // Measured once and kept until changeEvent sees a new font.
    if (!metrics_) {
        const QFontMetrics fm(font());
        metrics_ = LineMetrics{fm.ascent(), fm.height()};
    }
    return *metrics_;
}

void PictureBox::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        metrics_.reset();
    QWidget::changeEvent(event);
}

void PictureBox::setPicture(picture::Picture picture)
{
    picture_ = std::move(picture);
    // A picture without pixels still sizes the box by its full size; an empty size leaves the box
    // as it is. With a border of 2, 100 x 80 gives 104 x 84.
    const QSize s = picture_.image.isNull() ? picture_.fullSize : picture_.image.size();
    if (!s.isEmpty())
        resize(s + QSize(2 * borderWidth(), 2 * borderWidth()));
}

void PictureBox::clearPicture()
{
    picture_ = {};
}

picture::Picture PictureBox::takePicture()
{
    return std::exchange(picture_, {});
}

QWidget* PictureBox::inner()
{
    if (!inner_) {
        inner_ = new QWidget(this);
        inner_->setObjectName(objectName() + QStringLiteral("Inner"));
        inner_->setGeometry(borderWidth(), borderWidth(), scaleWidth(), scaleHeight());
        // A child added to a visible parent stays hidden until shown.
        inner_->show();
    }
    return inner_;
}

void PictureBox::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (inner_)
        inner_->setGeometry(borderWidth(), borderWidth(), scaleWidth(), scaleHeight());
    ensureCanvas();
}

void PictureBox::paintEvent(QPaintEvent*)
{
    drawPending();
    QPainter p(this);
    const int b = borderWidth();
    if (!canvas_.isNull())
        p.drawImage(b, b, canvas_);
    else
        p.fillRect(rect().adjusted(b, b, -b, -b), backColor_);
    if (border_ == Border::Fixed3D) {
        // The style may draw a thinner frame than the border; the rest of the ring must not
        // show whatever the paint buffer held (the widget paints opaquely).
        const QRegion ring = QRegion(rect()) - QRegion(rect().adjusted(b, b, -b, -b));
        for (const QRect& r : ring)
            p.fillRect(r, palette().color(QPalette::Window));
        QStyleOptionFrame opt;
        opt.initFrom(this);
        opt.lineWidth = 1;
        opt.midLineWidth = 0;
        opt.state |= QStyle::State_Sunken;
        opt.frameShape = QFrame::StyledPanel;
        style()->drawPrimitive(QStyle::PE_Frame, &opt, &p, this);
    }
}

} // namespace pikora
