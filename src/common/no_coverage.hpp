// Marks a function whose loops a coverage-guided fuzzer should not trace.
//
// The match index's loader checksums and order-checks its whole image on
// every load, and the key directory alone has 65,537 entries whatever the
// index's size: in a fuzzing build, where every comparison calls a hook,
// those loops were half of each execution while telling the fuzzer nothing
// (they go the same way for every input that reaches them). Only the loop
// bodies lose their hooks: the test of their result, in the caller, is still
// traced, so the fuzzer still learns to pass it. Such a function is never
// inlined, or its body would take its caller's hooks; elsewhere than in
// clang's coverage builds, that is the macro's only effect.
#pragma once

#if defined(__clang__)
#define LOWLEVEL_NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))
#else
#define LOWLEVEL_NO_COVERAGE
#endif
