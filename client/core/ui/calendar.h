// The calendar control: a date field 250 x 20 that opens, 210 pixels high,
// into a month view drawn by the program over CalendarModel. Its owner
// opens the view with OpenPopup, marks days with SetDayMarks and hears of
// changes through an IFCalendarEvent and the owner's notification.
#pragma once

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

#include "calendar_model.h"

namespace talvoro {

class Calendar : public QWidget {
public:
    static constexpr int kWidth = 250;

    // Built at (x, y + 18) in parent; clock as CalendarModel's.
    Calendar(QWidget* parent, int x, int y, CalendarModel::Clock clock = {});

    void GetDate(int* day, int* month, int* year) const;
    void OpenPopup();
    void SetDefaultYearRange() { model_.SetDefaultYearRange(); }
    // marks[d - 1] == 1 marks day d in colours[d - 1] (0x00RRGGBB).
    void SetDayMarks(const std::array<uint8_t, 31>& marks, const std::array<uint32_t, 31>& colours);
    void SetListener(IFCalendarEvent* listener) { model_.SetListener(listener, this); }
    // The owner's window messages: kCalendarDayPicked, kCalendarViewOpened,
    // kCalendarViewClosed.
    void SetOwnerNotify(std::function<void(int code)> notify) { model_.SetOwnerNotify(std::move(notify)); }
    const CalendarModel& Model() const { return model_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void Refresh();
    void Command(void (CalendarModel::*step)());

    CalendarModel model_;
    QLabel* field_;
    QPushButton* drop_down_;
    QPushButton* buttons_[4];
    QFont month_font_, year_font_, cell_font_, day_font_;
    QString months_[12], weekdays_[7], today_label_;
    QImage today_icon_, today_marker_, selection_marker_;
};

}  // namespace talvoro
