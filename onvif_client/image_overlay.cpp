// The camera's image and overlay settings: imaging values as percentages of
// the device's ranges, the two OSD items, privacy masks through the maker's
// extension service, and the motion and tamper settings of the analytics
// service.
#include "ipc_onvif.h"
#include "motion_cells.h"
#include "onvif_rules.h"

#include <onvif_namespaces.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace onvif {

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A device's number as an int, truncated toward zero and held to int's
// range (NaN gives 0).
int Truncate(double value)
{
    // NaN is the one value unequal to itself. It and the two limits are handled before the cast,
    // because converting a double that does not fit an int is undefined behaviour.
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return 2147483647;
    if (value <= -2147483648.0)
        return -2147483647 - 1;
    return int(value);
}

// A range counts only when its maximum lies above its minimum: a device
// that reports 0..0 for a setting it lacks would otherwise divide by zero.
ipc_onvif::ImagingRange RangeOf(const OnvifImagingRange& r)
{
    ipc_onvif::ImagingRange out;
    if (!r.present)
        return out;
    // The bounds are truncated before they are compared, so a range such as 0.0 to 0.9 becomes
    // 0..0 and does not count.
    out.maximum = Truncate(r.max);
    out.minimum = Truncate(r.min);
    out.valid = out.maximum > out.minimum;
    return out;
}

// Expresses a device value as a share of the width of its range: 128 in 0..255 is 12800 / 255 =
// 50.2, returned as 50. Without a valid range the device's own number is returned, truncated. The
// width is taken in double so that bounds near int's limits cannot overflow.
int Percent(double value, const ipc_onvif::ImagingRange& r)
{
    if (!r.valid)
        return Truncate(value);
    return Truncate(value * 100 / (double(r.maximum) - r.minimum));
}

// Converts a percentage in place to device units: 50 in 0..255 is 255 * 50 / 100 = 127 in integer
// division. The 64-bit product holds even the widest int range, and Truncate then clamps the
// result. Without a valid range the value goes out as the caller gave it.
void ToDevice(int32_t* value, const ipc_onvif::ImagingRange& r)
{
    if (r.valid)
        *value = Truncate(double((int64_t(r.maximum) - r.minimum) * *value / 100));
}

// The index is the position number that callers see. PositionNumber turns a name into it and
// set_osd turns it back, so the order must not change.
constexpr const char* kPositions[] = {"UpperLeft", "UpperRight", "LowerLeft", "LowerRight", "Custom"};

int PositionNumber(std::string_view type)
{
    for (int i = 0; i < 5; ++i)
        if (type == kPositions[i])
            return i;
    return 0;
}

bool IsDateOrTime(std::string_view text_type)
{
    return text_type == "Date" || text_type == "Time" || text_type == "DateAndTime";
}

bool IsTextOsd(const OnvifOSDConfiguration& o) { return Field(o.type) == "Text" && o.has_text; }

constexpr char kTextToken[] = "osd_token_text";
constexpr char kMakerExtPath[] = "/onvif/maker_ext";

}  // namespace

// Reads the current settings as percentages. The ranges are asked for once and kept in
// imaging_ranges, which set_image_color needs too. A failed range request does not fail the call:
// read stays 0, so the next call asks again.
int ipc_onvif::get_image_color(OnvifImageColor* color)
{
    OnvifRequestDescriptor d = descriptor(0);
    OnvifImagingRequest request{};
    CopyField(request.video_source_token, Field(video_source_token));
    OnvifImagingSettings settings{};
    if (!onvif_GetImagingSettings(&d, &request, &settings))
        return NETCLIENT_FAILED;
    // -1 marks a setting the device did not report.
    color->brightness = color->contrast = color->saturation = color->sharpness = -1;
    if (!imaging_ranges.read) {
        OnvifRequestDescriptor od = descriptor(0);
        OnvifImagingOptions options{};
        if (onvif_GetOptions(&od, &request, &options)) {
            imaging_ranges.read = 1;
            imaging_ranges.brightness = RangeOf(options.brightness);
            imaging_ranges.color_saturation = RangeOf(options.color_saturation);
            imaging_ranges.contrast = RangeOf(options.contrast);
            imaging_ranges.sharpness = RangeOf(options.sharpness);
        }
    }
    const ImagingRanges& r = imaging_ranges;
    if (settings.has_brightness)
        color->brightness = Percent(settings.brightness, r.brightness);
    if (settings.has_contrast)
        color->contrast = Percent(settings.contrast, r.contrast);
    if (settings.has_color_saturation)
        color->saturation = Percent(settings.color_saturation, r.color_saturation);
    if (settings.has_sharpness)
        color->sharpness = Percent(settings.sharpness, r.sharpness);
    return NETCLIENT_OK;
}

