// Each rule a request's figure must keep, and the words that say what it accepts, written
// once: the HTTP layer names the rule when a field is not a number at all, the engine when
// its value is out of range, and both say the same.
#pragma once

#include <cstdint>
#include <string>

namespace trivex::station {

struct FigureRule {
    const char* Field;  // "volume"
    int64_t Low;        // hundredths
    int64_t High;
    const char* Unit;  // " (litres)", or empty
};

extern const FigureRule kVolumeRule;      // a volume preset
extern const FigureRule kMoneyRule;       // a money preset
extern const FigureRule kSalePriceRule;   // a sale's own price
extern const FigureRule kGradePriceRule;  // a grade's price

// "a number from 0.01 to 999.99 (litres)".
[[nodiscard]] std::string Accepted(const FigureRule& rule);
// The figure in hundredths; raises Problem (BadField, the rule's field and text) when it is
// not finite or outside the rule.
int64_t CheckFigure(const FigureRule& rule, double value);

// "exactly one of volume (...) and money (...)".
[[nodiscard]] std::string PresetAccepted();
// "a whole number from 1 to 5": the nozzles of a dispenser with `nozzles` of them.
[[nodiscard]] std::string NozzleAccepted(int nozzles);

}  // namespace trivex::station
