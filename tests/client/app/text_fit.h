// The text-fit check of the client's pages: what does not fit in the shown
// widgets below a root (labels, buttons, check boxes, edit boxes measured
// with their own font metrics), and a walker of every window shown while it
// lives, page by page.
#pragma once

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTableView>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <set>
#include <typeinfo>
#include <string>
#include <vector>

namespace text_fit {

// Where a widget sits, for the report.
inline std::string PathOf(const QWidget* w)
{
    std::string path;
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        std::string name = p->metaObject()->className();
        if (!p->objectName().isEmpty())
            name += "#" + p->objectName().toStdString();
        path = path.empty() ? name : name + " > " + path;
    }
    return path;
}

// What does not fit in the shown widgets below root.
inline std::vector<std::string> Clipped(QWidget* root)
{
    std::vector<std::string> out;
    const auto report = [&](const QWidget* w, const QString& text, int need, int have) {
        out.push_back(PathOf(w) + " \"" + text.toStdString() + "\": " + std::to_string(need) + " > " +
                      std::to_string(have));
    };
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || w->width() <= 0)
            continue;
        const QFontMetrics fm = w->fontMetrics();
        if (auto* l = qobject_cast<QLabel*>(w)) {
            const QString text = l->text();
            if (text.isEmpty() || l->wordWrap() || Qt::mightBeRichText(text) || !l->pixmap().isNull())
                continue;
            const QRect r = l->contentsRect();
            const int need = fm.horizontalAdvance(text) + 2 * l->margin() + 2 * std::max(0, l->indent());
            if (need > r.width())
                report(w, text, need, r.width());
            else if (fm.height() > r.height() + 2)
                report(w, text + " (height)", fm.height(), r.height());
        } else if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
            auto* b = static_cast<QAbstractButton*>(w);
            if (!b->text().isEmpty() && b->sizeHint().width() > b->width())
                report(w, b->text(), b->sizeHint().width(), b->width());
        } else if (auto* b = qobject_cast<QPushButton*>(w)) {
            const int need = fm.horizontalAdvance(b->text()) + 4;
            if (!b->text().isEmpty() && need > b->width())
                report(w, b->text(), need, b->width());
        } else if (qobject_cast<QAbstractSpinBox*>(w) ||
                   (qobject_cast<QLineEdit*>(w) && !qobject_cast<QAbstractSpinBox*>(w->parentWidget()))) {
            // The text line of an edit box needs the font's height and its frame.
            const int need = fm.height() + 4;
            if (need > w->height())
                report(w, "(edit box height)", need, w->height());
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            // The shown item beside the drop-down arrow.
            QStyleOptionComboBox o;
            o.initFrom(c);
            const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, c);
            const int need = fm.horizontalAdvance(c->currentText()) + (c->itemIcon(c->currentIndex()).isNull() ? 0 : c->iconSize().width() + 4);
            if (!c->currentText().isEmpty() && need > field.width())
                report(w, c->currentText(), need, field.width());
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            const int need = fm.horizontalAdvance(g->title()) + 16;
            if (!g->title().isEmpty() && need > g->width())
                report(w, g->title(), need, g->width());
        } else if (auto* t = qobject_cast<QTabBar*>(w)) {
            // A tab's title within the tab, the style's spacing around it.
            const int space = t->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, t);
            for (int i = 0; i < t->count(); ++i) {
                const int need = fm.horizontalAdvance(t->tabText(i)) + space;
                if (need > t->tabRect(i).width())
                    report(w, t->tabText(i), need, t->tabRect(i).width());
                // Tabs wider than their bar scroll: the ones at its ends are cut.
                else if (t->tabRect(i).left() < 0 || t->tabRect(i).right() >= t->width())
                    report(w, t->tabText(i) + " (past the tab bar's edge)", t->tabRect(i).right() + 1, t->width());
            }
        } else if (auto* h = qobject_cast<QHeaderView*>(w); h && h->orientation() == Qt::Horizontal) {
            // A column's title within its section (the margins of the style).
            const int margin = 2 * h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
            for (int i = 0; i < h->count(); ++i) {
                if (h->isSectionHidden(i) || h->sectionSize(i) == 0 || !h->model())
                    continue;
                const QString text = h->model()->headerData(i, Qt::Horizontal).toString();
                const int need = fm.horizontalAdvance(text) + margin;
                if (!text.isEmpty() && need > h->sectionSize(i))
                    report(w, text, need, h->sectionSize(i));
                // A title the list's edge cuts: the columns are wider than the list.
                const int start = h->sectionViewportPosition(i);
                if (!text.isEmpty() && start + std::min(need, h->sectionSize(i)) > h->width())
                    report(w, text + " (past the list's edge)", start + need, h->width());
            }
        }
    }
    return out;
}

