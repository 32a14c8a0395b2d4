/*
 * Lets the user put together the points of one cruise in a modal dialog. Add takes the preset,
 * dwell and speed from the input row, hands them to editing_, which was given the sender, and then
 * appends the same point to the table. The table is display only and is never read back, so
 * whatever changes editing_ has to change the table too, as Clear does.
 */
#include "cruise_editor.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>

#include "language.h"

namespace talvoro {

namespace {

// A CTRLSTRINGTABLE text as a widget's text.
QString Ui(int id) { return QString::fromStdString(CtrlText(id)); }

// Entry i shows the number i + 1; Add counts on this when it turns an index into a number.
void FillNumbers(QComboBox* box, int last)
{
    for (int i = 1; i <= last; ++i)
        box->addItem(QString::number(i));
    box->setCurrentIndex(0);
}

QTableWidgetItem* Centred(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

}  // namespace

CruiseEditor::CruiseEditor(PtzSender send, int cruise_index, QWidget* parent)
    : QDialog(parent), editing_(std::move(send), cruise_index)
{
    setModal(true);
    setWindowTitle(Ui(221));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    list_ = new QTableWidget(0, 3, this);
    list_->setHorizontalHeaderLabels({Ui(339), Ui(342), Ui(343)});
    for (int c = 0; c < 3; ++c)
        list_->setColumnWidth(c, 120);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    list_->verticalHeader()->hide();
    list_->setShowGrid(true);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Wide enough for the three columns of 120 plus 4 pixels to spare.
    list_->setMinimumWidth(3 * 120 + 4);

    preset_ = new QComboBox(this);
    FillNumbers(preset_, 128);
    dwell_ = new QTimeEdit(this);
    dwell_->setDisplayFormat(" mm : ss");
    // The longest dwell is 4 * 60 + 15 = 255 seconds.
    dwell_->setTimeRange(QTime(0, 0, 0), QTime(0, 4, 15));
    dwell_->setTime(QTime(0, 0, 5));
    speed_ = new QComboBox(this);
    FillNumbers(speed_, 10);
    add_ = new QPushButton(Ui(1204), this);
    clear_ = new QPushButton(Ui(1228), this);
    close_ = new QPushButton(Ui(1230), this);
    close_->setDefault(true);

    auto* grid = new QGridLayout(this);
    grid->addWidget(list_, 0, 0, 1, 6);
    grid->addWidget(new QLabel(Ui(1219), this), 1, 0);
    grid->addWidget(preset_, 1, 1);
    grid->addWidget(new QLabel(Ui(1231), this), 1, 2);
    grid->addWidget(dwell_, 1, 3);
    grid->addWidget(new QLabel(Ui(1224), this), 1, 4);
    grid->addWidget(speed_, 1, 5);
    grid->addWidget(add_, 2, 3);
    grid->addWidget(clear_, 2, 4);
    grid->addWidget(close_, 2, 5);

    connect(add_, &QPushButton::clicked, this, [this] { Add(); });
    connect(clear_, &QPushButton::clicked, this, [this] { Clear(); });
    // Closing by reject loses nothing, as each point went to editing_ when it was added.
    connect(close_, &QPushButton::clicked, this, [this] { reject(); });
}

void CruiseEditor::Add()
{
    const int preset = preset_->currentIndex();
    const int speed = speed_->currentIndex();
    const QTime t = dwell_->time();
    const int dwell = CruiseDwellSeconds(t.hour() * 60 + t.minute(), t.second());
    // A combo box without a choice has index -1.
    if (preset < 0 || speed < 0)
        return;
    // The preset goes in counted from 0 and the speed from 1: choosing preset 3 and speed 5 passes
    // 2 and 5, while the row below shows 3 and 5.
    editing_.AddPoint(preset, dwell, speed + 1);
    const int row = list_->rowCount();
    list_->insertRow(row);
    list_->setItem(row, 0, Centred(QString::number(preset + 1)));
    list_->setItem(row, 1, Centred(QString("%1 s").arg(dwell)));
    list_->setItem(row, 2, Centred(QString::number(speed + 1)));
}

void CruiseEditor::Clear()
{
    editing_.Clear();
    list_->setRowCount(0);
}

void CruiseEditor::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (QWidget* p = parentWidget()) {
        // Centres the dialog over its parent at each showing: a parent centre of (800, 500) and a
        // size of 400 x 300 give (600, 350).
        const QPoint centre = p->mapToGlobal(p->rect().center());
        move(centre - QPoint(width() / 2, height() / 2));
    }
}

// The client area drags the dialog like its caption.
void CruiseEditor::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        // Measured from the frame's corner, which is what move() sets, and in screen coordinates,
        // which don't shift with the dialog. Pressed at (510, 320) with the frame at (500, 300),
        // the offset is (10, 20); moving to (560, 340) puts the frame at (550, 320).
        drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(event);
}

void CruiseEditor::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_)
        move(event->globalPosition().toPoint() - drag_offset_);
    QDialog::mouseMoveEvent(event);
}

void CruiseEditor::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing any button ends the drag, not just the left one.
    dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}

}  // namespace talvoro
