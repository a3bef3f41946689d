/*
 * Checks number formatting against a table of values and digit limits.
 */
#include "base/text_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The metrics write ten significant digits, the console's advice three.
TEST(NumberText, ShortestFormWithinTheSignificantDigits) {
    // An exponent appears once the whole part needs more digits than allowed: 4096.5 at three
    // digits rounds to 4.10e+03, and the trailing zero is dropped.
    const struct {
        double value;
        int digits;
        const char* text;
    } cases[] = {
        {0, 3, "0"},
        {5, 10, "5"},
        {0.00431234, 3, "0.00431"},
        {1234567.891, 10, "1234567.891"},
        {1234567.891, 3, "1.23e+06"},
        {4096.5, 3, "4.1e+03"},
        {-2.5, 3, "-2.5"},
        {std::numeric_limits<double>::infinity(), 10, "inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(number_text(c.value, c.digits), c.text) << c.value << " " << c.digits;
}

}  // namespace