// Sends percentages converted by the ranges that get_image_color stored, so that method must have
// read them first; until then nothing is sent.
int ipc_onvif::set_image_color(OnvifImageColor* color)
{
    if (!imaging_ranges.read)
        return NETCLIENT_FAILED;
    // The conversion overwrites the caller's struct with device units. It must be filled with
    // percentages again before reuse: a 50 that became 127 in 0..255 would turn into 323 next
    // time.
    ToDevice(&color->brightness, imaging_ranges.brightness);
    ToDevice(&color->saturation, imaging_ranges.color_saturation);
    ToDevice(&color->contrast, imaging_ranges.contrast);
    ToDevice(&color->sharpness, imaging_ranges.sharpness);
    OnvifRequestDescriptor d = descriptor(0);
    OnvifSetImagingRequest request{};
    CopyField(request.video_source_token, Field(video_source_token));
    OnvifImagingSettings& s = request.settings;
    s.has_brightness = s.has_color_saturation = s.has_contrast = s.has_sharpness = 1;
    s.brightness = color->brightness;
    s.color_saturation = color->saturation;
    s.contrast = color->contrast;
    s.sharpness = color->sharpness;
    request.force_persistence = 1;
    return onvif_SetImagingSettings(&d, &request) ? NETCLIENT_OK : NETCLIENT_FAILED;
}

// Adds up the item limits and copies the text formats and positions the device offers. max_items
// is increased rather than set, so the caller must pass it as zero; limits of 4 plain texts and 1
// date item then give 5. Without text options in the answer the other fields keep the caller's
// values.
int ipc_onvif::get_osd_opt(OnvifOsdOptions* options)
{
    OnvifRequestDescriptor d = descriptor(0);
    OnvifOSDRequest request{};
    CopyField(request.configuration_token, Field(video_source_config_token));
    OnvifOSDConfigurationOptions o{};
    if (!(media2 ? onvif_tr2_GetOSDOptions(&d, &request, &o) : onvif_GetOSDOptions(&d, &request, &o)))
        return NETCLIENT_FAILED;
    if (o.has_maximum_plain_text)
        options->max_items += o.maximum_plain_text;
    if (o.has_maximum_date_and_time)
        options->max_items += o.maximum_date_and_time;
    if (o.has_text_options) {
        for (int i = 0; i < o.date_format_count && i < 10; ++i)
            CopyField(options->date_formats[i], Field(o.date_formats[i]));
        for (int i = 0; i < o.time_format_count && i < 10; ++i)
            CopyField(options->time_formats[i], Field(o.time_formats[i]));
        options->upper_left = o.position_upper_left;
        options->upper_right = o.position_upper_right;
        options->lower_left = o.position_lower_left;
        options->lower_right = o.position_lower_right;
        options->custom = o.position_custom;
        options->plain_text = o.text_plain;
        options->date = o.text_date;
        options->time = o.text_time;
        options->date_and_time = o.text_date_and_time;
    }
    return NETCLIENT_OK;
}

namespace {

// The media2 flag chosen at connect decides which service is asked. The writing calls in set_osd
// follow the same flag, so an item is changed through the service that listed it.
int ListOsds(ipc_onvif& c, std::vector<OnvifOSDConfiguration>* osds)
{
    OnvifRequestDescriptor d = c.descriptor(0);
    OnvifOSDRequest request{};
    CopyField(request.configuration_token, Field(c.video_source_config_token));
    return c.media2 ? onvif_tr2_GetOSDs(&d, &request, osds) : onvif_GetOSDs(&d, &request, osds);
}

void Place(const OnvifOSDConfiguration& o, int32_t* position, float* x, float* y)
{
    *position = PositionNumber(Field(o.position_type));
    if (o.has_pos) {
        *x = float(o.x);
        *y = float(o.y);
    }
}

}  // namespace

