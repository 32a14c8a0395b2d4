// Lists whose rows' check boxes (column 0) and selection follow each other:
// checking a row selects it and makes it current, unchecking deselects it;
// a row selected gets checked, one deselected unchecked. The owner connects
// itemChanged and itemSelectionChanged to these and keeps the flag that
// stops the mirror's own changes (and the owner's fills) from echoing.
#pragma once

class QTreeWidget;
class QTreeWidgetItem;

namespace talvoro {

// Each returns false, changing nothing, while syncing is set.
bool MirrorCheckToSelection(QTreeWidget* list, QTreeWidgetItem* item, bool& syncing);
bool MirrorSelectionToChecks(QTreeWidget* list, bool& syncing);

}  // namespace talvoro
