// TimeBar: the record time bar under the playback grid, 70 pixels high. It
// paints what its TimeBarModel computes (ruler, one span per record of the
// shown device and channel, the hover line and time, the play position)
// and forwards mouse moves, wheel turns and double clicks to the model.
//
// The page fills a TimeBarHost: the bar asks it for the records and the
// stream time when it draws, and hands it the time of a double click. While
// a recording plays the page turns the refresh on: the strip is redrawn
// once a second on the GUI thread (the only thread the bar draws on).
#pragma once

#include <QFont>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "time_bar_model.h"

namespace talvoro {

// What the bar needs from the playback page (GUI thread only).
class TimeBarHost {
public:
    virtual ~TimeBarHost() = default;
    // The records of the cell showing this device and channel (a copy).
    virtual std::vector<TimeBarRecord> BarRecords(int64_t device_id, int channel) = 0;
    // Without an open cell: none. Else the stream's time of day, 0 when the
    // cell has no current record or session.
    virtual std::optional<int64_t> BarStreamTime(int64_t device_id, int channel) = 0;
    // A double click on the strip chose this second of the day.
    virtual void SeekOrPlayAt(int64_t seconds_of_day) = 0;
};

class TimeBar : public QWidget {
public:
    static constexpr int kHeight = 70;
    static constexpr int kRefreshMs = 1000;

    explicit TimeBar(QWidget* parent = nullptr);

    void SetHost(TimeBarHost* host) { host_ = host; }
    TimeBarModel& model() { return model_; }

    // Written by the page before a search.
    void SetShown(int64_t device_id, int channel);
    int64_t device_id() const { return device_id_; }
    int channel() const { return channel_; }
    // The play position (-1 before any choice), read for play and export.
    int64_t position() const { return model_.position(); }

    void SetZoom(int level, int x);
    // Device and channel 0, the whole day, the whole bar repainted.
    void Reset();
    // Repaints the strip (after searches and choice changes).
    void InvalidateStrip();
    // The once-a-second redraw while a recording plays.
    void SetRefreshing(bool on);
    bool refreshing() const { return refresh_.isActive(); }

    QSize sizeHint() const override { return {600, kHeight}; }

    // Where the ruler's labels are drawn, and the pointer's time text
    // ("HH:MM:SS", empty rect without one): below the labels, never over them.
    std::vector<QRect> LabelRects() const;
    QRect HoverTextRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QRect StripRect() const;
    QRect TextBand() const;
    int LabelWidth() const;
    void PaintRuler(QPainter& p);
    void PaintStrip(QPainter& p);

    TimeBarModel model_;
    TimeBarHost* host_ = nullptr;
    int64_t device_id_ = 0;
    int channel_ = 0;
    QFont font_;
    QTimer refresh_;
};

}  // namespace talvoro
