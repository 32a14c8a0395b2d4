/*
 * Builds the camera-steering tab and turns its widgets' events into commands. The constructor
 * creates the controls and enters them by id in controls_, and those that can be enabled also in
 * working_. Presses, releases and clicks go to controller_, whose sender is Send, which posts to
 * the session of whichever cell is in the focus slot at that moment. Nothing here watches that
 * slot, so EnablePanel has to be called again for the enabled state to follow a new focus.
 */
#include "ptz_panel.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <algorithm>

#include "app_widgets.h"
#include "cruise_editor.h"
#include "device_registry.h"
#include "language.h"
#include "user_store.h"

namespace talvoro {

namespace {

// A CTRLSTRINGTABLE text as a widget's text.
QString Ui(int id) { return QString::fromStdString(CtrlText(id)); }

// The right and bottom edges are exclusive: Ltrb(5, 32, 45, 72) is 40 by 40 pixels and the next
// button can start at 45.
QRect Ltrb(int l, int t, int r, int b) { return QRect(l, t, r - l, b - t); }

constexpr int kListHeight = 22;

// Item i reads i + 1, which the speed list and OnPresetEdited rely on when they convert between
// number and index.
QStringList Numbers(int last)
{
    QStringList items;
    for (int i = 1; i <= last; ++i)
        items << QString::number(i);
    return items;
}

// The frame count must cover the highest index used: nine pad buttons with four images each take
// all 36 frames of the pad strip, the last set being 32 to 35.
SkinImageList Strip(const char* name, int frames)
{
    return SplitSkinStrip(QPixmap::fromImage(LoadAppImage(name)), frames);
}

struct HeldButton {
    int id;
    QRect rect;
    bool lens;
    int first;  // the first of its four images
    int tip;  // 0: none
};

}  // namespace

// env_ is declared before controller_, so it is already set when the controller receives a sender
// that reads it.
PtzPanel::PtzPanel(PtzPanelEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)),
      controller_([this](int code, int p1, int p2, int p3, int p4) { Send(code, p1, p2, p3, p4); })
{
    // Without this a child widget would not paint its palette's window colour and the white would
    // not show.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    pad_ = Strip("ptz_pad.png", 36);
    lens_ = Strip("ptz_lens.png", 20);
    small_ = Strip("ptz_small.png", 12);

    AddLabel(333, Ltrb(0, 8, 65, 25));
    speed_ = AddList(kPtzIdSpeed, Ltrb(65, 5, 185, 5 + kListHeight), Numbers(10));
    const HeldButton held[] = {
        {kPtzIdUpLeft, Ltrb(5, 32, 45, 72), false, 16, 0},
        {kPtzIdUp, Ltrb(45, 32, 85, 72), false, 0, 0},
        {kPtzIdUpRight, Ltrb(85, 32, 125, 72), false, 20, 0},
        {kPtzIdLeft, Ltrb(5, 72, 45, 112), false, 8, 0},
        {kPtzIdCentre, Ltrb(45, 72, 85, 112), false, 32, 0},
        {kPtzIdRight, Ltrb(85, 72, 125, 112), false, 12, 0},
        {kPtzIdDownLeft, Ltrb(5, 112, 45, 152), false, 28, 0},
        {kPtzIdDown, Ltrb(45, 112, 85, 152), false, 4, 0},
        {kPtzIdDownRight, Ltrb(85, 112, 125, 152), false, 24, 0},
        {kPtzIdZoomIn, Ltrb(130, 32, 170, 72), true, 0, 472},
        {kPtzIdZoomOut, Ltrb(210, 32, 250, 72), true, 4, 471},
        {kPtzIdFocusNear, Ltrb(130, 72, 170, 112), true, 0, 473},
        {kPtzIdFocusFar, Ltrb(210, 72, 250, 112), true, 4, 474},
        {kPtzIdIrisOpen, Ltrb(130, 112, 170, 152), true, 0, 476},
        {kPtzIdIrisClose, Ltrb(210, 112, 250, 152), true, 4, 475},
    };
    for (const HeldButton& b : held)
        AddButton(b.id, b.rect, b.lens ? lens_ : pad_, b.first, b.tip, true);
    // The labels between the lens pairs are never enabled.
    const std::pair<int, int> labels[] = {{kPtzIdZoomLabel, 8}, {kPtzIdFocusLabel, 12}, {kPtzIdIrisLabel, 16}};
    // These go into controls_ but not working_, so the loop in EnablePanel passes them by. One
    // image serves all four states.
    for (const auto& [id, image] : labels) {
        const int top = id == kPtzIdZoomLabel ? 32 : id == kPtzIdFocusLabel ? 72 : 112;
        auto* b = new ActionButton(this);
        b->setProperty("ctrl_id", id);
        b->SetSkinStyle(skin::kSelfManaged | skin::kSharedImages);
        b->SetImages(lens_, image, image, image, image);
        b->setGeometry(Ltrb(170, top, 210, top + 40));
        b->setEnabled(false);
        controls_[id] = b;
    }

    AddLabel(334, Ltrb(5, 164, 65, 184));
    aux_ = AddList(kPtzIdAux, Ltrb(65, 160, 125, 160 + kListHeight), {Ui(335), Ui(336), Ui(337), Ui(338)});
    // The switches' names are words, not numbers: the list is as wide as the
    // font needs for them, its buttons after it.
    aux_->resize(std::max(aux_->width(), aux_->sizeHint().width()), aux_->height());
    // QRect::right() is the last pixel inside, hence the + 1. At the unwidened width of 60 this
    // gives 125, and the first button starts at 130 like those in the rows below.
    const int aux_right = aux_->geometry().right() + 1;
    AddButton(kPtzIdAuxOn, Ltrb(aux_right + 5, 162, aux_right + 25, 180), small_, 4, 477, false);
    AddButton(kPtzIdAuxOff, Ltrb(aux_right + 30, 162, aux_right + 50, 180), small_, 0, 478, false);
    AddLabel(339, Ltrb(5, 192, 65, 208));
    preset_ = AddList(kPtzIdPreset, Ltrb(65, 186, 125, 186 + kListHeight), Numbers(255));
    AddButton(kPtzIdSetPreset, Ltrb(130, 188, 148, 206), small_, 8, 479, false);
    AddButton(kPtzIdGoPreset, Ltrb(153, 188, 173, 206), small_, 4, 480, false);
    AddLabel(340, Ltrb(5, 220, 65, 236));
    cruise_ = AddList(kPtzIdCruise, Ltrb(65, 214, 125, 214 + kListHeight), Numbers(16));
    AddButton(kPtzIdEditCruise, Ltrb(130, 216, 150, 234), small_, 8, 479, false);
    AddButton(kPtzIdStartCruise, Ltrb(153, 216, 173, 234), small_, 4, 481, false);
    AddButton(kPtzIdStopCruise, Ltrb(176, 216, 196, 234), small_, 0, 482, false);
    AddLabel(341, Ltrb(5, 250, 65, 264));
    track_ = AddList(kPtzIdTrack, Ltrb(65, 244, 125, 244 + kListHeight), Numbers(16));
    AddButton(kPtzIdRecordTrack, Ltrb(130, 246, 150, 264), small_, 8, 483, false);
    AddButton(kPtzIdRunTrack, Ltrb(153, 246, 173, 264), small_, 4, 484, false);
    AddButton(kPtzIdStopTrack, Ltrb(176, 246, 196, 264), small_, 0, 485, false);

    // Connected only after the list is filled: adding the first item moves the index to 0, which
    // would otherwise set the controller's speed to 1.
    connect(speed_, &QComboBox::currentIndexChanged, this, [this](int i) { controller_.SetSpeed(i + 1); });
    setMinimumSize(255, 270);
    // Comes last because it uses every list, working_ and the record button.
    EnablePanel();
}

