// The brand package: the product's art (an orb with the mark, a gradient wordmark, an
// ECG trace) and motion (pulse frames, progress bars, fades) as coloured terminal text.
//
//   color.h    brand colours, colour arithmetic, the terminal's background
//   cells.h    RGBA raster and the cell encoder
//   motion.h   pulse frames, progress bar, fades, reveal and beat tables
//   picture.h  the pictures and their cached renderer
//
// Whether motion must be reduced is theme::MotionForced and theme::ReducedMotion.
#pragma once

#include "brand/cells.h"
#include "brand/color.h"
#include "brand/motion.h"
#include "brand/picture.h"
