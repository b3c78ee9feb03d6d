// Base: the expandable buffer's growth; the rest of the buffer is public.
// Calls only the C library.
#ifndef KL_BUFFER_H
#define KL_BUFFER_H

#include "libkl.h"

// Makes room for wanted more bytes and the NUL: 1, or 0 when it cannot grow.
int enlargeKLExpBuffer(KLExpBuffer buf, unsigned int wanted);

#endif  // KL_BUFFER_H