void PtzPanel::AddLabel(int text, const QRect& r)
{
    auto* label = new QLabel(Ui(text), this);
    label->setGeometry(r);
}

QComboBox* PtzPanel::AddList(int id, const QRect& r, const QStringList& items)
{
    auto* box = new QComboBox(this);
    box->addItems(items);
    box->setGeometry(r);
    controls_[id] = box;
    working_.push_back(box);
    return box;
}

// With action the button reports both press and release, so a movement can start and stop;
// otherwise one finished click runs OnClick. The images are four in a row from first: 16 means 16
// to 19.
SkinButton* PtzPanel::AddButton(int id, const QRect& r, const SkinImageList& images, int first, int tip, bool action)
{
    SkinButton* b = nullptr;
    if (action) {
        auto* a = new ActionButton(this);
        a->SetActionHandler([this](int ctrl_id, bool down) {
            if (down)
                controller_.ButtonDown(ctrl_id);
            else
                controller_.ButtonUp(ctrl_id);
        });
        b = a;
    } else {
        b = new SkinButton(this);
        connect(b, &QAbstractButton::clicked, this, [this, id] { OnClick(id); });
    }
    b->setProperty("ctrl_id", id);
    b->SetSkinStyle(skin::kSelfManaged | skin::kSharedImages);
    b->SetImages(images, first, first + 1, first + 2, first + 3);
    b->setGeometry(r);
    if (tip)
        b->SetTooltipText(CtrlText(tip));
    controls_[id] = b;
    working_.push_back(b);
    return b;
}

