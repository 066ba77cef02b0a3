// The interpreters' loops are built twice, for x86-64-v3 (hardware FMA) and
// the baseline, and the loader picks one before main. ThreadSanitizer cannot
// take part in that choice (its runtime starts after it and the instrumented
// chooser crashes), so its builds keep the baseline only.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZUV_FMA_CLONES
#else
#define ZUV_FMA_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#endif
