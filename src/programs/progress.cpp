#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "prefixsum/chronometer.h"
#include "prefixsum/input.h"

static constexpr int64_t REDRAW_NS = 250000000; // four times a second at most

bool progressWanted()
{
    // PREFIXSUM_PROGRESS=0 keeps a watched terminal quiet too
    const char* wanted = getenv("PREFIXSUM_PROGRESS");
    if (wanted != nullptr && strcmp(wanted, "0") == 0)
        return false;
    return isatty(STDERR_FILENO) == 1;
}

void progressStart(progress_t* p, const char* what, int64_t total, bool shown)
{
    *p = progress_t{shown, what, total, 0, 0, 0};
    if (shown) {
        p->startNs = monotonicNs();
        p->nextDrawNs = p->startNs + REDRAW_NS;
    }
}

void progressUpdate(progress_t* p, int64_t done)
{
    if (!p->shown)
        return;
    const int64_t now = monotonicNs();
    if (now < p->nextDrawNs || done <= 0)
        return;
    p->nextDrawNs = now + REDRAW_NS;
    const double elapsed = static_cast<double>(now - p->startNs) / 1e9;
    const double left = elapsed * static_cast<double>(p->total - done) / static_cast<double>(done);
    const int width = fprintf(stderr, "\r%s: %ld of %ld, %.0f s left ", p->what, done, p->total,
                              left + 0.5);
    // a shorter line leaves the end of the longer one behind: blank it
    if (width < p->width)
        fprintf(stderr, "%*s", p->width - width, "");
    if (width > p->width)
        p->width = width;
    fflush(stderr);
}

void progressEnd(progress_t* p)
{
    if (!p->shown || p->width == 0)
        return;
    fprintf(stderr, "\r%*s\r", p->width - 1, "");
    fflush(stderr);
    p->width = 0;
}

void fillWithProgress(TYPE* in, int64_t first, int64_t n, bool shown)
{
    if (!shown) {
        fillInput(in, first, n);
        return;
    }
    constexpr int64_t SLICE = int64_t{1} << 20;
    progress_t p;
    progressStart(&p, "filling the input", n, true);
    // the stream runs on from slice to slice: only the first steps over `first`
    for (int64_t done = 0; done < n; done += SLICE) {
        fillInput(in + done, done == 0 ? first : 0, n - done < SLICE ? n - done : SLICE);
        progressUpdate(&p, done + SLICE < n ? done + SLICE : n);
    }
    progressEnd(&p);
}