// Uses find, since operator[] would add a null entry for an unknown id.
QWidget* PtzPanel::Control(int id) const
{
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

LiveCell* PtzPanel::FocusedCell() const { return env_.focus ? env_.focus->load() : nullptr; }

// The focus is read anew for each command. Without a focused cell or a session the command is
// dropped silently.
void PtzPanel::Send(int code, int p1, int p2, int p3, int p4)
{
    LiveCell* cell = FocusedCell();
    DeviceSession* s = cell ? cell->Session() : nullptr;
    if (!s)
        return;
    s->AddRef();
    SessionRef pinned(s);
    pinned->PostPtz(PtzRequest{cell->Channel(), code, p1, p2, p3, p4});
}

bool PtzPanel::IsPtzAllowed() const
{
    LiveCell* cell = FocusedCell();
    DeviceSession* s = cell ? cell->Session() : nullptr;
    if (!s)
        return false;
    const uint32_t rights = env_.user_rights ? env_.user_rights() : CurrentUserRights();
    return PtzAllowed(rights, uint32_t(s->Record().capabilities));
}

int32_t PtzPanel::TargetDeviceId() const
{
    LiveCell* cell = FocusedCell();
    DeviceSession* s = cell ? cell->Session() : nullptr;
    return s ? s->Id() : 0;
}

// The list is set from what the controller holds afterwards, not from the argument. A speed of 7
// selects index 6, and the list's own signal then passes 7 back, which changes nothing.
void PtzPanel::SetSpeed(int speed)
{
    controller_.SetSpeed(speed);
    speed_->setCurrentIndex(controller_.speed() - 1);
}

void PtzPanel::EnablePanel()
{
    LiveCell* cell = FocusedCell();
    const bool enabled = cell && cell->Channel() >= 0 && IsPtzAllowed();
    // Editable (digits only) while enabled, a plain list otherwise.
    preset_->setEditable(enabled);
    // A box made editable anew has a fresh line edit without a validator.
    if (enabled && !preset_->lineEdit()->validator()) {
        // Enter must not append typed text as a new item, or item n - 1 would no longer be the
        // whole list's rule.
        preset_->setInsertPolicy(QComboBox::NoInsert);
        // The pattern accepts an empty text, so the number can be deleted and retyped. The
        // validator belongs to the line edit and goes with it when the box stops being editable.
        preset_->lineEdit()->setValidator(
            new QRegularExpressionValidator(QRegularExpression("[0-9]*"), preset_->lineEdit()));
        // textEdited fires for typing only, so the text set in OnPresetEdited does not call it
        // again. The validator test above also keeps this from being connected twice to one line
        // edit.
        connect(preset_->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& t) { OnPresetEdited(t); });
    }
    // Must precede ShowTrackImages, which reads isEnabled() to decide on the track list.
    setEnabled(enabled);
    for (QWidget* w : working_)
        w->setEnabled(enabled);
    speed_->setCurrentIndex(controller_.speed() - 1);
    for (QComboBox* box : {aux_, preset_, cruise_, track_})
        box->setCurrentIndex(0);
    // The controller's track state and the button's images are reset together so that they keep
    // agreeing.
    controller_.ResetTrack();
    ShowTrackImages(false);
}

