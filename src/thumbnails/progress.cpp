/*
 * Draws a build's progress as two overlapping boxes that print the same name at the same spot, the
 * filled one cut off at the percentage reached. ShowProgress has to come first, since it places
 * and colours both boxes and gives the filled one the height that every update keeps.
 * UpdateProgress ends by turning the event loop.
 */
#include "thumbnails/progress.h"
#include "main_window/frmPikora.h"
#include "platform/vbnum.h"
#include "platform/yield.h"

namespace pikora {

std::int32_t progressTextTop(int innerHeight, int textHeight)
{
    return vb::roundHalfEven32((double(innerHeight) - double(textHeight)) / 2.0);
}

std::int32_t progressSlideWidth(int percent, int innerWidth)
{
    // Single precision throughout, with a half going to the even pixel: 25 per cent of 202 is 50.5
    // and gives 50.
    return vb::roundHalfEven32(float(percent) / 100.0f * float(innerWidth));
}

void frmPikora::ShowProgress()
{
    const QPalette pal = palette();
    picProgress->setBackColor(pal.color(QPalette::Button));
    picProgress->setForeColor(pal.color(QPalette::ButtonText));
    picProgress->cls();
    placeProgress();

    picProgressSlide->setBackColor(pal.color(QPalette::Highlight));
    picProgressSlide->setForeColor(pal.color(QPalette::HighlightedText));
    picProgressSlide->cls();
    picProgressSlide->setGeometry(0, 0, 1, picProgress->scaleHeight());

    // Over the status bar, which was created after it.
    picProgress->raise();
    picProgress->show();
}

void frmPikora::placeProgress()
{
    // One pixel below the status bar's top and one pixel shorter, so both end on the same bottom
    // edge.
    picProgress->setGeometry(sbrMain->x() + sbrMain->panelLeft(pikora::kPathPanel),
                             sbrMain->y() + 1, sbrMain->panelWidth(pikora::kPathPanel),
                             sbrMain->height() - 1);
}

void frmPikora::UpdateProgress(int intPercent, QString strText)
{
    picProgress->cls();
    picProgressSlide->cls();
    picProgressSlide->resize(progressSlideWidth(intPercent, picProgress->scaleWidth()),
                             picProgressSlide->height());
    const int y = progressTextTop(picProgress->scaleHeight(), picProgress->textHeight(strText));
    // The same text on both boxes at the same place: the slide's copy shows as far as the slide
    // reaches, in the highlight-text colour.
    picProgress->setCurrentX(3);
    picProgress->setCurrentY(y);
    picProgress->print(strText);
    picProgressSlide->setCurrentX(3);
    picProgressSlide->setCurrentY(y);
    picProgressSlide->print(strText);
    // Last on purpose: an event handled here may start a newer build or unload the window, so the
    // caller must check before it touches a control again.
    vb::yieldEvents();
}

} // namespace pikora
