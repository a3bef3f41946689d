/*
 * Keeps a two-state switch whose cool-down timer runs only while paused and cool enough.
 */
#include "app/temperature_ceiling.h"

bool TemperatureCeiling::update(std::optional<double> celsius, Clock::time_point now) {
    if (!celsius) {
        _cool_since.reset();
        return _paused;
    }
    if (*celsius >= _ceiling_c) {
        _paused = true;
        _cool_since.reset();
        return _paused;
    }
    if (!_paused)
        return false;
    // With a ceiling of 85, a reading of 82 while paused clears the timer; 80 or less lets it run.
    if (*celsius > _ceiling_c - resume_margin_c) {
        _cool_since.reset();
        return true;
    }
    if (!_cool_since)
        _cool_since = now;
    if (now - *_cool_since >= resume_after) {
        _paused = false;
        _cool_since.reset();
    }
    return _paused;
}