// Reduces the device's items to one plain text and one date or time item, the first of each in
// list order. An item that exists is reported both valid and enabled. osd is reset after the list
// has arrived, so a failed request leaves the caller's copy alone.
int ipc_onvif::get_osd(OnvifOsdConfig* osd)
{
    std::vector<OnvifOSDConfiguration> osds;
    if (!ListOsds(*this, &osds))
        return NETCLIENT_FAILED;
    *osd = OnvifOsdConfig{};
    for (const OnvifOSDConfiguration& o : osds) {
        if (osd->text_valid && osd->time_valid)
            break;
        if (!IsTextOsd(o))
            continue;
        const std::string_view text_type = Field(o.text_type);
        if (text_type == "Plain" && !osd->text_valid) {
            osd->text_valid = osd->text_enabled = 1;
            CopyField(osd->text, Field(o.plain_text));
            Place(o, &osd->text_position, &osd->text_x, &osd->text_y);
        } else if (IsDateOrTime(text_type) && !osd->time_valid) {
            osd->time_valid = osd->time_enabled = 1;
            CopyField(osd->date_format, Field(o.date_format));
            CopyField(osd->time_format, Field(o.time_format));
            Place(o, &osd->time_position, &osd->time_x, &osd->time_y);
        }
    }
    return NETCLIENT_OK;
}

// Brings the two items in line with osd, each half on its own. A half whose valid flag is 0 is
// left alone; valid but not enabled deletes the existing item; valid and enabled overwrites it, or
// creates one if none was found. The list is read first because these cases depend on it.
int ipc_onvif::set_osd(const OnvifOsdConfig* osd)
{
    std::vector<OnvifOSDConfiguration> osds;
    if (!ListOsds(*this, &osds))
        return NETCLIENT_FAILED;
    // Both point into osds, which must not change until the last write or remove below.
    const OnvifOSDConfiguration* text_item = nullptr;
    const OnvifOSDConfiguration* time_item = nullptr;
    for (const OnvifOSDConfiguration& o : osds) {
        if (Field(o.type) != "Text")
            continue;
        const std::string_view text_type = Field(o.text_type);
        const std::string_view token = Field(o.token);
        // The first plain text is taken, but a later item whose token contains "title" replaces it
        // while the loop still runs. The same holds below for date or time items and the token
        // part "time".
        if (text_type == "Plain" && !text_item)
            text_item = &o;
        else if (Contains(token, "title"))
            text_item = &o;
        if (IsDateOrTime(text_type) && !time_item)
            time_item = &o;
        else if (Contains(token, "time"))
            time_item = &o;
        if (text_item && time_item)
            break;
    }
    auto remove = [&](const OnvifOSDConfiguration& o) {
        OnvifRequestDescriptor d = descriptor(0);
        OnvifOSDToken token{};
        CopyField(token.token, Field(o.token));
        media2 ? onvif_tr2_DeleteOSD(&d, &token) : onvif_DeleteOSD(&d, &token);
    };
    // Fills in the parts both items share and sends the item. The caller has already set the text
    // type, the content and, for an existing item, its token. A position outside 0 to 4 falls back
    // to 0, UpperLeft.
    auto write = [&](const OnvifOSDConfiguration* existing, OnvifOSDConfiguration& c, int position, float x, float y) {
        CopyField(c.video_source_configuration_token, Field(video_source_config_token));
        CopyField(c.type, "Text");
        c.has_text = 1;
        const int p = position >= 0 && position <= 4 ? position : 0;
        CopyField(c.position_type, kPositions[p]);
        if (p == NETCLIENT_OSD_CUSTOM) {
            c.has_pos = 1;
            c.x = x;
            c.y = y;
        }
        OnvifRequestDescriptor d = descriptor(0);
        if (existing) {
            media2 ? onvif_tr2_SetOSD(&d, &c) : onvif_SetOSD(&d, &c);
        } else {
            OnvifOSDToken created{};
            media2 ? onvif_tr2_CreateOSD(&d, &c, &created) : onvif_CreateOSD(&d, &c, &created);
        }
    };
    // Date and time.
    if (osd->time_valid && !osd->time_enabled && time_item) {
        remove(*time_item);
    } else if (osd->time_valid && osd->time_enabled) {
        OnvifOSDConfiguration c{};
        // The existing token makes the request address that item. One that showed just the date or
        // the time becomes DateAndTime here.
        if (time_item)
            CopyField(c.token, Field(time_item->token));
        CopyField(c.text_type, "DateAndTime");
        CopyField(c.date_format, Field(osd->date_format));
        CopyField(c.time_format, Field(osd->time_format));
        write(time_item, c, osd->time_position, osd->time_x, osd->time_y);
    }
    // Text.
    if (!osd->text_enabled) {
        if (osd->text_valid && text_item)
            remove(*text_item);
        return NETCLIENT_OK;
    }
    if (osd->text_valid) {
        OnvifOSDConfiguration c{};
        CopyField(c.token, text_item ? Field(text_item->token) : std::string_view(kTextToken));
        CopyField(c.text_type, "Plain");
        CopyField(c.plain_text, Field(osd->text));
        write(text_item, c, osd->text_position, osd->text_x, osd->text_y);
    }
    return NETCLIENT_OK;
}