void PtzPanel::OnPresetEdited(const QString& text)
{
    const int n = PresetFromText(text.toStdString());
    if (n <= 0)
        return;
    // Preset n is item n - 1: typing 25 selects index 24, whose text is "25".
    preset_->setCurrentIndex(n - 1);
    const QString shown = preset_->itemText(n - 1);
    preset_->setEditText(shown);
    // A clamped number is selected whole; a number in range keeps the
    // cursor at its end, so the next digit goes on it (3, 30, 300).
    if (shown != text)
        preset_->lineEdit()->selectAll();
    else
        preset_->lineEdit()->end(false);
}

void PtzPanel::ShowTrackImages(bool recording)
{
    auto* b = static_cast<SkinButton*>(Control(kPtzIdRecordTrack));
    if (recording)
        b->SetImageIndices(10, 10, 8, 11);
    else
        b->SetImageIndices(8, 9, 10, 11);
    // The track list is locked while recording, so the click that ends it passes the same index as
    // the one that began it.
    track_->setEnabled(isEnabled() && !recording);
}

void PtzPanel::OnClick(int id)
{
    // Presets go by text because the box can be typed in: a text that yields no number leaves the
    // previous index selected. The other lists pass their zero-based index.
    const std::string preset = preset_->currentText().toStdString();
    switch (id) {
    case kPtzIdAuxOn: controller_.AuxSwitch(aux_->currentIndex(), true); break;
    case kPtzIdAuxOff: controller_.AuxSwitch(aux_->currentIndex(), false); break;
    case kPtzIdSetPreset: controller_.SetPreset(preset); break;
    case kPtzIdGoPreset: controller_.GoToPreset(preset); break;
    case kPtzIdStartCruise: controller_.StartCruise(cruise_->currentIndex()); break;
    case kPtzIdStopCruise: controller_.StopCruise(cruise_->currentIndex()); break;
    case kPtzIdEditCruise: {
        // Read once, so that the begin and end calls name the same cruise although the dialog runs
        // an event loop between them.
        const int index = cruise_->currentIndex();
        controller_.BeginCruiseEdit(index);
        {
            // The editor sends through the panel's Send directly, not through controller_. The
            // inner block destroys it before EndCruiseEdit, so nothing from the editor can follow
            // the end of the edit.
            CruiseEditor editor([this](int c, int p1, int p2, int p3, int p4) { Send(c, p1, p2, p3, p4); },
                                index, this);
            if (env_.run_editor)
                env_.run_editor(editor);
            else
                editor.exec();
        }
        controller_.EndCruiseEdit(index);
        break;
    }
    case kPtzIdRecordTrack: ShowTrackImages(controller_.ToggleTrackRecord(track_->currentIndex())); break;
    case kPtzIdRunTrack: controller_.RunTrack(track_->currentIndex()); break;
    case kPtzIdStopTrack: controller_.StopTrack(track_->currentIndex()); break;
    default: break;
    }
}

}  // namespace talvoro
