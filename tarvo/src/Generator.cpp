// How the simulated variables change.
#include "Engine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvo {

namespace {

// Keeps number and the value variant in step as the same double.
void SetNumber(VariableState& v, double number) {
    v.number = number;
    v.value = CComVariant(number);
}

}  // namespace

// Resets the variable to its configured initial status, value and number. A random walk's
// generator is seeded with seed plus id, so each variable walks differently yet repeats from run
// to run.
void StartGenerator(VariableState& v) {
    const GeneratorConfig& g = v.config.generator;
    v.status = v.config.status;
    v.value = v.config.isText ? CComVariant(std::u16string_view(v.config.text)) : CComVariant(v.config.number);
    v.number = v.config.number;
    v.time = NowAsOleDate();
    if (g.kind == GeneratorKind::RandomWalk)
        v.random = std::make_unique<std::mt19937>(g.seed + static_cast<std::uint32_t>(v.config.id));
    // The first change is due at firstChangeMs, or after one period when that is not positive,
    // counted from startMs. For example, a period of 1000, a first change of 0 and a start of 500
    // give 1500.
    v.nextChangeMs = (g.firstChangeMs > 0 ? g.firstChangeMs : g.periodMs) + g.startMs;
    // A text cycle goes on after the initial text when that is one of its texts.
    const auto it = std::find(g.texts.begin(), g.texts.end(), v.config.text);
    // The index points just past the initial text, so the cycle resumes after it. With texts {A,
    // B, C} and initial B, the index is 2, so C comes next.
    v.textIndex = it == g.texts.end() ? 0 : static_cast<size_t>(it - g.texts.begin()) + 1;
}

bool AdvanceGenerator(VariableState& v, ULONGLONG nowMs) {
    const GeneratorConfig& g = v.config.generator;
    if (g.kind == GeneratorKind::Constant || static_cast<double>(nowMs) < v.nextChangeMs) return false;
    // A stopMs of zero or less means the generator never stops.
    if (g.stopMs > 0 && nowMs > g.stopMs) return false;
    // One change per due tick; a period shorter than the tick changes once per tick.
    while (v.nextChangeMs <= static_cast<double>(nowMs)) v.nextChangeMs += g.periodMs;
    switch (g.kind) {
    case GeneratorKind::Constant: return false;
    case GeneratorKind::Sine:
        // The phase comes from nowMs modulo cycleMs, so the sine depends on the simulated time
        // rather than on how many changes have happened.
        SetNumber(v, g.offset + g.amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(nowMs % g.cycleMs) /
                                                       static_cast<double>(g.cycleMs)));
        break;
    case GeneratorKind::Ramp: {
        const double next = v.number + g.step;
        // A ramp that would pass either bound restarts at minimum. With minimum 0, maximum 10 and
        // step 4, the value 8 becomes 0 instead of 12.
        SetNumber(v, next > g.maximum || next < g.minimum ? g.minimum : next);
        break;
    }
    case GeneratorKind::RandomWalk: {
        std::uniform_real_distribution<double> delta(-g.step, g.step);
        SetNumber(v, std::clamp(v.number + delta(*v.random), g.minimum, g.maximum));
        break;
    }
    case GeneratorKind::Counter: SetNumber(v, v.number + g.step); break;
    case GeneratorKind::TextCycle:
        v.value = CComVariant(std::u16string_view(g.texts[v.textIndex % g.texts.size()]));
        v.textIndex = (v.textIndex + 1) % g.texts.size();
        break;
    case GeneratorKind::StatusFlip:
        // Toggles between the configured status and the alternate one, leaving the value as it is.
        v.status = v.status == g.alternateStatus ? v.config.status : g.alternateStatus;
        break;
    }
    v.time = NowAsOleDate();
    return true;
}

}  // namespace tarvo
