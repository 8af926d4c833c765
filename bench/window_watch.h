#pragma once
// What the window benchmarks share: telling when the tile carrier has painted, and the median.
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace pikora::bench {

class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* carrier) { carrier->installEventFilter(this); }
    bool painted = false;
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            painted = true;
            ++paints;
        }
        return false;
    }
};

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace pikora::bench