// The cells of a list its columns cut (the list's own measure of a cell:
// check box, icon, text and margins), and a horizontal scroll bar (a list
// wider than its window).
inline std::vector<std::string> ClippedCells(QTableView* list)
{
    std::vector<std::string> out;
    const QAbstractItemModel* m = list->model();
    for (int r = 0; m && r < m->rowCount(); ++r)
        for (int c = 0; c < m->columnCount(); ++c) {
            const QModelIndex i = m->index(r, c);
            const QString text = i.data().toString();
            const int need = list->sizeHintForIndex(i).width();
            if (!list->isColumnHidden(c) && !text.isEmpty() && need > list->columnWidth(c))
                out.push_back(PathOf(list) + " cell " + std::to_string(r) + "," + std::to_string(c) + " \"" +
                              text.toStdString() + "\": " + std::to_string(need) + " > " +
                              std::to_string(list->columnWidth(c)));
        }
    if (list->horizontalScrollBar()->isVisible())
        out.push_back(PathOf(list) + " (a horizontal scroll bar)");
    return out;
}

// Every window shown while it lives (a dialog's exec included) is walked
// once its loop runs: each page of its tab and stacked widgets in turn, the
// clipped texts kept; then it is closed (a dialog rejected).
class WindowWalker : public QObject {
public:
    // root: a window never walked (the main window).
    explicit WindowWalker(QWidget* root) : root_(root) { qApp->installEventFilter(this); }
    ~WindowWalker() override { qApp->removeEventFilter(this); }

    std::set<std::string> walked;  // class names of the windows walked
    std::vector<std::string> clipped;
    // Called with each page walked and its name (pictures to look at).
    std::function<void(QWidget* window, const std::string& name)> grab;
    // With each page walked: what else does not fit there.
    std::function<std::vector<std::string>(QWidget* window)> more;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        auto* w = qobject_cast<QWidget*>(o);
        if (e->type() == QEvent::Show && w && w->isWindow() && !qobject_cast<QMenu*>(w) && !pending_.count(w) &&
            w != root_) {
            pending_.insert(w);
            QPointer<QWidget> window(w);
            QTimer::singleShot(0, this, [this, window] {
                if (!window)
                    return;
                Walk(window);
                pending_.erase(window.data());
                if (auto* d = qobject_cast<QDialog*>(window.data()))
                    d->reject();
                else
                    window->close();
            });
        }
        return false;
    }

private:
    void Walk(QWidget* window)
    {
        // Dialogs without a meta-object of their own go by their C++ type.
        const std::string name =
            std::string(window->metaObject()->className()) + "/" + typeid(*window).name() + "/" +
            window->windowTitle().toStdString();
        walked.insert(name);
        const auto keep = [&](const std::string& page) {
            if (grab)
                grab(window, (window->objectName().isEmpty() ? std::string(typeid(*window).name())
                                                               : window->objectName().toStdString()) +
                                 "_" + page);
            for (const std::string& c : Clipped(window))
                clipped.push_back(name + " [" + page + "] " + c);
            if (more)
                for (const std::string& c : more(window))
                    clipped.push_back(name + " [" + page + "] " + c);
        };
        keep("as opened");
        for (QTabWidget* tabs : window->findChildren<QTabWidget*>())
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                QCoreApplication::processEvents();
                keep(tabs->tabText(i).toStdString());
            }
        for (QStackedWidget* stack : window->findChildren<QStackedWidget*>()) {
            if (qobject_cast<QTabWidget*>(stack->parentWidget()))
                continue;  // walked as tabs
            for (int i = 0; i < stack->count(); ++i) {
                stack->setCurrentIndex(i);
                QCoreApplication::processEvents();
                keep("page " + std::to_string(i));
            }
        }
    }

    QWidget* root_;
    std::set<QWidget*> pending_;
};

}  // namespace text_fit
