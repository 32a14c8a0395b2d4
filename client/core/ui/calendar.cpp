/*
 * Draws a date field and its month view and turns clicks into steps of a CalendarModel. The model
 * holds the date, the cells and whether the view is open; the widget adds only texts, fonts and
 * pictures. Buttons, mouse clicks and OpenPopup change the model first and then call Refresh,
 * which takes over its height and field text and asks for a repaint. paintEvent then draws
 * everything from the model's current state.
 */
#include "calendar.h"

#include <QMouseEvent>
#include <QPainter>
#include <string>

#include "app_widgets.h"
#include "language.h"

namespace talvoro {

namespace {

constexpr QColor kFrameColour(120, 160, 160);
constexpr QColor kTextColour(50, 50, 50);

QString Text(int id) { return QString::fromStdString(CtrlText(id)); }

QFont PointFont(int points)
{
    QFont font;
    font.setPointSize(points);
    return font;
}

}  // namespace

Calendar::Calendar(QWidget* parent, int x, int y, CalendarModel::Clock clock)
    : QWidget(parent),
      model_(std::move(clock)),
      month_font_(PointFont(9)),
      year_font_(PointFont(9)),
      cell_font_(PointFont(8)),
      day_font_(PointFont(9))
{
    // Ids 365 to 376 are months 1 to 12, so month 3 is text 367; 377 to 383 are the weekday
    // headings in column order.
    for (int i = 0; i < 12; ++i)
        months_[i] = Text(365 + i);
    for (int i = 0; i < 7; ++i)
        weekdays_[i] = Text(377 + i);
    today_label_ = Text(384);
    // Day numbers are drawn without smoothing: a marked day keeps its exact
    // mark colour, as the small classic face does.
    cell_font_.setStyleStrategy(QFont::NoAntialias);
    today_icon_ = LoadAppImage("calendar_today_icon.png");
    today_marker_ = LoadAppImage("calendar_today.png");
    selection_marker_ = LoadAppImage("calendar_selected.png");

    // paintEvent draws nothing while the view is closed, so this palette fill supplies the
    // background then.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    setGeometry(x, y + 18, kWidth, CalendarModel::kClosedHeight);

    field_ = new QLabel(this);
    field_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    field_->setLineWidth(1);
    field_->setGeometry(0, 0, kWidth + 1, CalendarModel::kClosedHeight);
    field_->setFont(day_font_);
    drop_down_ = new QPushButton(Text(385), this);
    drop_down_->setGeometry(130, 0, 71, 20);
    drop_down_->hide();
    connect(drop_down_, &QPushButton::clicked, this, [this] { Command(&CalendarModel::ToggleView); });

    struct Nav {
        const char* text;
        int x;
        void (CalendarModel::*step)();
    };
    // The buttons sit at y 24, below the 20 pixel field, so the closed widget clips them and they
    // need no hiding.
    const Nav navs[4] = {{"<", 5, &CalendarModel::PreviousMonth},
                         {">", 88, &CalendarModel::NextMonth},
                         {"<", kWidth - 71, &CalendarModel::PreviousYear},
                         {">", kWidth - 20, &CalendarModel::NextYear}};
    for (int i = 0; i < 4; ++i) {
        buttons_[i] = new QPushButton(QString::fromLatin1(navs[i].text), this);
        buttons_[i]->setGeometry(navs[i].x, 24, 15, 15);
        buttons_[i]->setFont(month_font_);
        buttons_[i]->setFocusPolicy(Qt::NoFocus);
        // Copied out of navs because that array is gone once the constructor returns, while the
        // lambda lives on with the button.
        const auto step = navs[i].step;
        connect(buttons_[i], &QPushButton::clicked, this, [this, step] { Command(step); });
    }
    Refresh();
}

// Writes through all three pointers unchecked, so none may be null.
void Calendar::GetDate(int* day, int* month, int* year) const
{
    const CalendarDate date = model_.Selected();
    *day = date.day;
    *month = date.month;
    *year = date.year;
}

void Calendar::OpenPopup()
{
    model_.OpenView();
    Refresh();
}

void Calendar::SetDayMarks(const std::array<uint8_t, 31>& marks, const std::array<uint32_t, 31>& colours)
{
    model_.SetDayMarks(marks, colours);
    // Marks change neither the height nor the field text, so a repaint is enough.
    update();
}

void Calendar::Command(void (CalendarModel::*step)())
{
    (model_.*step)();
    Refresh();
}

void Calendar::Refresh()
{
    if (height() != model_.Height())
        resize(width(), model_.Height());
    field_->setText(QString::fromStdString(model_.FieldText()));
    update();
}

void Calendar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !model_.IsOpen())
        return;
    const QPoint at = event->position().toPoint();
    // The point is in the widget's own coordinates, the same ones paintEvent draws in, so the
    // model's hit areas must match the layout below.
    model_.Click(at.x(), at.y(), height());
    Refresh();
}

