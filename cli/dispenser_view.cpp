#include "cli/dispenser_view.h"

namespace trivex::cli {
namespace {

constexpr uint8_t kIdle = 0xC0;
constexpr uint8_t kBusy = 0xD8;
constexpr uint8_t kCalling = 0xE0;

}  // namespace

bool IsBusy(uint8_t state) noexcept { return state >= kBusy && state <= kBusy + 7U; }
bool IsCalling(uint8_t state) noexcept { return state >= kCalling && state <= kCalling + 7U; }

std::string StateName(uint8_t state) {
    if (state == kIdle) {
        return "idle";
    }
    if (IsBusy(state)) {
        return "busy";
    }
    if (IsCalling(state)) {
        return "calling";
    }
    return Format("0x%02X", unsigned{state});
}

DispenserView ViewOf(uint8_t state, const SeenDispenser& seen) {
    DispenserView view;
    view.State = StateName(state);
    view.Text = view.State;
    if (IsCalling(state) || IsBusy(state)) {
        // The driver names the nozzle it saw identified, and nozzle 1 when it saw none: only
        // an identification in this run says which nozzle it is.
        view.Nozzle = seen.Nozzle;
        view.Text += seen.Nozzle ? ", nozzle " + std::to_string(*seen.Nozzle)
                                 : ", nozzle not identified by this run";
    } else if (state == kIdle && seen.Last == sale::Reading::Lifted) {
        // The driver turns lifted answers into "calling" after a dozen of them.
        view.Text += " (last answer: " + seen.LastMeaning + ")";
    }
    if (seen.Volume) {
        view.Text += std::string(seen.VolumeFinal ? ", delivery done, volume " : ", volume ") +
                     Fixed2(static_cast<double>(*seen.Volume) / 100.0) + " l";
    }
    return view;
}

void AddView(JsonObject& json, uint8_t state, const DispenserView& view,
             const SeenDispenser& seen) {
    json.Add("state", view.State).Add("status", unsigned{state});
    if (view.Nozzle) {
        json.Add("nozzle", *view.Nozzle);
    } else if (!IsCalling(state) && !IsBusy(state)) {
        json.Add("nozzle", 0U);  // no nozzle is up
    } else {
        json.AddNull("nozzle");
    }
    if (seen.Last) {
        json.Add("answer", seen.LastMeaning);
    } else {
        json.AddNull("answer");
    }
    if (seen.Volume) {
        json.AddFixed2("volume", static_cast<double>(*seen.Volume) / 100.0)
            .Add("volume_final", seen.VolumeFinal);
    } else {
        json.AddNull("volume");
    }
}

}  // namespace trivex::cli
