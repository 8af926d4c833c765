#pragma once
// The forms runtime's picture box: a surface with a persistent drawing (auto-redraw), back
// and fore colours, a text position with print, text measurement, an optional 3-D border,
// and a loaded picture it can hold while hidden.
#include "picture/loader.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QWidget>

#include <optional>
#include <vector>

namespace pikora {

class PictureBox : public QWidget {
    Q_OBJECT
public:
    enum class Border { None, Fixed3D };

    explicit PictureBox(QWidget* parent = nullptr);

    void setBorder(Border border);
    Border border() const { return border_; }
    int borderWidth() const { return border_ == Border::Fixed3D ? 2 : 0; }
    // The inner size, inside the border.
    int scaleWidth() const { return qMax(0, width() - 2 * borderWidth()); }
    int scaleHeight() const { return qMax(0, height() - 2 * borderWidth()); }

    void setBackColor(const QColor& color);
    QColor backColor() const { return backColor_; }
    void setForeColor(const QColor& color) { foreColor_ = color; }
    QColor foreColor() const { return foreColor_; }

    // Fills the drawing with the back colour and puts the text position at (0, 0).
    void cls();
    void setCurrentX(int x) { currentX_ = x; }
    void setCurrentY(int y) { currentY_ = y; }
    int currentX() const { return currentX_; }
    int currentY() const { return currentY_; }
    // Draws the text at the text position in the fore colour, clipped at the edges; the
    // position then moves to the start of the next line.
    void print(const QString& text);
    int textWidth(const QString& text) const;
    int textHeight(const QString& text) const;

    // Auto-redraw: drawing goes to a persistent image that survives repaints. Off by default,
    // since the tile carrier can be millions of pixels tall.
    void setAutoRedraw(bool on);
    bool autoRedraw() const { return autoRedraw_; }

    // The persistent drawing, inner size, in logical pixels at the device pixel ratio. Clearing
    // and printing reach it when it is read or painted, not at once: a box that is cleared and
    // printed on many times between two paints (the progress bar, once per file) draws once.
    QImage& canvas();
    // Puts `image` in place of the whole drawing, when it has the drawing's size, format and
    // pixel ratio, and gives back the drawing it replaced in `image`; clears and prints not yet
    // drawn are covered by it. False, and nothing changed, otherwise.
    bool replaceCanvas(QImage& image);

    // Children placed in this widget use the inner coordinates (inside the border) and are
    // clipped at the inner edge, as in a picture box of the original platform.
    QWidget* inner();

    // The loaded picture (picLoad): the box sizes itself to it.
    void setPicture(picture::Picture picture);
    const picture::Picture& picture() const { return picture_; }
    void clearPicture();
    // clearPicture(), handing the picture to the caller.
    picture::Picture takePicture();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ensureCanvas();
    // Brings the drawing up to date with the clears and prints made since it was last read.
    void drawPending();
    void dropPending();
    // The font's line metrics: asked once per step of a build, looked up once per font.
    struct LineMetrics {
        int ascent;
        int height;
    };
    const LineMetrics& metrics() const;

    Border border_ = Border::None;
    bool autoRedraw_ = false;
    QColor backColor_;
    QColor foreColor_;
    int currentX_ = 0;
    int currentY_ = 0;
    QImage canvas_;
    struct PendingText {
        QPoint at; // the baseline's start
        QString text;
        QFont font;
        QColor color;
    };
    std::optional<QColor> pendingFill_;
    std::vector<PendingText> pendingText_;
    QWidget* inner_ = nullptr;
    mutable std::optional<LineMetrics> metrics_;
    picture::Picture picture_;
};

} // namespace pikora
