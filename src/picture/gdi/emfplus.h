#pragma once
// EMF+ records, which GDI+ writes into the comment records of an enhanced metafile, played on
// the painter of the EMF playback. Files that draw only through EMF+ (their EMF records are the
// header, the end and what follows a GetDC record) come out blank without this; dual files,
// whose EMF records draw the same picture again, are drawn from their EMF+ records too.
#include "picture/gdi/emf_records.h"

#include <QPainter>
#include <QTransform>

#include <memory>

namespace pikora::gdi::emfplus {

// What the EMF+ records of a file are, from a first walk over its records.
struct Survey {
    bool header = false; // an EMF+ header record
    quint32 drawing = 0; // EMF+ records that draw
};
void survey(const emf::Record& record, Survey& s);
// The EMF records that draw something (the rest set state or do nothing).
bool emfDraws(quint32 type);
// Whether the EMF+ records draw the file instead of its EMF records.
bool playsEmfPlus(const Survey& s);

class Player {
public:
    // deviceToPicture maps the reference device's pixels to the picture's; the painter is the
    // EMF playback's, whose state the player saves and restores around each drawing. No line is
    // drawn thinner than `thinnest` picture pixels.
    Player(QPainter& painter, const QTransform& deviceToPicture, double thinnest = 1);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Plays the EMF+ records of a comment record; other records are ignored.
    void play(const emf::Record& comment);
    // Plays a comment's EMF+ records, or holds back an EMF record that draws; false for the
    // EMF records that play: those before the EMF+ header, those that set state, and those
    // that draw after a GetDC record until the next EMF+ record.
    bool consume(const emf::Record& record);
    // True once an EMF+ record drew on the picture.
    bool drew() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

} // namespace pikora::gdi::emfplus
