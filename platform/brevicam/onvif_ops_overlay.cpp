// Imaging settings and ranges, the on-screen display (media and media2
// forms) and the privacy masks of the maker's extension service
// (MAKER_EXT.md).
#include "onvif_ops.h"
#include "system/secret_box.h"

#include <charconv>
#include <cmath>

namespace brevicam::ops {

using tinyxml2::XMLElement;
using xml::Attribute;
using xml::Child;
using xml::Next;
using xml::Path;
using xml::Text;

namespace {

// xs:float bounds.
constexpr double kFloatMax = 3.4028234663852886e38;

// A float value; false for an absent, malformed or infinite one.
bool ReadFloat(std::string_view text, double* out)
{
    // The result is kept as a double but bounded to single precision: 1e39 fits a double, yet lies
    // outside these bounds.
    return xml::ToFloat(text, -kFloatMax, kFloatMax, out);
}

void ReadSetting(const XMLElement* settings, const char* name, int* has, double* value)
{
    // v is a scratch value: if the element does not read, neither has nor value is touched, so the
    // caller's record must come in with the flag at 0.
    double v = 0;
    if (ReadFloat(Text(Child(settings, name)), &v)) {
        *has = 1;
        *value = v;
    }
}

// A tt:FloatRange; a range whose bounds do not read stays absent.
void ReadRange(const XMLElement* options, const char* name, OnvifImagingRange* out)
{
    // Both bounds are read into locals and stored in one assignment, so out is not left half
    // filled: Min 0 with Max 100 gives {1, 0, 100}, while Min 0 without a Max changes nothing.
    const XMLElement* r = Child(options, name);
    double lo = 0, hi = 0;
    if (r && ReadFloat(Text(Child(r, "Min")), &lo) && ReadFloat(Text(Child(r, "Max")), &hi))
        *out = {1, lo, hi};
}

void WriteToken(xml::Writer& w, Ns ns, const char* local, std::string_view token) { w.Element(ns, local, token); }

// Non-negative counts of MaximumNumberOfOSDs' attributes.
bool ReadCount(const XMLElement* e, const char* name, int* out)
{
    // Accepts 0 to 65535, which fits an int in the cast below. For 65536, a negative number or a
    // missing attribute it returns false and leaves out alone.
    const char* v = Attribute(e, name);
    int64_t n = 0;
    if (!v || !xml::ToInt(v, 0, 0xFFFF, &n))
        return false;
    *out = int(n);
    return true;
}

// Fails only for a token that CopyToken refuses, as a changed token would address another object.
// Everything else is optional: has_pos and has_text record what was present, and absent parts stay
// as the caller zeroed them.
bool ReadOsd(const XMLElement* e, OnvifOSDConfiguration* out)
{
    const char* token = Attribute(e, "token");
    if (token && *token && !CopyToken(out->token, token))
        return false;
    const std::string_view source = Text(Child(e, "VideoSourceConfigurationToken"));
    if (!source.empty() && !CopyToken(out->video_source_configuration_token, source))
        return false;
    CopyText(out->type, Text(Child(e, "Type")));
    if (const XMLElement* pos = Child(e, "Position")) {
        CopyText(out->position_type, Text(Child(pos, "Type")));
        const XMLElement* v = Child(pos, "Pos");
        const char* x = Attribute(v, "x");
        const char* y = Attribute(v, "y");
        double px = 0, py = 0;
        // The position counts only when both coordinates read, so x alone leaves has_pos at 0. The
        // values go through px and py so that half a pair does not reach the record.
        if (x && y && ReadFloat(x, &px) && ReadFloat(y, &py)) {
            out->has_pos = 1;
            out->x = px;
            out->y = py;
        }
    }
    if (const XMLElement* t = Child(e, "TextString")) {
        out->has_text = 1;
        CopyText(out->text_type, Text(Child(t, "Type")));
        CopyText(out->date_format, Text(Child(t, "DateFormat")));
        CopyText(out->time_format, Text(Child(t, "TimeFormat")));
        CopyText(out->plain_text, Text(Child(t, "PlainText")));
    }
    return true;
}

// An OSD configuration in the schema's order (tt:OSDConfiguration).
void WriteOsd(xml::Writer& w, Ns ns, const OnvifOSDConfiguration& o)
{
    // Serves both the set and the create operation. The OSD element takes the namespace of the
    // media service in use, while everything inside it stays in the schema namespace.
    w.Open(ns, "OSD");
    w.Attribute("token", FieldText(o.token));
    w.Element(Ns::Schema, "VideoSourceConfigurationToken", FieldText(o.video_source_configuration_token));
    // An empty type falls back to "Text" and an empty position type to "UpperLeft", so both
    // elements carry a value even when the record is sparsely filled.
    w.Element(Ns::Schema, "Type", o.type[0] ? FieldText(o.type) : std::string_view("Text"));
    w.Open(Ns::Schema, "Position");
    w.Element(Ns::Schema, "Type", o.position_type[0] ? FieldText(o.position_type) : std::string_view("UpperLeft"));
    if (o.has_pos) {
        w.Open(Ns::Schema, "Pos");
        w.Attribute("x", FloatText(o.x));
        w.Attribute("y", FloatText(o.y));
        w.Close();
    }
    w.Close();
    if (o.has_text) {
        w.Open(Ns::Schema, "TextString");
        w.Element(Ns::Schema, "Type", FieldText(o.text_type));
        if (o.date_format[0])
            w.Element(Ns::Schema, "DateFormat", FieldText(o.date_format));
        if (o.time_format[0])
            w.Element(Ns::Schema, "TimeFormat", FieldText(o.time_format));
        // The string_view makes this a comparison of text, not of pointers. PlainText goes out for
        // type Plain even when it is empty; for another type, whatever is left in plain_text is
        // not sent.
        if (std::string_view(o.text_type) == "Plain")
            w.Element(Ns::Schema, "PlainText", FieldText(o.plain_text));
        w.Close();
    }
    w.Close();
}

void WritePoint(xml::Writer& w, const OnvifMaskPoint& p)
{
    w.Open(Ns::MakerExt, "Point");
    w.Attribute("x", FloatText(p.x));
    w.Attribute("y", FloatText(p.y));
    w.Close();
}

}  // namespace

std::string FloatText(double value)
{
    // to_chars picks the shortest text that reads back as the same double and ignores the locale,
    // so the decimal separator is a point: 0.5 gives "0.5" and 100000 gives "1e+05", also a valid
    // xs:float. The longest such text has 24 characters, so 32 bytes are enough.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// --- imaging -------------------------------------------------------------

void GetImagingSettings::Write(xml::Writer& w, const Request& r)
{
    WriteToken(w, kService, "VideoSourceToken", FieldText(r.video_source_token));
}

bool GetImagingSettings::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* s = Child(response, "ImagingSettings");
    if (!s)
        return false;
    // A setting the device does not report is no error, its has_ flag just stays 0. Only a missing
    // ImagingSettings element fails the answer.
    ReadSetting(s, "Brightness", &out->has_brightness, &out->brightness);
    ReadSetting(s, "ColorSaturation", &out->has_color_saturation, &out->color_saturation);
    ReadSetting(s, "Contrast", &out->has_contrast, &out->contrast);
    ReadSetting(s, "Sharpness", &out->has_sharpness, &out->sharpness);
    return true;
}

void GetImagingOptions::Write(xml::Writer& w, const Request& r)
{
    WriteToken(w, kService, "VideoSourceToken", FieldText(r.video_source_token));
}

bool GetImagingOptions::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* o = Child(response, "ImagingOptions");
    if (!o)
        return false;
    // Each range carries its own flag, so an answer in which no range reads still succeeds.
    ReadRange(o, "Brightness", &out->brightness);
    ReadRange(o, "ColorSaturation", &out->color_saturation);
    ReadRange(o, "Contrast", &out->contrast);
    ReadRange(o, "Sharpness", &out->sharpness);
    return true;
}

