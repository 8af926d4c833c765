#include "main_window/frmPikora.h"
#include "platform/yield.h"

void frmPikora::ShowProgress() { picProgress->show(); }

void frmPikora::UpdateProgress(int, QString) { vb::yieldEvents(); }