namespace {

OnvifRequestDescriptor MakerExtDescriptor(const ipc_onvif& c)
{
    OnvifRequestDescriptor d = c.descriptor(0);
    CopyField(d.extra_path, kMakerExtPath);
    return d;
}

}  // namespace

// Creates a mask from exactly four corners; another count is refused before a request is made. The
// token the device answers with is written into mask and is what del_mosaic takes later.
int ipc_onvif::create_mosaic(OnvifPrivacyMask* mask)
{
    if (!mask->valid || mask->point_count != 4)
        return NETCLIENT_BAD_ARGUMENT;
    OnvifRequestDescriptor d = MakerExtDescriptor(*this);
    OnvifCreatePrivacyMaskRequest request{};
    CopyField(request.video_source_token, Field(video_source_token));
    request.point_count = 4;
    for (int i = 0; i < 4; ++i)
        request.points[i] = {mask->points[i].x, mask->points[i].y};
    OnvifPrivacyMaskToken token{};
    if (!onvif_CreatePrivacyMask(&d, &request, &token))
        return NETCLIENT_FAILED;
    CopyField(mask->token, Field(token.token));
    return NETCLIENT_OK;
}

int ipc_onvif::get_mosaic(OnvifPrivacyMaskList* masks)
{
    OnvifRequestDescriptor d = MakerExtDescriptor(*this);
    OnvifPrivacyMaskRequest request{};
    CopyField(request.video_source_token, Field(video_source_token));
    OnvifPrivacyMasks answer{};
    if (!onvif_GetPrivacyMask(&d, &request, &answer))
        return NETCLIENT_FAILED;
    OnvifPrivacyMaskList list{};
    list.one = 1;
    list.has_masks = answer.count > 0;
    // count is the device's number, while at most four masks are stored. A mask without points
    // keeps its slot unfilled, so slot numbers match the answer's order.
    list.count = answer.count;
    for (int i = 0; i < answer.count && i < 4; ++i) {
        const OnvifPrivacyMaskEntry& from = answer.masks[i];
        if (from.point_count < 1)
            continue;
        OnvifPrivacyMask& to = list.masks[i];
        to.valid = 1;
        CopyField(to.name, Field(from.name));
        CopyField(to.token, Field(from.token));
        to.point_count = from.point_count;
        for (int p = 0; p < from.point_count && p < 4; ++p)
            to.points[p] = {1, float(from.points[p].x), float(from.points[p].y)};
    }
    *masks = list;
    return NETCLIENT_OK;
}