void SetImagingSettings::Write(xml::Writer& w, const Request& r)
{
    WriteToken(w, kService, "VideoSourceToken", FieldText(r.video_source_token));
    // ImagingSettings20 order: BacklightCompensation, Brightness,
    // ColorSaturation, Contrast, Exposure, Focus, IrCutFilter, Sharpness.
    const OnvifImagingSettings& s = r.settings;
    w.Open(kService, "ImagingSettings");
    // A setting without its flag is left out rather than sent as 0, so changing the contrast alone
    // states no value for the others. The record type is the one GetImagingSettings fills, so an
    // answer can be edited and sent back.
    if (s.has_brightness)
        w.Element(Ns::Schema, "Brightness", FloatText(s.brightness));
    if (s.has_color_saturation)
        w.Element(Ns::Schema, "ColorSaturation", FloatText(s.color_saturation));
    if (s.has_contrast)
        w.Element(Ns::Schema, "Contrast", FloatText(s.contrast));
    if (s.has_sharpness)
        w.Element(Ns::Schema, "Sharpness", FloatText(s.sharpness));
    w.Close();
    w.BoolElement(kService, "ForcePersistence", r.force_persistence != 0);
}

// --- on-screen display ---------------------------------------------------

template <Ns S>
void GetOSDOptionsOf<S>::Write(xml::Writer& w, const Request& r)
{
    WriteToken(w, S, "ConfigurationToken", FieldText(r.configuration_token));
}

