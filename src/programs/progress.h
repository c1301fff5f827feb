// A progress line on standard error for the long steps of a run (the fill of
// a large array, the timed loop), drawn only where someone watches it.
#pragma once

#include <cstdint>

#include "prefixsum/element_type.h"

struct progress_t {
    bool shown;         // false: every call returns at once
    const char* what;   // "scans", "filling the input"
    int64_t total;
    int64_t startNs;
    int64_t nextDrawNs; // the line is redrawn at most a few times a second
    int width;          // of the line drawn last, for erasing it
};

// Whether a progress line may be drawn: standard error is a terminal and
// PREFIXSUM_PROGRESS is not 0.
bool progressWanted();

// Starts counting `total` steps of `what`; draws nothing unless shown.
void progressStart(progress_t* p, const char* what, int64_t total, bool shown);

// done of total steps are complete: redraws the line with the time left,
// when it is due. One clock reading when shown, nothing otherwise.
void progressUpdate(progress_t* p, int64_t done);

// Erases the line, so that what follows stands as it would without it.
void progressEnd(progress_t* p);

// fillInput(in, first, n), with a progress line while shown.
void fillWithProgress(TYPE* in, int64_t first, int64_t n, bool shown);
