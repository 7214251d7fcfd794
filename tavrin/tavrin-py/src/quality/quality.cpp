// Quality index and electrode-geometry bindings.
#include "lib/frame.hpp"

#include <cmath>

namespace {

using namespace tavrin_py;

const char* label_for(double qi) {
    if (!std::isfinite(qi)) return "invalid";
    if (qi < 0.55) return "good";
    if (qi < 0.85) return "warn";
    return "bad";
}

TAVRIN_FN(qi_label, "qi_label(qi_value)\n--\n\nMap a QI value to a label: \"good\", \"warn\", \"bad\", or \"invalid\" for a\nnon-finite QI.") {
    return py_str(label_for(a.f64(0)));
}

}  // namespace