template <Ns S>
bool GetOSDOptionsOf<S>::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* o = Child(response, "OSDOptions");
    if (!o)
        return false;
    if (const XMLElement* m = Child(o, "MaximumNumberOfOSDs")) {
        // The result for Total is dropped: when it does not read, maximum_total keeps the value it
        // came in with. The other two record whether the attribute was read, so a stated 0 can be
        // told from silence.
        ReadCount(m, "Total", &out->maximum_total);
        out->has_maximum_plain_text = ReadCount(m, "PlainText", &out->maximum_plain_text);
        out->has_maximum_date_and_time = ReadCount(m, "DateAndTime", &out->maximum_date_and_time);
    }
    for (const XMLElement* p = Child(o, "PositionOption"); p; p = Next(p, "PositionOption")) {
        const std::string_view v = Text(p);
        // Each element names one position, so the flags are gathered with |= across them:
        // UpperLeft followed by Custom sets both. An unknown value sets none. The flags have to
        // start at 0.
        out->position_upper_left |= v == "UpperLeft";
        out->position_upper_right |= v == "UpperRight";
        out->position_lower_left |= v == "LowerLeft";
        out->position_lower_right |= v == "LowerRight";
        out->position_custom |= v == "Custom";
    }
    if (const XMLElement* t = Child(o, "TextOption")) {
        out->has_text_options = 1;
        for (const XMLElement* k = Child(t, "Type"); k; k = Next(k, "Type")) {
            const std::string_view v = Text(k);
            out->text_plain |= v == "Plain";
            out->text_date |= v == "Date";
            out->text_time |= v == "Time";
            out->text_date_and_time |= v == "DateAndTime";
        }
        // More formats than the record holds are left out.
        for (const XMLElement* f = Child(t, "DateFormat"); f && out->date_format_count < kOnvifOsdFormats;
             f = Next(f, "DateFormat"))
            CopyText(out->date_formats[out->date_format_count++], Text(f));
        for (const XMLElement* f = Child(t, "TimeFormat"); f && out->time_format_count < kOnvifOsdFormats;
             f = Next(f, "TimeFormat"))
            CopyText(out->time_formats[out->time_format_count++], Text(f));
    }
    return true;
}

template <Ns S>
void GetOSDsOf<S>::Write(xml::Writer& w, const Request& r)
{
    // The token is optional here: an empty one leaves the element out, whereas GetOSDOptionsOf
    // writes it in either case.
    if (r.configuration_token[0])
        WriteToken(w, S, "ConfigurationToken", FieldText(r.configuration_token));
}

template <Ns S>
bool GetOSDsOf<S>::Read(const XMLElement* response, Answer* out)
{
    for (const XMLElement* e = Child(response, "OSDs"); e; e = Next(e, "OSDs")) {
        // Too many entries fail the answer instead of shortening it, so a partial list is not
        // taken for a complete one. The entries read so far remain in out.
        if (out->size() == kMaxListEntries)
            return false;
        // Zeroed for each element, since ReadOsd leaves the fields of absent parts alone.
        OnvifOSDConfiguration osd{};
        if (!ReadOsd(e, &osd))
            return false;
        out->push_back(osd);
    }
    return true;
}

template <Ns S>
void SetOSDOf<S>::Write(xml::Writer& w, const Request& r)
{
    WriteOsd(w, S, r);
}

