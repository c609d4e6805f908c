/*
 * Turns a request's figure into hundredths, refusing it with a Problem when its rule does not
 * allow it, and builds the wording of what is accepted from the same limits the check uses.
 */
#include "trivexd/request_rules.h"

#include <cmath>

#include "link/protocol.h"
#include "trivexd/figures.h"
#include "trivexd/station.h"

namespace trivex::station {

const FigureRule kVolumeRule{"volume", 1, protocol::kMaxVolumeHundredths, " (litres)"};
const FigureRule kMoneyRule{"money", 1, protocol::kMaxMoneyHundredths, ""};
const FigureRule kSalePriceRule{"price", 1, protocol::kMaxPriceHundredths, " (per litre)"};
const FigureRule kGradePriceRule{"price", 1, protocol::kMaxPriceHundredths, " (per litre)"};

namespace {
std::string Decimal(int64_t hundredths) {
    // Expects a figure that is not negative; 5 gives cents 5 and so "0.05", 99999 gives "999.99".
    const int64_t cents = hundredths % 100;
    return std::to_string(hundredths / 100) + (cents < 10 ? ".0" : ".") + std::to_string(cents);
}
}  // namespace

std::string Accepted(const FigureRule& rule) {
    return "a number from " + Decimal(rule.Low) + " to " + Decimal(rule.High) + rule.Unit;
}

int64_t CheckFigure(const FigureRule& rule, double value) {
    // NaN and infinity never reach ToHundredths; the limits are compared after conversion, so they
    // apply to the hundredths that are returned.
    const int64_t hundredths = std::isfinite(value) ? ToHundredths(value) : -1;
    if (!std::isfinite(value) || hundredths < rule.Low || hundredths > rule.High) {
        throw Problem(ErrorKind::BadField, "Invalid request",
                      std::string(rule.Field) + " is out of range", rule.Field, Accepted(rule));
    }
    return hundredths;
}

std::string PresetAccepted() {
    return "exactly one of volume (" + Accepted(kVolumeRule) + ") and money (" +
           Accepted(kMoneyRule) + ")";
}

std::string NozzleAccepted(int nozzles) {
    return "a whole number from 1 to " + std::to_string(nozzles);
}

}  // namespace trivex::station