int ipc_onvif::del_mosaic(const char* token)
{
    // A token is sent whole: cut, it would name another mask.
    const std::string_view text(token, strnlen(token, sizeof(OnvifPrivacyMask::token)));
    // strnlen stops at the field's size, so reaching it means that no terminator was found. The
    // longest token that passes is one character shorter than the field.
    if (text.size() >= sizeof(OnvifPrivacyMask::token))
        return NETCLIENT_BAD_ARGUMENT;
    OnvifRequestDescriptor d = MakerExtDescriptor(*this);
    OnvifPrivacyMaskToken request{};
    CopyField(request.token, text);
    return onvif_DeletePrivacyMask(&d, &request) ? NETCLIENT_OK : NETCLIENT_FAILED;
}

namespace {

// The analytics service: the capabilities' address, else the media
// service's.
OnvifRequestDescriptor AnalyticsDescriptor(const ipc_onvif& c)
{
    OnvifRequestDescriptor d = c.descriptor(0);
    // d holds its own copy of the capabilities, so the fallback changes this request and not the
    // camera's record.
    if (!d.capabilities.analytics.path[0])
        d.capabilities.analytics = d.capabilities.media;
    return d;
}

bool ReadAnalytics(const ipc_onvif& c, std::vector<OnvifAnalyticsConfig>* modules,
                   std::vector<OnvifAnalyticsConfig>* rules)
{
    OnvifAnalyticsRequest request{};
    CopyField(request.configuration_token, Field(c.analytics_config_token));
    OnvifRequestDescriptor d = AnalyticsDescriptor(c);
    if (!onvif_GetAnalyticsModules(&d, &request, modules))
        return false;
    OnvifRequestDescriptor rd = AnalyticsDescriptor(c);
    return onvif_GetRules(&rd, &request, rules);
}

int Decimal(const std::string& text)
{
    return int(std::strtol(text.c_str(), nullptr, 10));
}

// Does no bounds check of its own: area must have room for the points, which the callers limit by
// passing NETCLIENT_TAMPER_POINTS to ParseFieldPoints.
void StorePoints(const std::vector<AreaPoint>& points, int32_t* count, int32_t* area)
{
    *count = int32_t(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        area[NETCLIENT_TAMPER_X(i)] = points[i].x;
        area[NETCLIENT_TAMPER_Y(i)] = points[i].y;
    }
}

}  // namespace

// Gathers the settings from two places: the modules hold the cell grid, the sensitivities and a
// tamper area, the rules hold the active cells and a second tamper area. Results are collected in
// locals, so either output may be null and a failed read changes neither.
int ipc_onvif::get_motion_config(OnvifMotionConfig* motion, OnvifTamperConfig* tamper)
{
    std::vector<OnvifAnalyticsConfig> modules, rules;
    if (!ReadAnalytics(*this, &modules, &rules))
        return NETCLIENT_FAILED;
    OnvifMotionConfig m{};
    OnvifTamperConfig t{};
    for (const OnvifAnalyticsConfig& module : modules) {
        if (Contains(module.name, "motion")) {
            for (const OnvifElementItem& e : module.element_items) {
                int columns = 0, rows = 0;
                // Motion counts as enabled once a layout has been parsed; a sensitivity alone does
                // not set it.
                if (Contains(e.name, "layout") && ParseLayout(e.xml, &columns, &rows)) {
                    m.columns = columns;
                    m.rows = rows;
                    m.enabled = 1;
                }
            }
            for (const OnvifSimpleItem& s : module.simple_items)
                if (Contains(s.name, "sensitivity"))
                    m.sensitivity = Decimal(s.value);
        }
        if (Contains(module.name, "tamper")) {
            t.enabled = 1;
            for (const OnvifSimpleItem& s : module.simple_items)
                if (Contains(s.name, "sensitivity"))
                    t.sensitivity = Decimal(s.value);
            for (const OnvifElementItem& e : module.element_items)
                if (Contains(e.name, "Field"))
                    StorePoints(ParseFieldPoints(e.xml, NETCLIENT_TAMPER_POINTS), &t.module_point_count,
                                t.module_area);
        }
    }
    for (const OnvifAnalyticsConfig& rule : rules) {
        if (Contains(rule.name, "motion")) {
            for (const OnvifSimpleItem& s : rule.simple_items)
                if (Contains(s.name, "activecells") && !s.value.empty())
                    ExpandCellString(s.value, m.cells, NETCLIENT_MOTION_CELLS);
        }
        if (Contains(rule.name, "tamper")) {
            for (const OnvifElementItem& e : rule.element_items)
                if (Contains(e.name, "Field"))
                    StorePoints(ParseFieldPoints(e.xml, NETCLIENT_TAMPER_POINTS), &t.rule_point_count, t.rule_area);
        }
    }
    if (motion)
        *motion = m;
    if (tamper)
        *tamper = t;
    return NETCLIENT_OK;
}