template <Ns S>
void CreateOSDOf<S>::Write(xml::Writer& w, const Request& r)
{
    // The record's token is written as it stands, even when empty. The token to use afterwards is
    // the one Read takes from OSDToken.
    WriteOsd(w, S, r);
}

template <Ns S>
bool CreateOSDOf<S>::Read(const XMLElement* response, Answer* out)
{
    return CopyToken(out->token, Text(Child(response, "OSDToken")));
}

template <Ns S>
void DeleteOSDOf<S>::Write(xml::Writer& w, const Request& r)
{
    WriteToken(w, S, "OSDToken", FieldText(r.token));
}

// The member functions are defined in this source file, so other sources can link only against the
// instantiations listed here. They have to follow the definitions, because an explicit
// instantiation covers just the members defined so far.
template struct GetOSDOptionsOf<Ns::Media>;
template struct GetOSDOptionsOf<Ns::Media2>;
template struct GetOSDsOf<Ns::Media>;
template struct GetOSDsOf<Ns::Media2>;
template struct SetOSDOf<Ns::Media>;
template struct SetOSDOf<Ns::Media2>;
template struct CreateOSDOf<Ns::Media>;
template struct CreateOSDOf<Ns::Media2>;
template struct DeleteOSDOf<Ns::Media>;
template struct DeleteOSDOf<Ns::Media2>;

// --- privacy masks (MAKER_EXT.md) ----------------------------------------

void GetPrivacyMask::Write(xml::Writer& w, const Request& r)
{
    WriteToken(w, kService, "VideoSourceToken", FieldText(r.video_source_token));
}

bool GetPrivacyMask::Read(const XMLElement* response, Answer* out)
{
    // Masks beyond kOnvifMasks are ignored, where GetOSDsOf would fail. Both the mask count and
    // each entry's point count continue from what out holds, so it must come in zeroed.
    for (const XMLElement* m = Child(response, "Mask"); m && out->count < kOnvifMasks; m = Next(m, "Mask")) {
        OnvifPrivacyMaskEntry& e = out->masks[out->count];
        const char* token = Attribute(m, "token");
        if (!token || !CopyToken(e.token, token))
            return false;  // a mask that cannot be named again
        CopyText(e.name, Text(Child(m, "Name")));
        // Points past kOnvifMaskPoints are dropped and the mask keeps the first ones, but a
        // coordinate that does not read fails the whole answer.
        for (const XMLElement* p = Child(m, "Point"); p && e.point_count < kOnvifMaskPoints; p = Next(p, "Point")) {
            const char* x = Attribute(p, "x");
            const char* y = Attribute(p, "y");
            OnvifMaskPoint& point = e.points[e.point_count];
            if (!x || !y || !ReadFloat(x, &point.x) || !ReadFloat(y, &point.y))
                return false;
            // Raised after both coordinates have been read, and the mask count after all the
            // points, so the counts cover complete entries even when Read fails midway.
            ++e.point_count;
        }
        ++out->count;
    }
    return true;
}

void CreatePrivacyMask::Write(xml::Writer& w, const Request& r)
{
    WriteToken(w, kService, "VideoSourceToken", FieldText(r.video_source_token));
    // The second bound keeps the index inside points for a caller that has not checked the count
    // as onvif_CreatePrivacyMask does.
    for (int i = 0; i < r.point_count && i < kOnvifMaskPoints; ++i)
        WritePoint(w, r.points[i]);
}

bool CreatePrivacyMask::Read(const XMLElement* response, Answer* out)
{
    return CopyToken(out->token, Text(Child(response, "MaskToken")));
}

void DeletePrivacyMask::Write(xml::Writer& w, const Request& r)
{
    WriteToken(w, kService, "MaskToken", FieldText(r.token));
}

}  // namespace brevicam::ops

using namespace brevicam;

int onvif_GetImagingSettings(OnvifRequestDescriptor* d, const OnvifImagingRequest* request, OnvifImagingSettings* out)
{
    // The request is dereferenced for Call, so a null one has to give 0 before that.
    return request ? Call<ops::GetImagingSettings>(d, *request, out) : 0;
}

int onvif_GetOptions(OnvifRequestDescriptor* d, const OnvifImagingRequest* request, OnvifImagingOptions* out)
{
    return request ? Call<ops::GetImagingOptions>(d, *request, out) : 0;
}

