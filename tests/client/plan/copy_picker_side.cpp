/*
 * Plays the user's part in a channel copy over the fake registry: fills the picker, ticks a device
 * item and two channels, then copies. Hands back the picker's code and destinations together with
 * the three devices' records under the given strategy.
 */
#include "copy_picker_side.h"

#include "channel_copy_picker.h"
#include "fake_picker_source.h"
#include "registry_schedora.h"

namespace client_test {

PickerSide RunPickerSide(uint32_t strategy)
{
    using F = FakePickerSource;
    FakePickerSource source;
    source.AddStandardSet();
    PickerSide side;
    side.source_device = F::kSource;
    side.nvr = F::kNvr;
    side.onvif = F::kOnvif;
    for (int32_t id : {F::kSource, F::kNvr, F::kOnvif}) {
        talvoro::SchedoraDevice d = talvoro::ToSchedoraDevice(source.FindDevice(id)->record);
        d.strategy = strategy;
        side.devices.push_back(d);
    }
    FakeChannelPlans plans;
    // The source channel is planned before the picker is built on it.
    plans.plans.insert({uint64_t(F::kSource), 0});
    talvoro::ChannelCopyPicker picker(source, &plans, F::kSource, 0);
    picker.Fill();
    picker.SetDeviceChecked(F::kNvr, true);
    picker.SetChannelChecked(F::kNvr, 2, true);
    picker.SetChannelChecked(F::kOnvif, 0, true);
    side.copy_result = picker.Copy();
    side.destinations = picker.Result();
    return side;
}

}  // namespace client_test