void Calendar::paintEvent(QPaintEvent*)
{
    if (!model_.IsOpen())
        return;
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(rect(), Qt::white);
    p.setPen(kFrameColour);
    // A one pixel outline reaches one pixel past the given size: with w 250 and h 210 its last
    // column is 249 and its last row 209, just inside the widget.
    p.drawRect(0, 24, w - 1, h - 25);
    // The header band: a flat edge with its middle filled.
    p.fillRect(QRect(0, 20, w, 24), palette().color(QPalette::Button));
    p.drawRect(0, 20, w - 1, 23);

    const CalendarDate date = model_.Selected();
    p.setPen(kTextColour);
    p.setFont(month_font_);
    const QFontMetrics month_metrics(month_font_);
    const QString month = months_[date.month - 1];
    // drawText places the baseline, hence the added ascent. The name is centred on x 54, midway
    // between the month buttons, whose inner edges are at 20 and 88.
    p.drawText(54 - month_metrics.horizontalAdvance(month) / 2, 24 + month_metrics.ascent(), month);
    p.setFont(year_font_);
    const QFontMetrics year_metrics(year_font_);
    const QString year = QString::number(date.year);
    // Right-aligned to end at x 227 for a width of 250, three pixels before the next-year button
    // at 230.
    p.drawText(w - 23 - year_metrics.horizontalAdvance(year), 24 + year_metrics.ascent(), year);

    p.setPen(kFrameColour);
    // Column centres run from 40 to 202 in steps of 27. The year font is still set here;
    // month_metrics fits it because both fonts are built alike at 9 points.
    for (int i = 0; i < 7; ++i)
        p.drawText(40 + 27 * i - month_metrics.horizontalAdvance(weekdays_[i]) / 2, 48 + month_metrics.ascent(),
                   weekdays_[i]);
    p.drawLine(5, 62, w - 5, 62);
    p.drawLine(5, h - 20, w - 5, h - 20);

    const CalendarDate today = model_.Today();
    p.setPen(kTextColour);
    p.setFont(day_font_);
    // The footer hangs from the bottom edge, under the line at h - 20. Numbers are not padded: 5
    // March 2024 reads 5.3.2024 after the label.
    p.drawText(25, h - 18 + QFontMetrics(day_font_).ascent(),
               QStringLiteral("%1 %2.%3.%4").arg(today_label_).arg(today.day).arg(today.month).arg(today.year));
    if (!today_icon_.isNull())
        p.drawImage(5, h - 18, today_icon_);

    p.setFont(cell_font_);
    const QFontMetrics cell_metrics(cell_font_);
    for (int i = 0; i < CalendarModel::kCells; ++i) {
        const CalendarCell& cell = model_.Cells()[i];
        // Cells run row by row, seven to a row: cell 16 lies in column 2 of row 2, both counted
        // from 0.
        const QRect box(CalendarModel::kPaintLeft + (i % 7) * CalendarModel::kStepX,
                        CalendarModel::kPaintTop + (i / 7) * CalendarModel::kStepY, CalendarModel::kCellWidth,
                        CalendarModel::kCellHeight);
        const bool selected = cell.kind == kCalendarSelectedDay;
        // Etched edge for ordinary and blank cells, sunken for the selected day.
        p.setPen(selected ? QColor(160, 160, 160) : QColor(224, 232, 232));
        p.drawRect(box.adjusted(0, 0, -1, -1));
        if (selected) {
            p.setPen(Qt::white);
            // White over the bottom and right of the grey outline gives the sunken look; QRect's
            // bottom() and right() are the last pixels inside the box, where that outline runs.
            p.drawLine(box.left() + 1, box.bottom(), box.right(), box.bottom());
            p.drawLine(box.right(), box.top() + 1, box.right(), box.bottom());
            if (!selection_marker_.isNull())
                p.drawImage(box.topLeft(), selection_marker_);
        }
        // Blank cells have no positive day and get only their edge. The number comes after the
        // selection picture so that it stays on top.
        if (cell.day > 0) {
            QColor ink = selected ? QColor(Qt::black) : kTextColour;
            // A mark's colour wins over both the ordinary and the selected ink; 0x00FF8000 unpacks
            // to red 255, green 128, blue 0.
            if (cell.marked)
                ink = QColor((cell.mark_colour >> 16) & 0xFF, (cell.mark_colour >> 8) & 0xFF, cell.mark_colour & 0xFF);
            p.setPen(ink);
            const QString number = QString::number(cell.day);
            p.drawText(box.left() + (box.width() - cell_metrics.horizontalAdvance(number)) / 2,
                       box.top() + 3 + cell_metrics.ascent(), number);
        }
        // Drawn last, so today's marker lies over the number and, when today is selected, over the
        // selection picture too.
        if (cell.today && !today_marker_.isNull())
            p.drawImage(box.topLeft(), today_marker_);
    }
}

}  // namespace talvoro