// Reads the device's lists, changes the matching values and sends whole lists back, so entries
// that do not match return as they came. A null argument or one with enabled at 0 leaves its half
// unchanged and does not switch it off on the device.
int ipc_onvif::set_motion_config(const OnvifMotionConfig* motion, const OnvifTamperConfig* tamper)
{
    const bool with_motion = motion && motion->enabled;
    const bool with_tamper = tamper && tamper->enabled;
    // The product is taken in 64 bits: 65536 rows by 65536 columns is 4294967296, which does not
    // fit an int. This check also bounds the plain int product given to CellString further down.
    if (with_motion && (motion->rows < 0 || motion->columns < 0 ||
                        int64_t(motion->rows) * motion->columns > NETCLIENT_MOTION_CELLS))
        return NETCLIENT_BAD_ARGUMENT;  // would read past the cells
    std::vector<OnvifAnalyticsConfig> modules, rules;
    if (!ReadAnalytics(*this, &modules, &rules))
        return NETCLIENT_FAILED;
    bool modules_changed = false, rules_changed = false;
    for (OnvifAnalyticsConfig& module : modules) {
        const bool is_motion = with_motion && Contains(module.name, "motion");
        const bool is_tamper = with_tamper && Contains(module.name, "tamper");
        for (OnvifSimpleItem& s : module.simple_items) {
            if (!Contains(s.name, "sensitivity"))
                continue;
            if (is_motion)
                s.value = std::to_string(motion->sensitivity);
            if (is_tamper)
                s.value = std::to_string(tamper->sensitivity);
        }
    }
    // The module list goes out whenever a half is enabled and the list is not empty, even if no
    // sensitivity item was found; rules are sent just when a rule's name matched.
    modules_changed = (with_motion || with_tamper) && !modules.empty();
    for (OnvifAnalyticsConfig& rule : rules) {
        if (with_motion && Contains(rule.name, "motion")) {
            for (OnvifSimpleItem& s : rule.simple_items) {
                if (Contains(s.name, "activecells")) {
                    s.value = CellString(motion->cells, motion->rows * motion->columns);
                    break;
                }
            }
            rules_changed = true;
        }
        if (with_tamper && Contains(rule.name, "tamper")) {
            std::vector<AreaPoint> points;
            // A count above the array's size is cut, and the new points replace the field's former
            // XML whole. module_area is not written back.
            for (int i = 0; i < tamper->rule_point_count && i < NETCLIENT_TAMPER_POINTS; ++i)
                points.push_back({tamper->rule_area[NETCLIENT_TAMPER_X(i)], tamper->rule_area[NETCLIENT_TAMPER_Y(i)]});
            for (OnvifElementItem& e : rule.element_items)
                if (Contains(e.name, "Field"))
                    e.xml = FieldText(points);
            rules_changed = true;
        }
    }
    OnvifModifyAnalyticsRequest request{};
    CopyField(request.configuration_token, Field(analytics_config_token));
    if (modules_changed) {
        request.configs = modules;
        OnvifRequestDescriptor d = AnalyticsDescriptor(*this);
        if (!onvif_ModifyAnalyticsModules(&d, &request))
            return NETCLIENT_FAILED;
    }
    // Changed modules have been accepted by now; a failure from here on does not undo that.
    if (rules_changed) {
        request.configs = rules;
        OnvifRequestDescriptor d = AnalyticsDescriptor(*this);
        if (!onvif_ModifyRules(&d, &request))
            return NETCLIENT_FAILED;
    }
    return NETCLIENT_OK;
}

}  // namespace onvif
