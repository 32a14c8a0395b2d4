/*
 * Keeps tree rows' check boxes and selection in step, one function per direction, with the
 * caller's shared syncing flag making the nested signal handler return at once.
 */
#include "check_selection.h"

#include <QTreeWidget>

namespace talvoro {

bool MirrorCheckToSelection(QTreeWidget* list, QTreeWidgetItem* item, bool& syncing)
{
    if (syncing)
        return false;
    syncing = true;
    const bool checked = item->checkState(0) == Qt::Checked;
    item->setSelected(checked);
    // NoUpdate moves the current row without touching the selection, so rows checked earlier stay
    // selected.
    if (checked)
        list->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    syncing = false;
    return true;
}

bool MirrorSelectionToChecks(QTreeWidget* list, bool& syncing)
{
    if (syncing)
        return false;
    syncing = true;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        const Qt::CheckState want = item->isSelected() ? Qt::Checked : Qt::Unchecked;
        if (item->checkState(0) != want)
            item->setCheckState(0, want);
    }
    syncing = false;
    return true;
}

}  // namespace talvoro