int onvif_SetImagingSettings(OnvifRequestDescriptor* d, const OnvifSetImagingRequest* request)
{
    ops::Empty none;
    return request ? Call<ops::SetImagingSettings>(d, *request, &none) : 0;
}

int onvif_GetOSDOptions(OnvifRequestDescriptor* d, const OnvifOSDRequest* request, OnvifOSDConfigurationOptions* out)
{
    return request ? Call<ops::GetOSDOptions>(d, *request, out) : 0;
}

int onvif_tr2_GetOSDOptions(OnvifRequestDescriptor* d, const OnvifOSDRequest* request,
                            OnvifOSDConfigurationOptions* out)
{
    // Takes the same records as onvif_GetOSDOptions; the operation type alone differs, and with it
    // the namespace of the request.
    return request ? Call<ops::Media2GetOSDOptions>(d, *request, out) : 0;
}

int onvif_GetOSDs(OnvifRequestDescriptor* d, const OnvifOSDRequest* request, std::vector<OnvifOSDConfiguration>* out)
{
    return request ? Call<ops::GetOSDs>(d, *request, out) : 0;
}

int onvif_tr2_GetOSDs(OnvifRequestDescriptor* d, const OnvifOSDRequest* request,
                      std::vector<OnvifOSDConfiguration>* out)
{
    return request ? Call<ops::Media2GetOSDs>(d, *request, out) : 0;
}

int onvif_SetOSD(OnvifRequestDescriptor* d, const OnvifOSDConfiguration* osd)
{
    ops::Empty none;
    return osd ? Call<ops::SetOSD>(d, *osd, &none) : 0;
}

int onvif_tr2_SetOSD(OnvifRequestDescriptor* d, const OnvifOSDConfiguration* osd)
{
    ops::Empty none;
    return osd ? Call<ops::Media2SetOSD>(d, *osd, &none) : 0;
}

int onvif_CreateOSD(OnvifRequestDescriptor* d, const OnvifOSDConfiguration* osd, OnvifOSDToken* out)
{
    return osd ? Call<ops::CreateOSD>(d, *osd, out) : 0;
}

int onvif_tr2_CreateOSD(OnvifRequestDescriptor* d, const OnvifOSDConfiguration* osd, OnvifOSDToken* out)
{
    return osd ? Call<ops::Media2CreateOSD>(d, *osd, out) : 0;
}

int onvif_DeleteOSD(OnvifRequestDescriptor* d, const OnvifOSDToken* token)
{
    ops::Empty none;
    return token ? Call<ops::DeleteOSD>(d, *token, &none) : 0;
}

int onvif_tr2_DeleteOSD(OnvifRequestDescriptor* d, const OnvifOSDToken* token)
{
    ops::Empty none;
    return token ? Call<ops::Media2DeleteOSD>(d, *token, &none) : 0;
}

int onvif_GetPrivacyMask(OnvifRequestDescriptor* d, const OnvifPrivacyMaskRequest* request, OnvifPrivacyMasks* out)
{
    return request ? Call<ops::GetPrivacyMask>(d, *request, out) : 0;
}

// Checks the point count before Call, because Write would silently cut a longer list. With room
// for 4 points, a count of 3 or 4 passes, while 2 or 5 gives 0.
int onvif_CreatePrivacyMask(OnvifRequestDescriptor* d, const OnvifCreatePrivacyMaskRequest* request,
                            OnvifPrivacyMaskToken* out)
{
    // The layout takes 3 to 16 points; the request record holds 4.
    if (!request || request->point_count < 3 || request->point_count > kOnvifMaskPoints)
        return 0;
    return Call<ops::CreatePrivacyMask>(d, *request, out);
}

int onvif_DeletePrivacyMask(OnvifRequestDescriptor* d, const OnvifPrivacyMaskToken* token)
{
    ops::Empty none;
    // An empty token is stopped here because Write would send it as an empty MaskToken, which
    // names no mask.
    return token && token->token[0] ? Call<ops::DeletePrivacyMask>(d, *token, &none) : 0;
}

std::string onvif_base64_encode(const uint8_t* data, size_t size)
{
    // With size 0 the data pointer is not passed on, so it may then be null.
    return size ? platform::Base64Encode(data, size) : std::string();
}

bool onvif_base64_decode(std::string_view text, std::vector<uint8_t>* out)
{
    return out && platform::Base64Decode(text, out);
}
