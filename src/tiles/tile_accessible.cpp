/*
 * Presents the tiles, which are plain records rather than widgets, to Qt's accessibility as
 * children of their carrier. The factory gives Qt one interface per carrier, and that one makes a
 * small interface for a tile when its index is first asked for. A tile's interface stores only its
 * index and reads the array and the carrier at each query, so it has no copy to keep up to date.
 * Selection changes travel the other way, from the array's clicked signal to events addressed by
 * carrier and child index.
 */
#include "tiles/tile_accessible.h"
#include "tiles/tile_array.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <unordered_map>

namespace pikora {

namespace {

class TileInterface : public QAccessibleInterface {
public:
    TileInterface(TileCarrier* carrier, OptionButtonArray* tiles, int index)
        : carrier_(carrier), tiles_(tiles), index_(index)
    {
    }
    // Validity follows the index, not the record: after an unload the interface turns invalid, and
    // loading the same index again makes it valid for the new tile.
    bool isValid() const override { return carrier_ && tiles_->exists(index_); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return carrier_->window()->windowHandle(); }
    QAccessibleInterface* parent() const override
    {
        return QAccessible::queryAccessibleInterface(carrier_);
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        const Tile& tile = (*tiles_)[index_];
        switch (t) {
        case QAccessible::Name:
            return tile.tag.isEmpty() ? tile.caption : tile.tag;
        case QAccessible::Description:
            return tiles_->toolTip();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect r = carrier_->tileRect(index_);
        return QRect(carrier_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::RadioButton; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.checkable = true;
        s.focusable = true;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.checked = tiles_->value() == index_;
        // The keyboard focus stays on the carrier or its viewport, so the checked tile stands in
        // as the focused one.
        s.focused = s.checked && carrier_->gridHasFocus();
        // A tile merely scrolled out of the viewport is not reported as invisible.
        s.invisible = !(*tiles_)[index_].visible || !carrier_->isVisible();
        return s;
    }

private:
    TileCarrier* carrier_;
    OptionButtonArray* tiles_;
    int index_;
};

class CarrierInterface : public QAccessibleWidget {
public:
    explicit CarrierInterface(TileCarrier* carrier)
        : QAccessibleWidget(carrier, QAccessible::List), carrier_(carrier)
    {
    }
    ~CarrierInterface() override
    {
        // Registering handed the tile interfaces to Qt's cache, so they are released there by id
        // rather than deleted directly.
        for (const auto& [index, id] : ids_)
            QAccessible::deleteAccessibleInterface(id);
    }
    int childCount() const override { return tiles().count(); }
    // Tile interfaces are made on demand and kept, registered, for the carrier's lifetime, so
    // a screen reader gets the same object for the same tile.
    QAccessibleInterface* child(int index) const override
    {
        // Tested before the map, since an unloaded tile's entry stays in ids_.
        if (!tiles().exists(index))
            return nullptr;
        auto it = ids_.find(index);
        if (it != ids_.end())
            return QAccessible::accessibleInterface(it->second);
        auto* tile = new TileInterface(carrier_, &tiles(), index);
        ids_.emplace(index, QAccessible::registerAccessibleInterface(tile));
        return tile;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Searches only the interfaces made so far; one that child() never returned gives -1.
        for (const auto& [index, id] : ids_) {
            if (QAccessible::accessibleInterface(id) == child)
                return index;
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const int i = carrier_->tileAt(carrier_->mapFromGlobal(QPoint(x, y)));
        return i >= 0 ? child(i) : nullptr;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return QStringLiteral("Thumbnails");
        return QAccessibleWidget::text(t);
    }

private:
    OptionButtonArray& tiles() const { return carrier_->tiles(); }
    TileCarrier* carrier_;
    mutable std::unordered_map<int, QAccessible::Id> ids_;
};

QAccessibleInterface* factory(const QString& className, QObject* object)
{
    // Qt also offers the names of base classes, so a class derived from the carrier is matched
    // too.
    if (className == QLatin1String(TileCarrier::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new CarrierInterface(static_cast<TileCarrier*>(object));
    return nullptr;
}

} // namespace

} // namespace pikora

namespace pikora::accessibility {

void installFactory()
{
    static bool installed = false;
    if (!installed) {
        QAccessible::installFactory(factory);
        installed = true;
    }
}

void installForTiles(TileCarrier* carrier)
{
    installFactory();
    // setValue() emits clicked only when the selection changes, by mouse or by key, and after
    // storing the new value, so state() already reports tile i as checked here. With the carrier
    // as context, the connection ends with it.
    QObject::connect(&carrier->tiles(), &OptionButtonArray::clicked, carrier, [carrier](int i) {
        if (!QAccessible::isActive())
            return;
        QAccessibleEvent focus(carrier, QAccessible::Focus);
        focus.setChild(i);
        QAccessible::updateAccessibility(&focus);
        // Names the flags that changed, not their new values; those are read from the tile's
        // state().
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent state(carrier, changed);
        state.setChild(i);
        QAccessible::updateAccessibility(&state);
    });
}

} // namespace pikora::accessibility
